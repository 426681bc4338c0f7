#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace gocl::fuzz {

// Standard input made of fuzz data: the first byte picks how the stream is
// cut into pieces, the rest is the stream.
class PiecewiseInput {
public:
    PiecewiseInput(const std::uint8_t* data, std::size_t size) {
        if (size > 0) {
            pieceSeed_ = data[0];
            bytes_ = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
        }
    }

    std::string_view bytes() const { return bytes_; }

    IoResult read(std::span<char> buffer) {
        if (position_ == bytes_.size()) return {0, endOfInput()};
        // Piece sizes vary from 1 byte upward with the seed and the position.
        const std::size_t piece = 1 + (pieceSeed_ * 31u + position_ * 7u) % 13u;
        const std::size_t count = std::min({buffer.size(), piece, bytes_.size() - position_});
        std::copy_n(bytes_.data() + position_, count, buffer.data());
        position_ += count;
        return {count, std::nullopt};
    }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    unsigned pieceSeed_ = 0;
};

}  // namespace gocl::fuzz

#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace gocl {

// A line and the error that may have ended it. `line` stays valid until the
// next read.
struct [[nodiscard]] LineResult {
    std::string_view line;
    std::optional<Error> error;
};

// Standard input as both prompts and the chat phase see it: words for the
// prompts, lines for the chat. The two readers share one buffer, so whatever
// a word read leaves behind is the start of the next read of either kind.
class InputReader {
public:
    // Reads at most `buffer.size()` bytes; a count of zero comes only with an
    // error, and the end of input is the error "EOF".
    using Source = std::function<IoResult(std::span<char> buffer)>;

    static constexpr std::size_t bufferSize = 4096;

    explicit InputReader(Source source);

    // Skips whitespace, then returns the bytes up to the next whitespace
    // character, which is consumed. Reads byte by byte, never past the
    // character that ends the word, so nothing is taken that a later reader of
    // the same input would miss.
    Result<std::string> readWord();

    // Returns the bytes up to and including the next line feed; at the end of
    // input, whatever is left, with the error.
    LineResult readLine() {
        // Most lines are already buffered whole: hand them out in place.
        const char* start = buffer_.data() + begin_;
        if (const void* found = std::memchr(start, '\n', end_ - begin_)) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - start) + 1;
            consume(length);
            return {std::string_view(start, length), std::nullopt};
        }
        return readLineAcrossReads();
    }

private:
    struct Peeked {
        bool available = false;
        std::optional<Error> error;  // why no byte came, unless it is the end of input
    };
    struct Decoded {
        char32_t codePoint = 0;
        std::size_t length = 0;  // 0: nothing left to decode
        std::optional<Error> error;
    };

    Peeked peekByte(std::size_t offset);
    Decoded decodeNext();
    unsigned char byteAt(std::size_t offset) const;
    void consume(std::size_t count) {
        begin_ += count;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    LineResult readLineAcrossReads();
    void makeRoom();
    IoResult fill(std::size_t maxBytes);

    Source source_;
    std::array<char, bufferSize> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string longLine_;
};

}  // namespace gocl

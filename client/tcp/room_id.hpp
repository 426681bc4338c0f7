#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace gocl {

inline constexpr std::size_t roomIdLength = 128;
inline constexpr std::string_view roomIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills its buffer with random bytes, or says why it could not.
using RandomSource = std::function<std::optional<Error>(std::span<unsigned char>)>;

// A new room identifier. The identifier is the room's only key, so it comes
// from the system's cryptographic random source, never from the clock.
Result<std::string> generateRandomString();

// The same draw from any source: each character is uniform over the
// alphabet, random bytes that would favour some characters being skipped.
Result<std::string> generateRandomString(const RandomSource& source);

}  // namespace gocl

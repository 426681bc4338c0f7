#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gocl {

inline constexpr std::size_t roomIdLength = 128;
inline constexpr std::string_view roomIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A new room identifier, drawn with a generator seeded from the clock.
std::string generateRandomString();

// The same draw from a given seed: equal seeds give equal identifiers.
std::string generateRandomString(std::int64_t seed);

}  // namespace gocl

#pragma once

#include <optional>
#include <span>

#include "../error.hpp"

namespace gocl::platform {

// Fills `bytes` from the system's cryptographic random source. There is no
// fallback: a failure is returned, never replaced by a guessable source.
std::optional<Error> fillSecureRandom(std::span<unsigned char> bytes);

}  // namespace gocl::platform

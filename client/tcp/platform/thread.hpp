#pragma once

#include <optional>

#include "../error.hpp"

namespace gocl::platform {

// Runs `entry(argument)` on a new thread that nobody waits for: it ends with
// the process. When the system refuses the thread, the reason is returned.
std::optional<Error> startDetachedThread(void (*entry)(void* argument), void* argument);

}  // namespace gocl::platform

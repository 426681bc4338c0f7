#pragma once

namespace gocl::platform {

// Ends the process at once with `status`, whatever the other threads are
// doing. Nothing is flushed: the console layer buffers nothing.
[[noreturn]] void endProcess(int status);

}  // namespace gocl::platform

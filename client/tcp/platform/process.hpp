#pragma once

namespace gocl::platform {

// Run first, before anything opens a descriptor: a standard stream that was
// closed is opened on the null device, so that the connection can never take
// its place and receive the console's text. False when that fails.
bool fillClosedStandardStreams();

// Ends the process at once with `status`, whatever the other threads are
// doing. Nothing is flushed: the console layer buffers nothing.
[[noreturn]] void endProcess(int status);

}  // namespace gocl::platform

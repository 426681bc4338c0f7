#include <windows.h>

#include "process.hpp"

namespace gocl::platform {

// Sockets never become standard handles here, and a missing handle makes
// reads and writes of that stream fail on their own.
bool fillClosedStandardStreams() { return true; }

// Not ExitProcess: that ends the other threads wherever they stand, then
// runs every library's detach code, which deadlocks on any lock the receiver
// held when it was stopped (a write to the console, a socket call).
// Terminating runs no detach code.
void endProcess(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);  // the call above does not return for the current process
}

}  // namespace gocl::platform

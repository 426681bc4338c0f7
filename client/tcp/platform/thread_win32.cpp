/*
 * Starts a Windows thread nobody waits for, handing it a heap-allocated record that the new thread
 * frees, or the caller when creation fails.
 */
#include <windows.h>

#include "thread.hpp"
#include "thread_start.hpp"
#include "platform/win32_errors.hpp"

namespace gocl::platform {
namespace {

DWORD WINAPI runThread(LPVOID start) {
    runThreadStart(start);
    return 0;
}

}  // namespace

std::optional<Error> startDetachedThread(void (*entry)(void* argument), void* argument) {
    auto* start = new ThreadStart{entry, argument};
    const HANDLE thread = CreateThread(nullptr, 0, runThread, start, 0, nullptr);
    if (thread == nullptr) {
        // Built before the delete, which could overwrite the last error.
        Error refused{win32::lastErrorText()};
        delete start;
        return refused;
    }
    CloseHandle(thread);  // nobody waits for it
    return std::nullopt;
}

}  // namespace gocl::platform

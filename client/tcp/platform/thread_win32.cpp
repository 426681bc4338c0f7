#include <windows.h>

#include "thread.hpp"
#include "thread_start.hpp"
#include "win32_errors.hpp"

namespace gocl::platform {
namespace {

DWORD WINAPI runThread(LPVOID start) {
    ThreadStart::run(start);
    return 0;
}

}  // namespace

std::optional<Error> startDetachedThread(void (*entry)(void* argument), void* argument) {
    ThreadStart start(entry, argument);
    const HANDLE thread = CreateThread(nullptr, 0, runThread, &start, 0, nullptr);
    if (thread == nullptr) return Error{win32::lastErrorText()};
    CloseHandle(thread);  // nobody waits for it
    start.waitUntilTaken();
    return std::nullopt;
}

}  // namespace gocl::platform

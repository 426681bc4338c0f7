#include <pthread.h>

#include "system_error_posix.hpp"
#include "thread.hpp"
#include "thread_start.hpp"

namespace gocl::platform {
namespace {

void* runThread(void* start) {
    ThreadStart::run(start);
    return nullptr;
}

}  // namespace

std::optional<Error> startDetachedThread(void (*entry)(void* argument), void* argument) {
    pthread_attr_t attributes;
    if (const int failed = ::pthread_attr_init(&attributes); failed != 0) return Error{systemErrorText(failed)};
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ThreadStart start(entry, argument);
    pthread_t thread;
    const int failed = ::pthread_create(&thread, &attributes, runThread, &start);
    ::pthread_attr_destroy(&attributes);
    if (failed != 0) return Error{systemErrorText(failed)};
    start.waitUntilTaken();
    return std::nullopt;
}

}  // namespace gocl::platform

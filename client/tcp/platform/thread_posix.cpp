#include <malloc.h>
#include <pthread.h>

#include "platform/system_error_posix.hpp"
#include "thread.hpp"
#include "thread_start.hpp"

namespace gocl::platform {
namespace {

void* runThread(void* start) {
    runThreadStart(start);
    return nullptr;
}

void shareOneMemoryArena() {
#ifdef M_ARENA_MAX
    // The first free on a new thread would otherwise reserve a 64 MiB arena
    // for it; neither thread allocates on its per-message path.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

std::optional<Error> startDetachedThread(void (*entry)(void* argument), void* argument) {
    shareOneMemoryArena();
    pthread_attr_t attributes;
    if (const int failed = ::pthread_attr_init(&attributes); failed != 0) return Error{systemErrorText(failed)};
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{entry, argument};
    pthread_t thread;
    const int failed = ::pthread_create(&thread, &attributes, runThread, start);
    ::pthread_attr_destroy(&attributes);
    if (failed == 0) return std::nullopt;
    delete start;
    return Error{systemErrorText(failed)};
}

}  // namespace gocl::platform

#pragma once

namespace gocl::platform {

// What a new thread is to run, allocated by the starting thread.
struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

// On the new thread: takes the record, frees it, and runs it.
inline void runThreadStart(void* pending) {
    const ThreadStart start = *static_cast<ThreadStart*>(pending);
    delete static_cast<ThreadStart*>(pending);
    start.entry(start.argument);
}

}  // namespace gocl::platform

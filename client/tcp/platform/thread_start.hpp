#pragma once

#include <atomic>

namespace gocl::platform {

// What a new thread is to run. It lives on the starting thread's stack until
// the new thread has copied it: a record on the heap, freed by the new
// thread, would give that thread a memory arena of its own for nothing.
class ThreadStart {
public:
    ThreadStart(void (*entry)(void*), void* argument) : entry_(entry), argument_(argument) {}

    // On the new thread: copies the record, then runs it.
    static void run(void* pending) {
        auto& start = *static_cast<ThreadStart*>(pending);
        void (*const entry)(void*) = start.entry_;
        void* const argument = start.argument_;
        start.taken_.store(true);
        start.taken_.notify_one();
        entry(argument);  // `start` may be gone from here on
    }

    // On the starting thread, once the thread exists.
    void waitUntilTaken() { taken_.wait(false); }

private:
    void (*entry_)(void*);
    void* argument_;
    std::atomic<bool> taken_{false};
};

}  // namespace gocl::platform

/*
 * Checks gatherWait against a table of last-write ages and gathering times, expecting the part of
 * the gathering still to run, held between zero and the whole of it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "cluster/redis_link.hpp"

namespace gocl::server::cluster {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

TEST(WriteGather, WaitsOnlyForWhatIsLeftOfTheGatheringSinceTheLastWrite) {
    // One clock reading serves all the cases, so the expected waits are exact and don't depend on
    // how fast the test runs.
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* step;
        std::optional<microseconds> lastWriteAgo;  // none: nothing written yet; negative: after `now`
        microseconds gather;
        microseconds wait;
    };
    const Case cases[] = {
        {"nothing written yet: at once", std::nullopt, microseconds(700), microseconds(0)},
        {"written long ago: at once", microseconds(5000), microseconds(700), microseconds(0)},
        {"written exactly the gathering ago: at once", microseconds(700), microseconds(700), microseconds(0)},
        {"written a moment ago: the rest", microseconds(100), microseconds(700), microseconds(600)},
        {"written just now: all of it", microseconds(0), microseconds(700), microseconds(700)},
        {"a clock read before the write: all of it, no more", microseconds(-300), microseconds(700), microseconds(700)},
        {"no gathering: at once", microseconds(0), microseconds(0), microseconds(0)},
    };
    for (const Case& c : cases) {
        // An age of 100 gives a write before `now` and leaves 700 - 100 = 600; an age of -300 puts
        // it after `now`, where bare subtraction would give 1000, not the expected 700.
        const std::optional<Clock::time_point> lastWrite =
            c.lastWriteAgo ? std::optional(now - *c.lastWriteAgo) : std::nullopt;
        // A mismatch prints the step and the loop goes on to the remaining cases.
        EXPECT_EQ(gatherWait(lastWrite, now, c.gather), Clock::duration(c.wait)) << c.step;
    }
}

}  // namespace
}  // namespace gocl::server::cluster

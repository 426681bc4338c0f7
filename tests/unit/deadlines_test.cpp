// The order connections are looked at in: only those armed, each once.
#include <gtest/gtest.h>

#include <vector>

#include "deadlines.hpp"

namespace gocl::server {
namespace {

using namespace std::chrono_literals;
using Clock = Deadlines::Clock;

// A shared base for times that are handed to the calls as arguments. No test here sleeps, so a
// slow machine cannot change a result.
const Clock::time_point t0 = Clock::now();

TEST(Deadlines, FiresOnlyThoseDueEarliestFirstAndEachOnce) {
    Deadlines deadlines;
    deadlines.arm(1, t0 + 30ms);
    deadlines.arm(2, t0 + 10ms);
    deadlines.arm(3, t0 + 20ms);
    deadlines.arm(4, t0 + 20ms);
    EXPECT_EQ(deadlines.next(), t0 + 10ms);
    EXPECT_TRUE(deadlines.takeDue(t0 + 9ms).empty());
    // Connections 3 and 4 share the 20 ms deadline and are expected in the order of their ids,
    // which is also the order they were armed in.
    EXPECT_EQ(deadlines.takeDue(t0 + 20ms), (std::vector<ClientId>{2, 3, 4})) << "a deadline at now is due";
    EXPECT_TRUE(deadlines.takeDue(t0 + 20ms).empty()) << "what fired is disarmed";
    EXPECT_EQ(deadlines.armed(), 1U);
    EXPECT_EQ(deadlines.next(), t0 + 30ms);
    EXPECT_EQ(deadlines.takeDue(t0 + 1h), (std::vector<ClientId>{1}));
    EXPECT_EQ(deadlines.armed(), 0U);
    EXPECT_EQ(deadlines.next(), std::nullopt);
}

TEST(Deadlines, ArmingAgainMovesTheOneEntryAndDisarmingRemovesIt) {
    Deadlines deadlines;
    deadlines.arm(1, t0 + 10ms);
    deadlines.arm(1, t0 + 50ms);  // later: the earlier time is gone
    deadlines.arm(2, t0 + 20ms);
    EXPECT_EQ(deadlines.armed(), 2U);
    // Connection 1 was first armed for exactly this time, so an entry left over from before the
    // move would fire here.
    EXPECT_TRUE(deadlines.takeDue(t0 + 10ms).empty());
    EXPECT_EQ(deadlines.armedFor(1), t0 + 50ms);
    deadlines.disarm(2);
    deadlines.disarm(2);  // twice, or never armed: nothing
    deadlines.disarm(7);
    EXPECT_EQ(deadlines.armedFor(2), std::nullopt);
    EXPECT_EQ(deadlines.next(), t0 + 50ms);
    EXPECT_EQ(deadlines.takeDue(t0 + 1h), (std::vector<ClientId>{1}));
}

TEST(Deadlines, ArmingByOnlyMovesSooner) {
    struct Case {
        Clock::time_point armed;
        Clock::time_point by;
        Clock::time_point expected;
    };
    // The result is the sooner of the two times: 20 and 10 give 10, 20 and 30 give 20, and equal
    // times change nothing.
    for (const Case& c : {Case{t0 + 20ms, t0 + 10ms, t0 + 10ms}, Case{t0 + 20ms, t0 + 30ms, t0 + 20ms},
                          Case{t0 + 20ms, t0 + 20ms, t0 + 20ms}}) {
        Deadlines deadlines;
        deadlines.arm(1, c.armed);
        deadlines.armBy(1, c.by);
        EXPECT_EQ(deadlines.armedFor(1), c.expected);
        EXPECT_EQ(deadlines.armed(), 1U);
        // One millisecond early must yield nothing, which catches a time set too soon; the empty
        // next() at the end catches a later entry left behind.
        EXPECT_EQ(deadlines.takeDue(c.expected - 1ms), std::vector<ClientId>{});
        EXPECT_EQ(deadlines.takeDue(c.expected), std::vector<ClientId>{1}) << "no stale entry is left behind";
        EXPECT_EQ(deadlines.next(), std::nullopt);
    }
    // With no earlier time to compare against, armBy simply arms.
    Deadlines unarmed;
    unarmed.armBy(3, t0 + 5ms);
    EXPECT_EQ(unarmed.armedFor(3), t0 + 5ms);
}

}  // namespace
}  // namespace gocl::server

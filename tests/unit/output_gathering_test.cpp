// When a member's queued lines go out, and when they are held for more.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "output_gathering.hpp"

namespace gocl::server {
namespace {

using namespace std::chrono_literals;
using Clock = OutputGathering::Clock;

// One instant shared by the cases, so that times are exact offsets from it and nothing here waits
// on the real clock.
const Clock::time_point t0 = Clock::now();

// A first line is held only if the batch is under `fullBatch` and the system reports bytes in
// flight; no answer counts as nothing in flight. Once held, the system is not asked again, and
// only time and size decide.
TEST(OutputGathering, HoldsOnlyWhileSomethingIsInFlightAndAtMostTheBoundFromTheFirstHeld) {
    const OutputGathering gathering{.bound = 600us, .fullBatch = 16384};
    struct Case {
        std::string what;
        std::optional<std::size_t> inFlight;  // what the system says, if asked
        std::size_t waiting;
        std::optional<Clock::time_point> heldSince;
        Clock::time_point now;
        std::optional<Clock::time_point> until;  // nothing: sent now
        bool asksInFlight;
    };
    // With a bound of 600us, a line held since t0 keeps the deadline t0 + 600us however many lines
    // join it. A call at t0 + 299us still gets that deadline, while one at t0 + 300us, half the
    // bound, gets nothing and so sends all.
    const Case cases[] = {
        {"nothing in flight", 0, 40, std::nullopt, t0, std::nullopt, true},
        {"the system does not tell", std::nullopt, 40, std::nullopt, t0, std::nullopt, true},
        {"in flight: the first line is held", 1, 40, std::nullopt, t0, t0 + 600us, true},
        {"held: a later line keeps the first one's bound", 900, 120, t0, t0 + 200us, t0 + 600us, false},
        {"held: just under half the bound", 900, 120, t0, t0 + 299us, t0 + 600us, false},
        {"held: a line at half the bound takes all", 900, 120, t0, t0 + 300us, std::nullopt, false},
        {"held: the bound's timer", 900, 120, t0, t0 + 600us, std::nullopt, false},
        {"held: long past the bound", 900, 120, t0, t0 + 5ms, std::nullopt, false},
        {"a batch just under full is held", 900, 16383, std::nullopt, t0, t0 + 600us, true},
        {"a full batch goes", 900, 16384, std::nullopt, t0, std::nullopt, false},
        {"a held batch grown full goes", 900, 16384, t0, t0 + 10us, std::nullopt, false},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // Counts its calls, so the test also fails when the right answer came by a needless
        // question.
        const auto inFlight = [&] {
            ++asked;
            return c.inFlight;
        };
        EXPECT_EQ(gathering.holdUntil(c.waiting, c.heldSince, c.now, inFlight), c.until) << c.what;
        EXPECT_EQ(asked, c.asksInFlight ? 1 : 0) << c.what << ": the system asked when it need not be, or not";
    }
}

TEST(OutputGathering, NoBoundSendsEverythingAtOnceWithoutAskingTheSystem) {
    const OutputGathering off{.bound = 0us, .fullBatch = 16384};
    int asked = 0;
    const auto inFlight = [&] {
        // 900 bytes in flight would hold a line under any real bound, so sending here can only
        // come from the zero bound.
        ++asked;
        return std::optional<std::size_t>(900);
    };
    EXPECT_EQ(off.holdUntil(40, std::nullopt, t0, inFlight), std::nullopt);
    EXPECT_EQ(off.holdUntil(40, t0, t0, inFlight), std::nullopt);
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace gocl::server

#include <gtest/gtest.h>

#include <string>

#include "service_status.hpp"

namespace gocl::server {
namespace {

using Phase = ServiceState::Phase;
using namespace std::chrono_literals;

TEST(ServiceStatus, SaysWhomItServesOrWhyNobody) {
    struct Case {
        ServiceState state;
        std::string text;
    };
    for (const Case& c : {
             Case{{Phase::serving, 0, ""}, "serving 0 members"},
             Case{{Phase::serving, 1, ""}, "serving 1 member"},
             Case{{Phase::serving, 65472, ""}, "serving 65472 members"},
             Case{{Phase::waitingForRedis, 3, "no link for commands, subscriptions"},
                  "waiting for Redis: no link for commands, subscriptions"},
             Case{{Phase::draining, 1, ""}, "draining 1 member"},
             Case{{Phase::draining, 2, ""}, "draining 2 members"},
         }) {
        EXPECT_EQ(statusText(c.state), c.text);
    }
}

// Steps of one throttle: at `after` from the start, `line` is offered, and
// `told` is what passes at once ("" for nothing), `due` when what waits may
// be offered again (-1s for nothing waiting).
TEST(ServiceStatus, ALineChangesAtMostOnceASecondAndTheLatestWins) {
    struct Step {
        std::chrono::milliseconds after;
        std::string line;
        bool urgent;
        std::string told;
        std::chrono::milliseconds due;
    };
    const auto start = StatusThrottle::Clock::time_point() + 1h;
    StatusThrottle throttle(1s);
    for (const Step& step : {
             Step{0ms, "serving 0 members", false, "serving 0 members", -1s},
             Step{10ms, "serving 0 members", false, "", -1s},  // unchanged: nothing
             Step{20ms, "serving 1 member", false, "", 1000ms},
             Step{30ms, "serving 2 members", false, "", 1000ms},  // replaces what waits
             Step{1000ms, "serving 2 members", false, "serving 2 members", -1s},
             Step{1500ms, "serving 1 member", false, "", 2000ms},
             Step{1600ms, "serving 2 members", false, "", -1s},  // back to what is shown
             Step{1700ms, "serving 3 members", false, "", 2000ms},
             // A new phase is told at once, and what waited is dropped.
             Step{1800ms, "draining 3 members", true, "draining 3 members", -1s},
             Step{1900ms, "draining 2 members", false, "", 2800ms},
             Step{5000ms, "draining 1 member", false, "draining 1 member", -1s},
         }) {
        const auto told = throttle.offer(step.line, start + step.after, step.urgent);
        EXPECT_EQ(told.value_or(""), step.told) << step.after.count() << " ms: " << step.line;
        const auto due = throttle.due();
        if (step.due < 0ms) {
            EXPECT_FALSE(due) << step.after.count() << " ms: " << step.line;
        } else {
            EXPECT_EQ(due, start + step.due) << step.after.count() << " ms: " << step.line;
        }
    }
}

}  // namespace
}  // namespace gocl::server

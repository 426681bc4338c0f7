#include "cluster/lease.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gocl::server::cluster {
namespace {

using std::chrono::milliseconds;
using Time = Lease::Clock::time_point;

// Production timings: a lifetime of 5 s, a margin of 1 s, a beat each
// second, Redis silent after 3 s.
const ClusterTimings timings;
const Time start{std::chrono::hours(1)};

Time at(int ms) { return start + milliseconds(ms); }

TEST(Lease, HoldsFromARegistrationUntilAMarginBeforeTheKeyCouldRunOut) {
    Lease lease(timings);
    EXPECT_FALSE(lease.holds(at(0))) << "never registered";
    EXPECT_EQ(lease.token(), "");
    lease.registered(*lease.renew(), at(0));
    lease.renewAnswered();
    const struct {
        int now;
        bool holds;
    } cases[] = {{0, true}, {3999, true}, {4000, true}, {4001, false}, {5000, false}, {9000, false}};
    for (const auto& [now, holds] : cases) EXPECT_EQ(lease.holds(at(now)), holds) << now;
}

// While a new generation is asked for, what was sent under the last one
// may be void: nothing new goes out, and it is asked for once.
TEST(Lease, ARenewalEndsTheLeaseUntilItsGenerationIsRegistered) {
    Lease lease(timings);
    const std::optional<std::string> first = lease.renew();
    ASSERT_TRUE(first);
    EXPECT_FALSE(lease.renew()) << "one registration at a time";
    lease.renewAnswered();
    lease.registered(*first, at(0));
    EXPECT_EQ(lease.token(), "1");
    EXPECT_TRUE(lease.holds(at(100)));

    const std::optional<std::string> second = lease.renew();
    EXPECT_EQ(second, "2");
    EXPECT_FALSE(lease.holds(at(100)));
    EXPECT_EQ(lease.token(), "1") << "the commands carry the current one until the new one is taken";
    lease.renewAnswered();
    EXPECT_FALSE(lease.holds(at(100))) << "refused: still not registered";
    EXPECT_EQ(lease.renew(), "3") << "a refused generation is never asked for again";
}

// A beat answered extends the key's life from when the beat went out, not
// from when its answer came: Redis may have answered late.
TEST(Lease, AnAnsweredBeatExtendsTheLeaseFromWhenItWentOut) {
    Lease lease(timings);
    lease.registered(*lease.renew(), at(0));
    lease.renewAnswered();
    ASSERT_TRUE(lease.beat(at(3000)).send);
    lease.beatAnswered(at(3900));
    lease.beatConfirmed();
    EXPECT_TRUE(lease.holds(at(7000)));
    EXPECT_FALSE(lease.holds(at(7001)));
}

// A beat waits for the last one's answer; Redis counts as silent once that
// has been awaited longer than it may be.
TEST(Lease, ABeatWaitsForTheLastOneAndRedisIsSilentPastItsLimit) {
    const struct {
        int next;
        bool silent;
    } cases[] = {{1000, false}, {3000, false}, {3001, true}, {9000, true}};
    for (const auto& [next, silent] : cases) {
        Lease lease(timings);
        ASSERT_TRUE(lease.beat(at(0)).send);
        const Lease::Beat due = lease.beat(at(next));
        EXPECT_FALSE(due.send) << next;
        EXPECT_EQ(due.silent, silent) << next;
    }
    Lease lease(timings);
    ASSERT_TRUE(lease.beat(at(0)).send);
    lease.beatLost();
    EXPECT_TRUE(lease.beat(at(10)).send) << "a lost beat is awaited no longer";
}

// What members say waits, even for the members here, from the moment the
// other nodes may have taken this node for gone until it is registered
// again: each step of a lease's life, and whether it may have lapsed after it.
TEST(Lease, MayHaveLapsedWheneverTheOthersCouldHaveTakenTheNodeForGone) {
    enum class Do { look, renew, answerRenewal, registerAt0, beat, answerBeat, confirmBeat, loseBeat };
    struct Step {
        Do what;
        int now;
        bool lapsed;  // asked at `now`, after the step
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"never registered", {{Do::beat, 0, true}}},
        {"renewing, then registered",
         {{Do::renew, 0, true}, {Do::answerRenewal, 0, true}, {Do::registerAt0, 10, false}}},
        {"registered, until the margin before the key runs out",
         {{Do::renew, 0, true}, {Do::registerAt0, 0, false}, {Do::look, 4000, false}, {Do::look, 4001, true}}},
        {"renewing again while the key lives",
         {{Do::renew, 0, true}, {Do::registerAt0, 0, false}, {Do::renew, 100, true}}},
        {"a beat awaited up to Redis's silence, and past it",
         {{Do::renew, 0, true},
          {Do::registerAt0, 0, false},
          {Do::beat, 500, false},
          {Do::look, 3500, false},
          {Do::look, 3501, true}}},
        {"a late answer, confirmed, holds again",
         {{Do::renew, 0, true},
          {Do::registerAt0, 0, false},
          {Do::beat, 500, false},
          {Do::look, 3600, true},
          {Do::answerBeat, 3700, false},
          {Do::confirmBeat, 4500, false},
          {Do::look, 4501, true}}},
        {"a lost beat is awaited no longer, but the key still runs out",
         {{Do::renew, 0, true},
          {Do::registerAt0, 0, false},
          {Do::beat, 500, false},
          {Do::loseBeat, 3600, false},
          {Do::look, 4001, true}}},
    };
    for (const auto& [what, steps] : cases) {
        Lease lease(timings);
        std::string token;
        for (const Step& step : steps) {
            switch (step.what) {
                case Do::look:
                    break;
                case Do::renew:
                    token = lease.renew().value_or(token);
                    break;
                case Do::answerRenewal:
                    lease.renewAnswered();
                    break;
                case Do::registerAt0:
                    lease.renewAnswered();
                    lease.registered(token, at(0));
                    break;
                case Do::beat:
                    (void)lease.beat(at(step.now));
                    break;
                case Do::answerBeat:
                    lease.beatAnswered(at(step.now));
                    break;
                case Do::confirmBeat:
                    lease.beatConfirmed();
                    break;
                case Do::loseBeat:
                    lease.beatLost();
                    break;
            }
            EXPECT_EQ(lease.mayHaveLapsed(at(step.now)), step.lapsed) << what << " at " << step.now;
        }
    }
}

// A node purges the others only after its own beats have been answered on
// time for a lifetime and a beat: a node that was itself cut off must not
// take the others for gone.
TEST(Lease, OthersArePurgedOnlyAfterALifetimeAndABeatOfBeatsAnsweredOnTime) {
    struct Step {
        int sent;
        int answered;  // -1: the link went
        bool mayPurge;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"on time", {{0, 10, false}, {1000, 1010, false}, {5000, 5010, false}, {6000, 6010, true}, {7000, 0, true}}},
        {"one late answer starts afresh",
         {{0, 10, false}, {1000, 2500, false}, {3000, 3010, false}, {8999, 9000, false}, {9000, 9010, true}}},
        {"a lost beat starts afresh",
         {{0, 10, false}, {1000, -1, false}, {2000, 2010, false}, {7000, 7010, false}, {8000, 8010, true}}},
    };
    for (const auto& [what, steps] : cases) {
        Lease lease(timings);
        for (const Step& step : steps) {
            const Lease::Beat due = lease.beat(at(step.sent));
            ASSERT_TRUE(due.send) << what << " at " << step.sent;
            EXPECT_EQ(due.mayPurge, step.mayPurge) << what << " at " << step.sent;
            if (step.answered < 0) {
                lease.beatLost();
            } else if (step.answered > 0) {
                lease.beatAnswered(at(step.answered));
            }
        }
    }
    // A beat due while the last is unanswered breaks the run, however soon
    // the answer comes after.
    Lease lease(timings);
    ASSERT_TRUE(lease.beat(at(0)).send);
    lease.beatAnswered(at(10));
    ASSERT_TRUE(lease.beat(at(1000)).send);
    EXPECT_FALSE(lease.beat(at(1990)).send) << "the last is awaited";
    lease.beatAnswered(at(1995));
    EXPECT_FALSE(lease.beat(at(6500)).mayPurge) << "fresh only since the beat at 1000";
    lease.beatAnswered(at(6510));
    EXPECT_TRUE(lease.beat(at(7000)).mayPurge);
}

}  // namespace
}  // namespace gocl::server::cluster

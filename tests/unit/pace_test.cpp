#include "cluster/pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gocl::server::cluster {
namespace {

using std::chrono::milliseconds;
using Time = Pace::Clock::time_point;

// Production timings: a hold lasts 3 s and is renewed each second.
const ClusterTimings timings;
const Time start{std::chrono::hours(1)};

Time at(int ms) { return start + milliseconds(ms); }

std::vector<std::string> sorted(std::vector<std::string> rooms) {
    std::ranges::sort(rooms);
    return rooms;
}

TEST(Pace, TheOtherNodesAreToldOnlyWhenARoomStartsOrStopsBeingHeldHere) {
    Pace pace(timings);
    const struct {
        const char* room;
        bool hold;
        bool told;
    } steps[] = {{"r", true, true},  {"r", true, false},  {"s", true, true},
                 {"r", false, true}, {"r", false, false}, {"t", false, false}};
    for (const auto& [room, hold, told] : steps) EXPECT_EQ(pace.holdHere(room, hold), told) << room << " " << hold;
}

// A room is held while any node holds it; its talkers are let go when the
// last lets go, and not before.
TEST(Pace, ARoomIsHeldWhileAnyNodeHoldsIt) {
    Pace pace(timings);
    const struct {
        const char* room;
        const char* node;
        bool hold;
        std::optional<bool> changed;
    } steps[] = {
        {"r", "a", true, true},          {"r", "a", true, std::nullopt},  {"r", "b", true, std::nullopt},
        {"s", "a", true, true},          {"r", "a", false, std::nullopt}, {"r", "b", false, false},
        {"r", "b", false, std::nullopt}, {"t", "c", false, std::nullopt},
    };
    for (const auto& [room, node, hold, changed] : steps) {
        EXPECT_EQ(pace.heard(room, node, hold, at(0)), changed) << room << " " << node << " " << hold;
    }
    EXPECT_EQ(pace.expire(at(2999)), std::vector<std::string>{});
    EXPECT_EQ(pace.expire(at(3000)), std::vector<std::string>{"s"});
}

// A node that dies holding a room holds it no longer than a lease; a hold
// renewed lasts a lease from its renewal.
TEST(Pace, AHoldNotRenewedRunsOutAfterALease) {
    Pace pace(timings);
    pace.heard("r", "a", true, at(0));
    pace.heard("s", "a", true, at(0));
    pace.heard("s", "b", true, at(2000));
    pace.heard("r", "a", true, at(1000));
    const struct {
        int now;
        std::vector<std::string> released;
    } checks[] = {{2999, {}}, {3000, {}}, {3999, {}}, {4000, {"r"}}, {4999, {}}, {5000, {"s"}}, {9000, {}}};
    for (const auto& [now, released] : checks) EXPECT_EQ(pace.expire(at(now)), released) << now;
    EXPECT_EQ(pace.heard("r", "a", true, at(9000)), true) << "held afresh once it ran out";
}

TEST(Pace, EachRoomHeldHereIsRenewedOncePerRenewalPeriod) {
    Pace pace(timings);
    pace.holdHere("r", true);
    pace.holdHere("s", true);
    const struct {
        int now;
        std::vector<std::string> renewed;
    } checks[] = {{0, {"r", "s"}}, {999, {}}, {1000, {"r", "s"}}, {1500, {}}, {2100, {"r", "s"}}, {3099, {}}};
    for (const auto& [now, renewed] : checks) EXPECT_EQ(sorted(pace.renewalsDue(at(now))), renewed) << now;
    pace.holdHere("r", false);
    EXPECT_EQ(pace.renewalsDue(at(3100)), std::vector<std::string>{"s"});
}

}  // namespace
}  // namespace gocl::server::cluster

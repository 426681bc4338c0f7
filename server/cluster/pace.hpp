#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster_timings.hpp"

namespace gocl::server::cluster {

// The pace nodes hold each other's talkers to: a node with a member behind
// in a room holds the room's talkers everywhere, renewing its hold while
// the member stays behind, and a hold not renewed runs out, so that a node
// that dies holding a room holds it no longer than a lease. It does no
// I/O: the directory publishes the holds it is asked to and tells it the
// holds it hears.
class Pace {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pace(const ClusterTimings& timings) : timings_(timings) {}

    // A member here is behind in the room (or no member here is any more):
    // whether the other nodes are to be told.
    bool holdHere(const std::string& roomId, bool hold);
    // Another node holds the room's talkers, or lets them go: the room's
    // state when that changed it.
    std::optional<bool> heard(const std::string& roomId, std::string_view node, bool hold, Clock::time_point now);
    // The rooms whose holds here are to be told again now, when it is time.
    std::vector<std::string> renewalsDue(Clock::time_point now);
    // The rooms whose every hold from elsewhere has run out by `now`: their
    // talkers here may talk.
    std::vector<std::string> expire(Clock::time_point now);

private:
    const ClusterTimings timings_;
    Clock::time_point lastRenewal_;
    // Rooms where a member here is behind.
    std::unordered_set<std::string> heldHere_;
    // Rooms held by other nodes: node -> when its hold runs out.
    std::unordered_map<std::string, std::unordered_map<std::string, Clock::time_point>> heldFrom_;
};

}  // namespace gocl::server::cluster

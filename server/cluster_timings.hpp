#pragma once

#include <algorithm>
#include <chrono>

namespace gocl::server {

// Every lifetime and period of a node in a cluster, in one place, so that
// the relations between them hold by their values: production values by
// default, all shortened together in tests (`scaledTo`).
struct ClusterTimings {
    using Ms = std::chrono::milliseconds;

    // How a node keeps itself known: it renews its key at every heartbeat,
    // and a node silent for a lifetime is purged by the others at their next
    // one.
    Ms heartbeat{1000};
    Ms nodeLifetime{5000};
    // Redis counts as gone when a heartbeat goes unanswered this long.
    Ms redisSilence{3000};
    // After Redis comes back, every node has reached it again within this
    // time: each tries at least every `longestRetry`.
    Ms otherNodesBackWithin{6000};
    // A node with a member behind holds the room's talkers on the other
    // nodes for this long, and renews the hold this often while the member
    // stays behind: a node that dies holding a room holds it no longer than
    // a lease.
    Ms holdLease{3000};
    Ms holdRenewal{1000};
    // A node speaks to the others only while its key surely lives: until
    // this long before it could run out. Past that the others may take the
    // node for gone, so what its members say waits until the key is renewed
    // and their return announced.
    Ms leaseMargin{1000};
    // Each room keeps its last messages in Redis this long after the last
    // one: enough to cover a failover of Redis in a busy room.
    Ms backlogLifetime{30000};
    // A command a cluster's shard sends elsewhere, or asks to wait, is sent
    // again this soon, once the slot map is read again.
    Ms rerouteDelay{100};
    // While a shard is unreachable or a slot unserved, the slot map is read
    // this often: that is how a failover shows.
    Ms mapRetry{500};
    // How often a node looks whether a room's pace holds have run out.
    Ms paceCheck{250};
    // A stopping node waits this long for Redis to take its goodbye.
    Ms farewell{1000};
    // At start, how long a node waits for Redis before serving anyway.
    Ms start{5000};
    // A newcomer's room entry is tried this often while Redis is not ready.
    Ms entryRetry{250};
    // A lost link is made again after `firstRetry`, doubling up to
    // `longestRetry`.
    Ms firstRetry{100};
    Ms longestRetry{5000};
    // Connecting, with the first command answered, takes at most this long.
    Ms connect{5000};
    // A link that has heard nothing for `probeAfter` sends a probe, and one
    // that stays silent for `linkSilence` is made again: a connection that a
    // firewall or a paused Redis left open but dead is noticed within
    // seconds, and made again before the other nodes take this one for
    // gone. The watch runs every `linkWatch`.
    Ms probeAfter{1000};
    Ms linkSilence{3000};
    Ms linkWatch{250};
    // A link writes again at most this soon after its last write: what is
    // given to it meanwhile goes out together, so that a busy room's lines
    // reach Redis, and come back from it, several to a write and a wake-up
    // rather than one. A link that wrote nothing for this long writes at once.
    std::chrono::microseconds writeGather{700};

    // A node purges others only after its own heartbeats have been answered
    // on time for this long: after a stall of Redis, or of this node, every
    // node's key may have run out on Redis's clock, and the others need as
    // long as a lifetime to renew theirs before any of them counts as gone.
    Ms freshViewBeforePurging() const { return nodeLifetime + heartbeat; }

    // Every timing at `percent` of its value, none under 10 ms.
    ClusterTimings scaledTo(int percent) const {
        constexpr Ms ClusterTimings::*fields[] = {&ClusterTimings::heartbeat,    &ClusterTimings::nodeLifetime,
                                                  &ClusterTimings::redisSilence, &ClusterTimings::otherNodesBackWithin,
                                                  &ClusterTimings::holdLease,    &ClusterTimings::holdRenewal,
                                                  &ClusterTimings::leaseMargin,  &ClusterTimings::backlogLifetime,
                                                  &ClusterTimings::rerouteDelay, &ClusterTimings::mapRetry,
                                                  &ClusterTimings::paceCheck,    &ClusterTimings::farewell,
                                                  &ClusterTimings::start,        &ClusterTimings::entryRetry,
                                                  &ClusterTimings::firstRetry,   &ClusterTimings::longestRetry,
                                                  &ClusterTimings::connect,      &ClusterTimings::probeAfter,
                                                  &ClusterTimings::linkSilence,  &ClusterTimings::linkWatch};
        ClusterTimings scaled = *this;
        for (Ms ClusterTimings::*field : fields) {
            scaled.*field = std::max(Ms{10}, Ms{(this->*field).count() * percent / 100});
        }
        return scaled;
    }
};

// The shortest and longest share of the real timings a test may ask for.
inline constexpr int smallestTimingsPercent = 10;
inline constexpr int largestTimingsPercent = 100;

}  // namespace gocl::server

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cluster_timings.hpp"

namespace gocl::server::cluster {

// This node's standing in Redis: the generation its commands carry, and how
// long its key surely lives, as its heartbeats show. Redis refuses what
// carries a generation that is not current, so a node that may have been
// taken for gone registers again under a new one before it speaks. It does
// no I/O: the directory sends the registrations and beats it asks for, and
// tells it what came back and when.
class Lease {
public:
    using Clock = std::chrono::steady_clock;

    explicit Lease(const ClusterTimings& timings) : timings_(timings) {}

    // The generation this node's commands carry; empty until the first is
    // registered.
    const std::string& token() const { return token_; }
    // Whether what members say may go to the other nodes now: the key
    // lives on for a margin after `now`.
    bool holds(Clock::time_point now) const { return leaseUntil_ && now <= *leaseUntil_ - timings_.leaseMargin; }
    // Whether the other nodes may have taken this node for gone at `now`,
    // and given its members' names away: it does not hold, it is renewing,
    // or a beat has gone unanswered for longer than Redis may be silent.
    // Nothing its members say is relayed then, even here.
    bool mayHaveLapsed(Clock::time_point now) const;

    // A new generation to register, or none while one is being registered.
    // From now until it is, the lease holds no longer.
    std::optional<std::string> renew();
    bool renewing() const { return renewing_; }
    // The registration was answered, whatever the answer.
    void renewAnswered() { renewing_ = false; }
    // Redis took `token`, asked for at `sent`: the key lives a lifetime from then.
    void registered(const std::string& token, Clock::time_point sent);

    // What the heartbeat due at `now` does: goes out, saying whether this
    // node may purge others (every beat has been answered on time for a
    // lifetime and a beat); or waits for the last one, which may have been
    // unanswered for longer than Redis may be silent.
    struct Beat {
        bool send = false;
        bool mayPurge = false;
        bool silent = false;
    };
    Beat beat(Clock::time_point now);
    // The beat's answer came at `now`.
    void beatAnswered(Clock::time_point now);
    // Redis still knows this node under its generation: the key lives a
    // lifetime from when the answered beat went out.
    void beatConfirmed() { leaseUntil_ = beatSent_ + timings_.nodeLifetime; }
    // The beat's link went, or came back: no beat is awaited, and the
    // node's view of the others starts afresh.
    void beatLost();

private:
    const ClusterTimings timings_;
    std::string token_;
    std::uint64_t generation_ = 0;  // the last one asked for
    bool renewing_ = false;
    bool beatUnanswered_ = false;
    Clock::time_point beatSent_;
    // Since when every heartbeat has been answered before the next was due;
    // none while that is not so.
    std::optional<Clock::time_point> freshSince_;
    // Until when this node's key surely lives.
    std::optional<Clock::time_point> leaseUntil_;
};

}  // namespace gocl::server::cluster

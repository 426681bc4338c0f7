/*
 * Keeps the lease's clock arithmetic: asking for a new generation voids the lease, a registration
 * extends it, and late or lost beats restart the count of how long answers have come on time.
 */
#include "lease.hpp"

namespace gocl::server::cluster {

std::optional<std::string> Lease::renew() {
    if (renewing_) return std::nullopt;
    renewing_ = true;
    leaseUntil_.reset();
    return std::to_string(++generation_);
}

bool Lease::mayHaveLapsed(Clock::time_point now) const {
    return renewing_ || !holds(now) || (beatUnanswered_ && now - beatSent_ > timings_.redisSilence);
}

void Lease::registered(const std::string& token, Clock::time_point sent) {
    token_ = token;
    // Counted from the sending, not the answer, so that a slow reply can only make the estimate
    // too short.
    leaseUntil_ = sent + timings_.nodeLifetime;
}

Lease::Beat Lease::beat(Clock::time_point now) {
    if (beatUnanswered_) {
        freshSince_.reset();
        return {.send = false, .mayPurge = false, .silent = now - beatSent_ > timings_.redisSilence};
    }
    beatUnanswered_ = true;
    beatSent_ = now;
    const bool mayPurge = freshSince_ && now - *freshSince_ >= timings_.freshViewBeforePurging();
    return {.send = true, .mayPurge = mayPurge, .silent = false};
}

void Lease::beatAnswered(Clock::time_point now) {
    beatUnanswered_ = false;
    // With a heartbeat of, say, 5 s, an answer after 6 s clears the count, and one after 2 s may
    // start it.
    if (now - beatSent_ > timings_.heartbeat) {
        freshSince_.reset();
    } else if (!freshSince_) {
        freshSince_ = beatSent_;
    }
}

void Lease::beatLost() {
    beatUnanswered_ = false;
    freshSince_.reset();
}

}  // namespace gocl::server::cluster

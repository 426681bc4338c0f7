/*
 * Words the server's state as one line and limits how often a changed line is passed on, keeping
 * at most one waiting.
 */
#include "service_status.hpp"

namespace gocl::server {

std::string statusText(const ServiceState& state) {
    const std::string members = std::to_string(state.members) + (state.members == 1 ? " member" : " members");
    switch (state.phase) {
        case ServiceState::Phase::serving:
            return "serving " + members;
        case ServiceState::Phase::waitingForRedis:
            return "waiting for Redis: " + state.why;
        case ServiceState::Phase::draining:
            return "draining " + members;
    }
    return {};
}

std::optional<std::string> StatusThrottle::offer(std::string line, Clock::time_point now, bool urgent) {
    if (line == told_) {
        // Back to what the manager shows already: whatever waited is moot.
        waiting_.reset();
        return std::nullopt;
    }
    // The first line has no earlier time to wait for and goes out at once. With a one-second
    // interval, a line offered 0.4 seconds after the last waits, and one at exactly 1 second
    // passes.
    if (!urgent && toldAt_ && now - *toldAt_ < interval_) {
        waiting_ = std::move(line);
        return std::nullopt;
    }
    waiting_.reset();
    told_ = line;
    toldAt_ = now;
    return line;
}

std::optional<StatusThrottle::Clock::time_point> StatusThrottle::due() const {
    if (!waiting_) return std::nullopt;
    // A line waits only after another was told, so `toldAt_` is set here.
    return *toldAt_ + interval_;
}

}  // namespace gocl::server

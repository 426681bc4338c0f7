#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// The line the service manager shows beside the server's state ("systemctl
// status"): whom it serves, or why it serves nobody.
namespace gocl::server {

// A line changes at most this often: a crowd joining at once costs the
// service manager one message a second, never one per member.
inline constexpr auto statusInterval = std::chrono::seconds(1);

struct ServiceState {
    enum class Phase { serving, waitingForRedis, draining };
    Phase phase = Phase::serving;
    std::size_t members = 0;
    std::string why;  // while waiting for Redis
};

// "serving 3 members", "waiting for Redis: WHY", "draining 1 member".
std::string statusText(const ServiceState& state);

// Passes on a changing line at most once per `interval`; a line offered
// sooner waits, replaced by any later one, until it is due, unless it is
// `urgent` (a new phase, which the operator must see at once).
class StatusThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit StatusThrottle(Clock::duration interval = statusInterval) : interval_(interval) {}

    // The line to tell now, if any: none when it is the one told last, or
    // when it must wait until `due()`.
    std::optional<std::string> offer(std::string line, Clock::time_point now, bool urgent = false);
    // When the waiting line may be offered again; none when nothing waits.
    std::optional<Clock::time_point> due() const;

private:
    Clock::duration interval_;
    std::string told_;
    std::optional<Clock::time_point> toldAt_;
    std::optional<std::string> waiting_;
};

}  // namespace gocl::server

#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace gocl::server {

// How fast one talker may be read: `bytesPerSecond` on average, with up to
// `burst` saved while it is quiet. Pure arithmetic on the time it is given.
class TalkRate {
public:
    using Clock = std::chrono::steady_clock;

    TalkRate(std::size_t bytesPerSecond, std::size_t burst, Clock::time_point now)
        : perSecond_(static_cast<double>(std::max<std::size_t>(bytesPerSecond, 1))),
          burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
          saved_(burst_),
          at_(now) {}

    // The bytes that may be read at `now`; 0 means wait `untilMore`.
    std::size_t allowance(Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - at_).count();
        if (elapsed > 0) saved_ = std::min(burst_, saved_ + elapsed * perSecond_);
        at_ = std::max(at_, now);
        return static_cast<std::size_t>(saved_);
    }

    void spend(std::size_t bytes) { saved_ = std::max(0.0, saved_ - static_cast<double>(bytes)); }

    // How long until at least one byte may be read again.
    Clock::duration untilMore() const {
        const double missing = std::max(0.0, 1.0 - saved_);
        return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(missing / perSecond_));
    }

private:
    double perSecond_;
    double burst_;
    double saved_;
    Clock::time_point at_;
};

}  // namespace gocl::server

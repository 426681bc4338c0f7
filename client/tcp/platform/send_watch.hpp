#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace gocl::platform {

// How long a send, or the ending, may see the server take none of our bytes
// before it gives up on them. Longer than a server's own limit for a member
// that reads nothing, after which a room held back by that member goes on.
inline constexpr std::chrono::seconds sendStallDefault{30};

// The tests shorten the limit with this variable, a count of seconds from 1
// to 30; any other value leaves it as it is.
inline constexpr const char* sendStallVariable = "GOCL_SEND_STALL_S";

inline std::chrono::seconds sendStallFrom(const char* setting) {
    if (setting == nullptr) return sendStallDefault;
    const std::string_view text(setting);
    int seconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (failed != std::errc() || end != text.data() + text.size()) return sendStallDefault;
    if (seconds < 1 || seconds > sendStallDefault.count()) return sendStallDefault;
    return std::chrono::seconds(seconds);
}

inline std::chrono::seconds sendStallLimit() {
    static const std::chrono::seconds limit = sendStallFrom(std::getenv(sendStallVariable));
    return limit;
}

// How often a send that waits for room looks at what the server has taken.
inline constexpr std::chrono::milliseconds sendCheckInterval{500};

// Tells a send that makes no progress from one that is merely slow: progress
// is the system's count of bytes the peer acknowledged going up, or the
// system taking more of ours, which it does only once the peer acknowledged
// some. The clock is read only once a send has to wait: a send the system
// takes at once costs none of it.
class SendWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The system took bytes of ours: progress, noted without the clock.
    void tookBytes() { tookBytes_ = true; }

    // A send would wait at `now`, just after the system took what it had
    // room for: the watch starts, or dates the progress noted since.
    void blocked(Clock::time_point now) {
        if (!started_ || tookBytes_) lastProgress_ = now;
        started_ = true;
        tookBytes_ = false;
    }

    // Notes the acknowledged count at `now`, while waiting after `blocked`
    // (nothing when the system cannot tell); returns whether the limit has
    // passed without progress.
    bool stalled(Clock::time_point now, std::optional<std::uint64_t> acknowledged) {
        const bool wentUp = acknowledged && everAcknowledged_ && *acknowledged > lastAcknowledged_;
        if (wentUp) lastProgress_ = now;
        if (acknowledged) {
            lastAcknowledged_ = *acknowledged;
            everAcknowledged_ = true;
        }
        return now - lastProgress_ >= sendStallLimit();
    }

private:
    Clock::time_point lastProgress_{};
    bool started_ = false;
    bool tookBytes_ = false;
    std::uint64_t lastAcknowledged_ = 0;
    bool everAcknowledged_ = false;
};

}  // namespace gocl::platform

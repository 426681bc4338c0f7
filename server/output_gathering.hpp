#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace gocl::server {

// When a member's queued lines go out. At once while nothing sent to it is
// still in flight (unsent or unacknowledged in its system), so that a quiet
// room's lines are never held. Otherwise they are gathered, so that a busy
// room's lines share one segment instead of costing one each: those that
// come once half of `bound` has passed since the first was held take all
// with them, on a wake-up the server has anyway, and the bound's own timer
// sends what a member that gets nothing more still holds.
//
// What is in flight is read only when a hold would begin. Reading it again
// for every line held would cost a system call a delivery, and in a busy
// room the peer's acknowledgement almost never comes before half the bound:
// its system delays it until it next sends.
struct OutputGathering {
    using Clock = std::chrono::steady_clock;

    std::chrono::microseconds bound;
    // Waiting output this large goes out at once: it fills a segment anyway.
    std::size_t fullBatch;

    // Until when `waiting` bytes are held, or nothing when they go now.
    // `heldSince`: when the first of them was held, nothing when none is
    // yet; `inFlight()`: what the system still holds of earlier writes,
    // nothing where it does not tell.
    template <typename InFlight>
    std::optional<Clock::time_point> holdUntil(std::size_t waiting, std::optional<Clock::time_point> heldSince,
                                               Clock::time_point now, InFlight&& inFlight) const {
        if (bound <= std::chrono::microseconds::zero() || waiting >= fullBatch) return std::nullopt;
        if (heldSince) {
            if (now - *heldSince >= bound / 2) return std::nullopt;
            return *heldSince + bound;
        }
        const std::optional<std::size_t> unacknowledged = inFlight();
        if (!unacknowledged || *unacknowledged == 0) return std::nullopt;
        return now + bound;
    }
};

}  // namespace gocl::server

/*
 * Tracks holds in both directions: rooms held here are listed again on a timer, and holds heard
 * from other nodes carry an end time that each repeat pushes back.
 */
#include "pace.hpp"

#include <iterator>

namespace gocl::server::cluster {

bool Pace::holdHere(const std::string& roomId, bool hold) {
    return hold ? heldHere_.insert(roomId).second : heldHere_.erase(roomId) > 0;
}

std::optional<bool> Pace::heard(const std::string& roomId, std::string_view node, bool hold, Clock::time_point now) {
    auto& holders = heldFrom_[roomId];
    const bool wasHeld = !holders.empty();
    if (hold) {
        holders[std::string(node)] = now + timings_.holdLease;
    } else {
        holders.erase(std::string(node));
    }
    const bool held = !holders.empty();
    // The lookup above creates an empty entry for an unknown room, so a release nobody was waiting
    // for must not leave it behind.
    if (!held) heldFrom_.erase(roomId);
    // With two nodes holding, the first to let go changes nothing; the second gives false.
    if (held == wasHeld) return std::nullopt;
    return held;
}

std::vector<std::string> Pace::renewalsDue(Clock::time_point now) {
    if (now - lastRenewal_ < timings_.holdRenewal) return {};
    lastRenewal_ = now;
    return {heldHere_.begin(), heldHere_.end()};
}

std::vector<std::string> Pace::expire(Clock::time_point now) {
    std::vector<std::string> released;
    for (auto room = heldFrom_.begin(); room != heldFrom_.end();) {
        // A hold ending exactly at `now` has run out.
        std::erase_if(room->second, [now](const auto& holder) { return holder.second <= now; });
        if (!room->second.empty()) {
            ++room;
            continue;
        }
        released.push_back(room->first);
        room = heldFrom_.erase(room);
    }
    return released;
}

}  // namespace gocl::server::cluster

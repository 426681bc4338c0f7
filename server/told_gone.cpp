/*
 * Tracks, per room, the names last told gone and decides from that what happens to an event from
 * another node. A join clears the name, a first leave records it, a repeated leave is held back,
 * and a message from a recorded name clears it and asks for a join first.
 */
#include "told_gone.hpp"

namespace gocl::server {

ToldGone::Relayed ToldGone::relay(const std::string& roomId, const Event& event) {
    if (event.kind == Event::Kind::joined) {
        present(roomId, event.name);
        return {};
    }
    if (event.kind == Event::Kind::left) {
        const auto room = rooms_.find(roomId);
        if (room != rooms_.end() && room->second.names.contains(event.name)) {
            return {.joinFirst = false, .deliver = false, .name = {}};
        }
        gone(roomId, event.name);
        return {};
    }
    if (event.kind != Event::Kind::said) return {};
    const auto room = rooms_.find(roomId);
    if (room == rooms_.end()) return {};
    auto& names = room->second.names;
    const std::string_view speaker = event.name;
    const auto found = names.find(speaker);
    if (found == names.end()) return {};
    names.erase(found);
    // The name is a view of the event's own text, so use it while that text lives.
    return {.joinFirst = true, .deliver = true, .name = speaker};
}

void ToldGone::present(const std::string& roomId, std::string_view name) {
    const auto room = rooms_.find(roomId);
    if (room == rooms_.end()) return;
    const auto found = room->second.names.find(name);
    if (found != room->second.names.end()) room->second.names.erase(found);
}

void ToldGone::gone(const std::string& roomId, std::string_view name) {
    Room& room = rooms_[roomId];
    const std::uint64_t told = ++room.told;
    // A name already recorded keeps its earlier number and place in the order.
    if (!room.names.emplace(name, told).second) return;
    room.order.emplace_back(told, name);
    while (room.names.size() > mostPerRoom || room.order.size() > 2 * mostPerRoom) {
        const auto& [when, oldest] = room.order.front();
        const auto found = room.names.find(oldest);
        // The numbers must match, or a stale entry would drop a newer leave: gone as 1, present,
        // then gone as 2 leaves (1, a) and (2, a), and popping the first keeps the name.
        if (found != room.names.end() && found->second == when) room.names.erase(found);
        room.order.pop_front();
    }
}

std::size_t ToldGone::names(const std::string& roomId) const {
    const auto room = rooms_.find(roomId);
    return room == rooms_.end() ? 0 : room->second.names.size();
}

}  // namespace gocl::server

#include "room_roster.hpp"

namespace gocl::server {
namespace {

// An identity unknown (an older node's) is taken for the one known.
bool same(std::string_view a, std::string_view b) { return a.empty() || b.empty() || a == b; }

}  // namespace

RoomRoster::Relayed RoomRoster::relay(const std::string& roomId, const Event& event) {
    using Kind = Event::Kind;
    if (event.kind != Kind::said && event.kind != Kind::joined && event.kind != Kind::left &&
        event.kind != Kind::removed) {
        return {};
    }
    Room& room = rooms_[roomId];
    // Another's, under the name of a member here: the previous holder's, come
    // late, or the next holder's, which the directory holds until the member
    // here is evicted.
    if (room.here.contains(event.name)) return {.leaveFirst = false, .joinFirst = false, .deliver = false};
    const auto found = room.elsewhere.find(event.name);
    const bool known = found != room.elsewhere.end();
    const bool present = known && found->second.present;
    const bool theirs = known && same(found->second.who, event.who);
    // The identity kept: the event's, unless it has none.
    const std::string_view who = event.who.empty() && known ? std::string_view(found->second.who) : event.who;
    switch (event.kind) {
        case Kind::joined:
            if (present && theirs) {
                if (found->second.who.empty()) found->second.who = who;
                return {.leaveFirst = false, .joinFirst = false, .deliver = false};
            }
            tell(room, event.name, who, true);
            return {.leaveFirst = present, .joinFirst = false, .deliver = true};
        case Kind::left:
        case Kind::removed:
            // Told once, and only of whoever was told present.
            if (known && !(present && theirs)) return {.leaveFirst = false, .joinFirst = false, .deliver = false};
            tell(room, event.name, who, false);
            return {};
        default:
            if (present && theirs) {
                if (found->second.who.empty()) found->second.who = who;
                return {};
            }
            // Unknown: told present before this node's members came, or
            // forgotten; taken as present from now on.
            tell(room, event.name, who, true);
            return {.leaveFirst = present, .joinFirst = known, .deliver = true};
    }
}

bool RoomRoster::joinedHere(const std::string& roomId, std::string_view who, std::string_view name) {
    Room& room = rooms_[roomId];
    room.here.insert_or_assign(std::string(name), std::string(who));
    const auto found = room.elsewhere.find(name);
    if (found == room.elsewhere.end()) return false;
    const bool displaced = found->second.present;
    room.elsewhere.erase(found);
    return displaced;
}

void RoomRoster::leftHere(const std::string& roomId, std::string_view who, std::string_view name) {
    Room& room = rooms_[roomId];
    const auto found = room.here.find(name);
    if (found != room.here.end()) room.here.erase(found);
    tell(room, name, who, false);
}

void RoomRoster::tell(Room& room, std::string_view name, std::string_view who, bool present) {
    const std::uint64_t when = ++room.told;
    const auto [entry, added] = room.elsewhere.try_emplace(std::string(name));
    entry->second = {std::string(who), present, when};
    room.order.emplace_back(when, name);
    (void)added;
    while (room.elsewhere.size() > mostPerRoom || room.order.size() > 2 * mostPerRoom) {
        const auto& [told, oldest] = room.order.front();
        const auto stale = room.elsewhere.find(oldest);
        if (stale != room.elsewhere.end() && stale->second.when == told) room.elsewhere.erase(stale);
        room.order.pop_front();
    }
}

std::size_t RoomRoster::names(const std::string& roomId) const {
    const auto room = rooms_.find(roomId);
    return room == rooms_.end() ? 0 : room->second.elsewhere.size();
}

}  // namespace gocl::server

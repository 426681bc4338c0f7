/*
 * Keeps two maps in step: one from a room's identifier to its names, the other from a client to
 * the room it entered and the name it has there. A client enters first, then claims a name
 * directly, or reserves one and later claims or releases it; both paths pass the same check. A
 * name's look stays in the room's set from reservation or claim until release or departure, while
 * the member map lists claimed names only. A room exists while its count of clients is above zero,
 * so a client's place can look its room up with at().
 */
#include "rooms.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "names.hpp"

namespace gocl::server {
namespace {

std::size_t lookKey(std::string_view name) { return std::hash<std::string>{}(lookOf(name)); }

}  // namespace

Rooms::Entry Rooms::enter(ClientId client, const std::string& roomId) {
    // A client that re-enters a room it was alone in erases that room here, so the result says
    // created again.
    leave(client);  // one room at a time
    auto [room, created] = rooms_.try_emplace(roomId);
    ++room->second.present;
    // Map nodes do not move, so this pointer to the key holds until the room itself is erased.
    places_[client] = Place{&room->first, {}, false};
    return {created, room->second.members.size()};
}

Rooms::Claim Rooms::check(ClientId client, std::string_view name) const {
    const auto place = places_.find(client);
    // A client that already holds or has reserved a name gets invalid, whatever name it asks for.
    if (place == places_.end() || !place->second.name.empty()) return Claim::invalid;
    if (!isAcceptableName(name)) return Claim::invalid;
    const Room& room = rooms_.at(*place->second.roomId);
    if (room.members.find(name) != room.members.end()) return Claim::taken;
    // A name that looks like one held, or reserved, is as good as taken.
    if (room.looks.contains(lookKey(name))) return Claim::taken;
    return Claim::claimed;
}

Rooms::Claim Rooms::claim(ClientId client, std::string_view name) {
    const auto place = places_.find(client);
    // The look went in with the reservation, so only the member entry is missing; check would
    // refuse the client its own name. A name other than the reserved one falls through and comes
    // back invalid.
    if (place != places_.end() && place->second.reserved && place->second.name == name) {
        rooms_.at(*place->second.roomId).members.emplace(std::string(name), client);
        place->second.reserved = false;
        return Claim::claimed;
    }
    const Claim verdict = check(client, name);
    if (verdict != Claim::claimed) return verdict;
    Room& room = rooms_.at(*place->second.roomId);
    room.members.emplace(std::string(name), client);
    room.looks.insert(lookKey(name));
    place->second.name = name;
    return Claim::claimed;
}

Rooms::Claim Rooms::reserve(ClientId client, std::string_view name) {
    const Claim verdict = check(client, name);
    if (verdict != Claim::claimed) return verdict;
    const auto place = places_.find(client);
    rooms_.at(*place->second.roomId).looks.insert(lookKey(name));
    place->second.name = name;
    place->second.reserved = true;
    return Claim::claimed;
}

void Rooms::release(ClientId client) {
    const auto place = places_.find(client);
    // After a successful claim the reserved flag is off, so a late release leaves the member's
    // name alone.
    if (place == places_.end() || !place->second.reserved) return;
    rooms_.at(*place->second.roomId).looks.erase(lookKey(place->second.name));
    place->second.name.clear();
    place->second.reserved = false;
}

std::vector<ClientId> Rooms::roommates(ClientId client) const {
    std::vector<ClientId> others;
    const auto place = places_.find(client);
    if (place == places_.end()) return others;
    for (const auto& [name, member] : rooms_.at(*place->second.roomId).members) {
        if (member != client) others.push_back(member);
    }
    return others;
}

Roster Rooms::others(ClientId client, std::size_t most) const {
    Roster roster;
    const auto place = places_.find(client);
    if (place == places_.end()) return roster;
    const auto& members = rooms_.at(*place->second.roomId).members;
    // The client is subtracted only if it is a member itself: with five members including it and
    // `most` at 2, the count is 4 and two names are listed. One that has merely reserved a name is
    // not in the map, so nothing is taken off.
    roster.count = members.size() - (nameOf(client) == nullptr ? 0 : 1);
    for (const auto& [name, member] : members) {
        if (roster.names.size() == most) break;
        if (member != client) roster.names.push_back(name);
    }
    return roster;
}

std::optional<ClientId> Rooms::holder(const std::string& roomId, std::string_view name) const {
    const auto room = rooms_.find(roomId);
    if (room == rooms_.end()) return std::nullopt;
    const auto member = room->second.members.find(name);
    if (member == room->second.members.end()) return std::nullopt;
    return member->second;
}

bool Rooms::hasMembers(const std::string& roomId) const {
    const auto room = rooms_.find(roomId);
    return room != rooms_.end() && !room->second.members.empty();
}

std::vector<ClientId> Rooms::membersOf(const std::string& roomId) const {
    std::vector<ClientId> members;
    const auto room = rooms_.find(roomId);
    if (room == rooms_.end()) return members;
    members.reserve(room->second.members.size());
    for (const auto& [name, member] : room->second.members) members.push_back(member);
    return members;
}

std::vector<RoomState> Rooms::states() const {
    std::vector<RoomState> states;
    states.reserve(rooms_.size());
    for (const auto& [roomId, room] : rooms_) {
        RoomState& state = states.emplace_back(RoomState{roomId, room.present, {}});
        for (const auto& [name, member] : room.members) state.members.emplace_back(member, name);
    }
    return states;
}

// A reserved name counts as none until it is claimed. The pointer leads into the client's place,
// so it must not be kept past a leave or another enter.
const std::string* Rooms::nameOf(ClientId client) const {
    const auto place = places_.find(client);
    if (place == places_.end() || place->second.name.empty() || place->second.reserved) return nullptr;
    return &place->second.name;
}

const std::string* Rooms::roomOf(ClientId client) const {
    const auto place = places_.find(client);
    return place == places_.end() ? nullptr : place->second.roomId;
}

void Rooms::leave(ClientId client) {
    const auto place = places_.find(client);
    if (place == places_.end()) return;
    const auto room = rooms_.find(*place->second.roomId);
    --room->second.present;
    if (!place->second.name.empty()) {
        // A reserved name never reached the member map; only its look has to go.
        if (!place->second.reserved) room->second.members.erase(place->second.name);
        room->second.looks.erase(lookKey(place->second.name));
    }
    if (room->second.present == 0) rooms_.erase(room);
    places_.erase(place);
}

}  // namespace gocl::server

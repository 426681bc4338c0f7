#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "event.hpp"

namespace gocl::server {

// For each room of this node, who its members were told is present and who
// was told gone, by identity, with the name: so that what arrives from other
// nodes reads true to them. Nobody joins while present, leaves while absent
// or speaks while absent (a join lost on the way, or a member who moved nodes
// during an outage, is told before the speech); a name taken by another
// identity is told as its old holder's leave before the new holder's join.
// An older node's event, which has no identity, is taken for whoever holds
// its name. Members here are in it under their own identity: what another
// identity does under their name is not told (the name's next holder, whose
// events the directory holds until the member here is evicted and told
// gone, or its last holder's, come late).
class RoomRoster {
public:
    // At most this many names from elsewhere per room are remembered; the
    // oldest go first, and are then unknown: taken as they come.
    static constexpr std::size_t mostPerRoom = 256;

    struct Relayed {
        bool leaveFirst = false;  // tell the name's old holder's leave first
        bool joinFirst = false;   // tell the join of the event's identity first
        bool deliver = true;      // false: untrue to what the members were told
    };
    // What an event from another node becomes for the room's members here.
    Relayed relay(const std::string& roomId, const Event& event);

    // A member here is told to the room as joined, or as gone. True when
    // the name was told present under someone else's identity from
    // elsewhere: the room is to hear that one leave first.
    bool joinedHere(const std::string& roomId, std::string_view who, std::string_view name);
    void leftHere(const std::string& roomId, std::string_view who, std::string_view name);
    // No member here any more: nobody here was told anything.
    void forgetRoom(const std::string& roomId) { rooms_.erase(roomId); }

    // Names from elsewhere remembered for the room.
    std::size_t names(const std::string& roomId) const;

private:
    struct Told {
        std::string who;  // empty: an older node's, known by name alone
        bool present = false;
        std::uint64_t when = 0;
    };
    struct Room {
        std::map<std::string, std::string, std::less<>> here;  // name, identity
        // Each name with when it was last told, so that `order` can skip
        // names told again later.
        std::map<std::string, Told, std::less<>> elsewhere;
        std::deque<std::pair<std::uint64_t, std::string>> order;  // oldest first
        std::uint64_t told = 0;
    };
    static void tell(Room& room, std::string_view name, std::string_view who, bool present);

    std::map<std::string, Room, std::less<>> rooms_;
};

}  // namespace gocl::server

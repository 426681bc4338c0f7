#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gocl::server {

using ClientId = std::size_t;

// One room as this process sees it.
struct RoomState {
    std::string roomId;
    std::size_t connections = 0;  // named or not
    std::vector<std::pair<ClientId, std::string>> members;
};

// Who else is in a room, as a newcomer is told: some of their names and how
// many they are in all, so that a room of thousands costs one bounded line.
struct Roster {
    std::vector<std::string> names;
    std::size_t count = 0;  // names.size() or more
};

// Who is in which room, apart from any socket. A client enters a room when
// it names one and becomes a member when it claims a name there; a room
// lives while anyone is in it.
class Rooms {
public:
    struct Entry {
        bool created = false;     // the room did not exist before
        std::size_t members = 0;  // members with a name, not counting the newcomer
    };

    Entry enter(ClientId client, const std::string& roomId);

    enum class Claim { claimed, taken, invalid };
    // Whether `name` is acceptable and free in the client's room.
    Claim check(ClientId client, std::string_view name) const;
    // Checks, and when the name may be had, the client becomes a member;
    // a name it reserved is its own at once.
    Claim claim(ClientId client, std::string_view name);
    // Checks, and when the name may be had, holds it for the client while
    // others are asked: nobody here may claim it, or a name that looks like
    // it, meanwhile. `claim` or `release` ends the hold, and so does leaving.
    Claim reserve(ClientId client, std::string_view name);
    void release(ClientId client);

    // The other members of the client's room, who hear what it says.
    std::vector<ClientId> roommates(ClientId client) const;

    // The client's named roommates: the first `most` of their names, in
    // byte order, and their count.
    Roster others(ClientId client, std::size_t most) const;

    // The member of the room who holds `name`, if any.
    std::optional<ClientId> holder(const std::string& roomId, std::string_view name) const;
    // Whether the room has a named member.
    bool hasMembers(const std::string& roomId) const;
    // The members of a room, by its identifier.
    std::vector<ClientId> membersOf(const std::string& roomId) const;
    std::vector<RoomState> states() const;

    const std::string* nameOf(ClientId client) const;
    // The room the client has entered, if any.
    const std::string* roomOf(ClientId client) const;

    // Removes the client; an empty room goes with it.
    void leave(ClientId client);

    std::size_t roomCount() const { return rooms_.size(); }

private:
    struct Room {
        std::size_t present = 0;  // connections in it, named or not
        std::map<std::string, ClientId, std::less<>> members;
        // lookOf each member's name, hashed: a room keeps one a member, and
        // a hash is smaller than the text. Two looks alike in hash make a
        // name taken, never a lookalike let in.
        std::set<std::size_t> looks;
    };
    struct Place {
        const std::string* roomId;  // the key of its room in `rooms_`
        std::string name;           // empty until claimed or reserved
        bool reserved = false;      // `name` is held while others are asked
    };

    std::map<std::string, Room> rooms_;
    std::map<ClientId, Place> places_;
};

}  // namespace gocl::server

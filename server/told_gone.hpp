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

// Who this node's members of each room were last told had left, so that
// what arrives from other nodes reads true to them: nobody speaks after
// being told gone without a join told first (a join lost on the way, or a
// member who moved nodes during an outage), and a leave is told once.
class ToldGone {
public:
    // At most this many names per room are remembered; the oldest go first.
    static constexpr std::size_t mostPerRoom = 256;

    struct Relayed {
        bool joinFirst = false;  // tell the speaker's join before the message
        bool deliver = true;     // false: a leave told already
        std::string_view name;   // the speaker, when joinFirst
    };
    // What an event from another node becomes for the room's members here.
    Relayed relay(const std::string& roomId, const Event& event);

    void present(const std::string& roomId, std::string_view name);
    void gone(const std::string& roomId, std::string_view name);
    // No member here any more: nobody here was told anything.
    void forgetRoom(const std::string& roomId) { rooms_.erase(roomId); }

    std::size_t names(const std::string& roomId) const;

private:
    struct Room {
        // Each name with when it was told gone, so that `order` can hold
        // names told present again, or gone again later, and skip them.
        std::map<std::string, std::uint64_t, std::less<>> names;
        std::deque<std::pair<std::uint64_t, std::string>> order;  // oldest first
        std::uint64_t told = 0;
    };
    std::map<std::string, Room, std::less<>> rooms_;
};

}  // namespace gocl::server

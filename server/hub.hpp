#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rooms.hpp"
#include "session.hpp"
#include "settings.hpp"

namespace gocl::server {

// The rooms of this process and their members' sessions: what a session asks
// when it enters a room, claims a name, talks or leaves. Each room is paced on
// its own: while any of its members has too much waiting, its talkers are not
// read; when all have caught up, that room alone talks again.
class Hub {
public:
    Hub(asio::io_context& loop, const Settings& settings);

    void add(const std::shared_ptr<Session>& session);
    std::size_t connectionCount() const { return sessions_.size(); }

    // The room step: enters `roomId` and returns the reply, "c" when the room
    // was created, else "j" and the number of named members.
    std::string enter(ClientId client, const std::string& roomId);

    // The name step: whether `name` is now the client's in its room.
    bool claim(ClientId client, std::string_view name);
    void announceJoin(ClientId client);

    // The chat: `chunk` reaches every other member as "name: chunk".
    void say(ClientId talker, std::string_view chunk);

    // Whether `talker` may be read now; if not, it is resumed when its room
    // has caught up.
    bool mayTalk(ClientId talker);
    void memberFellBehind(ClientId member);
    void memberCaughtUp(ClientId member);

    // Forgets a closed session once the current handler is over, so that no
    // caller finds its room changed under it; its room hears that it left.
    void forgetLater(ClientId client);

    // Drops every connection that has outlived its handshake or stalled.
    void dropOverdue(Session::Clock::time_point now);
    void closeAll();

    // Called after each connection is gone.
    std::function<void()> onConnectionGone;

private:
    struct Pace {
        std::size_t membersBehind = 0;
        std::vector<ClientId> heldTalkers;
    };

    void forget(ClientId client);
    void tell(const std::vector<ClientId>& members, std::string_view message);
    Pace* paceOf(ClientId member);
    void releasePace(const std::string& roomId);

    asio::io_context& loop_;
    const Settings& settings_;
    Rooms rooms_;
    std::unordered_map<ClientId, std::shared_ptr<Session>> sessions_;
    // Only rooms with a member behind or a talker held have an entry.
    std::unordered_map<std::string, Pace> paces_;
};

}  // namespace gocl::server

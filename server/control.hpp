#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control_protocol.hpp"
#include "hub.hpp"
#include "room_server.hpp"

namespace gocl::server {

// The operator's verbs, done on the hub: each request line in, its whole
// answer out (see control_protocol.hpp), and a log line at info saying what
// was done, never what members said nor which room.
class Control {
public:
    // `reload` does what SIGHUP does, on the server's own thread.
    Control(Hub& hub, bool logsAddresses, std::function<RoomServer::Reload()> reload);

    std::string answer(std::string_view requestLine);

private:
    std::string connections(const ControlRequest& request) const;
    std::string kick(const ControlRequest& request);
    std::string announce(const ControlRequest& request);
    std::string closeRoom(const ControlRequest& request);
    std::string reload(const ControlRequest& request);
    // The room's full identifier, or the digits `connections` shows for it.
    const std::string* findRoom(std::string_view idOrDigest) const;

    Hub& hub_;
    bool logsAddresses_;
    std::function<RoomServer::Reload()> reload_;
    // Made at random for each process, so that the digits of one room
    // cannot be matched across restarts.
    std::array<std::uint64_t, 2> digestKey_{};
};

}  // namespace gocl::server

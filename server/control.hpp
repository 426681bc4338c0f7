#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bans.hpp"
#include "control_protocol.hpp"
#include "hub.hpp"
#include "room_server.hpp"

namespace gocl::server {

// The operator's verbs, done on the hub: each request line in, its whole
// answer out (see control_protocol.hpp), and a log line at info saying what
// was done, never what members said nor which room.
class Control {
public:
    // What the verbs need of the server beside its hub.
    struct Server {
        // Does what SIGHUP does, on the server's own thread.
        std::function<RoomServer::Reload()> reload;
        Bans* bans = nullptr;
        // Where the bans are kept across restarts; none: in memory only.
        std::optional<std::string> bansFile;
        // The connections whose client's address `network` holds.
        std::function<std::vector<ClientId>(const AddressPrefix&)> connectionsIn;
    };
    Control(Hub& hub, bool logsAddresses, Server server);

    using Reply = std::function<void(std::string answer)>;
    // Answers the request through `reply`, at once for most verbs, or once
    // Redis has answered for one that asks the other nodes.
    void ask(std::string_view requestLine, const Reply& reply);
    std::string answer(std::string_view requestLine);

private:
    std::string connections(const ControlRequest& request) const;
    std::string kick(const ControlRequest& request);
    std::string announce(const ControlRequest& request);
    // `announce --cluster TEXT`: through every node.
    void announceToAll(const ControlRequest& request, const Reply& reply);
    std::string closeRoom(const ControlRequest& request);
    std::string reload(const ControlRequest& request);
    std::string ban(const ControlRequest& request);
    std::string unban(const ControlRequest& request);
    std::string listBans(const ControlRequest& request);
    // Writes the bans to their file, if they have one; the failure, if any.
    std::optional<std::string> keepBans();
    std::string networkText(const AddressPrefix& network) const;
    // The room's full identifier, or the digits `connections` shows for it.
    const std::string* findRoom(std::string_view idOrDigest) const;

    Hub& hub_;
    bool logsAddresses_;
    Server server_;
    // Made at random for each process, so that the digits of one room
    // cannot be matched across restarts.
    std::array<std::uint64_t, 2> digestKey_{};
};

}  // namespace gocl::server

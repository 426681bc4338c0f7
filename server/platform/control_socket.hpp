#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../asio_config.hpp"
#include <asio/io_context.hpp>

// The operator's local socket, where the system has Unix sockets.
namespace gocl::server::platform {

struct ControlLimits {
    std::size_t requestBytes = 0;  // past it, the request is refused
    // From its accept, a ctl must have sent its request and taken the
    // answer within this, or it is closed: a silent one holds nobody up.
    std::chrono::milliseconds requestTime{0};
    std::size_t atOnce = 0;  // more connections are closed at once
    // The operators' group, also let in: the socket is theirs too (mode
    // 0660), and a peer of that group, first or supplementary, is answered.
    std::optional<std::string> group;
};

// Answers one request line, its line feed taken off, by calling `reply`
// once with the whole answer, at once or later on the loop.
using ControlReply = std::function<void(std::string answer)>;
using ControlAnswerer = std::function<void(std::string_view request, ControlReply reply)>;

class ControlSocket {
public:
    virtual ~ControlSocket() = default;
    virtual void start() = 0;
    // Stops listening and removes the socket's file.
    virtual void stop() = 0;
};

// Listens at `path` on the loop, reachable by the owner alone (mode 0600),
// answering only peers that run as root or as this process's user; or by
// the limits' group too. A group that does not exist is a failure. A file
// left there by a server that is gone is replaced; one another server
// answers on is not. Null and why on failure.
std::unique_ptr<ControlSocket> openControlSocket(asio::io_context& loop, const std::string& path,
                                                 const ControlLimits& limits, ControlAnswerer answerer,
                                                 std::string& error);

// Sends `request` to the socket at `path` and returns everything answered
// until the server closes, all within `limit`; nothing and why on failure.
std::optional<std::string> askControlSocket(const std::string& path, std::string_view request,
                                            std::chrono::milliseconds limit, std::string& error);

}  // namespace gocl::server::platform

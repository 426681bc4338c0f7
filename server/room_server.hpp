#pragma once

#include <memory>
#include <string>
#include <vector>

#include "settings.hpp"

namespace gocl::server {

// One process, one loop thread, every connection.
class RoomServer {
public:
    // Finds its rooms (joining the cluster, if asked) and listens as
    // `settings` say; on failure returns null and says why.
    static std::unique_ptr<RoomServer> start(const Settings& settings, std::string& error);
    ~RoomServer();
    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // What it listens on, a line each: "listening on HOST:PORT", or
    // "listening for TLS on HOST:PORT", with the real port when port 0 was
    // asked for.
    std::vector<std::string> banner() const;

    // Serves until SIGINT or SIGTERM (or the console's interrupt keys);
    // false when a second one cut members off before they had everything.
    bool run();

private:
    struct Loop;
    explicit RoomServer(std::unique_ptr<Loop> loop);
    std::unique_ptr<Loop> loop_;
};

}  // namespace gocl::server

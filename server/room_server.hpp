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

    // The arguments the settings came from, read again with the file they
    // name at each reload; without them a reload reads only the MOTD and
    // TLS files again.
    void readSettingsFrom(std::vector<std::string> arguments);

    // What a reload did: each change, or why nothing changed.
    struct Reload {
        bool took = true;
        // Whether everything read again was taken: a MOTD or TLS files that
        // failed to load leave the old in place, and this false.
        bool whole = true;
        std::string failure;             // without `took`: the file's problem, with its line
        std::vector<std::string> lines;  // what was logged, in order
    };
    // As SIGHUP does: reads the settings again and applies what can change
    // while members stay. Called on the thread that runs the server.
    Reload reload();

    // Serves until SIGINT or SIGTERM (or the console's interrupt keys);
    // false when a second one cut members off before they had everything.
    bool run();

private:
    struct Loop;
    explicit RoomServer(std::unique_ptr<Loop> loop);
    std::unique_ptr<Loop> loop_;
};

}  // namespace gocl::server

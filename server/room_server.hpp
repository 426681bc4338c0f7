#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "rooms.hpp"

namespace gocl::server {

struct Settings {
    std::string host = "127.0.0.1";
    std::string port = "7451";
    // A connection must name its room and claim a name within this time.
    std::chrono::milliseconds handshakeLimit{30000};
    // While anyone in a room has more than this waiting for them, the server
    // stops reading what the room's members say, so a fast talker slows to
    // the pace of the slowest listener instead of growing memory.
    std::size_t backlogHighWater = 256 << 10;
    // A member whose waiting output passes this, or that has taken nothing
    // for `stallLimit`, does not read and is dropped; the others go on.
    std::size_t outputLimit = 1 << 20;
    std::chrono::milliseconds stallLimit{10000};
};

// One process, one thread, one readiness loop over every connection.
class RoomServer {
public:
    // Listens as `settings` say; on failure returns null and says why.
    static std::unique_ptr<RoomServer> start(const Settings& settings, std::string& error);
    ~RoomServer();
    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // "host:port" as bound, with the real port when port 0 was asked for.
    const std::string& address() const { return address_; }

    // Serves until SIGINT or SIGTERM.
    void run();

private:
    enum class Stage { room, name, chat };
    struct Client {
        int fd = -1;
        Stage stage = Stage::room;
        std::string roomId;
        std::string output;
        std::size_t outputSent = 0;
        bool wantsWrite = false;
        bool paused = false;  // not read from until its listeners catch up
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point lastProgress;  // output last moved
    };

    RoomServer(int listener, int signals, int poller, Settings settings, std::string address);

    void acceptAll();
    void onReadable(ClientId id);
    void onWritable(ClientId id);
    // One receive; schedules the client's drop when its stream is over.
    ssize_t receive(ClientId id, const Client& client, char* buffer, std::size_t size);
    void readRoomId(ClientId id, Client& client);
    void readName(ClientId id, Client& client);
    void readChat(ClientId id, Client& client);
    void send(ClientId id, std::string_view bytes);
    void flush(ClientId id, Client& client);
    void tell(const std::vector<ClientId>& clients, std::string_view message);
    void drop(ClientId id);
    void dropPending();
    void dropLateAndStalled();
    bool anyBacklogged(const std::vector<ClientId>& clients) const;
    void setPaused(ClientId id, Client& client, bool paused);
    void resumePaused();
    void watch(ClientId id, const Client& client, int operation);

    int listener_;
    int signals_;
    int poller_;
    Settings settings_;
    std::string address_;
    Rooms rooms_;
    std::unordered_map<ClientId, Client> clients_;
    std::vector<ClientId> toDrop_;
    std::vector<ClientId> paused_;
    ClientId nextId_ = 2;  // 0 and 1 tag the listener and the signals
};

}  // namespace gocl::server

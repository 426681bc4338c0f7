#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "harness.hpp"

// Clients of the companion server, real and raw, for its suites.
namespace e2e {

inline const std::string chatReady = "Now you can write messages\n\n";

// Waits until `client` has been told `text` by its roommates, however the
// stream cut it into messages.
inline void waitToHear(ClientProcess& client, const std::string& text) {
    client.waitUntil([&](const std::string& output) { return roommateText(output).find(text) != std::string::npos; },
                     "roommates saying \"" + text + "\"");
}

// What the process holds in memory, in KiB, as the system counts it.
inline long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

inline std::string roomAnswer(char fill) { return "y " + std::string(128, fill) + "\n"; }

// A real client that has joined `room` under the first name in `names` the
// server accepts.
inline std::unique_ptr<ClientProcess> joinAs(const ServerProcess& server, char room, const std::string& names) {
    auto client =
        std::make_unique<ClientProcess>(std::vector<std::string>{server.address()}, roomAnswer(room) + names + "\n");
    client->waitForOutput(chatReady);
    return client;
}

// A raw connection that has named `room`, been told `roomReply`, and claimed `name`.
inline Peer rawMember(const ServerProcess& server, char room, const std::string& roomReply, const std::string& name,
                      int receiveBuffer = 0) {
    Peer peer = connectTo(server.address(), receiveBuffer);
    peer.send(std::string(128, room));
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply);
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay");
    return peer;
}

// How a raw member reads: as fast as the server sends, or a piece at a time
// with a pause after each, like a slow but live listener.
struct ReadingPace {
    std::size_t piece = 65536;
    std::chrono::milliseconds pause{0};
};

// Splits what a listener heard into what each upper-case talker said.
inline std::map<char, std::string> whatEachSaid(const std::string& heard) {
    std::map<char, std::string> said;
    char talker = 0;
    for (std::size_t at = 0; at < heard.size();) {
        if (at + 2 < heard.size() && heard[at] >= 'A' && heard[at] <= 'Z' && heard[at + 1] == ':' &&
            heard[at + 2] == ' ') {
            talker = heard[at];
            at += 3;
            continue;
        }
        if (talker != 0) said[talker].push_back(heard[at]);
        ++at;
    }
    return said;
}

// A raw member that reads everything sent to it on a thread of its own,
// whatever build the test runs in.
class Listener {
public:
    explicit Listener(Peer peer, ReadingPace pace = {})
        : peer_(std::move(peer)), pace_(pace), reader_([this] { readAll(); }) {}
    ~Listener() {
        peer_.closeWrite();
        reader_.join();
    }

    bool waitToHear(const std::string& text) {
        std::unique_lock guard(lock_);
        std::size_t from = 0;  // search only what is new since the last look
        const bool heard = changed_.wait_for(guard, waitLimit, [&] {
            if (heard_.find(text, from) != std::string::npos) return true;
            from = heard_.size() >= text.size() ? heard_.size() - text.size() + 1 : 0;
            return false;
        });
        if (!heard)
            ADD_FAILURE() << "never heard \"" << text << "\" in " << heard_.size()
                          << " bytes: " << heard_.substr(0, 200);
        return heard;
    }

    void say(std::string_view text) { peer_.send(text); }

    std::string heard() {
        std::lock_guard guard(lock_);
        return heard_;
    }

    // Whether the server ended the connection.
    bool dropped() {
        std::lock_guard guard(lock_);
        return ended_;
    }

private:
    void readAll() {
        for (;;) {
            const std::string chunk = peer_.receiveSome(pace_.piece);
            {
                std::lock_guard guard(lock_);
                if (chunk.empty()) {
                    ended_ = true;
                    return;
                }
                heard_.append(chunk);
                changed_.notify_all();
            }
            if (pace_.pause.count() > 0) std::this_thread::sleep_for(pace_.pause);
        }
    }

    Peer peer_;
    ReadingPace pace_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string heard_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace e2e

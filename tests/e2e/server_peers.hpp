#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

// Clients of the companion server, real and raw, for its suites.
namespace e2e {

inline const std::string chatReady = "Now you can write messages\n\n";

// What the server sent a real client, rebuilt from what the client printed:
// each read after "Roommate: ", the line feed the client puts after each
// read taken off. The server sends no empty line, so the empty line after
// a read that ended with a whole message ends the last read too.
inline std::string roomBytes(std::string_view output) {
    constexpr std::string_view prefix = "Roommate: ";
    std::string bytes;
    for (std::size_t at = output.find(prefix); at != std::string_view::npos;) {
        const std::size_t from = at + prefix.size();
        const std::size_t next = output.find(prefix, from);
        std::string_view piece = output.substr(from, next == std::string_view::npos ? next : next - from);
        if (next == std::string_view::npos) {
            const std::size_t blank = piece.find("\n\n");
            if (blank != std::string_view::npos) piece = piece.substr(0, blank + 2);
        }
        if (piece.ends_with('\n')) piece.remove_suffix(1);
        bytes.append(piece);
        at = next;
    }
    return bytes;
}

// Waits until `client` has been told `text` by its roommates, however the
// stream cut it into reads.
inline void waitToHear(ClientProcess& client, const std::string& text) {
    client.waitUntil([&](const std::string& output) { return roomBytes(output).find(text) != std::string::npos; },
                     "roommates saying \"" + text + "\"");
}

// Reads one line the server sent, its line feed included.
inline std::string expectLine(Peer& peer) {
    std::string line;
    while (!line.ends_with('\n')) {
        const std::string byte = peer.expectBytes(1);
        if (byte.empty()) break;
        line += byte;
    }
    return line;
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

// A raw connection that has named `room`, been told `roomReply`, claimed
// `name`, and been told who else is there.
inline Peer rawMember(const ServerProcess& server, char room, const std::string& roomReply, const std::string& name,
                      int receiveBuffer = 0) {
    Peer peer = connectTo(server.address(), receiveBuffer);
    peer.send(std::string(128, room));
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply);
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay");
    const std::string roster = expectLine(peer);
    const bool alone = roomReply == "c" || roomReply == "j0";
    EXPECT_EQ(roster.substr(0, 8), alone ? "* nobody" : "* here: ") << roster;
    EXPECT_TRUE(roster.ends_with('\n')) << roster;
    return peer;
}

// How a raw member reads: as fast as the server sends, or a piece at a time
// with a pause after each, like a slow but live listener.
struct ReadingPace {
    std::size_t piece = 65536;
    std::chrono::milliseconds pause{0};
};

// Splits what a listener heard into what each upper-case talker said: the
// lines "X: ..." of each talker X joined, the last line even if unfinished;
// notices and everyone else's lines left out.
inline std::map<char, std::string> whatEachSaid(std::string_view heard) {
    std::map<char, std::string> said;
    while (!heard.empty()) {
        const std::size_t end = heard.find('\n');
        const std::string_view line = heard.substr(0, end);
        heard = end == std::string_view::npos ? std::string_view() : heard.substr(end + 1);
        if (line.size() >= 3 && line[0] >= 'A' && line[0] <= 'Z' && line[1] == ':' && line[2] == ' ')
            said[line[0]].append(line.substr(3));
    }
    return said;
}

// `text` without its line feeds: what whatEachSaid gives back of it, said
// a line or a read at a time.
inline std::string withoutLineFeeds(std::string text) {
    std::erase(text, '\n');
    return text;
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
    // As `say`, for a member that may be cut off meanwhile: false once it is.
    bool trySay(std::string_view text) { return peer_.sendAll(text); }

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

// What `gocl-server ctl` answered the server at `socket`, run with
// `before` in front of it (another user, say).
struct CtlRun {
    int status = -1;
    std::string output;
    std::string errors;
};

inline CtlRun runCtl(const std::string& socket, const std::vector<std::string>& words,
                     const std::vector<std::string>& before = {}) {
    std::vector<std::string> command = before;
    command.insert(command.end(), {GOCL_SERVER_PATH, "ctl", "--control", socket});
    command.insert(command.end(), words.begin(), words.end());
    ClientProcess ctl(ClientProcess::Command{command});
    CtlRun run;
    run.status = ctl.waitForExit();
    run.output = ctl.output();
    run.errors = ctl.errorOutput();
    return run;
}

}  // namespace e2e

// Several gocl-server nodes sharing their rooms through a real Redis.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <memory>
#include <atomic>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cluster/key_slot.hpp"
#include "cluster/redis_directory.hpp"
#include "event.hpp"
#include "redis_connection.hpp"
#include "numbered_talk.hpp"
#include "redis_server.hpp"
#include "server_peers.hpp"
#include "service_manager.hpp"

namespace e2e {
namespace {

std::string roomId(char fill) { return std::string(128, fill); }

// A raw connection that has named `room`; returns what the server answered.
std::string enterRoom(Peer& peer, char room) {
    peer.send(roomId(room));
    return peer.receiveSome(16);
}

// The answer to a raw connection's name step: "okay" or "e".
std::string nameReply(Peer& peer) {
    const std::string first = peer.expectBytes(1);
    return first == "o" ? first + peer.expectBytes(3) : first;
}

std::string claimName(Peer& peer, const std::string& name) {
    peer.send(name);
    return nameReply(peer);
}

std::string withoutAll(std::string text, const std::string& piece) {
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
        text.erase(at, piece.size());
    return text;
}

// A file name no other test, in this process or another, uses at once.
std::string uniqueTempPath(const std::string& stem) {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace_if(
        test.begin(), test.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '-');
    return testing::TempDir() + stem + "-" + std::to_string(::getpid()) + "-" + test;
}

std::size_t openDescriptors(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The messages room `room` (its id that letter 128 times) keeps in Redis's
// backlog, one after another.
std::string backlogText(const RedisServer& redis, char room) {
    RedisConnection connection(redis.port());
    const std::string backlog = gocl::server::cluster::roomKey("gocl", std::string(128, room), "backlog");
    const Reply entries = connection.ask({"XRANGE", backlog, "-", "+"});
    if (!entries || entries->type != REDIS_REPLY_ARRAY) {
        ADD_FAILURE() << "no backlog to read for room " << room;
        return {};
    }
    std::string messages;
    for (std::size_t e = 0; e < entries->elements; ++e) {
        const redisReply* fields = entries->element[e]->element[1];
        messages.append(fields->element[1]->str, fields->element[1]->len);
    }
    return messages;
}

void waitForErrorOutput(const ServerProcess& node, const std::string& text) {
    const auto deadline = Clock::now() + waitLimit;
    while (node.errorOutput().find(text) == std::string::npos) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the node never said \"" << text << "\"; it said: " << node.errorOutput();
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// What a node says when Redis goes away and comes back, and nothing else.
void expectOnlyOutageNotices(const std::string& errors) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        const bool lost = line.starts_with("gocl-server: lost Redis (") &&
                          line.ends_with("; new connections are refused until it is back");
        const bool back = line == "gocl-server: reached Redis again (commands)" ||
                          line == "gocl-server: reached Redis again (subscriptions)";
        EXPECT_TRUE(lost || back) << line;
    }
    EXPECT_NE(errors.find("reached Redis again (commands)"), std::string::npos) << errors;
}

// A relay on loopback to a local port, whose connections can be made to carry
// nothing more without being closed, as a firewall that forgets them would;
// or frozen, new ones too, and thawed, so that what waited arrives late.
class SilenceableRelay {
public:
    explicit SilenceableRelay(const std::string& targetPort) : targetPort_(std::stoi(targetPort)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0) {
            ADD_FAILURE() << "the relay cannot listen";
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptAll(); });
    }

    ~SilenceableRelay() {
        stopping_ = true;
        acceptor_.join();  // no carrier starts after this
        for (std::thread& carrier : carriers_) carrier.join();
        for (const int fd : descriptors_) ::close(fd);
        ::close(listener_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The connections made so far carry nothing more, and stay open.
    void silenceExisting() {
        std::lock_guard guard(lock_);
        for (const auto& silenced : silenced_) *silenced = true;
        for (const auto& silenced : silencedBack_) *silenced = true;
    }

    // The connections made so far carry what is sent to the target, and
    // nothing of what it answers.
    void silenceAnswersOfExisting() {
        std::lock_guard guard(lock_);
        for (const auto& silenced : silencedBack_) *silenced = true;
    }

    // Every connection, old or new, holds what it is given until `thaw`.
    void freeze() { frozen_ = true; }
    void thaw() { frozen_ = false; }

private:
    void acceptAll() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
            if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                ::close(server);
                if (client >= 0) ::close(client);
                continue;
            }
            auto silenced = std::make_shared<std::atomic<bool>>(false);
            auto silencedBack = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard guard(lock_);
            descriptors_.insert(descriptors_.end(), {client, server});
            silenced_.push_back(silenced);
            silencedBack_.push_back(silencedBack);
            carriers_.emplace_back([this, client, server, silenced] { carry(client, server, *silenced); });
            carriers_.emplace_back([this, client, server, silencedBack] { carry(server, client, *silencedBack); });
        }
    }

    void carry(int from, int to, const std::atomic<bool>& silenced) {
        std::array<char, 65536> buffer{};
        while (!stopping_) {
            pollfd waiting{from, POLLIN, 0};
            if (silenced || frozen_ || ::poll(&waiting, 1, 50) != 1) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (frozen_) continue;  // frozen while it waited
            const ssize_t count = ::read(from, buffer.data(), buffer.size());
            if (count <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (ssize_t sent = 0; sent < count;) {
                const ssize_t written =
                    ::send(to, buffer.data() + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
                if (written <= 0) return;
                sent += written;
            }
        }
    }

    const int targetPort_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> frozen_ = false;
    std::mutex lock_;
    std::vector<int> descriptors_;
    std::vector<std::shared_ptr<std::atomic<bool>>> silenced_;
    std::vector<std::shared_ptr<std::atomic<bool>>> silencedBack_;
    std::thread acceptor_;
    std::vector<std::thread> carriers_;
};

// How long a node must have had its heartbeats answered on time before it
// purges another: a node's lifetime and a heartbeat, and a margin.
const auto nodesTrustTheirView = clusterTime(7s);

class Cluster : public testing::Test {
protected:
    void SetUp() override {
        GOCL_REQUIRE_REDIS();
        redis_ = std::make_unique<RedisServer>();
    }

    std::unique_ptr<ServerProcess> node(std::vector<std::string> options = {},
                                        const std::string& listen = "127.0.0.1:0") {
        options.insert(options.begin(), {"--redis", redis_->address()});
        return std::make_unique<ServerProcess>(options, std::nullopt, listen);
    }

    std::unique_ptr<RedisServer> redis_;
};

TEST_F(Cluster, RepliesCountEveryNodeAndARoomGoesWithItsLastConnection) {
    auto first = node(), second = node(), third = node();
    Peer ann = rawMember(*first, 'r', "c", "ann");
    Peer unnamed = connectTo(second->address());
    EXPECT_EQ(enterRoom(unnamed, 'r'), "j1");
    Peer ben = connectTo(third->address());
    EXPECT_EQ(enterRoom(ben, 'r'), "j1");
    EXPECT_EQ(claimName(ben, "ann"), "e") << "a name held on another node";
    EXPECT_EQ(claimName(ben, "ben"), "okay");
    Peer cid = rawMember(*first, 'r', "j2", "cid");

    // A connection without a name yet keeps its room in being.
    Peer waiting = connectTo(second->address());
    EXPECT_EQ(enterRoom(waiting, 's'), "c");
    Peer next = connectTo(third->address());
    EXPECT_EQ(enterRoom(next, 's'), "j0");

    for (Peer* peer : {&ann, &unnamed, &ben, &cid}) peer->close();
    const auto deadline = Clock::now() + waitLimit;
    std::string reply;
    while (reply != "c" && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        Peer newcomer = connectTo(second->address());
        reply = enterRoom(newcomer, 'r');
    }
    EXPECT_EQ(reply, "c") << "the room outlived its last connection";
}

TEST_F(Cluster, OneNameClaimedOnTwoNodesAtOnceGoesToOne) {
    auto first = node(), second = node();
    for (char room = 'A'; room <= 'T'; ++room) {
        Peer left = connectTo(first->address());
        Peer right = connectTo(second->address());
        left.send(roomId(room));
        right.send(roomId(room));
        std::vector<std::string> entries{left.receiveSome(16), right.receiveSome(16)};
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"c", "j0"})) << "room " << room;
        left.send("same");
        right.send("same");
        std::vector<std::string> claims{nameReply(left), nameReply(right)};
        std::sort(claims.begin(), claims.end());
        EXPECT_EQ(claims, (std::vector<std::string>{"e", "okay"})) << "room " << room;
    }
}

TEST_F(Cluster, ChatCrossesNodesBothWaysInOrderWithNotices) {
    constexpr int lineCount = 3000;
    auto first = node(), second = node();
    auto amy = joinAs(*first, 'q', "amy");
    auto bo = joinAs(*second, 'q', "bo");
    waitToHear(*amy, "* bo joined the room");

    std::string amyLines, boLines, amySaid, boSaid;
    for (int i = 0; i < lineCount; ++i) {
        const std::string number = std::to_string(100000 + i).substr(1);
        amySaid += "a" + number;
        boSaid += "b" + number;
        amyLines += "a" + number + "\n";
        boLines += "b" + number + "\n";
    }
    amy->type(amyLines);
    bo->type(boLines);
    waitToHear(*amy, "b02999");
    waitToHear(*bo, "a02999");
    // Every line comes as "name: line", so without the prefixes and line
    // feeds what each heard is exactly what the other typed, in order.
    const auto expectLinesOf = [](const std::string& heard, const std::string& name, const std::string& notices,
                                  const std::string& said) {
        std::string spoken, told;
        for (std::size_t at = 0; at < heard.size();) {
            const std::size_t end = heard.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "an unfinished line: " << heard.substr(at);
            const std::string line = heard.substr(at, end + 1 - at);
            at = end + 1;
            if (line.starts_with("* ")) {
                told += line;
            } else {
                ASSERT_TRUE(line.starts_with(name + ": ")) << line;
                spoken += line.substr(name.size() + 2, line.size() - name.size() - 3);
            }
        }
        EXPECT_EQ(told, notices);
        EXPECT_TRUE(spoken == said) << "lines lost or out of order";
    };
    expectLinesOf(roomBytes(amy->output()), "bo", "* nobody else is here\n* bo joined the room\n", boSaid);
    expectLinesOf(roomBytes(bo->output()), "amy", "* here: amy\n", amySaid);

    bo->endInput();
    EXPECT_EQ(bo->waitForExit(), 0);
    waitToHear(*amy, "* bo left the room");
    amy->endInput();
    EXPECT_EQ(amy->waitForExit(), 0);
}

// A kick on one node reaches the room's members on the others, and the
// member's leave is not told after it there either.
TEST_F(Cluster, AMemberKickedOnOneNodeIsToldRemovedOnEveryNodeAndNotAsLeft) {
    if (!nativeServer()) GTEST_SKIP() << "Unix sockets of the native server";
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("gocl-control-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string socket = (folder / "control").string();
    auto first = node({"--control", socket}), second = node();
    Peer ann = rawMember(*first, 'k', "c", "ann");
    Peer bob = rawMember(*first, 'k', "j1", "bob");
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    Peer cat = rawMember(*second, 'k', "j2", "cat");
    EXPECT_EQ(expectLine(ann), "* cat joined the room\n");
    EXPECT_EQ(expectLine(bob), "* cat joined the room\n");

    const CtlRun kick = runCtl(socket, {"kick", "2", "flooding"});
    EXPECT_EQ(kick.status, 0) << kick.errors;
    const std::string notice = "* bob was removed by the operator: flooding\n";
    EXPECT_EQ(bob.readUntilClosed(), notice);
    EXPECT_EQ(expectLine(ann), notice);
    EXPECT_EQ(expectLine(cat), notice);
    EXPECT_TRUE(first->errorOutputHolds(" closed by the operator\n"));
    ann.send("still here\n");
    EXPECT_EQ(expectLine(cat), "ann: still here\n");
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
    std::filesystem::remove_all(folder);
}

// A folder of the test's own for control sockets, gone with it.
class ControlSockets {
public:
    ControlSockets() : folder_(uniqueTempPath("gocl-control")) { std::filesystem::create_directories(folder_); }
    ~ControlSockets() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string socket(const std::string& name) const { return (folder_ / name).string(); }

private:
    std::filesystem::path folder_;
};

// Every member of both nodes, in rooms some of which span both, reads the
// operator's words once; the second announcement, from the other node, is
// the next line each reads, so that none read the first twice.
TEST_F(Cluster, AnAnnouncementAcrossTheClusterReachesEveryMemberOfEveryNodeOnce) {
    if (!nativeServer()) GTEST_SKIP() << "Unix sockets of the native server";
    const ControlSockets sockets;
    auto first = node({"--control", sockets.socket("first")});
    auto second = node({"--control", sockets.socket("second")});
    Peer ann = rawMember(*first, 'p', "c", "ann");
    Peer bob = rawMember(*first, 'p', "j1", "bob");
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    Peer dan = rawMember(*second, 'p', "j2", "dan");
    EXPECT_EQ(expectLine(ann), "* dan joined the room\n");
    EXPECT_EQ(expectLine(bob), "* dan joined the room\n");
    Peer cat = rawMember(*first, 'q', "c", "cat");
    Peer eve = rawMember(*second, 'q', "j1", "eve");
    EXPECT_EQ(expectLine(cat), "* eve joined the room\n");
    Peer fay = rawMember(*second, 'w', "c", "fay");
    Peer* everyone[] = {&ann, &bob, &cat, &dan, &eve, &fay};

    struct Round {
        const ControlSockets* sockets;
        std::string from;
        std::vector<std::string> words;
        std::string answer, heard;
    };
    for (const Round& round : {Round{&sockets,
                                     "first",
                                     {"maintenance", "at", "noon"},
                                     "told 3 members in 2 rooms here; 1 other node asked through Redis\n",
                                     "* maintenance at noon\n"},
                               Round{&sockets,
                                     "second",
                                     {"back:", "soon"},
                                     "told 3 members in 3 rooms here; 1 other node asked through Redis\n",
                                     "* back: soon\n"}}) {
        std::vector<std::string> words{"announce", "--cluster"};
        words.insert(words.end(), round.words.begin(), round.words.end());
        const CtlRun told = runCtl(round.sockets->socket(round.from), words);
        EXPECT_EQ(told.status, 0) << told.errors;
        EXPECT_EQ(told.output, round.answer);
        for (Peer* member : everyone) EXPECT_EQ(expectLine(*member), round.heard);
    }
    const CtlRun json = runCtl(sockets.socket("first"), {"--json", "announce", "--cluster", "bye"});
    EXPECT_EQ(json.output, "{\"told\":3,\"rooms\":2,\"nodes\":1}\n") << json.errors;
    for (Peer* member : everyone) EXPECT_EQ(expectLine(*member), "* bye\n");
    EXPECT_TRUE(second->errorOutputHolds("an announcement from another node told to 3 members\n"));
    EXPECT_TRUE(
        first->errorOutputHolds("control: announced across the cluster to 3 members in 2 rooms here; 1 "
                                "other node asked through Redis: maintenance at noon\n"));
}

// Without Redis nothing is sent, nobody here is told, and ctl says so.
TEST_F(Cluster, AnAnnouncementAcrossTheClusterWithoutRedisIsRefusedAndToldToNobody) {
    if (!nativeServer()) GTEST_SKIP() << "Unix sockets of the native server";
    const ControlSockets sockets;
    auto only = node({"--control", sockets.socket("only")});
    Peer ann = rawMember(*only, 'p', "c", "ann");
    redis_->stop();
    waitForErrorOutput(*only, "lost Redis (");
    const CtlRun refused = runCtl(sockets.socket("only"), {"announce", "--cluster", "maintenance"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors, "gocl-server ctl: not sent cluster-wide: Redis cannot be reached now; nobody was told\n");
    // The local form still serves, and is the first thing the member reads.
    const CtlRun local = runCtl(sockets.socket("only"), {"announce", "here", "only"});
    EXPECT_EQ(local.status, 0) << local.errors;
    EXPECT_EQ(expectLine(ann), "* here only\n");
    EXPECT_EQ(only->stop([](const std::string&) {}), 0);
}

TEST_F(Cluster, ANewcomerIsToldWhoIsHereOnEveryNode) {
    auto first = node(), second = node();
    Peer ann = connectTo(first->address());
    EXPECT_EQ(enterRoom(ann, 'h'), "c");
    EXPECT_EQ(claimName(ann, "ann"), "okay");
    EXPECT_EQ(expectLine(ann), "* nobody else is here\n");
    Peer ben = connectTo(second->address());
    EXPECT_EQ(enterRoom(ben, 'h'), "j1");
    EXPECT_EQ(claimName(ben, "ben"), "okay");
    EXPECT_EQ(expectLine(ben), "* here: ann\n") << "a member on another node";
    Peer cid = connectTo(first->address());
    EXPECT_EQ(enterRoom(cid, 'h'), "j2");
    EXPECT_EQ(claimName(cid, "cid"), "okay");
    EXPECT_EQ(expectLine(cid), "* here: ann ben\n") << "members here and elsewhere, never itself";
    Peer elsewhere = connectTo(second->address());
    EXPECT_EQ(enterRoom(elsewhere, 'x'), "c");
    EXPECT_EQ(claimName(elsewhere, "dee"), "okay");
    EXPECT_EQ(expectLine(elsewhere), "* nobody else is here\n") << "another room's members";

    ann.close();
    EXPECT_EQ(expectLine(ben), "* cid joined the room\n");
    EXPECT_EQ(expectLine(ben), "* ann left the room\n");
    Peer dan = connectTo(second->address());
    EXPECT_EQ(enterRoom(dan, 'h'), "j2");
    EXPECT_EQ(claimName(dan, "dan"), "okay");
    EXPECT_EQ(expectLine(dan), "* here: ben cid\n") << "one who left is no longer named";
}

TEST_F(Cluster, ANewcomerOnAnotherNodeHearsWhoIsHereBeforeTheRoomsChatter) {
    auto first = node(), second = node();
    Listener zed(rawMember(*first, 'z', "c", "Z"));
    std::atomic<bool> chatting = true;
    std::thread chatter([&] {
        while (chatting) {
            zed.say("hello");
            std::this_thread::sleep_for(1ms);
        }
    });
    // Kept, so that no leave comes between.
    std::vector<Peer> newcomers;
    std::string here = "* here: Z";
    for (int join = 0; join < 5; ++join) {
        Peer& newcomer = newcomers.emplace_back(connectTo(second->address()));
        const std::string name = "new" + std::to_string(join);
        EXPECT_EQ(enterRoom(newcomer, 'z'), "j" + std::to_string(join + 1));
        EXPECT_EQ(claimName(newcomer, name), "okay");
        EXPECT_EQ(expectLine(newcomer), here + "\n") << "join " << join;
        // Sends close together may come in one read, so one message.
        EXPECT_TRUE(expectLine(newcomer).starts_with("Z: hello")) << "join " << join;
        here += " " + name;
    }
    chatting = false;
    chatter.join();
}

TEST_F(Cluster, AKilledNodeLeavesNoGhosts) {
    auto doomed = node(), survivor = node();
    Peer carol = rawMember(*doomed, 'k', "c", "carol");
    Listener dave(rawMember(*survivor, 'k', "j1", "dave"));
    EXPECT_TRUE(dave.waitToHear(""));

    // A node purges others only once its own view of Redis has been fresh
    // for a while.
    std::this_thread::sleep_for(nodesTrustTheirView);
    const auto killedAt = Clock::now();
    doomed->kill();
    EXPECT_TRUE(dave.waitToHear("* carol left the room"));
    Peer again = connectTo(survivor->address());
    EXPECT_EQ(enterRoom(again, 'k'), "j1") << "only dave is left";
    EXPECT_EQ(claimName(again, "carol"), "okay");
    // The node's key lives 5 s after its last heartbeat, and a heartbeat of
    // another node a second later purges it.
    EXPECT_LT(Clock::now() - killedAt, 8s);
}

// What happens between a name's holder taking it on one node and a newcomer
// asking for another name on the other node.
enum class Meanwhile { nothing, holderLeft, holdersNodeKilled, redisRestartedEmpty };

struct LookAlikeCase {
    const char* name;
    std::string held, asked;
    Meanwhile meanwhile;
    bool granted;
};

void PrintTo(const LookAlikeCase& c, std::ostream* out) { *out << c.name; }

class LookAlikeAcrossNodes : public Cluster, public testing::WithParamInterface<LookAlikeCase> {};

// A name is given on another node exactly when the holder's own node would
// give it: refused while a name that looks like it is held anywhere in the
// room, given once that name is freed.
TEST_P(LookAlikeAcrossNodes, ANameIsGivenWhereverOneNodeWouldGiveIt) {
    const LookAlikeCase& test = GetParam();
    auto holders = node(), askers = node();
    std::optional<Peer> holder(rawMember(*holders, 'l', "c", test.held));
    Listener witness(rawMember(*askers, 'l', "j1", "witness"));
    EXPECT_TRUE(witness.waitToHear("")) << "the roster line";
    std::string entry = "j2";
    switch (test.meanwhile) {
        case Meanwhile::nothing: {
            // The verdict of the holder's own node, which the other must match.
            Peer here = connectTo(holders->address());
            EXPECT_EQ(enterRoom(here, 'l'), "j2");
            EXPECT_EQ(claimName(here, test.asked), test.granted ? "okay" : "e") << "on the holder's node";
            here.close();
            if (test.granted) {
                EXPECT_TRUE(witness.waitToHear("* " + test.asked + " left the room"));
            }
            break;
        }
        case Meanwhile::holderLeft:
            holder.reset();
            EXPECT_TRUE(witness.waitToHear("* " + test.held + " left the room"));
            entry = "j1";
            break;
        case Meanwhile::holdersNodeKilled:
            // A node purges another only once its own view has been fresh
            // for a while.
            std::this_thread::sleep_for(nodesTrustTheirView);
            holders->kill();
            EXPECT_TRUE(witness.waitToHear("* " + test.held + " left the room")) << "the purge";
            entry = "j1";
            break;
        case Meanwhile::redisRestartedEmpty: {
            const std::string port = redis_->port();
            redis_->stop();
            redis_ = std::make_unique<RedisServer>(port);
            for (const ServerProcess* each : {holders.get(), askers.get()}) {
                waitForErrorOutput(*each, "reached Redis again (commands)");
                waitForErrorOutput(*each, "reached Redis again (subscriptions)");
            }
            break;
        }
    }
    // Newcomers wait while the nodes register again, and are then answered.
    Peer newcomer = connectTo(askers->address());
    EXPECT_EQ(enterRoom(newcomer, 'l'), entry);
    EXPECT_EQ(claimName(newcomer, test.asked), test.granted ? "okay" : "e") << "on the other node";
    if (test.meanwhile != Meanwhile::holdersNodeKilled) {
        EXPECT_EQ(holders->stop([](const std::string&) {}), 0);
    }
    EXPECT_EQ(askers->stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LookAlikeAcrossNodes,
    testing::Values(LookAlikeCase{"the_same_name", "alice", "alice", Meanwhile::nothing, false},
                    LookAlikeCase{"a_cyrillic_a", "alice", "\u0430lice", Meanwhile::nothing, false},
                    LookAlikeCase{"a_full_width_a", "alice", "\uff41lice", Meanwhile::nothing, false},
                    // The look keeps case, as one node does.
                    LookAlikeCase{"only_the_case_differs", "alice", "Alice", Meanwhile::nothing, true},
                    LookAlikeCase{"freed_by_a_leave", "alice", "\u0430lice", Meanwhile::holderLeft, true},
                    LookAlikeCase{"freed_by_a_purge", "alice", "\u0430lice", Meanwhile::holdersNodeKilled, true},
                    LookAlikeCase{"registered_again_in_an_empty_redis", "alice", "\u0430lice",
                                  Meanwhile::redisRestartedEmpty, false}),
    [](const testing::TestParamInfo<LookAlikeCase>& param) { return std::string(param.param.name); });

// What Redis holds for a room, in bytes, key by key: every key of the room.
std::map<std::string, long long> roomMemory(RedisConnection& redis, const std::string& room) {
    std::map<std::string, long long> held;
    const std::string pattern = gocl::server::cluster::roomKey("gocl", room, "*");
    std::string cursor = "0";
    do {
        const Reply page = redis.ask({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
        if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2) {
            ADD_FAILURE() << "SCAN gave no page";
            return held;
        }
        cursor.assign(page->element[0]->str, page->element[0]->len);
        for (std::size_t i = 0; i < page->element[1]->elements; ++i) {
            const std::string key(page->element[1]->element[i]->str, page->element[1]->element[i]->len);
            const Reply size = redis.ask({"MEMORY", "USAGE", key, "SAMPLES", "0"});
            if (size && size->type == REDIS_REPLY_INTEGER) held[key] = size->integer;
        }
    } while (cursor != "0");
    return held;
}

long long total(const std::map<std::string, long long>& held) {
    long long sum = 0;
    for (const auto& [key, bytes] : held) sum += bytes;
    return sum;
}

TEST_F(Cluster, ATalkerAloneCostsRedisABoundedSumAndAnEmptyRoomAlmostNothing) {
    auto only = node();
    const std::string room(128, 'b');
    Peer solo = rawMember(*only, 'b', "c", "solo");
    // Long lines, far past what the room may keep: 300 of 4000 bytes.
    RedisConnection redis(redis_->port());
    for (int i = 0; i < 300; ++i) {
        // A read may cut a line in two: its end is what the backlog shows last.
        solo.send(std::string(3990, '.') + " line " + std::to_string(i) + "\n");
    }
    const std::string backlog = gocl::server::cluster::roomKey("gocl", room, "backlog");
    const auto deadline = Clock::now() + waitLimit;
    std::string newest;
    while (newest.find(" line 299") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const Reply last = redis.ask({"XREVRANGE", backlog, "+", "-", "COUNT", "1"});
        if (last && last->type == REDIS_REPLY_ARRAY && last->elements == 1) {
            const redisReply* fields = last->element[0]->element[1];
            newest.assign(fields->element[1]->str, fields->element[1]->len);
        }
    }
    ASSERT_NE(newest.find(" line 299"), std::string::npos) << "the last line never reached the backlog";
    const auto talking = roomMemory(redis, room);
    EXPECT_LE(total(talking), 512 * 1024) << "bytes held for one talker";
    EXPECT_GE(total(talking), 128 * 1024) << "the backlog keeps the newest lines still";

    // Once the room is empty, only its fence stays, and it is small.
    solo.close();
    std::this_thread::sleep_for(5s);
    const auto left = roomMemory(redis, room);
    EXPECT_LE(total(left), 1024);
    std::string kept;
    for (const auto& [key, bytes] : left) kept += key.substr(key.rfind(':') + 1) + " ";
    EXPECT_EQ(kept, "tokens ");
}

// Its node has nothing left in the room to register again, and Redis came
// back without the room's fence: the leave is still told.
TEST_F(Cluster, TheLastMemberOfANodeWhoLeftWhileRedisWasDownIsToldAsGone) {
    auto first = node(), second = node();
    std::optional<Peer> alice(rawMember(*first, 'g', "c", "alice"));
    Listener bob(rawMember(*second, 'g', "j1", "bob"));
    const std::string port = redis_->port();
    redis_->stop();
    waitForErrorOutput(*first, "lost Redis (commands)");
    alice.reset();
    redis_ = std::make_unique<RedisServer>(port);
    EXPECT_TRUE(bob.waitToHear("* alice left the room"));
    Peer newcomer = connectTo(second->address());
    EXPECT_EQ(enterRoom(newcomer, 'g'), "j1") << "only bob is left";
    EXPECT_EQ(claimName(newcomer, "alice"), "okay");
    EXPECT_EQ(first->stop([](const std::string&) {}), 0);
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
}

TEST_F(Cluster, RelayingGoesOnWithoutRedisAndAcrossNodesWhenItIsBack) {
    auto first = node(), second = node();
    Listener amy(rawMember(*first, 'w', "c", "amy"));
    Listener al(rawMember(*first, 'w', "j1", "al"));
    Listener bo(rawMember(*second, 'w', "j2", "bo"));

    const std::string port = redis_->port();
    redis_->stop();
    waitForErrorOutput(*first, "lost Redis (commands)");
    waitForErrorOutput(*first, "lost Redis (subscriptions)");
    al.say("still here");
    EXPECT_TRUE(amy.waitToHear("al: still here"));
    Peer refused = connectTo(first->address());
    refused.send(roomId('x'));
    EXPECT_EQ(refused.receiveSome(), "") << "a new connection without Redis is closed";

    redis_ = std::make_unique<RedisServer>(port);
    for (const ServerProcess* each : {first.get(), second.get()}) {
        waitForErrorOutput(*each, "reached Redis again (commands)");
        waitForErrorOutput(*each, "reached Redis again (subscriptions)");
    }
    Listener cy(rawMember(*second, 'w', "j3", "cy"));
    cy.say("hello");
    EXPECT_TRUE(amy.waitToHear("cy: hello"));
    EXPECT_TRUE(al.waitToHear("cy: hello"));
    EXPECT_TRUE(bo.waitToHear("cy: hello"));
    amy.say("welcome");
    EXPECT_TRUE(cy.waitToHear("amy: welcome"));
    EXPECT_EQ(first->stop(expectOnlyOutageNotices), 0);
    EXPECT_EQ(second->stop(expectOnlyOutageNotices), 0);
}

TEST_F(Cluster, ALinkToRedisThatCarriesNothingIsNoticedAndMadeAgain) {
    SilenceableRelay relay(redis_->port());
    // The real silence limit, as the log says it.
    ServerProcess cutOff({"--redis", relay.address(), "--test-timings-percent", "100"});
    auto other = node();
    Listener amy(rawMember(cutOff, 'h', "c", "amy"));
    Listener bo(rawMember(*other, 'h', "j1", "bo"));
    bo.say("before");
    EXPECT_TRUE(amy.waitToHear("bo: before"));

    const auto silencedAt = Clock::now();
    relay.silenceExisting();
    waitForErrorOutput(cutOff, "lost Redis (subscriptions): nothing heard for 3 s");
    EXPECT_LT(Clock::now() - silencedAt, 5s) << "a silent subscription went unnoticed too long";
    waitForErrorOutput(cutOff, "reached Redis again (subscriptions)");
    waitForErrorOutput(cutOff, "reached Redis again (commands)");
    bo.say("after");
    EXPECT_TRUE(amy.waitToHear("bo: after"));
    amy.say("back");
    EXPECT_TRUE(bo.waitToHear("amy: back"));
    EXPECT_EQ(cutOff.stop(expectOnlyOutageNotices), 0);
}

// Every line said while a node's link is frozen either reaches the other
// nodes, in order, or its listeners there are told how many never came.
// What went out on a link that then carried nothing goes out again on the
// next one; and what Redis carried out while its answers were lost, and so
// goes out again too, is not heard twice.
class FrozenLink : public Cluster, public testing::WithParamInterface<bool> {};

TEST_P(FrozenLink, LinesSaidMeanwhileAllArriveOnceAndInOrder) {
    const bool answersOnly = GetParam();
    SilenceableRelay relay(redis_->port());
    ServerProcess frozen({"--redis", relay.address()});
    auto other = node();
    Listener amy(rawMember(*other, 'k', "c", "amy"));
    Listener bo(rawMember(frozen, 'k', "j1", "bo"));
    bo.say("before;");
    EXPECT_TRUE(amy.waitToHear("bo: before;"));
    if (answersOnly) {
        relay.silenceAnswersOfExisting();
    } else {
        relay.silenceExisting();
    }
    constexpr int count = 10;
    for (int line = 0; line < count; ++line) {
        bo.say("<" + std::to_string(line) + ">");
        std::this_thread::sleep_for(200ms);
    }
    waitForErrorOutput(frozen, "reached Redis again (commands)");
    bo.say("after;");
    EXPECT_TRUE(amy.waitToHear("bo: after;"));
    const std::string heard = amy.heard();
    std::vector<int> arrived;
    for (std::size_t at = 0; (at = heard.find("bo: <", at)) != std::string::npos; at += 5) {
        arrived.push_back(std::stoi(heard.substr(at + 5)));
    }
    std::vector<int> expected(count);
    for (int line = 0; line < count; ++line) expected[static_cast<std::size_t>(line)] = line;
    EXPECT_EQ(arrived, expected) << heard;
    EXPECT_EQ(heard.find("never arrived"), std::string::npos) << heard;
    EXPECT_EQ(frozen.stop(expectOnlyOutageNotices), 0);
    EXPECT_EQ(other->stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, FrozenLink, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "answers_lost" : "nothing_carried");
                         });

TEST_F(Cluster, ABusyRoomOnOneNodeCostsAnotherRoomAcrossNodesNothing) {
    auto busy = node(), quiet = node();
    Listener x(rawMember(*busy, 'y', "c", "x"));
    Listener y(rawMember(*quiet, 'y', "j1", "y"));
    // Eight talkers and a reader in one room, all on the busy node, whose
    // subscription carries all they say back to it.
    Listener reader(rawMember(*busy, 'b', "c", "reader"));
    std::vector<std::unique_ptr<Listener>> talkers;
    for (int i = 0; i < 8; ++i) {
        talkers.push_back(std::make_unique<Listener>(
            rawMember(*busy, 'b', "j" + std::to_string(i + 1), "talker" + std::to_string(i))));
    }
    std::atomic<bool> talking = true;
    std::vector<std::thread> chatter;
    for (auto& talker : talkers) {
        chatter.emplace_back([&talking, &talker] {
            while (talking) talker->say(std::string(4096, 't'));
        });
    }
    for (int i = 0; i < 31; ++i) {
        y.say("line " + std::to_string(i) + ".");
        std::this_thread::sleep_for(200ms);
    }
    talking = false;
    for (std::thread& talker : chatter) talker.join();
    for (int i = 0; i < 31; ++i) EXPECT_TRUE(x.waitToHear("y: line " + std::to_string(i) + "."));
    EXPECT_EQ(busy->errorOutput(), "") << "Redis dropped a link of a node that kept up";
}

// Waits until the server has ended `member`'s connection.
bool waitUntilDropped(Listener& member) {
    const auto deadline = Clock::now() + waitLimit;
    while (!member.dropped()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST_F(Cluster, ANodePausedPastItsLifetimeComesBackWithoutTwoMembersOfOneName) {
    auto paused = node(), other = node();
    Listener alice(rawMember(*paused, 'p', "c", "alice"));
    Listener carol(rawMember(*paused, 'p', "j1", "carol"));
    Listener bob(rawMember(*other, 'p', "j2", "bob"));
    std::this_thread::sleep_for(nodesTrustTheirView);

    ::kill(paused->pid(), SIGSTOP);
    EXPECT_TRUE(bob.waitToHear("* carol left the room"));
    EXPECT_TRUE(bob.waitToHear("* alice left the room"));
    Listener impostor(rawMember(*other, 'p', "j1", "alice"));
    ::kill(paused->pid(), SIGCONT);

    // The name is the other alice's now, and the protocol has no renaming.
    EXPECT_TRUE(waitUntilDropped(alice)) << "two members named alice";
    EXPECT_TRUE(carol.waitToHear("* alice left the room"));
    EXPECT_TRUE(bob.waitToHear("* carol joined the room"));
    EXPECT_TRUE(impostor.waitToHear("* carol joined the room"));
    carol.say("back");
    EXPECT_TRUE(bob.waitToHear("carol: back"));
    bob.say("welcome");
    EXPECT_TRUE(carol.waitToHear("bob: welcome"));
    EXPECT_FALSE(carol.dropped());
    EXPECT_EQ(occurrences(bob.heard(), "* alice left the room"), 1u) << bob.heard();
    Peer newcomer = connectTo(other->address());
    EXPECT_EQ(enterRoom(newcomer, 'p'), "j3") << "bob, carol and the other alice";
    EXPECT_EQ(claimName(newcomer, "carol"), "e");
    EXPECT_EQ(paused->stop([](const std::string& errors) {
        EXPECT_NE(errors.find("gocl-server: the other nodes took this node for gone"), std::string::npos) << errors;
    }),
              0);
    EXPECT_EQ(other->stop(), 0);
}

TEST_F(Cluster, ASlowListenerOnOneNodePacesATalkerOnAnother) {
    auto listening = node(), talking = node();
    // 64 KiB every 20 ms, far slower than the talker can talk.
    Listener slow(rawMember(*listening, 'v', "c", "slow"), ReadingPace{64 << 10, 20ms});
    Peer talker = rawMember(*talking, 'v', "j1", "T");
    talker.limitSendBuffer(16 << 10);
    EXPECT_TRUE(slow.waitToHear("* T joined the room"));
    std::string said(8 << 20, ' ');
    for (std::size_t i = 0; i < said.size(); ++i) said[i] = static_cast<char>('a' + (i * 7) % 26);
    for (std::size_t at = 0; at < said.size(); at += 4096) talker.send(said.substr(at, 4096));
    talker.send("zz");  // no letter comes twice in a row before
    EXPECT_TRUE(slow.waitToHear("zz"));
    EXPECT_FALSE(slow.dropped()) << "a slow but live listener was dropped";
    const std::string heard = whatEachSaid(slow.heard())['T'];
    EXPECT_EQ(heard.size(), said.size() + 2);
    EXPECT_TRUE(heard == said + "zz") << "what T said arrived altered or out of order";
    EXPECT_EQ(listening->stop(), 0);
    EXPECT_EQ(talking->stop(), 0);
}

TEST_F(Cluster, NodesOnOneMachineShareOneAddress) {
    auto first = node();
    auto second = node({}, first->address());
    ClientProcess alone(ClientProcess::Command{{GOCL_SERVER_PATH, first->address()}});
    EXPECT_EQ(alone.waitForExit(), 1) << "a node outside the cluster must not split the address";
    EXPECT_EQ(alone.errorOutput(), "gocl-server: cannot listen on " + first->address() + ": Address already in use\n");

    const std::size_t firstBefore = openDescriptors(first->pid());
    const std::size_t secondBefore = openDescriptors(second->pid());
    std::vector<Peer> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(connectTo(first->address()));
        EXPECT_EQ(enterRoom(peers.back(), 'm'), i == 0 ? "c" : "j0");
    }
    EXPECT_GT(openDescriptors(first->pid()), firstBefore) << "every connection went to the second node";
    EXPECT_GT(openDescriptors(second->pid()), secondBefore) << "every connection went to the first node";

    EXPECT_EQ(first->stop(), 0);
    Peer later = connectTo(second->address());
    EXPECT_EQ(enterRoom(later, 'm'), "j0") << "the remaining node serves the address";
}

TEST_F(Cluster, BadDataFromRedisIsSkipped) {
    auto first = node(), second = node();
    Listener amy(rawMember(*first, 'z', "c", "amy"));
    Listener bo(rawMember(*second, 'z', "j1", "bo"));
    Peer raw = connectTo(redis_->address());
    const std::string channel = "gocl:{r" + roomId('z') + "}:chat";
    raw.send("*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n$5\r\nshort\r\n");
    EXPECT_EQ(raw.receiveSome(), ":2\r\n");
    bo.say("still fine");
    EXPECT_TRUE(amy.waitToHear("bo: still fine"));
    const std::string skipped = "gocl-server: skipped a message without its node and count\n";
    EXPECT_EQ(first->stop(skipped), 0);
    EXPECT_EQ(second->stop(skipped), 0);
}

// During a rolling upgrade a node of the previous version publishes the
// words its members read; they are read as events without an identity. An
// event cut short is skipped.
TEST_F(Cluster, AnOlderNodesWordsAreReadAsTheyWereAndAMalformedEventIsSkipped) {
    auto first = node();
    Listener amy(rawMember(*first, 'o', "c", "amy"));
    RedisConnection redis(redis_->port());
    const std::string channel = gocl::server::cluster::roomKey("gocl", roomId('o'), "chat");
    const std::string older = "0123456789abcdef" + std::string(gocl::server::cluster::uncounted);
    const std::string newer = "fedcba9876543210" + std::string(gocl::server::cluster::uncounted);
    for (const std::string& payload :
         {older + "zed: from an older node", older + "* zed left the room", older + "zed: back",
          newer + "\x01"
                  "es9:cut",
          older + "* zed left the room",
          newer + gocl::server::encodeEvent(gocl::server::Event::said("fedcba9876543210/4", "zed", "later"))}) {
        redis.ask({"PUBLISH", channel, payload});
    }
    EXPECT_TRUE(amy.waitToHear("zed: later\n"));
    EXPECT_EQ(amy.heard(),
              "zed: from an older node\n* zed left the room\n* zed joined the room\nzed: back\n"
              "* zed left the room\n* zed joined the room\nzed: later\n");
    EXPECT_EQ(first->stop("gocl-server: skipped an event cut short or of unknown kind\n"), 0);
}

// Redis drops every subscription under chat. What was said meanwhile is
// taken from the room's backlog; when that cannot be read, what never
// arrived is counted and said.
class DroppedSubscriptions : public Cluster, public testing::WithParamInterface<bool> {};

TEST_P(DroppedSubscriptions, WhatWasSaidMeanwhileIsTakenFromTheBacklogOrToldLost) {
    const bool backlogReadable = GetParam();
    // At the real first retry, the nodes subscribe again late enough for
    // some of what is said meanwhile to be missed.
    auto first = node({"--test-timings-percent", "100"}), second = node({"--test-timings-percent", "100"});
    Listener amy(rawMember(*first, 'l', "c", "amy"));
    Listener bo(rawMember(*second, 'l', "j1", "bo"));
    std::atomic<bool> talking = true;
    std::atomic<int> said = 0;
    std::thread talker([&] {
        for (int i = 1; talking; ++i) {
            bo.say("<" + std::to_string(i) + ">");
            said = i;
            std::this_thread::sleep_for(2ms);
        }
    });
    EXPECT_TRUE(amy.waitToHear("<1>"));
    // Redis drops every subscription; the nodes subscribe again.
    Peer raw = connectTo(redis_->address());
    if (!backlogReadable) {
        raw.send("*4\r\n$3\r\nACL\r\n$7\r\nSETUSER\r\n$7\r\ndefault\r\n$10\r\n-xrevrange\r\n");
        EXPECT_EQ(raw.expectBytes(5), "+OK\r\n");
    }
    raw.send("*4\r\n$6\r\nCLIENT\r\n$4\r\nKILL\r\n$4\r\nTYPE\r\n$6\r\npubsub\r\n");
    EXPECT_EQ(raw.receiveSome(), ":2\r\n");
    waitForErrorOutput(*first, "reached Redis again (subscriptions)");
    std::this_thread::sleep_for(300ms);
    talking = false;
    talker.join();
    bo.say("<end>");
    EXPECT_TRUE(amy.waitToHear("<end>"));

    const std::string heard = amy.heard();
    for (const auto* each : {first.get(), second.get()}) {
        EXPECT_NE(each->errorOutput().find("lost Redis (subscriptions)"), std::string::npos);
    }
    if (backlogReadable) {
        std::vector<int> expected;
        for (int i = 1; i <= said; ++i) expected.push_back(i);
        expected.push_back(-1);  // "<end>"
        std::vector<int> arrived;
        for (std::size_t at = 0; (at = heard.find('<', at)) != std::string::npos; ++at) {
            arrived.push_back(heard.compare(at, 5, "<end>") == 0 ? -1 : std::atoi(heard.c_str() + at + 1));
        }
        EXPECT_EQ(arrived, expected) << heard;
        EXPECT_EQ(heard.find("never arrived"), std::string::npos) << heard;
        const auto onlyTheCut = [](const std::string& errors) {
            EXPECT_EQ(withoutAll(errors, "gocl-server: reached Redis again (subscriptions)\n"),
                      "gocl-server: lost Redis (subscriptions): Redis closed the connection; new connections are "
                      "refused until it is back\n");
        };
        EXPECT_EQ(first->stop(onlyTheCut), 0);
        EXPECT_EQ(second->stop(onlyTheCut), 0);
        return;
    }
    int missing = 0;
    for (int i = 1; i <= said; ++i) missing += heard.find("<" + std::to_string(i) + ">") == std::string::npos;
    const std::string errors = first->errorOutput();
    const std::string tail = " messages from other nodes, in 1 rooms, never reached this node";
    const std::size_t end = errors.rfind(tail);
    ASSERT_NE(end, std::string::npos) << "nothing said of " << missing << " lost messages: " << errors;
    const std::size_t start = errors.rfind("gocl-server: ", end) + std::string("gocl-server: ").size();
    const int lost = std::stoi(errors.substr(start, end - start));
    // Each message lost carried at least one of what bo said.
    EXPECT_GE(lost, 1);
    EXPECT_LE(lost, missing);
    // amy is told too, in the room, by one line for each gap.
    int told = 0;
    const std::string notice = " from members on other servers never arrived here";
    for (std::size_t at = heard.find(notice); at != std::string::npos; at = heard.find(notice, at + 1)) {
        const std::size_t star = heard.rfind("* ", at);
        told += std::stoi(heard.substr(star + 2, at - star - 2));
    }
    EXPECT_GE(told, 1) << "amy was never told of what she missed";
    EXPECT_LE(told, missing);
    EXPECT_EQ(first->stop([](const std::string&) {}), 0);
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Backlog, DroppedSubscriptions, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "readable" : "unreadable");
                         });

// A node asked to stop while Redis is away waits, within its drain time,
// for Redis to take what its members said; when Redis is not back in time,
// they are told how many of their lines may not have reached the others.
struct DrainCase {
    const char* name;
    Clock::duration awayBeforeStop;  // long: the link tries again only seconds apart
    bool redisBack;                  // a second after the node was asked to stop
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class DrainWithoutRedis : public Cluster, public testing::WithParamInterface<DrainCase> {};

TEST_P(DrainWithoutRedis, WhatMembersSaidReachesTheOtherNodesOrTheyAreTold) {
    const bool redisBack = GetParam().redisBack;
    auto first = node({"--drain-ms", "5000"}), second = node();
    Listener amy(rawMember(*first, 'q', "c", "amy"));
    Listener bo(rawMember(*second, 'q', "j1", "bo"));
    std::atomic<bool> talking = true;
    std::atomic<int> said = 0;
    std::thread talker([&] {
        for (int i = 1; talking && !amy.dropped(); ++i) {
            // A line each, so that each is a message of its own.
            amy.say("<" + std::to_string(i) + ">\n");
            said = i;
            std::this_thread::sleep_for(10ms);
        }
    });
    EXPECT_TRUE(bo.waitToHear("<1>"));
    const std::string port = redis_->port();
    const int heardBeforeTheOutage = numbersHeard(bo.heard()).back();
    redis_->stop();
    waitForErrorOutput(*first, "lost Redis (commands)");
    std::this_thread::sleep_for(GetParam().awayBeforeStop);
    const int saidBeforeStop = said;
    const auto stoppedAt = Clock::now();
    ::kill(first->pid(), SIGTERM);
    std::this_thread::sleep_for(1s);
    if (redisBack) redis_ = std::make_unique<RedisServer>(port);
    EXPECT_TRUE(amy.waitToHear("* the server is shutting down"));
    talking = false;
    talker.join();
    EXPECT_EQ(first->awaitExit([](const std::string&) {}), 0);
    // What the room's backlog in Redis holds now: what the node published.
    std::vector<int> kept;
    if (redisBack) {
        kept = numbersHeard(backlogText(*redis_, 'q'));
    }
    EXPECT_LT(Clock::now() - stoppedAt, 6s) << "past its drain time";
    const auto outageNoticesOnly = [](const std::string& errors) {
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("gocl-server: lost Redis (") ||
                        line.starts_with("gocl-server: reached Redis") ||
                        line.ends_with("never reached this node; Redis dropped them on the way"))
                << line;
        }
    };

    const std::string toldAmy = amy.heard();
    const std::size_t shutdown = toldAmy.find("* the server is shutting down");
    const std::string tail = " lines said here may not have reached members on other servers\n";
    const std::size_t unsent = toldAmy.find(tail);
    if (redisBack) {
        // Redis holds, in order and once, every line amy said from when the
        // link went to when she was asked to stop (and after), as far back
        // as the room's backlog keeps: the node published what it held
        // before it ended.
        ASSERT_FALSE(kept.empty());
        ASSERT_GE(kept.back(), saidBeforeStop);
        for (std::size_t k = 1; k < kept.size(); ++k) EXPECT_EQ(kept[k], kept[k - 1] + 1) << "a gap or a repeat";
        if (kept.size() < gocl::server::cluster::backlogLength * 7 / 8) {
            EXPECT_LE(kept.front(), heardBeforeTheOutage + 1) << "what was said first after the link went";
        }
        EXPECT_EQ(unsent, std::string::npos) << toldAmy;
        EXPECT_EQ(second->stop(outageNoticesOnly), 0);
        return;
    }
    ASSERT_NE(unsent, std::string::npos) << "amy was never told: " << toldAmy;
    EXPECT_LT(unsent, shutdown) << "told before she is let go";
    const std::size_t star = toldAmy.rfind("* ", unsent);
    const int told = std::stoi(toldAmy.substr(star + 2, unsent - star - 2));
    // What bo heard is all there is: what came before Redis went away.
    const std::vector<int> arrived = numbersHeard(bo.heard());
    std::vector<int> expected(arrived.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(arrived, expected);
    EXPECT_GE(told, saidBeforeStop - static_cast<int>(arrived.size()));
    // Those sent just before the link went, and not yet shown carried out,
    // are counted too: they may or may not have arrived.
    EXPECT_LE(told, static_cast<int>(said));
    EXPECT_EQ(second->stop(outageNoticesOnly), 0);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainWithoutRedis,
                         testing::Values(DrainCase{"redis_back_in_time", 1500ms, true},
                                         DrainCase{"redis_back_after_a_long_outage", 7s, true},
                                         DrainCase{"redis_not_back", 1500ms, false}),
                         [](const testing::TestParamInfo<DrainCase>& param) { return std::string(param.param.name); });

enum class Fault {
    redisPaused7s,
    redisPaused30s,
    nodePaused10s,
    flushAll,
    redisRestarted,
    leaveWhileRedisIsDown,
    leaveThenRejoinElsewhere,
    linksSilenced,
    linkFrozen11s,
    nodePausedWhileRedisRestarts,
};

struct FaultCase {
    const char* name;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Whether `from` saying something reaches `to`, trying for a while: the
// cluster may still be recovering.
bool chatReaches(Listener& from, const std::string& fromName, Listener& to) {
    static std::atomic<int> round = 0;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        const std::string probe = "[probe " + std::to_string(++round) + "]";
        from.say(probe);
        const auto patience = Clock::now() + 1s;
        while (Clock::now() < patience) {
            if (to.heard().find(fromName + ": " + probe) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
    }
    return false;
}

// Nobody speaks, in what `heard` holds, after a notice that they left
// without a notice that they joined in between.
void expectNoSpeechAfterLeaving(const std::string& heard, const std::vector<std::string>& names,
                                const std::string& listener) {
    for (const std::string& name : names) {
        enum class Kind { left, joined, spoke };
        std::vector<std::pair<std::size_t, Kind>> events;
        const std::pair<std::string, Kind> markers[] = {{"* " + name + " left the room", Kind::left},
                                                        {"* " + name + " joined the room", Kind::joined},
                                                        {name + ": [", Kind::spoke}};
        for (const auto& [marker, kind] : markers) {
            for (std::size_t at = heard.find(marker); at != std::string::npos; at = heard.find(marker, at + 1))
                events.emplace_back(at, kind);
        }
        std::sort(events.begin(), events.end());
        bool present = true;
        for (const auto& [at, kind] : events) {
            if (kind == Kind::spoke) {
                EXPECT_TRUE(present) << listener << " heard " << name
                                     << " speak after leaving: " << heard.substr(at > 200 ? at - 200 : 0, 300);
            }
            if (kind != Kind::spoke) present = kind == Kind::joined;
        }
    }
}

class ClusterFault : public Cluster, public testing::WithParamInterface<FaultCase> {};

TEST_P(ClusterFault, TheRoomKeepsItsRulesAndChatFlowsBothWaysAfterwards) {
    SilenceableRelay relay(redis_->port());
    ServerProcess first({"--redis", relay.address()});
    auto second = node();
    Listener alice(rawMember(first, 'f', "c", "alice"));
    std::optional<Listener> carol(std::in_place, rawMember(first, 'f', "j1", "carol"));
    Listener bob(rawMember(*second, 'f', "j2", "bob"));
    std::optional<Listener> carolAgain;
    std::vector<std::string> connected{"alice", "carol", "bob"};
    std::this_thread::sleep_for(nodesTrustTheirView);
    const std::size_t heardBefore = bob.heard().size();

    const std::string port = redis_->port();
    switch (GetParam().fault) {
        case Fault::redisPaused7s:
        case Fault::redisPaused30s:
            ::kill(redis_->pid(), SIGSTOP);
            // Past a node's lifetime; past the backlog's.
            std::this_thread::sleep_for(clusterTime(GetParam().fault == Fault::redisPaused7s ? 7s : 30s));
            ::kill(redis_->pid(), SIGCONT);
            break;
        case Fault::nodePaused10s:
            ::kill(first.pid(), SIGSTOP);
            std::this_thread::sleep_for(clusterTime(10s));  // two lifetimes
            ::kill(first.pid(), SIGCONT);
            break;
        case Fault::flushAll: {
            Peer raw = connectTo(redis_->address());
            raw.send("*1\r\n$8\r\nFLUSHALL\r\n");
            EXPECT_EQ(raw.receiveSome(), "+OK\r\n");
            // Redis has no room now, but three members are in it.
            Peer early = connectTo(second->address());
            EXPECT_EQ(enterRoom(early, 'f'), "j3") << "a newcomer told the room was new";
            break;
        }
        case Fault::redisRestarted:
            redis_->stop();
            redis_ = std::make_unique<RedisServer>(port);
            break;
        case Fault::leaveWhileRedisIsDown:
            redis_->stop();
            waitForErrorOutput(first, "lost Redis (commands)");
            carol.reset();
            std::erase(connected, "carol");
            redis_ = std::make_unique<RedisServer>(port);
            break;
        case Fault::leaveThenRejoinElsewhere:
            redis_->stop();
            waitForErrorOutput(first, "lost Redis (commands)");
            carol.reset();
            redis_ = std::make_unique<RedisServer>(port);
            // Both links: a node missing either refuses newcomers outright.
            waitForErrorOutput(*second, "reached Redis again (subscriptions)");
            waitForErrorOutput(*second, "reached Redis again (commands)");
            // Before the first node may tell of her leave.
            carolAgain.emplace(rawMember(*second, 'f', "j2", "carol"));
            break;
        case Fault::linksSilenced:
            relay.silenceExisting();
            break;
        case Fault::linkFrozen11s:
            relay.freeze();
            std::this_thread::sleep_for(clusterTime(11s));
            relay.thaw();
            break;
        case Fault::nodePausedWhileRedisRestarts:
            ::kill(first.pid(), SIGSTOP);
            redis_->stop();
            redis_ = std::make_unique<RedisServer>(port);
            std::this_thread::sleep_for(clusterTime(3s));  // within a lifetime
            ::kill(first.pid(), SIGCONT);
            break;
    }

    EXPECT_TRUE(chatReaches(alice, "alice", bob)) << "from node to node";
    EXPECT_TRUE(chatReaches(bob, "bob", alice)) << "and back";
    // Long enough for any node to take another for gone, rightly or not.
    std::this_thread::sleep_for(nodesTrustTheirView);
    EXPECT_TRUE(chatReaches(alice, "alice", bob));
    EXPECT_TRUE(chatReaches(bob, "bob", alice));
    if (!carol && !carolAgain) {
        EXPECT_NE(bob.heard().find("* carol left the room"), std::string::npos) << "a leave never announced";
    }
    if (carolAgain) {
        EXPECT_TRUE(chatReaches(*carolAgain, "carol", alice)) << "carol back, on the other node";
        // Her leave may be told before she is back, never after.
        const std::string heard = bob.heard();
        const std::size_t left = heard.rfind("* carol left the room");
        EXPECT_TRUE(left == std::string::npos || left < heard.rfind("* carol joined the room")) << heard;
        EXPECT_EQ(carolAgain->heard().find("* carol left the room"), std::string::npos) << carolAgain->heard();
    }
    if (GetParam().fault == Fault::flushAll) {
        // Nobody left, so nobody joins again.
        EXPECT_EQ(bob.heard().find(" joined the room", heardBefore), std::string::npos) << bob.heard();
    }

    // "j<N>" counts the named members connected, and no two share a name.
    Peer newcomer = connectTo(second->address());
    EXPECT_EQ(enterRoom(newcomer, 'f'), "j" + std::to_string(connected.size()));
    for (const std::string& name : connected) EXPECT_EQ(claimName(newcomer, name), "e") << name;
    // Nor a name that looks like one of theirs, held on either node: each
    // with a Cyrillic letter.
    const std::map<std::string, std::string> lookAlikes{
        {"alice", "\u0430lice"}, {"carol", "\u0441arol"}, {"bob", "b\u043eb"}};
    for (const std::string& name : connected) EXPECT_EQ(claimName(newcomer, lookAlikes.at(name)), "e") << name;
    EXPECT_EQ(claimName(newcomer, "zed"), "okay");
    for (Listener* member : {&alice, &bob}) EXPECT_FALSE(member->dropped());
    const std::vector<std::string> everyone{"alice", "carol", "bob"};
    expectNoSpeechAfterLeaving(alice.heard(), everyone, "alice");
    expectNoSpeechAfterLeaving(bob.heard(), everyone, "bob");
    if (carol) expectNoSpeechAfterLeaving(carol->heard(), everyone, "carol");
    if (carolAgain) expectNoSpeechAfterLeaving(carolAgain->heard(), everyone, "carol again");
    EXPECT_EQ(first.stop([](const std::string&) {}), 0);
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClusterFault,
    testing::Values(FaultCase{"redis_paused_7s", Fault::redisPaused7s},
                    FaultCase{"redis_paused_30s", Fault::redisPaused30s},
                    FaultCase{"node_paused_10s", Fault::nodePaused10s}, FaultCase{"flushall", Fault::flushAll},
                    FaultCase{"redis_restarted", Fault::redisRestarted},
                    FaultCase{"leave_while_redis_is_down", Fault::leaveWhileRedisIsDown},
                    FaultCase{"leave_then_rejoin_elsewhere", Fault::leaveThenRejoinElsewhere},
                    FaultCase{"links_silenced", Fault::linksSilenced},
                    FaultCase{"link_frozen_11s", Fault::linkFrozen11s},
                    FaultCase{"node_paused_while_redis_restarts", Fault::nodePausedWhileRedisRestarts}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// A node asked to stop after its lease may have lapsed, while Redis is
// away: what its member said since waits at the gate, and the node waits,
// within its drain time, to register again and send it, rather than tell
// her it never went out.
TEST_F(Cluster, LinesSaidAtTheGateGoOutWhenRedisIsBackWithinTheDrain) {
    auto first = node({"--drain-ms", "5000"}), second = node();
    Listener amy(rawMember(*first, 'g', "c", "amy"));
    Listener bo(rawMember(*second, 'g', "j1", "bo"));
    EXPECT_TRUE(chatReaches(amy, "amy", bo));
    // Two heartbeats: Redis is shown to have carried out all she said, so
    // that nothing but what waits at the gate holds the node's stop.
    std::this_thread::sleep_for(clusterTime(2s));
    const std::string port = redis_->port();
    redis_->stop();
    waitForErrorOutput(*first, "lost Redis (commands)");
    std::this_thread::sleep_for(clusterTime(5s));  // a lifetime: the lease has lapsed
    amy.say("<1>\n<2>\n<3>\n");
    std::this_thread::sleep_for(200ms);
    ::kill(first->pid(), SIGTERM);
    std::this_thread::sleep_for(1s);
    redis_ = std::make_unique<RedisServer>(port);
    EXPECT_TRUE(amy.waitToHear("* the server is shutting down"));
    EXPECT_EQ(first->awaitExit([](const std::string&) {}), 0);
    // What the room's backlog in Redis holds: what the node published once
    // it had registered again, in order and once.
    const std::string messages = backlogText(*redis_, 'g');
    EXPECT_EQ(numbersHeard(messages), (std::vector<int>{1, 2, 3})) << messages;
    EXPECT_EQ(amy.heard().find("may not have reached"), std::string::npos) << amy.heard();
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
}

// The others purge a node whose link froze, and its member's name is taken;
// what the node had sent before is carried out late, when the link thaws.
TEST_F(Cluster, WhatAFrozenNodeSentNeverSpeaksUnderANameTakenMeanwhile) {
    SilenceableRelay relay(redis_->port());
    ServerProcess frozen({"--redis", relay.address()});
    auto second = node(), third = node();
    Listener alice(rawMember(frozen, 'z', "c", "alice"));
    Listener dave(rawMember(frozen, 'z', "j1", "dave"));
    Listener bob(rawMember(*second, 'z', "j2", "bob"));
    Listener cy(rawMember(*third, 'z', "j3", "cy"));
    std::this_thread::sleep_for(nodesTrustTheirView);

    relay.freeze();
    std::this_thread::sleep_for(100ms);
    alice.say("[stale]");
    EXPECT_TRUE(bob.waitToHear("* alice left the room"));
    EXPECT_TRUE(cy.waitToHear("* dave left the room"));
    Listener carol(rawMember(*second, 'z', "j2", "alice"));
    EXPECT_TRUE(cy.waitToHear("* alice joined the room"));
    relay.thaw();

    EXPECT_TRUE(waitUntilDropped(alice)) << "two members named alice";
    // The frozen node finds out it was taken for gone, however its answers
    // were lost, and its other member is announced again.
    EXPECT_TRUE(bob.waitToHear("* dave joined the room"));
    EXPECT_TRUE(chatReaches(dave, "dave", cy));
    EXPECT_TRUE(chatReaches(cy, "cy", dave));
    carol.say("[mine]");
    EXPECT_TRUE(bob.waitToHear("alice: [mine]"));
    for (Listener* member : {&bob, &cy, &carol}) {
        EXPECT_EQ(member->heard().find("alice: [stale]"), std::string::npos) << member->heard();
    }
    for (Listener* member : {&bob, &cy, &carol, &dave}) {
        expectNoSpeechAfterLeaving(member->heard(), {"alice", "dave", "bob", "cy"}, "a member");
    }
    Peer newcomer = connectTo(third->address());
    EXPECT_EQ(enterRoom(newcomer, 'z'), "j4") << "bob, cy, dave and the other alice";
    EXPECT_EQ(frozen.stop([](const std::string& errors) {
        EXPECT_NE(errors.find("the other nodes took this node for gone"), std::string::npos) << errors;
    }),
              0);
    for (auto* other : {second.get(), third.get()}) EXPECT_EQ(other->stop([](const std::string&) {}), 0);
}

// The joins ("+") and leaves ("-") of `name` that `heard` tells, in order.
std::string joinsAndLeaves(const std::string& heard, const std::string& name) {
    std::string told;
    const std::string joined = "* " + name + " joined the room\n", left = "* " + name + " left the room\n";
    for (std::size_t at = 0; at < heard.size();) {
        const std::size_t end = heard.find('\n', at);
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(heard).substr(at, end + 1 - at);
        if (line == joined) told += '+';
        if (line == left) told += '-';
        at = end + 1;
    }
    return told;
}

// Node A paused while Redis restarts empty, or is emptied; past the settling,
// a newcomer on node B takes the name of A's member. B's members hear the old
// holder leave before the new one joins, the newcomer never hears "her" own
// leave, and A's other member hears the old holder leave once, when A evicts
// her. When she keeps talking meanwhile, A relays nothing she said to
// anyone, not even to its own members, until it has registered again: then
// her lines are dropped, and she is told how many nobody heard.
enum class Emptied { restarted, flushed };

struct GivenAwayCase {
    const char* name;
    Emptied emptied;
    bool talking;  // the old holder talks from the pause until she is cut off
};

void PrintTo(const GivenAwayCase& c, std::ostream* out) { *out << c.name; }

class NameGivenAway : public Cluster, public testing::WithParamInterface<GivenAwayCase> {};

TEST_P(NameGivenAway, WhileItsNodeWasPausedIsToldAsTheOldHoldersLeaveBeforeTheNewJoin) {
    auto first = node(), second = node();
    std::optional<Listener> alice(std::in_place, rawMember(*first, 'y', "c", "alice"));
    Listener dave(rawMember(*first, 'y', "j1", "dave"));
    Listener bob(rawMember(*second, 'y', "j2", "bob"));
    std::this_thread::sleep_for(nodesTrustTheirView);
    EXPECT_TRUE(chatReaches(*alice, "alice", bob));

    const std::string port = redis_->port();
    ::kill(first->pid(), SIGSTOP);
    // Into the paused node's socket, then read when it resumes.
    std::atomic<bool> stopTalking = false;
    // Counted as it is sent: one cut off halfway may still count.
    std::atomic<int> said = 0;
    std::thread talker;
    if (GetParam().talking) {
        talker = std::thread([&] {
            while (!stopTalking && alice->trySay("[old " + std::to_string(++said) + "]\n")) {
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    if (GetParam().emptied == Emptied::restarted) {
        redis_->stop();
        redis_ = std::make_unique<RedisServer>(port);
    } else {
        RedisConnection(port).ask({"FLUSHALL"});
    }
    std::optional<Listener> carol;
    for (const auto deadline = Clock::now() + 30s; !carol && Clock::now() < deadline;) {
        // Refused until B is back on Redis; the name is free once nobody
        // registered it again within the settling.
        Peer peer = connectTo(second->address());
        peer.send(roomId('y'));
        const std::string reply = peer.receiveSome();
        if (reply.empty() || reply[0] != 'j') {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        peer.send("alice");
        if (peer.expectBytes(1) != "o") {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        EXPECT_EQ(peer.expectBytes(3), "kay");
        EXPECT_EQ(expectLine(peer).substr(0, 8), "* here: ");
        carol.emplace(std::move(peer));
    }
    ASSERT_TRUE(carol) << "the name was never given away";
    EXPECT_TRUE(bob.waitToHear("* alice joined the room"));
    ::kill(first->pid(), SIGCONT);

    EXPECT_TRUE(waitUntilDropped(*alice)) << "two members named alice";
    stopTalking = true;
    if (talker.joinable()) talker.join();
    const std::string oldHolderHeard = alice->heard();
    alice.reset();
    EXPECT_TRUE(dave.waitToHear("* alice left the room"));
    carol->say("[mine]");
    EXPECT_TRUE(dave.waitToHear("alice: [mine]"));
    EXPECT_TRUE(chatReaches(dave, "dave", bob));
    EXPECT_TRUE(chatReaches(bob, "bob", *carol));
    // Whatever came late from the old alice's node, told as true by identity.
    std::this_thread::sleep_for(clusterTime(2s));
    EXPECT_EQ(joinsAndLeaves(bob.heard(), "alice"), "-+") << bob.heard();
    EXPECT_EQ(joinsAndLeaves(dave.heard(), "alice"), "-+") << dave.heard();
    EXPECT_EQ(joinsAndLeaves(carol->heard(), "alice"), "") << carol->heard();
    for (Listener* member : {&bob, &dave, &*carol}) {
        expectNoSpeechAfterLeaving(member->heard(), {"alice", "dave", "bob"}, "a member");
    }
    if (GetParam().talking) {
        // All she said came after the pause, when the others may have taken
        // her node for gone: nobody heard any of it, on either node.
        for (Listener* member : {&bob, &dave, &*carol}) {
            const std::string heard = member->heard();
            const std::size_t old = heard.find("alice: [old ");
            EXPECT_EQ(old, std::string::npos) << heard.substr(old == std::string::npos ? 0 : old, 200);
        }
        // And she was told how many of what her node read never reached the room.
        const std::string tail = " said here may not have reached members on other servers\n";
        const std::size_t told = oldHolderHeard.find(tail);
        ASSERT_NE(told, std::string::npos)
            << oldHolderHeard.substr(oldHolderHeard.size() > 300 ? oldHolderHeard.size() - 300 : 0);
        const std::size_t star = oldHolderHeard.rfind("* ", told);
        const int count = std::stoi(oldHolderHeard.substr(star + 2, told - star - 2));
        EXPECT_GE(count, 1);
        // A line cut by where a read ends counts as two.
        EXPECT_LE(count, 2 * said.load());
    }
    EXPECT_EQ(first->stop([](const std::string&) {}), 0);
    EXPECT_EQ(second->stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, NameGivenAway,
                         testing::Values(GivenAwayCase{"redis_restarted", Emptied::restarted, false},
                                         GivenAwayCase{"flushall", Emptied::flushed, false},
                                         GivenAwayCase{"redis_restarted_while_she_talks", Emptied::restarted, true},
                                         GivenAwayCase{"flushall_while_she_talks", Emptied::flushed, true}),
                         [](const testing::TestParamInfo<GivenAwayCase>& param) {
                             return std::string(param.param.name);
                         });

// A node whose last member left while its link was frozen gives the room's
// channel up, with its counts: lines said meanwhile were never its members'
// to miss, and nobody who comes later is told they were lost.
TEST_F(Cluster, ARoomLeftWhileTheLinkWasFrozenCountsNoLoss) {
    SilenceableRelay relay(redis_->port());
    ServerProcess frozen({"--redis", relay.address()});
    auto other = node();
    Listener amy(rawMember(*other, 'q', "c", "amy"));
    {
        Listener bo(rawMember(frozen, 'q', "j1", "bo"));
        amy.say("[hello]");
        EXPECT_TRUE(bo.waitToHear("amy: [hello]"));
        relay.freeze();
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);  // bo's leave reaches his node
    for (int line = 0; line < 20; ++line) amy.say("[" + std::to_string(line) + "]");
    waitForErrorOutput(frozen, "lost Redis (subscriptions)");
    relay.thaw();
    waitForErrorOutput(frozen, "reached Redis again (subscriptions)");
    std::optional<Listener> cal;
    for (const auto deadline = Clock::now() + 20s; !cal && Clock::now() < deadline;) {
        // Joins are refused until the node is back on Redis.
        Peer peer = connectTo(frozen.address());
        peer.send(roomId('q'));
        const std::string reply = peer.receiveSome();
        if (reply.empty() || reply[0] != 'j') {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        peer.send("cal");
        EXPECT_EQ(peer.expectBytes(4), "okay");
        EXPECT_EQ(expectLine(peer), "* here: amy\n");
        cal.emplace(std::move(peer));
    }
    ASSERT_TRUE(cal) << "the node never served again";
    amy.say("[after]");
    EXPECT_TRUE(cal->waitToHear("amy: [after]"));
    EXPECT_EQ(cal->heard().find("never arrived"), std::string::npos) << cal->heard();
    EXPECT_EQ(frozen.stop([](const std::string& errors) {
        EXPECT_EQ(errors.find("never reached this node"), std::string::npos) << errors;
    }),
              0);
    EXPECT_EQ(other->stop([](const std::string&) {}), 0);
}

struct StartFailure {
    const char* what;
    std::vector<std::string> redisOptions;
    std::string passwordFileText;  // none when empty
    std::string expectedReason;
    std::vector<std::string> nodeOptions = {};
};

void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.what; }

class ClusterStart : public Cluster, public testing::WithParamInterface<StartFailure> {};

TEST_P(ClusterStart, ANodeThatCannotJoinSaysWhyAndEndsWithStatusOne) {
    const StartFailure& failure = GetParam();
    redis_ = std::make_unique<RedisServer>("", failure.redisOptions);
    std::vector<std::string> command{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", redis_->address()};
    const std::string passwordFile = uniqueTempPath("gocl-redis-password");
    if (!failure.passwordFileText.empty()) {
        std::ofstream(passwordFile) << failure.passwordFileText;
        command.insert(command.end(), {"--redis-password-file", passwordFile});
    }
    command.insert(command.end(), failure.nodeOptions.begin(), failure.nodeOptions.end());
    ClientProcess server(ClientProcess::Command{command});
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_EQ(server.errorOutput(),
              "gocl-server: cannot reach Redis at " + redis_->address() + ": " + failure.expectedReason + "\n");
    EXPECT_EQ(server.output(), "");
    std::filesystem::remove(passwordFile);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ClusterStart,
    testing::Values(
        StartFailure{"password",
                     {"--requirepass", "open sesame"},
                     "open says me\n",
                     "the password was refused: WRONGPASS invalid username-password pair or user is "
                     "disabled."},
        StartFailure{"nopassword", {"--requirepass", "open sesame"}, "", "refused: NOAUTH Authentication required."},
        // An ACL user kept to other keys: the operator is told which keys the node needs.
        StartFailure{"acl_user_in_another_namespace",
                     {"--user", "chat", "on", ">s3cret", "~chat:*", "&chat:*", "+@all", "-@dangerous"},
                     "s3cret\n",
                     "cannot register: error NOPERM this user has no permissions to access one of the keys used as "
                     "arguments (every key and channel of this node starts with \"gocl:\"; the ACL user's patterns "
                     "must allow them, or --redis-namespace must match its patterns)",
                     {"--redis-user", "chat"}}),
    [](const testing::TestParamInfo<StartFailure>& param) { return std::string(param.param.what); });

// Redis set up otherwise than by default. Publishing asks Redis to leave
// its replies out; a Redis that cannot (its CLIENT command renamed away)
// must still get every reply matched to the command it answers, and so must
// one that first takes a password.
struct RedisSetup {
    const char* name;
    std::vector<std::string> options;
    std::string password;  // empty: none
    std::vector<std::string> nodeOptions = {};
};

void PrintTo(const RedisSetup& c, std::ostream* out) { *out << c.name; }

class ClusterOnRedis : public Cluster, public testing::WithParamInterface<RedisSetup> {};

TEST_P(ClusterOnRedis, NodesServeAllTheSame) {
    const RedisSetup& setup = GetParam();
    redis_ = std::make_unique<RedisServer>("", setup.options);
    const std::string passwordFile = uniqueTempPath("gocl-redis-password");
    std::vector<std::string> options;
    if (!setup.password.empty()) {
        std::ofstream(passwordFile) << setup.password << "\n";
        options = {"--redis-password-file", passwordFile};
    }
    options.insert(options.end(), setup.nodeOptions.begin(), setup.nodeOptions.end());
    auto first = node(options), second = node(options);
    Listener amy(rawMember(*first, 'n', "c", "amy"));
    Listener bo(rawMember(*second, 'n', "j1", "bo"));
    // Many messages, each published with its reply left out or not.
    for (int i = 0; i < 50; ++i) bo.say("line " + std::to_string(i) + ";");
    EXPECT_TRUE(amy.waitToHear("line 49;"));
    amy.say("back");
    EXPECT_TRUE(bo.waitToHear("amy: back"));
    // Entering is answered by a script: its reply comes after those of the
    // messages published before it.
    Listener cy(rawMember(*second, 'n', "j2", "cy"));
    cy.say("hi");
    EXPECT_TRUE(amy.waitToHear("cy: hi"));
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(second->stop(), 0);
    std::filesystem::remove(passwordFile);
}

INSTANTIATE_TEST_SUITE_P(Setups, ClusterOnRedis,
                         testing::Values(RedisSetup{"password", {"--requirepass", "open sesame"}, "open sesame"},
                                         RedisSetup{"without_client_command", {"--rename-command", "CLIENT", ""}, ""},
                                         // The user may touch its namespace alone: every key and
                                         // channel, those the scripts build included, is in it.
                                         RedisSetup{"acl_user_in_a_namespace",
                                                    {"--user", "chat", "on", ">s3cret", "~chat:*", "&chat:*", "+@all",
                                                     "-@dangerous"},
                                                    "s3cret",
                                                    {"--redis-user", "chat", "--redis-namespace", "chat"}}),
                         [](const testing::TestParamInfo<RedisSetup>& param) { return std::string(param.param.name); });

// What a node's health check says now.
std::string health(const std::string& metricsAddress) {
    Peer peer = connectTo(metricsAddress);
    peer.send("GET /healthz HTTP/1.1\r\n\r\n");
    const std::string answer = peer.readUntilClosed();
    return answer.substr(0, answer.find("\r\n"));
}

// Waits until the health check says `status`; false if it never does.
bool healthBecomes(const std::string& metricsAddress, const std::string& status) {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        if (health(metricsAddress) == status) return true;
    }
    ADD_FAILURE() << "health never became " << status << "; it is " << health(metricsAddress);
    return false;
}

// Clients holding every place the descriptors leave: the node's reserve
// still lets it reach Redis again after Redis went, and answer its health
// check all the while, and a newcomer is served once the crowd lets go.
TEST_F(Cluster, OutOfDescriptorsANodeStillReachesRedisAgainAndAnswersItsHealthCheck) {
    if (GOCL_SERVER_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    redis_ = std::make_unique<RedisServer>();
    const std::string port = redis_->port();
    // A limit of 100 leaves 75 connections to clients.
    ServerProcess server({"--redis", redis_->address(), "--max-per-address", "0", "--metrics", "127.0.0.1:0"}, 100);
    const std::string output = server.output(), label = "serving metrics on ";
    const std::size_t at = output.find(label) + label.size();
    const std::string metrics = output.substr(at, output.find('\n', at) - at);
    Listener amy(rawMember(server, 'd', "c", "amy"));
    std::vector<Peer> crowd;
    for (int i = 0; i < 85; ++i) crowd.push_back(connectTo(server.address()));
    EXPECT_TRUE(server.errorOutputHolds("gocl-server: refused a connection: 75 are open already (--max-connections)"));
    EXPECT_EQ(health(metrics), "HTTP/1.1 200 OK");

    redis_->stop();
    EXPECT_TRUE(healthBecomes(metrics, "HTTP/1.1 503 Service Unavailable"));
    redis_ = std::make_unique<RedisServer>(port);
    EXPECT_TRUE(healthBecomes(metrics, "HTTP/1.1 200 OK"))
        << "Redis was not reached again while clients held every place";

    crowd.clear();
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        Peer probe = connectTo(server.address());
        if (enterRoom(probe, 'p') == "c") break;  // a place again
    }
    Listener bo(rawMember(server, 'd', "j1", "bo"));
    bo.say("back");
    EXPECT_TRUE(amy.waitToHear("bo: back"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// A reboot may start a node before its Redis; it waits for it, refusing
// joins meanwhile, and says so to its health check, as when Redis goes later.
TEST(ClusterWithoutRedis, ANodeStartedBeforeItsRedisServesOnceRedisComes) {
    GOCL_REQUIRE_REDIS();
    const std::string port = freePort();
    ServerProcess server({"--redis", "127.0.0.1:" + port, "--metrics", "127.0.0.1:0"});
    const std::string output = server.output(), label = "serving metrics on ";
    const std::size_t at = output.find(label) + label.size();
    const std::string metrics = output.substr(at, output.find('\n', at) - at);
    EXPECT_TRUE(server.errorOutputHolds("cannot reach Redis at 127.0.0.1:" + port +
                                        " yet: Connection refused; trying again, and refusing joins until it answers"));
    EXPECT_EQ(health(metrics), "HTTP/1.1 503 Service Unavailable");
    Peer early = connectTo(server.address());
    early.send(std::string(128, 'w'));
    EXPECT_EQ(early.readUntilClosed(), "") << "a join was served without Redis";

    auto redis = std::make_unique<RedisServer>(port);
    ASSERT_TRUE(healthBecomes(metrics, "HTTP/1.1 200 OK"));
    Listener amy(rawMember(server, 'w', "c", "amy"));
    redis->stop();
    EXPECT_TRUE(healthBecomes(metrics, "HTTP/1.1 503 Service Unavailable"));
    redis = std::make_unique<RedisServer>(port);
    EXPECT_TRUE(healthBecomes(metrics, "HTTP/1.1 200 OK"));
    Listener bo(rawMember(server, 'w', "j1", "bo"));
    bo.say("made it");
    EXPECT_TRUE(amy.waitToHear("bo: made it"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// The service manager's line says why a node serves nobody while its Redis
// is away, and that it serves again once Redis is back.
TEST(ClusterWithoutRedis, TheServiceManagerIsToldTheNodeWaitsForRedisAndWhy) {
    GOCL_REQUIRE_REDIS();
    TemporaryFolder folder;
    ServiceManager manager(folder);
    const std::string port = freePort();
    ServerProcess server({"--redis", "127.0.0.1:" + port});
    ASSERT_TRUE(manager.waitFor("READY=1"));
    ASSERT_TRUE(manager.waitFor("STATUS=waiting for Redis: no link for commands, subscriptions"));

    auto redis = std::make_unique<RedisServer>(port);
    ASSERT_TRUE(manager.waitFor("STATUS=serving 0 members"));
    Listener amy(rawMember(server, 'w', "c", "amy"));
    ASSERT_TRUE(manager.waitFor("STATUS=serving 1 member"));
    redis->stop();
    ASSERT_TRUE(manager.waitFor("STATUS=waiting for Redis: no link for ", true));
    redis = std::make_unique<RedisServer>(port);
    ASSERT_TRUE(manager.waitFor("STATUS=serving 1 member"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST(ClusterWithoutRedis, ANodeOnSomethingThatIsNotRedisSaysWhyAndEndsWithStatusOne) {
    ScriptedServer impostor;
    ClientProcess fooled(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", impostor.address()}});
    Peer link = impostor.accept();
    link.send("?not a reply\r\n");
    EXPECT_EQ(fooled.waitForExit(), 1);
    EXPECT_TRUE(fooled.errorOutput().starts_with("gocl-server: cannot reach Redis at " + impostor.address() +
                                                 ": a malformed reply: "))
        << fooled.errorOutput();
}

}  // namespace
}  // namespace e2e

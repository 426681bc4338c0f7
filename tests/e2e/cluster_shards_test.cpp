// Nodes on a Redis Cluster of three shards: each room lives on the shard
// serving its slot, and what members say arrives once and in order while a
// shard's primary is replaced or the room's slot moves to another shard.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>

#include "cluster/key_slot.hpp"
#include "cluster/slot_map.hpp"
#include "numbered_talk.hpp"
#include "redis_connection.hpp"
#include "redis_server.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using gocl::server::cluster::keySlot;
using gocl::server::cluster::roomKey;
using gocl::server::cluster::roomSlot;
using gocl::server::cluster::SlotMap;

// Names a room by one letter repeated 128 times, so that a test can speak of room 'f' and the
// helpers can rebuild the same key and slot from the letter alone.
std::string roomOf(char letter) { return std::string(128, letter); }

// What a node may say while a shard fails over or a slot moves, and nothing else.
void expectOnlyShardNotices(const std::string& errors) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        // Just the fixed start and end of each notice are matched, since the address and the cause
        // between them differ from run to run. Empty error output yields no lines and passes; a
        // blank line matches none of the three and fails.
        const bool lost = line.starts_with("gocl-server: lost Redis (") &&
                          line.ends_with("; new connections to its rooms are refused until it is back");
        const bool back = line.starts_with("gocl-server: reached Redis again (");
        const bool gone = line.starts_with("gocl-server: 127.0.0.1:") &&
                          line.ends_with(" is no longer a primary of the cluster; others serve its slots");
        EXPECT_TRUE(lost || back || gone) << line;
    }
}

// Gives each test its own cluster and the means to ask where a slot is served. The helpers put
// their questions to Redis directly, not to the nodes under test, so an expectation does not rest
// on the slot map that a node has built for itself.
class ClusterShards : public testing::Test {
protected:
    void SetUp() override {
        GOCL_REQUIRE_REDIS();
        cluster_ = std::make_unique<RedisClusterGroup>();
    }

    // Each call starts a separate server process on the same cluster, so two calls give two nodes
    // that share nothing but Redis.
    std::unique_ptr<ServerProcess> node() const {
        return std::make_unique<ServerProcess>(std::vector<std::string>{"--redis", cluster_->redisOption()});
    }

    // The port of the primary that serves the slot, or the room, now, as
    // the cluster says.
    std::string primaryOfSlot(std::uint16_t slot) const {
        // Any primary can answer, as CLUSTER SLOTS describes the whole cluster. The connection and
        // the map are made anew on each call, so the result follows a failover or a move that
        // happened since the last one.
        RedisConnection any(cluster_->primaryPorts().front());
        const Reply slots = any.ask({"CLUSTER", "SLOTS"});
        std::string error;
        const std::optional<SlotMap> map = SlotMap::read(slots.get(), error);
        // Failures come back as text in parentheses. No port looks like that, so a comparison with
        // an expected port fails and prints the reason.
        if (!map) return "(no map: " + error + ")";
        const auto shard = map->shardOf(slot);
        return shard ? map->primaries()[*shard].port : "(unserved)";
    }
    std::string primaryOf(char letter) const { return primaryOfSlot(roomSlot(roomOf(letter))); }
    // Takes the first listed primary that is not the given one, which serves the tests as the
    // target of a move.
    std::string anotherPrimary(const std::string& port) const {
        for (const std::string& other : cluster_->primaryPorts()) {
            if (other != port) return other;
        }
        return "(none)";
    }

    static std::string idOf(const std::string& port) {
        const std::string text = askRedis(port, {"CLUSTER", "MYID"});
        // The reply text ends in a line feed, which has to go before the id can be a word of
        // another command. Without a line feed, find gives npos and the whole text is returned.
        return text.substr(0, text.find('\n'));
    }

    // Moves one slot as resharding does, with the same commands, key by key.
    void moveSlot(std::uint16_t slot, const std::string& from, const std::string& to) const {
        const std::string number = std::to_string(slot);
        // The target must be importing before the source is migrating: from then on the source
        // redirects requests for keys it no longer holds, and the target accepts those just for a
        // slot it knows it is importing.
        EXPECT_EQ(askRedis(to, {"CLUSTER", "SETSLOT", number, "IMPORTING", idOf(from)}), "OK\n");
        EXPECT_EQ(askRedis(from, {"CLUSTER", "SETSLOT", number, "MIGRATING", idOf(to)}), "OK\n");
        // The bound keeps the loop finite even if the nodes go on adding keys to the slot: at most
        // 100 rounds of up to 100 keys each.
        for (int batch = 0; batch < 100; ++batch) {
            std::istringstream keys(askRedis(from, {"CLUSTER", "GETKEYSINSLOT", number, "100"}));
            std::vector<std::string> words{"MIGRATE", "127.0.0.1", to, "", "0", "5000", "KEYS"};
            for (std::string key; std::getline(keys, key);) {
                if (!key.empty()) words.push_back(key);
            }
            // Seven words are the fixed part of MIGRATE, so that count means the source listed no
            // key and the slot is empty there. With three keys left there would be ten words and
            // another round.
            if (words.size() == 7) break;
            EXPECT_EQ(askRedis(from, words), "OK\n");
        }
        // The new owner is told first, then the old one, so that the slot is not given up before
        // somebody claims it. The remaining primaries are told directly too, instead of waiting
        // for the news to spread between the nodes.
        std::vector<std::string> order{to, from};
        for (const std::string& port : cluster_->primaryPorts()) {
            if (port != to && port != from) order.push_back(port);
        }
        for (const std::string& port : order) {
            EXPECT_EQ(askRedis(port, {"CLUSTER", "SETSLOT", number, "NODE", idOf(to)}), "OK\n") << port;
        }
    }

    // The rooms whose channels the primary on `port` carries.
    static std::set<std::string> channelsOn(const std::string& port) {
        // PUBSUB SHARDCHANNELS answers for the asked node alone and lists channels with at least
        // one subscriber, so a name in this set means that some node is subscribed on this very
        // primary.
        RedisConnection primary(port);
        const Reply channels = primary.ask({"PUBSUB", "SHARDCHANNELS"});
        std::set<std::string> named;
        // Without a reply the loop does not run and the set stays empty. Names are built from
        // pointer and length, as the reply carries both.
        for (std::size_t i = 0; channels && i < channels->elements; ++i) {
            named.emplace(channels->element[i]->str, channels->element[i]->len);
        }
        return named;
    }

    // Finds the process behind a port, so that a test can signal it. An unknown port throws, which
    // ends the test before it could kill the wrong process.
    RedisServer& nodeOnPort(const std::string& port) const {
        for (std::size_t which = 0; which < cluster_->size(); ++which) {
            if (cluster_->node(which).port() == port) return cluster_->node(which);
        }
        throw std::runtime_error("no cluster node on " + port);
    }

    // Outlives the nodes, which are locals of the test bodies: they are stopped while their Redis
    // is still running.
    std::unique_ptr<RedisClusterGroup> cluster_;
};

TEST_F(ClusterShards, EachRoomLivesOnItsSlotsShardAndChatsAcrossNodes) {
    auto a = node();
    auto b = node();
    // A room holding a brace too: its hash tag ends there.
    const std::string letters = "abcdefgh}";
    // Held in pairs by room: amy on node a at 2 * room, bo on node b at 2 * room + 1. Room 'd' is
    // number 3, so its members are 6 and 7.
    std::vector<std::unique_ptr<Listener>> members;
    for (const char letter : letters) {
        members.push_back(std::make_unique<Listener>(rawMember(*a, letter, "c", "amy")));
        members.push_back(std::make_unique<Listener>(rawMember(*b, letter, "j1", "bo")));
    }
    for (std::size_t room = 0; room < letters.size(); ++room) {
        // The line names its room, so one that strayed in from another room could not pass for the
        // expected one.
        const std::string line = std::string("in ") + letters[room] + ";";
        members[2 * room]->say(line);
        // Both directions are tried, since each node has to publish to the room's shard and also
        // hear from it.
        EXPECT_TRUE(members[2 * room + 1]->waitToHear("amy: " + line)) << letters[room];
        members[2 * room + 1]->say(line);
        EXPECT_TRUE(members[2 * room]->waitToHear("bo: " + line)) << letters[room];
    }

    // Each room's channel is on its shard's primary and on no other.
    std::set<std::string> shardsUsed;
    for (const std::string& port : cluster_->primaryPorts()) {
        const std::set<std::string> carried = channelsOn(port);
        for (const char letter : letters) {
            const bool here = primaryOf(letter) == port;
            // Compared with `here` and not just checked for presence, so a channel found on a
            // wrong primary fails as well as one missing from the right one.
            EXPECT_EQ(carried.contains(roomKey("gocl", roomOf(letter), "chat")), here) << letter << " on " << port;
            if (here) shardsUsed.insert(port);
        }
    }
    // Guards the test itself: if all the letters fell on one shard, the checks above would pass
    // without showing any spread.
    EXPECT_EQ(shardsUsed.size(), 3u) << "the rooms must spread over every shard";
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

TEST_F(ClusterShards, AShardsPrimaryKilledUnderChatLosesNoLine) {
    auto a = node();
    auto b = node();
    Listener amy(rawMember(*a, 'f', "c", "amy"));
    Listener bo(rawMember(*b, 'f', "j1", "bo"));
    amy.say("before;");
    ASSERT_TRUE(bo.waitToHear("amy: before;"));

    // At least 40 of the 300 lines are out before the kill, so the talk is well under way and the
    // later lines meet the outage or its aftermath.
    constexpr int count = 300;
    NumberedTalker talker(amy, count);
    ASSERT_TRUE(talker.waitUntilSaid(40));
    // Asked before the kill, because afterwards the cluster names the promoted replica; the old
    // port is also needed for the comparison further down.
    const std::string lost = primaryOf('f');
    ::kill(nodeOnPort(lost).pid(), SIGKILL);
    const auto killed = Clock::now();

    Peer newcomer;
    // Newcomers try through node b until one is served, and the time is counted from the kill, so
    // it covers both the failover and the node's own recovery.
    const auto [answer, servedAfter] = firstServedNewcomer(*b, 'f', newcomer, killed);
    EXPECT_EQ(answer, "j2") << "the newcomer must be told both members";
    EXPECT_LT(servedAfter, 15s);
    std::cout << "newcomers served again " << std::chrono::duration_cast<std::chrono::milliseconds>(servedAfter).count()
              << " ms after the shard's primary was killed\n";
    EXPECT_NE(primaryOf('f'), lost);
    newcomer.send("amy");
    EXPECT_EQ(newcomer.expectBytes(1), "e") << "the name is still amy's on the promoted replica";

    expectEveryLineOnceInOrder(talker, amy, bo, count);
    // The nodes may report the outage here, so the notices are checked by their form instead of
    // being required to be absent.
    EXPECT_EQ(a->stop(expectOnlyShardNotices), 0);
    EXPECT_EQ(b->stop(expectOnlyShardNotices), 0);
}

TEST_F(ClusterShards, ARoomsSlotMovedUnderChatLosesNoLine) {
    // The room whose slot is first in its shard's range: resharding takes a
    // shard's slots from the lowest up.
    char letter = 'a';
    for (char candidate = 'a'; candidate <= 'z'; ++candidate) {
        // Strictly less, so that on equal slots the earlier letter stays. The lowest slot also
        // keeps the number of slots to move small.
        if (roomSlot(roomOf(candidate)) < roomSlot(roomOf(letter))) letter = candidate;
    }
    const std::string from = primaryOf(letter);
    const std::string to = anotherPrimary(from);
    auto a = node();
    auto b = node();
    Listener amy(rawMember(*a, letter, "c", "amy"));
    Listener bo(rawMember(*b, letter, "j1", "bo"));
    amy.say("before;");
    ASSERT_TRUE(bo.waitToHear("amy: before;"));

    constexpr int count = 300;
    NumberedTalker talker(amy, count);
    ASSERT_TRUE(talker.waitUntilSaid(40));
    // Slots count from 0, so moving one at position n takes n + 1 of them from the bottom: for
    // slot 37 that is 38 slots, 0 to 37.
    ClientProcess reshard{ClientProcess::Command{
        {redisCliPath, "--cluster", "reshard", "127.0.0.1:" + from, "--cluster-from", idOf(from), "--cluster-to",
         idOf(to), "--cluster-slots", std::to_string(roomSlot(roomOf(letter)) + 1), "--cluster-yes"}}};
    // Waited for before the map is asked, since the tool moves slot after slot and the room's own
    // is the last of those requested.
    EXPECT_EQ(reshard.waitForExit(60s), 0) << reshard.output() << reshard.errorOutput();
    EXPECT_EQ(primaryOf(letter), to) << "the room's slot never moved";

    expectEveryLineOnceInOrder(talker, amy, bo, count);
    // Both nodes hear the room where it is served now.
    const std::string channel = roomKey("gocl", roomOf(letter), "chat");
    // Both ends are checked: a subscription left behind on the old primary would be as wrong as
    // none on the new one.
    EXPECT_TRUE(channelsOn(to).contains(channel));
    EXPECT_FALSE(channelsOn(from).contains(channel));
    Peer newcomer;
    // There is no outage to time here, so the clock starts now and the answer alone is used.
    EXPECT_EQ(firstServedNewcomer(*b, letter, newcomer, Clock::now()).first, "j2");
    newcomer.send("bo");
    EXPECT_EQ(newcomer.expectBytes(1), "e") << "the room's names moved with it";
    // A planned move is no outage: nothing to say.
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// The nodes' own keys (leases, generations, the rooms each node holds) move
// to another shard while the nodes beat and a newcomer enters: nothing is
// lost, no node is taken for gone.
TEST_F(ClusterShards, TheNodesSlotMovedUnderChatLosesNoLineAndNoNode) {
    // Redis hashes just the part between the braces, so every key with the tag {nodes} shares this
    // slot and any one of them serves to find it.
    const std::uint16_t slot = keySlot("gocl:{nodes}:alive");
    const std::string from = primaryOfSlot(slot);
    const std::string to = anotherPrimary(from);
    auto a = node();
    auto b = node();
    Listener amy(rawMember(*a, 'n', "c", "amy"));
    Listener bo(rawMember(*b, 'n', "j1", "bo"));
    amy.say("before;");
    ASSERT_TRUE(bo.waitToHear("amy: before;"));

    constexpr int count = 300;
    NumberedTalker talker(amy, count);
    ASSERT_TRUE(talker.waitUntilSaid(40));
    // Moves exactly this slot, wherever it lies in the shard's range, while the talker goes on in
    // the background. Resharding by count would have to take all the slots below it too.
    moveSlot(slot, from, to);
    EXPECT_EQ(primaryOfSlot(slot), to) << "the nodes' slot never moved";
    Peer newcomer;
    EXPECT_EQ(firstServedNewcomer(*b, 'n', newcomer, Clock::now()).first, "j2");
    newcomer.send("cy");
    EXPECT_EQ(newcomer.expectBytes(4), "okay");

    expectEveryLineOnceInOrder(talker, amy, bo, count);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// The nodes' channel lives in the nodes' slot: an announcement reaches every
// node there, and again once that slot has moved to another shard.
TEST_F(ClusterShards, AnAnnouncementReachesEveryNodeBeforeAndAfterTheNodesSlotMoves) {
    // The process id in the name keeps two runs at the same time from sharing a control socket.
    const std::filesystem::path folder = testing::TempDir() + "gocl-announce-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string socket = (folder / "control").string();
    const std::uint16_t slot = keySlot("gocl:{nodes}:alive");
    const std::string channel = "gocl:{nodes}:announce";
    const std::string from = primaryOfSlot(slot);
    const std::string to = anotherPrimary(from);
    auto a = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--redis", cluster_->redisOption(), "--control", socket});
    auto b = node();
    Listener amy(rawMember(*a, 'm', "c", "amy"));
    Listener bo(rawMember(*b, 'm', "j1", "bo"));
    // PUBSUB SHARDNUMSUB counts subscribers on the asked node alone and answers with the channel
    // and then the number, so two nodes listening there read as the channel, a line feed, 2 and a
    // line feed.
    const auto subscribersOn = [&](const std::string& port) {
        return askRedis(port, {"PUBSUB", "SHARDNUMSUB", channel});
    };
    const auto announce = [&](const std::string& text) {
        // Asked of node a, which has amy alone: hence one member in one room here. Bo can hear it
        // just by way of Redis and node b.
        const CtlRun ctl = runCtl(socket, {"announce", "--cluster", text});
        EXPECT_EQ(ctl.status, 0) << ctl.errors;
        EXPECT_EQ(ctl.output, "told 1 member in 1 room here; 1 other node asked through Redis\n");
        EXPECT_TRUE(amy.waitToHear("* " + text + "\n"));
        EXPECT_TRUE(bo.waitToHear("* " + text + "\n"));
    };
    EXPECT_EQ(subscribersOn(from), channel + "\n2\n");
    announce("before the move");
    moveSlot(slot, from, to);
    // The nodes subscribe anew some time after the move, and a message published before that
    // reaches nobody. So the second announcement waits until both are counted on the new primary.
    EXPECT_TRUE(waitUntil([&] { return subscribersOn(to) == channel + "\n2\n"; }, waitLimit))
        << "the nodes did not follow their channel: " << subscribersOn(to);
    announce("after the move");
    // Each once, and nothing between them.
    for (Listener* member : {&amy, &bo}) {
        const std::string heard = member->heard();
        // Cuts off whatever came before the first announcement. If there was none, find gives npos
        // and min turns it into the size, so an empty text fails the comparison where substr would
        // have thrown.
        EXPECT_EQ(heard.substr(std::min(heard.find("* before"), heard.size())),
                  "* before the move\n* after the move\n");
    }
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
    std::filesystem::remove_all(folder);
}

// At start: a seed that is no cluster node, or a cluster that serves not
// every slot, ends the node with status 1 and says why; seeds that do not
// answer yet are waited for.
TEST(ClusterStart, AWrongSeedOrACutClusterEndsTheNodeAndSaysWhy) {
    GOCL_REQUIRE_REDIS();
    // Two unfit seeds: `plain` runs without cluster support, and `lone` is a cluster node that no
    // slots were ever given to.
    RedisServer plain;
    const std::string lonePort = freePort();
    const std::string config = testing::TempDir() + "gocl-lone-cluster-node-" + lonePort + ".conf";
    RedisServer lone(lonePort,
                     {"--cluster-enabled", "yes", "--cluster-config-file", config, "--cluster-port", freePort()});
    struct Case {
        std::string seed;
        std::string reason;
    };
    for (const Case& c : {
             Case{plain.address(), plain.address() + " gives no map of a Redis Cluster's slots: CLUSTER SLOTS "
                                                     "answered error ERR This instance has cluster support disabled"},
             Case{lone.address(),
                  lone.address() + " gives no map of a Redis Cluster's slots: the cluster has no slots served"},
         }) {
        // Run as a ClientProcess, because the ServerProcess constructor waits for the listening
        // banner, which a node that gives up at start does not print.
        ClientProcess server(
            ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", "cluster://" + c.seed}});
        EXPECT_EQ(server.waitForExit(), 1) << c.seed;
        const std::string error = server.errorOutput();
        EXPECT_EQ(error, "gocl-server: cannot reach Redis in the cluster at " + c.seed + ": " + c.reason + "\n");
        // The banner would be on standard output, so an empty one shows that the node gave up
        // before it listened.
        EXPECT_EQ(server.output(), "");
    }

    // Nothing is started on these two ports, so both seeds refuse the connection.
    const std::string first = freePort(), second = freePort();
    // The constructor waits for the banner, so this also shows that the node listens while no seed
    // answers yet.
    ServerProcess waiting({"--redis", "cluster://127.0.0.1:" + first + ",127.0.0.1:" + second});
    EXPECT_TRUE(waiting.errorOutputHolds("gocl-server: cannot reach Redis in the cluster at 127.0.0.1:" + first +
                                         ", 127.0.0.1:" + second + " yet: no node answers (127.0.0.1:"));
    // Takes any error text, since how often and with what cause the node complained depends on
    // timing.
    EXPECT_EQ(waiting.stop([](const std::string&) {}), 0);
    std::filesystem::remove(config);
}

}  // namespace
}  // namespace e2e

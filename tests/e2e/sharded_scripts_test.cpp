// The scripts that keep rooms and nodes in a Redis Cluster, run on a real
// three-shard cluster, each on the shard that serves its keys: a room's
// rules, the generations that fence a node's stale commands, and the purge
// that takes two steps, any node finishing it.

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/key_slot.hpp"
#include "cluster/sharded_scripts.hpp"
#include "cluster/slot_map.hpp"
#include "event.hpp"
#include "names.hpp"
#include "redis_connection.hpp"
#include "redis_server.hpp"

namespace e2e {
namespace {

namespace scripts = gocl::server::cluster::sharded;
using gocl::server::lookOf;
using gocl::server::cluster::keySlot;
using gocl::server::cluster::roomKey;
using gocl::server::cluster::SlotMap;
using Connection = RedisConnection;
using Words = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string ns = "gocl";
// Stands between a node's id and the encoded event in a message on a channel. The leave that a
// purge sends and the announcement are both compared with a text built this way, so a change of
// that layout shows in both tests.
const std::string uncountedMark = "----------------";

// Builds the string from the reply's length and not up to a zero byte, so a text with a NUL inside
// comes out whole. A null reply gives a word that no expectation here contains.
std::string text(const redisReply* reply) { return reply == nullptr ? "(none)" : std::string(reply->str, reply->len); }

// What a reply says, in a few words: numbers, texts, errors, lists of them.
std::string shown(const redisReply* reply) {
    if (reply == nullptr) return "(none)";
    switch (reply->type) {
        case REDIS_REPLY_INTEGER:
            return std::to_string(reply->integer);
        case REDIS_REPLY_NIL:
            return "nil";
        case REDIS_REPLY_ERROR:
            // Only the first word of an error is kept, so "FENCED and some reason" reads "error
            // FENCED" and the tests don't depend on the wording after it. With no blank in the
            // text, find gives npos and substr keeps all of it.
            return "error " + text(reply).substr(0, text(reply).find(' '));
        case REDIS_REPLY_ARRAY: {
            std::string list = "[";
            // Calls itself for each element, so nested lists keep their brackets: one stream entry
            // reads "[[1-0 [m a]]]". Elements are parted by a single blank and nothing is quoted,
            // so a text with a blank in it can't be told from two texts.
            for (std::size_t i = 0; i < reply->elements; ++i) list += (i > 0 ? " " : "") + shown(reply->element[i]);
            return list + "]";
        }
        default:
            return text(reply);
    }
}

// Sends each script to the shard that serves its keys.
class Cluster {
public:
    // Reads the slot map once, from the first primary, and routes by it from then on, so the slots
    // must stay where they are while the suite runs. The checks are EXPECT because gtest's ASSERT
    // macros return from the function, which a constructor doesn't allow.
    Cluster() {
        const std::vector<std::string> primaries = group_.primaryPorts();
        EXPECT_EQ(primaries.size(), 3u);
        Connection first(primaries.at(0));
        std::string error;
        map_ = SlotMap::read(first.ask({"CLUSTER", "SLOTS"}).get(), error);
        EXPECT_TRUE(map_) << error;
    }

    // Goes from key to slot, from slot to the index of a shard, and from there to that primary's
    // port. A slot that no shard serves makes value() throw, which fails the test instead of
    // asking the wrong server.
    std::string portOf(const std::string& key) const {
        return map_->primaries().at(map_->shardOf(keySlot(key)).value()).port;
    }
    std::size_t shardOf(const std::string& key) const { return map_->shardOf(keySlot(key)).value(); }

    // Chooses the shard by the first key alone, so there must be at least one key and all of them
    // must share a slot, as Redis Cluster demands of a script. The number of keys goes before them
    // because EVAL needs it to part keys from arguments.
    std::string eval(const std::string& script, const Words& keys, const Words& arguments) {
        Words words{"EVAL", script, std::to_string(keys.size())};
        words.insert(words.end(), keys.begin(), keys.end());
        words.insert(words.end(), arguments.begin(), arguments.end());
        return shown(connectionTo(portOf(keys.at(0))).ask(words).get());
    }
    // The key serves only to find the shard and isn't added to the command, which is why callers
    // name it twice, once here and once among the words.
    std::string ask(const std::string& key, const Words& words) {
        return shown(connectionTo(portOf(key)).ask(words).get());
    }

private:
    // Opens a connection the first time a port is asked for and keeps it for later calls. The map
    // holds pointers, so a reference handed out stays valid when other ports are added.
    Connection& connectionTo(const std::string& port) {
        auto& connection = connections_[port];
        if (!connection) connection = std::make_unique<Connection>(port);
        return *connection;
    }

    // Declared before the connections, because members are destroyed in reverse order: the
    // connections close first, and the servers go after them. It must also be running before the
    // constructor's body asks for its ports.
    RedisClusterGroup group_;
    std::optional<SlotMap> map_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
};

// The braces are a Redis Cluster hash tag: only "nodes" is hashed, so all these keys fall in one
// slot and one script may touch them together. A script sees its keys by position, so their order
// is part of the agreement with it; one test also takes index 2 for the rooms.
Words nodeKeys() {
    Words keys;
    for (const char* what : {"alive", "tokens", "rooms", "purged", "purged-at", "purging", "settling"}) {
        keys.push_back(ns + ":{nodes}:" + what);
    }
    return keys;
}

struct Room {
    std::string id;
    std::string key(const char* what) const { return roomKey(ns, id, what); }
    // The order in which leave, registerRoom and purgeRoom receive a room's keys. The scripts see
    // them by position, so a key moved here is another key to all three. The calls that need fewer
    // keys list their own.
    Words keys() const {
        return {key("connections"), key("names"), key("tokens"), key("backlog"), key("backlog-bytes"), key("looks")};
    }
};

// Each (owner, name) pair a node registers, with the name's look after it.
Words withLooks(const Words& ownersAndNames) {
    // Turns pairs into triples: {b/1, alice} becomes {b/1, alice, lookOf(alice)}. The look is
    // worked out on this side and handed to the script. An owner left at the end without a name is
    // dropped by the loop's bound.
    Words words;
    for (std::size_t i = 0; i + 1 < ownersAndNames.size(); i += 2) {
        words.insert(words.end(), {ownersAndNames[i], ownersAndNames[i + 1], lookOf(ownersAndNames[i + 1])});
    }
    return words;
}

// One cluster serves the whole suite, and the fixture clears no keys between tests, so what a test
// writes is still there for the next. That is why each test makes rooms under a label of its own.
// The helpers below wrap the scripts and return the reply as text, and those that change a room's
// names first pass through checked().
class ShardedScripts : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without Redis installed the pointer stays null, so no test body may get as far as
        // cluster().
        if (redisServerInstalled()) cluster_ = new Cluster();
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override { GOCL_REQUIRE_REDIS(); }

    static Cluster& cluster() { return *cluster_; }

    // Rooms of the test's own, one on each shard.
    static std::vector<Room> roomsOnEachShard(const std::string& label) {
        // Tries label-0, label-1 and so on, and keeps a room only if insert says that its shard
        // was not there yet. If label-0 and label-1 share a shard, the second is passed over. The
        // loop ends only when three shards are found, so it needs a cluster of at least three.
        // Rooms come in the order found, not by shard.
        std::vector<Room> rooms;
        std::set<std::size_t> shards;
        for (int number = 0; rooms.size() < 3; ++number) {
            Room room{label + "-" + std::to_string(number) + std::string(100, '.')};
            if (shards.insert(cluster().shardOf(room.key("names"))).second) rooms.push_back(room);
        }
        return rooms;
    }

    // Whatever a room script did, each look in the room is that of a name
    // held, and each name held has its look: neither outlives the other.
    static std::string checked(const Room& room, const std::string& reply) {
        // HGETALL gives field and value in turn: names go from name to owner, looks from look to
        // name. The reply that came in is handed back unchanged at the end, so that a helper can
        // wrap its script call in this check and still return what the script said.
        const std::string names = cluster().ask(room.key("names"), {"HGETALL", room.key("names")});
        const std::string looks = cluster().ask(room.key("looks"), {"HGETALL", room.key("looks")});
        const std::vector<std::string> heldNames = pairsOf(names), heldLooks = pairsOf(looks);
        std::map<std::string, std::string> lookOfName, nameOfLook;
        // The look is computed again from each name instead of being read from Redis, so a script
        // that stored a wrong look is caught too.
        for (std::size_t i = 0; i + 1 < heldNames.size(); i += 2) lookOfName[heldNames[i]] = lookOf(heldNames[i]);
        for (std::size_t i = 0; i + 1 < heldLooks.size(); i += 2) nameOfLook[heldLooks[i]] = heldLooks[i + 1];
        for (const auto& [look, name] : nameOfLook) {
            EXPECT_TRUE(lookOfName.contains(name)) << "a look without its name: " << looks << " beside " << names;
            EXPECT_EQ(look, lookOf(name)) << looks;
        }
        for (const auto& [name, look] : lookOfName) {
            // A missing look makes operator[] insert an empty name, which then differs from the
            // held one and fails. Two held names with one look, such as alice in Latin letters and
            // with a Cyrillic a, fail as well, since the looks hash can point to only one of them.
            EXPECT_EQ(nameOfLook[look], name) << "a name without its look: " << names << " beside " << looks;
        }
        if (names == "[]") {
            EXPECT_EQ(cluster().ask(room.key("looks"), {"EXISTS", room.key("looks")}), "0") << "an empty looks key";
        }
        return reply;
    }
    // The words of a shown list of texts without blanks ("[a b]").
    static std::vector<std::string> pairsOf(const std::string& shown) {
        // Takes off the outer brackets and splits at blanks, so "[amy a/1]" gives amy and a/1, and
        // "[]" gives nothing. The text must have at least two characters, and names with blanks in
        // them would shift the pairs.
        std::istringstream words(shown.substr(1, shown.size() - 2));
        std::vector<std::string> pieces;
        for (std::string word; words >> word;) pieces.push_back(word);
        return pieces;
    }

    static std::string enter(const Room& room, const std::string& node, const std::string& generation) {
        // The reply is a pair: 1 if this connection made the room and 0 if it was there, then the
        // number of names held. In the first test the pair goes from "[1 0]" to "[0 1]" once amy
        // has her name.
        return checked(
            room, cluster().eval(scripts::enter,
                                 {room.key("connections"), room.key("names"), room.key("tokens"), room.key("looks")},
                                 {node, generation}));
    }
    // Won: "[N name...]", the others' count and at most `most` of them.
    static std::string claim(const Room& room, const std::string& node, const std::string& generation,
                             const std::string& name, const std::string& owner, const std::string& most = "50") {
        // A refused claim replies a bare "0", while a won one with nobody else there replies
        // "[0]", so the brackets tell the two apart. The look travels with the name for the script
        // to compare.
        return checked(room, cluster().eval(scripts::claim, {room.key("names"), room.key("tokens"), room.key("looks")},
                                            {node, generation, name, owner, most, lookOf(name)}));
    }
    static std::string leave(const Room& room, const std::string& node, const std::string& generation,
                             const std::string& owner, const std::string& name) {
        // An empty name stands for a connection that never took one, and its look is then empty
        // too. The reply counts the connections that this node still has in the room, not those of
        // the room as a whole.
        return checked(room, cluster().eval(scripts::leave, room.keys(),
                                            {node, generation, owner, name, name.empty() ? "" : lookOf(name)}));
    }
    // The node's part of the room: its connections, and (owner, name) pairs.
    static std::string registerRoom(const Room& room, const std::string& node, const std::string& generation,
                                    const std::string& connections, const Words& ownersAndNames = {}) {
        Words arguments{node, generation, connections};
        for (const std::string& word : withLooks(ownersAndNames)) arguments.push_back(word);
        // The reply lists the owners whose names could not be registered because someone else
        // holds them, or their look. "[]" means that the node kept every name it sent.
        return checked(room, cluster().eval(scripts::registerRoom, room.keys(), arguments));
    }
    static std::string publish(const Room& room, const std::string& node, const std::string& generation,
                               const std::string& message, const std::string& most = "512",
                               const std::string& mostBytes = "262144") {
        // Goes without checked(), since publishing takes neither the names key nor the looks key.
        // The channel is passed among the arguments and not as a key, so it has to be served by
        // the same shard as the keys for the script to publish on it.
        return cluster().eval(
            scripts::publish,
            {room.key("tokens"), room.key("backlog"), room.key("backlog-bytes"), room.key("connections")},
            {node, generation, room.key("chat"), message, most, mostBytes, "30000", "SPUBLISH"});
    }
    static std::string names(const Room& room) {
        return cluster().ask(room.key("names"), {"HGETALL", room.key("names")});
    }
    static std::string node(const char* script, const Words& arguments) {
        return cluster().eval(script, nodeKeys(), arguments);
    }
    static std::string purgeRoom(const Room& room, const std::string& gone, const std::string& generation) {
        // Names the node and the generation being purged, so that a room where the node has
        // registered since under a newer one is left alone. The reply counts what was cleared: 2
        // for a node with two members in the room, and 0 when the room is purged again.
        return checked(
            room, cluster().eval(scripts::purgeRoom, room.keys(), {gone, generation, room.key("chat"), "SPUBLISH"}));
    }

    static Cluster* cluster_;
};

Cluster* ShardedScripts::cluster_ = nullptr;

TEST_F(ShardedScripts, EachRoomKeepsItsRulesOnItsOwnShard) {
    const std::string a = "aaaaaaaaaaaaaaa1", b = "bbbbbbbbbbbbbbb1";
    for (const Room& room : roomsOnEachShard("rules")) {
        EXPECT_EQ(enter(room, a, "1"), "[1 0]") << "the first connection makes the room";
        EXPECT_EQ(enter(room, b, "1"), "[0 0]");
        EXPECT_EQ(claim(room, a, "1", "amy", a + "/1"), "[0]");
        EXPECT_EQ(claim(room, b, "1", "amy", b + "/1"), "0") << "a name is held once in the room";
        EXPECT_EQ(enter(room, a, "1"), "[0 1]");
        // Node a has entered twice by now and b once. One leave of a replies 1, a's own remaining
        // connection, although two are left in the room. The next leave of a gives 0 while b is
        // still there, and the leave of b after it ends the room.
        EXPECT_EQ(leave(room, a, "1", a + "/1", "amy"), "1");
        EXPECT_EQ(claim(room, b, "1", "amy", b + "/1"), "[0]") << "a leave frees the name";
        EXPECT_EQ(leave(room, a, "1", a + "/2", ""), "0");
        EXPECT_EQ(leave(room, b, "1", b + "/1", "amy"), "0");
        EXPECT_EQ(names(room), "[]");
        EXPECT_EQ(enter(room, a, "1"), "[1 0]") << "the room went with its last connection";
        EXPECT_EQ(leave(room, a, "1", a + "/3", ""), "0");
    }
}

struct LookCase {
    const char* name;
    std::string held, asked;
    bool granted;
};

// A name asked on one node while another node's member holds `held`: refused
// while a name that looks like it is held, on every shard, and given once
// its holder has left.
TEST_F(ShardedScripts, ANameThatLooksLikeOneHeldOnAnotherNodeIsRefusedUntilItsHolderLeaves) {
    const std::string a = "aaaaaaaaaaaaaaa8", b = "bbbbbbbbbbbbbbb8";
    const LookCase cases[] = {
        {"the same name", "alice", "alice", false},
        {"a Cyrillic a", "alice", "\u0430lice", false},
        {"a full-width a", "alice", "\uff41lice", false},
        {"rn beside m", "rn", "m", false},
        {"digits and letters alike", "Ill", "I1l", false},
        // The skeleton keeps case, and so does one node.
        {"only the case differs", "alice", "Alice", true},
        {"another name", "alice", "alicia", true},
    };
    // Gives the rooms of each case a label of their own, "looks 0", "looks 1" and so on, so a look
    // left over by one case can't decide the next.
    int round = 0;
    for (const LookCase& test : cases) {
        SCOPED_TRACE(test.name);
        for (const Room& room : roomsOnEachShard("looks " + std::to_string(round++))) {
            EXPECT_EQ(enter(room, a, "1"), "[1 0]");
            EXPECT_EQ(enter(room, b, "1"), "[0 0]");
            EXPECT_EQ(claim(room, a, "1", test.held, a + "/1"), "[0]");
            // When granted, b is told of one other member, the holder, as in "[1 alice]". When
            // refused, it gets the bare 0 and must ask again after the leave. On both ways b holds
            // the asked name in the end, so the leave below suits either.
            EXPECT_EQ(claim(room, b, "1", test.asked, b + "/1"), test.granted ? "[1 " + test.held + "]" : "0");
            EXPECT_EQ(leave(room, a, "1", a + "/1", test.held), "0");
            if (!test.granted) {
                EXPECT_EQ(claim(room, b, "1", test.asked, b + "/1"), "[0]") << "freed by the leave";
            }
            EXPECT_EQ(leave(room, b, "1", b + "/1", test.asked), "0");
            EXPECT_EQ(cluster().ask(room.key("looks"), {"EXISTS", room.key("looks")}), "0") << "gone with the room";
        }
    }
}

// A purge frees the looks of the names it clears, and the room's last
// connection takes them with it.
TEST_F(ShardedScripts, APurgeFreesTheLooksOfTheNamesItClears) {
    const std::string a = "aaaaaaaaaaaaaaa9", b = "bbbbbbbbbbbbbbb9";
    for (const Room& room : roomsOnEachShard("purged looks")) {
        EXPECT_EQ(enter(room, a, "1"), "[1 0]");
        EXPECT_EQ(enter(room, b, "1"), "[0 0]");
        // The second connection of b is for bob, so that b has one for each of its two names
        // before the purge clears both.
        EXPECT_EQ(enter(room, b, "1"), "[0 0]");
        EXPECT_EQ(claim(room, b, "1", "alice", b + "/1"), "[0]");
        EXPECT_EQ(claim(room, b, "1", "bob", b + "/2"), "[1 alice]");
        EXPECT_EQ(claim(room, a, "1", "\u0430lice", a + "/1"), "0");
        EXPECT_EQ(purgeRoom(room, b, "1"), "2");
        EXPECT_EQ(claim(room, a, "1", "\u0430lice", a + "/1"), "[0]") << "granted after the purge";
        // Node a now has the only connection left, so purging it closes the room. The looks key
        // must then be gone as a whole, not merely lack this one look.
        EXPECT_EQ(purgeRoom(room, a, "1"), "1");
        EXPECT_EQ(cluster().ask(room.key("looks"), {"EXISTS", room.key("looks")}), "0") << "gone with the room";
    }
}

// After Redis lost the room, the looks come back with the names their nodes
// register again, and a look-alike registered first keeps its name as the
// same name would.
TEST_F(ShardedScripts, RegisteringAgainHoldsTheLooksOfTheNamesItHolds) {
    const std::string a = "aaaaaaaaaaaaaa10", b = "bbbbbbbbbbbbbb10";
    const std::vector<Room> rooms = roomsOnEachShard("registered looks");
    for (const Room& room : rooms) {
        EXPECT_EQ(enter(room, a, "1"), "[1 0]");
        EXPECT_EQ(enter(room, b, "1"), "[0 0]");
        EXPECT_EQ(claim(room, b, "1", "alice", b + "/1"), "[0]");
        // Deletes the keys one by one, as if Redis had lost them. The tokens go as well, and with
        // them the room's knowledge of both nodes, which is why even the newer generation 2 is
        // fenced just below.
        for (const std::string& key : room.keys()) cluster().ask(key, {"DEL", key});
        EXPECT_EQ(claim(room, a, "2", "bob", a + "/1"), "error FENCED") << "until a registers again";
    }
    // The holder registers first: her look is held again.
    EXPECT_EQ(registerRoom(rooms[0], b, "2", "1", {b + "/1", "alice"}), "[]");
    EXPECT_EQ(registerRoom(rooms[0], a, "2", "1"), "[]");
    EXPECT_EQ(claim(rooms[0], a, "2", "\u0430lice", a + "/1"), "0");
    // A look-alike registered first: the holder's name is taken, as it would
    // be by the same name.
    EXPECT_EQ(registerRoom(rooms[1], a, "2", "1", {a + "/1", "\u0430lice"}), "[]");
    // The refused owner is named in the reply, so node b learns which of its members lost the
    // name. The look alone decides: the two spellings differ as texts, and whoever registers first
    // keeps the place.
    EXPECT_EQ(registerRoom(rooms[1], b, "2", "1", {b + "/1", "alice"}), "[" + b + "/1]");
    EXPECT_EQ(names(rooms[1]), "[\u0430lice " + a + "/1]");
    // A name the node no longer holds goes with its look.
    EXPECT_EQ(registerRoom(rooms[2], b, "2", "1", {b + "/1", "alice"}), "[]");
    // Registering sets the node's whole part of the room, so a list without alice drops both her
    // name and her look. The same node can then claim the look-alike for another member.
    EXPECT_EQ(registerRoom(rooms[2], b, "3", "1"), "[]");
    EXPECT_EQ(claim(rooms[2], b, "3", "\u0430lice", b + "/2"), "[0]");
}

// A node of the previous version frees a name without its look: the look
// left behind blocks nobody, and the next claim of a name like it takes it.
TEST_F(ShardedScripts, ALookLeftBehindByAnOlderNodeBlocksNobody) {
    const std::string a = "aaaaaaaaaaaaaa11", b = "bbbbbbbbbbbbbb11";
    const Room room = roomsOnEachShard("older node").front();
    EXPECT_EQ(enter(room, a, "1"), "[1 0]");
    EXPECT_EQ(enter(room, b, "1"), "[0 0]");
    EXPECT_EQ(claim(room, b, "1", "alice", b + "/1"), "[0]");
    // Removes the name straight from the hash and not through a helper, because the state it
    // leaves, a look without its name, is just what checked() forbids. The claim after it passes
    // that check again, as it makes the look point to the new name.
    cluster().ask(room.key("names"), {"HDEL", room.key("names"), "alice"});  // its leave
    EXPECT_EQ(claim(room, a, "1", "\u0430lice", a + "/1"), "[0]");
    EXPECT_EQ(claim(room, b, "1", "alice", b + "/2"), "0") << "the look is the new holder's";
    // Left behind again: a registration of the room drops it.
    cluster().ask(room.key("names"), {"HDEL", room.key("names"), "\u0430lice"});
    EXPECT_EQ(registerRoom(room, b, "1", "1"), "[]");
    EXPECT_EQ(leave(room, a, "1", a + "/1", ""), "0");
    EXPECT_EQ(claim(room, b, "1", "alice", b + "/2"), "[0]");
    // Left behind again, and the room's last connection takes it with it.
    cluster().ask(room.key("names"), {"HDEL", room.key("names"), "alice"});
    EXPECT_EQ(leave(room, b, "1", b + "/2", ""), "0");
    // An older node's closing leaves the looks: a room made anew has none.
    cluster().ask(room.key("looks"), {"HSET", room.key("looks"), lookOf("alice"), "alice"});
    EXPECT_EQ(enter(room, a, "1"), "[1 0]");
    EXPECT_EQ(leave(room, a, "1", a + "/2", ""), "0");
}

TEST_F(ShardedScripts, AWonClaimTellsWhoElseIsThereUpToItsLimit) {
    const std::string a = "aaaaaaaaaaaaaaa7";
    const Room room = roomsOnEachShard("roster").front();
    EXPECT_EQ(enter(room, a, "1"), "[1 0]");
    // Past the size Redis keeps a hash compact in, so that it takes pages.
    constexpr int crowd = 300;
    for (int i = 0; i < crowd; ++i) {
        const std::string name = "m" + std::to_string(i);
        // With a limit of 0 the reply is the count alone: the first claim gives "[0]" and the last
        // "[299]". ASSERT ends the test at the first wrong one instead of reporting up to 300.
        ASSERT_EQ(claim(room, a, "1", name, a + "/" + std::to_string(i), "0"), "[" + std::to_string(i) + "]");
    }
    EXPECT_EQ(claim(room, a, "1", "m7", a + "/999"), "0");
    for (const std::string most : {"3", "50"}) {
        const std::string name = "new" + most;
        const std::string reply = claim(room, a, "1", name, a + "/new" + most, most);
        // The first round sees the 300 of the crowd. The second sees 301, because new3 has joined
        // in the meantime and may be listed too.
        const std::size_t others = crowd + (most == "50" ? 1 : 0);
        ASSERT_TRUE(reply.starts_with("[" + std::to_string(others) + " ")) << reply;
        std::istringstream words(reply.substr(1, reply.size() - 2));
        std::string count;
        words >> count;
        std::set<std::string> listed;
        for (std::string word; words >> word;) {
            // A paged read of a Redis hash may return the same field more than once, so each name
            // is put in a set, and a second sighting fails the insert.
            EXPECT_TRUE(listed.insert(word).second) << word << " twice in " << reply;
            EXPECT_TRUE(word.starts_with("m") || word == "new3") << word;
            EXPECT_NE(word, name) << "the newcomer itself";
        }
        EXPECT_EQ(listed.size(), static_cast<std::size_t>(std::stoi(most))) << reply;
    }
}

TEST_F(ShardedScripts, AnOlderGenerationChangesNothingAndRegisteringSetsTheNodesPart) {
    const std::string a = "aaaaaaaaaaaaaaa2", stranger = "ccccccccccccccc2";
    const Room room = roomsOnEachShard("fence").front();
    EXPECT_EQ(enter(room, a, "5"), "[1 0]");
    EXPECT_EQ(claim(room, a, "4", "amy", a + "/1"), "error FENCED");
    EXPECT_EQ(claim(room, a, "5", "amy", a + "/1"), "[0]");
    // A high generation is not enough: 9 is above the 5 that a has, but the room holds no token
    // for this node, since it never entered or registered there.
    EXPECT_EQ(claim(room, stranger, "9", "cy", stranger + "/1"), "error FENCED") << "the room does not know it";

    // Registered again under 6 with one member, zed: amy is no longer its.
    EXPECT_EQ(registerRoom(room, a, "6", "1", {a + "/9", "zed"}), "[]");
    EXPECT_EQ(names(room), "[zed " + a + "/9]");
    EXPECT_EQ(claim(room, a, "5", "bo", a + "/2"), "error FENCED");
    EXPECT_EQ(publish(room, a, "5", "hi"), "error FENCED");
    EXPECT_EQ(publish(room, a, "6", "hi"), "0");
    // One entry proves that the fenced publish under 5 left nothing in the backlog, and that only
    // the one under 6 was added.
    EXPECT_EQ(cluster().ask(room.key("backlog"), {"XLEN", room.key("backlog")}), "1");

    // The node holds nothing there now: the room goes, its fence stays.
    EXPECT_EQ(registerRoom(room, a, "7", "0"), "[]");
    EXPECT_EQ(cluster().ask(room.key("connections"), {"EXISTS", room.key("connections")}), "0");
    EXPECT_EQ(enter(room, a, "6"), "error FENCED") << "a stale entry after the room went";
    EXPECT_EQ(enter(room, a, "7"), "[1 0]");
    // PTTL gives -1 for a key that exists and has no expiry, and -2 for one that doesn't exist. So
    // the fence is there and won't run out while the room is in use.
    EXPECT_EQ(cluster().ask(room.key("tokens"), {"PTTL", room.key("tokens")}), "-1") << "the fence lives with the room";
}

// A stream's entries as shown, without their ids ("[[1-0 [m a]]]" is
// "[[[m a]]]").
std::string withoutEntryIds(const std::string& shown) {
    std::string kept;
    for (std::size_t at = 0; at < shown.size();) {
        const std::size_t dash = shown.find_first_not_of("0123456789", at);
        // An id counts only right after an opening bracket, and only as digits, a dash, digits and
        // a blank. In "[[1-0 [m a]]]" it begins at index 2 with the dash at 3 and the blank at 5,
        // so copying goes on at 6. Digits inside a message follow "m " and are left alone.
        const bool id = at > 0 && shown[at - 1] == '[' && dash != std::string::npos && dash > at && shown[dash] == '-';
        const std::size_t end = id ? shown.find_first_not_of("0123456789", dash + 1) : std::string::npos;
        if (end != std::string::npos && end > dash + 1 && shown[end] == ' ') {
            at = end + 1;
            continue;
        }
        kept.push_back(shown[at++]);
    }
    return kept;
}

struct BacklogCase {
    const char* name;
    std::vector<std::size_t> sizes;  // of the messages published, in order
    std::string most, mostBytes;
    std::size_t kept;  // the newest this many stay
};

TEST_F(ShardedScripts, ABacklogKeepsTheNewestWithinItsCountAndItsBytes) {
    const std::string a = "aaaaaaaaaaaaaaa6";
    // For the last case: the 17th message exceeds 16 and the backlog is cut to 14, seven eighths
    // of 16. Three more bring it to 17 again, and the 20th ends at 14. In the bytes case a third
    // message makes 30 bytes, above 25, so two stay. The message of 50 bytes stays although it
    // alone exceeds 20.
    const BacklogCase cases[] = {
        {"count", {10, 10, 10, 10, 10, 10}, "4", "1000", 4},
        {"bytes", {10, 10, 10, 10, 10, 10}, "512", "25", 2},
        {"a big one goes first", {30, 5, 5, 5}, "512", "20", 3},
        {"the newest always stays", {10, 50}, "512", "20", 1},
        {"down to seven eighths at once", std::vector<std::size_t>(20, 10), "16", "100000", 14},
    };
    for (const BacklogCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Room room = roomsOnEachShard(std::string("backlog ") + test.name).front();
        EXPECT_EQ(enter(room, a, "1"), "[1 0]");
        std::vector<std::string> said;
        for (std::size_t size : test.sizes) {
            // Each message starts with its own number, so a wrong one among those kept would show.
            // Size 10 makes "0xxxxxxxxx"; from the tenth on, the number has two digits and the
            // text is one byte longer, which is why the bytes are summed from the texts and not
            // from the sizes.
            said.push_back(std::to_string(said.size()) + std::string(size - 1, 'x'));
            EXPECT_EQ(publish(room, a, "1", said.back(), test.most, test.mostBytes), "0");
        }
        std::string expected = "[";
        std::size_t bytes = 0;
        for (std::size_t i = said.size() - test.kept; i < said.size(); ++i) {
            expected += std::string(expected.size() > 1 ? " " : "") + "[[m " + said[i] + "]]";
            bytes += said[i].size();
        }
        const std::string entries =
            withoutEntryIds(cluster().ask(room.key("backlog"), {"XRANGE", room.key("backlog"), "-", "+"}));
        EXPECT_EQ(entries, expected + "]");
        EXPECT_EQ(cluster().ask(room.key("backlog-bytes"), {"GET", room.key("backlog-bytes")}), std::to_string(bytes));
    }

    // A backlog whose bytes were never counted, or a count left without its
    // backlog, starts afresh.
    const Room room = roomsOnEachShard("uncounted backlog").front();
    EXPECT_EQ(enter(room, a, "1"), "[1 0]");
    // Adds an entry past the script, so no byte count exists for it. The publish after it must
    // drop "old" rather than guess its size, leaving one entry and 3 bytes for "new". Later the
    // backlog is deleted and the count of 3 stays: "again" must then give 5, not 8.
    cluster().ask(room.key("backlog"), {"XADD", room.key("backlog"), "*", "m", "old"});
    EXPECT_EQ(publish(room, a, "1", "new"), "0");
    EXPECT_EQ(cluster().ask(room.key("backlog"), {"XLEN", room.key("backlog")}), "1");
    EXPECT_EQ(cluster().ask(room.key("backlog-bytes"), {"GET", room.key("backlog-bytes")}), "3");
    cluster().ask(room.key("backlog"), {"DEL", room.key("backlog")});
    EXPECT_EQ(publish(room, a, "1", "again"), "0");
    EXPECT_EQ(cluster().ask(room.key("backlog-bytes"), {"GET", room.key("backlog-bytes")}), "5");
}

TEST_F(ShardedScripts, APurgeClearsEveryRoomOnceAndAnyNodeFinishesIt) {
    const std::string a = "aaaaaaaaaaaaaaa3", b = "bbbbbbbbbbbbbbb3", c = "ccccccccccccccc3";
    const std::vector<Room> rooms = roomsOnEachShard("purge");
    // The arguments of reset are the node, the generation it had (empty for a start), the one it
    // takes (empty for a stop) and its lifetime in milliseconds, followed by one more limit. Only
    // b gets a short lifetime, so only b can run out during the sleep below.
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "", "1", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::reset.c_str(), {c, "", "1", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "", "4", "200", "6000"}), "[0]");
    for (const Room& room : {rooms[0], rooms[1]}) {
        // The room is noted under the node before the node enters it. The purge takes its list of
        // rooms from these notes, so a room entered first would be unknown to it if the node died
        // in between.
        EXPECT_EQ(node(scripts::noteRoom.c_str(), {b, "4", room.id}), "0");
        EXPECT_EQ(enter(room, b, "4"), "[1 0]");
        EXPECT_EQ(claim(room, b, "4", "bo", b + "/1"), "[0]");
    }
    // Needs a connection of its own, since a subscribed one can't go on carrying ordinary
    // commands, and it must lead to the shard that serves the channel's slot, as sharded channels
    // demand.
    Connection listener(cluster().portOf(rooms[1].key("chat")));
    ASSERT_EQ(shown(listener.ask({"SSUBSCRIBE", rooms[1].key("chat")}).get()),
              "[ssubscribe " + rooms[1].key("chat") + " 1]");

    std::this_thread::sleep_for(400ms);  // b's lifetime runs out
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {a, "1", "60000", "0"}), "[0]") << "only a node allowed to purges";
    // What a purging node is told: 0 for its own standing, then the node to purge, its generation,
    // the number of rooms and their ids. The list isn't shortened when a room is cleared, so c is
    // given the same two rooms after a has done one.
    const std::string pending = "[0 " + b + " 4 2 " + rooms[0].id + " " + rooms[1].id + "]";
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {a, "1", "60000", "1"}), pending);
    // a clears one room and goes; c finds the purge still pending.
    EXPECT_EQ(purgeRoom(rooms[0], b, "4"), "1");
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {c, "1", "60000", "1"}), pending);
    EXPECT_EQ(purgeRoom(rooms[0], b, "4"), "0") << "a room cleared once is not told twice";
    EXPECT_EQ(purgeRoom(rooms[1], b, "4"), "1");
    // The leave as the nodes encode it, by the owner the name had.
    EXPECT_EQ(shown(listener.next().get()), "[smessage " + rooms[1].key("chat") + " " + b + uncountedMark +
                                                gocl::server::encodeEvent(gocl::server::Event::left(b + "/1", "bo")) +
                                                "]");
    EXPECT_EQ(node(scripts::finishPurge.c_str(), {b, "4"}), "1");
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {c, "1", "60000", "1"}), "[0]");
    for (const Room& room : {rooms[0], rooms[1]}) EXPECT_EQ(names(room), "[]");

    // b was only slow: it hears it was purged, and registers anew.
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {b, "4", "60000", "0"}), "[2]");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "4", "5", "60000", "6000"}), "[1]");
    EXPECT_EQ(claim(rooms[0], b, "4", "bo", b + "/1"), "error FENCED");
    EXPECT_EQ(registerRoom(rooms[0], b, "5", "1", {b + "/1", "bo"}), "[]");
    EXPECT_EQ(names(rooms[0]), "[bo " + b + "/1]");
}

// The nodes' channel shares the nodes' slot, so the script may publish on it
// wherever that slot is served, and only under the node's generation.
TEST_F(ShardedScripts, AnAnnouncementGoesOutOnlyUnderTheNodesCurrentGeneration) {
    const std::string a = "aaaaaaaaaaaaaaa9", stranger = "sssssssssssssss9";
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "", "2", "60000", "6000"}), "[0]");
    const std::string channel = ns + ":{nodes}:announce";
    Connection listener(cluster().portOf(channel));
    ASSERT_EQ(shown(listener.ask({"SSUBSCRIBE", channel}).get()), "[ssubscribe " + channel + " 1]");
    const std::string message =
        a + uncountedMark + gocl::server::encodeEvent(gocl::server::Event::announced("back at noon"));
    // With 2 as the current generation, both 1 and 3 are refused, so the match must be exact; for
    // the stranger even the right number doesn't help. The listener's first message below is the
    // accepted one, which shows that none of these went out.
    for (const auto& [who, generation] : {std::pair{a, "1"}, std::pair{a, "3"}, std::pair{stranger, "2"}}) {
        EXPECT_EQ(node(scripts::announce.c_str(), {who, generation, channel, message, "SPUBLISH"}), "error FENCED")
            << who << " under " << generation;
    }
    EXPECT_EQ(node(scripts::announce.c_str(), {a, "2", channel, message, "SPUBLISH"}), "1");
    EXPECT_EQ(shown(listener.next().get()), "[smessage " + channel + " " + message + "]");
}

TEST_F(ShardedScripts, ANodeBackBeforeItsPurgeReachesARoomKeepsItsMembersThere) {
    const std::string a = "aaaaaaaaaaaaaaa4", b = "bbbbbbbbbbbbbbb4";
    const Room room = roomsOnEachShard("back").front();
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "", "1", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "", "1", "200", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::noteRoom.c_str(), {b, "1", room.id}), "0");
    EXPECT_EQ(enter(room, b, "1"), "[1 0]");
    EXPECT_EQ(claim(room, b, "1", "bo", b + "/1"), "[0]");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {a, "1", "60000", "1"}), "[0 " + b + " 1 1 " + room.id + "]");

    // The reply gives 1, as the purge of b has begun, and the rooms noted for it, so b knows where
    // to register again. Once it has done so under 2, the purge still naming 1 finds a newer token
    // in the room and clears nothing.
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "1", "2", "60000", "6000"}), "[1 " + room.id + "]");
    EXPECT_EQ(registerRoom(room, b, "2", "1", {b + "/1", "bo"}), "[]");
    EXPECT_EQ(purgeRoom(room, b, "1"), "0") << "the purge came too late for this room";
    EXPECT_EQ(names(room), "[bo " + b + "/1]");
    EXPECT_EQ(node(scripts::finishPurge.c_str(), {b, "1"}), "1");
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {a, "1", "60000", "1"}), "[0]");
    // Still noted: b holds something there.
    EXPECT_EQ(cluster().ask(nodeKeys()[2], {"ZSCORE", nodeKeys()[2], b + room.id}), "0");
}

TEST_F(ShardedScripts, AStoppingNodeClearsItselfOrLeavesTheWorkToOthers) {
    const std::string a = "aaaaaaaaaaaaaaa5", b = "bbbbbbbbbbbbbbb5";
    const std::vector<Room> rooms = roomsOnEachShard("stop");
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "", "1", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "", "1", "60000", "6000"}), "[0]");
    for (const Room& room : rooms) {
        EXPECT_EQ(node(scripts::noteRoom.c_str(), {b, "1", room.id}), "0");
        EXPECT_EQ(enter(room, b, "1"), "[1 0]");
        EXPECT_EQ(claim(room, b, "1", "bo", b + "/1"), "[0]");
    }
    // b stops, and clears one room before it is gone.
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "1", "", "0", "6000"}),
              "[0 " + rooms[0].id + " " + rooms[1].id + " " + rooms[2].id + "]");
    EXPECT_EQ(purgeRoom(rooms[0], b, "1"), "1");
    const std::string heard = node(scripts::heartbeat.c_str(), {a, "1", "60000", "1"});
    EXPECT_EQ(heard, "[0 " + b + " 1 3 " + rooms[0].id + " " + rooms[1].id + " " + rooms[2].id + "]");
    // The replies aren't checked because they differ: b cleared the first room itself, so purging
    // it again has nothing to do there, while the other two still hold its member.
    for (const Room& room : rooms) purgeRoom(room, b, "1");
    EXPECT_EQ(node(scripts::finishPurge.c_str(), {b, "1"}), "1");
    for (const Room& room : rooms) EXPECT_EQ(names(room), "[]");
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {b, "1", "60000", "0"}), "[1]") << "not purged: it left";
}

TEST_F(ShardedScripts, NodesRegisteringAfterTheirKeysWereLostHoldNewcomersBack) {
    const std::string a = "aaaaaaaaaaaaaaa6", b = "bbbbbbbbbbbbbbb6";
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "", "1", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "", "1", "60000", "6000"}), "[0]");
    // Deletes what the nodes share, for every node of the suite. Afterwards b's generation 1 is
    // unknown and fenced. After registering again, b is refused with another error, SETTLING, so
    // it can tell that it is known but has to wait before it takes in newcomers.
    for (const std::string& key : nodeKeys()) cluster().ask(key, {"DEL", key});
    EXPECT_EQ(node(scripts::heartbeat.c_str(), {a, "1", "60000", "0"}), "[1]");
    EXPECT_EQ(node(scripts::reset.c_str(), {a, "1", "2", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::noteRoom.c_str(), {b, "1", "any room"}), "error FENCED");
    EXPECT_EQ(node(scripts::reset.c_str(), {b, "1", "2", "60000", "6000"}), "[0]");
    EXPECT_EQ(node(scripts::noteRoom.c_str(), {b, "2", "any room"}), "error SETTLING");
}

}  // namespace
}  // namespace e2e

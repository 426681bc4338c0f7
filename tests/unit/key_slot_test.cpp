/*
 * Checks how keys map to Redis Cluster slots and how a CLUSTER SLOTS answer becomes a map from
 * slots to shards. The key tests compare against known slots and make sure that a room's name
 * cannot scatter its keys. The map tests write replies in the wire format and parse them with
 * hiredis, so SlotMap::read gets the structures it would get from a connection.
 */
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <memory>
#include <string>

#include "cluster/key_slot.hpp"
#include "cluster/slot_map.hpp"

namespace gocl::server::cluster {
namespace {

using namespace std::string_literals;

TEST(KeySlot, MatchesTheClustersOwnAnswers) {
    // The usual check value for this CRC. It equals 12739, which is below 16384, so the same key
    // has that very slot in the table.
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    // What a cluster node answered to CLUSTER KEYSLOT for each key.
    const struct {
        std::string key;
        std::uint16_t slot;
    } cases[] = {
        {"foo", 12182},
        {"bar", 5061},
        {"hello", 866},
        {"123456789", 12739},
        {"{user1000}.following", 3443},
        {"foo{}{bar}", 8363},     // an empty tag: the whole key
        {"foo{{bar}}zap", 4015},  // the tag is "{bar"
        {"foo{bar}{zap}", 5061},  // only the first tag counts
        {"{}foo", 9500},
        {"gocl:{r}abc}:names", 7893},  // the same as "r"
    };
    for (const auto& [key, slot] : cases) EXPECT_EQ(keySlot(key), slot) << key;
}

TEST(KeySlot, EveryKeyOfARoomSharesItsSlotWhateverTheRoomHolds) {
    // All rooms are 128 bytes, with braces where they could disturb the hash tag. The "r" before
    // the room keeps the tag from being empty: a room starting with "}" gives the tag "r", the
    // same for all its keys.
    for (const std::string& room : {std::string(128, 'a'), "}"s + std::string(127, 'b'), "{x}"s + std::string(125, 'c'),
                                    std::string("\0}{\xff", 4) + std::string(124, '}')}) {
        const std::uint16_t slot = keySlot(roomKey("team", room, "names"));
        EXPECT_EQ(roomSlot(room), slot) << "the slot a node routes the room by";
        for (const char* what : {"connections", "tokens", "backlog", "chat"}) {
            EXPECT_EQ(keySlot(roomKey("team", room, what)), slot) << what;
        }
    }
    EXPECT_EQ(roomKey("team", "ab", "names"), "team:{rab}:names");
    // The first key is "gocl:{ra}b}:names" and the second "gocl:{ra}:b}:names"; the colon after
    // the closing brace keeps them apart.
    EXPECT_NE(roomKey("gocl", "a}b", "names"), roomKey("gocl", "a", "b}:names"));
}

// A reply as Redis sends it, read by the client library's own reader.
std::unique_ptr<redisReply, void (*)(void*)> replyOf(const std::string& wire) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, wire.data(), wire.size());
    void* reply = nullptr;
    const int status = redisReaderGetReply(reader, &reply);
    // The finished reply no longer belongs to the reader, so it outlives it and is freed by the
    // returned pointer.
    redisReaderFree(reader);
    EXPECT_EQ(status, REDIS_OK);
    EXPECT_NE(reply, nullptr) << wire;
    return {static_cast<redisReply*>(reply), freeReplyObject};
}

// "*4 :first :last primary replica" with each node as "*4 $host :port $id *0".
std::string node(const std::string& host, int port) {
    return "*4\r\n$" + std::to_string(host.size()) + "\r\n" + host + "\r\n:" + std::to_string(port) +
           "\r\n$2\r\nid\r\n*0\r\n";
}

std::string range(int first, int last, const std::string& primary, const std::string& replica = "") {
    // The array length must match what follows: two slots and a primary make 3, and a replica
    // makes 4.
    return (replica.empty() ? "*3\r\n" : "*4\r\n") +
           (":" + std::to_string(first) + "\r\n:" + std::to_string(last) + "\r\n") + primary + replica;
}

TEST(SlotMap, KnowsEachSlotsShardFromTheClustersAnswer) {
    const std::string a = node("127.0.0.1", 7001), b = node("127.0.0.1", 7002), c = node("::1", 7003);
    // The ranges cover every slot, and the last returns to the first primary. Shards are numbered
    // as their primaries first appear, so slot 16383 belongs to shard 0, not 3.
    const auto reply = replyOf("*4\r\n" + range(0, 5460, a, node("127.0.0.1", 7004)) + range(5461, 10922, b) +
                               range(10923, 16000, c) + range(16001, 16383, a));
    std::string error;
    const auto map = SlotMap::read(reply.get(), error);
    ASSERT_TRUE(map) << error;
    ASSERT_EQ(map->primaries().size(), 3u);  // a shard with two ranges is named once
    EXPECT_EQ(map->primaries()[2].host, "::1");
    EXPECT_EQ(map->primaries()[2].port, "7003");
    EXPECT_EQ(map->shardOf(0), 0u);
    EXPECT_EQ(map->shardOf(5461), 1u);
    EXPECT_EQ(map->shardOf(16000), 2u);
    EXPECT_EQ(map->shardOf(16383), 0u);
    EXPECT_EQ(map->uncoveredSlots(), 0u);
}

TEST(SlotMap, SaysWhatIsWrongWithAnAnswerThatIsNoMap) {
    const std::string a = node("127.0.0.1", 7001);
    // The malformed ranges are, in order: last before first, last above 16383, an unknown host,
    // port 0, and no node at all.
    const struct {
        std::string wire;
        std::string error;
    } cases[] = {
        {"-ERR This instance has cluster support disabled\r\n",
         "CLUSTER SLOTS answered error ERR This instance has cluster support disabled"},
        {"*0\r\n", "the cluster has no slots served"},
        {"*1\r\n" + range(10, 5, a), "CLUSTER SLOTS answered a range of unknown shape"},
        {"*1\r\n" + range(0, 16384, a), "CLUSTER SLOTS answered a range of unknown shape"},
        {"*1\r\n" + range(0, 9, node("?", 7001)), "CLUSTER SLOTS answered a range of unknown shape"},
        {"*1\r\n" + range(0, 9, node("127.0.0.1", 0)), "CLUSTER SLOTS answered a range of unknown shape"},
        {"*1\r\n*2\r\n:0\r\n:9\r\n", "CLUSTER SLOTS answered a range of unknown shape"},
    };
    for (const auto& [wire, expected] : cases) {
        std::string error;
        // The temporary reply lives until the end of the statement, long enough for read to use
        // it.
        EXPECT_FALSE(SlotMap::read(replyOf(wire).get(), error)) << wire;
        EXPECT_EQ(error, expected) << wire;
    }
    std::string error;
    const auto partial = SlotMap::read(replyOf("*1\r\n" + range(100, 199, a)).get(), error);
    ASSERT_TRUE(partial) << error;
    // Both ends count, so 100 to 199 covers 100 slots and leaves 16284. A map with gaps is still
    // accepted, and an uncovered slot simply has no shard.
    EXPECT_EQ(partial->uncoveredSlots(), 16384u - 100u);
    EXPECT_FALSE(partial->shardOf(99));
    EXPECT_EQ(partial->shardOf(199), 0u);
}

}  // namespace
}  // namespace gocl::server::cluster

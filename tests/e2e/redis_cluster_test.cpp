// The pieces that find a room's shard, checked against a real Redis Cluster
// of three shards: the node that the slot map names for a room's keys is the
// one that serves them, and the rooms spread over every shard.

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <memory>
#include <set>
#include <string>

#include "cluster/key_slot.hpp"
#include "cluster/slot_map.hpp"
#include "redis_connection.hpp"
#include "redis_server.hpp"

namespace e2e {
namespace {

using gocl::server::cluster::keySlot;
using gocl::server::cluster::roomKey;
using gocl::server::cluster::SlotMap;
using Connection = RedisConnection;

// Room ids with the bytes that could break a hash tag: braces, a zero byte.
std::string roomNumbered(int number) {
    std::string room(128, static_cast<char>('a' + number % 26));
    room[0] = number % 3 == 0 ? '}' : '{';
    room[5] = static_cast<char>(number);
    room[9] = '}';
    room[17] = '\0';
    return room;
}

TEST(RedisClusterShape, EachRoomsKeysAreServedWhereTheSlotMapSays) {
    GOCL_REQUIRE_REDIS();
    RedisClusterGroup cluster;
    const std::vector<std::string> primaries = cluster.primaryPorts();
    ASSERT_EQ(primaries.size(), 3u);

    Connection first(primaries[0]);
    const Reply slots = first.ask({"CLUSTER", "SLOTS"});
    std::string error;
    const std::optional<SlotMap> map = SlotMap::read(slots.get(), error);
    ASSERT_TRUE(slots && map) << error;
    EXPECT_EQ(map->uncoveredSlots(), 0u);
    std::set<std::string> named;
    for (const auto& primary : map->primaries()) named.insert(primary.port);
    EXPECT_EQ(named, std::set<std::string>(primaries.begin(), primaries.end()));

    std::set<std::size_t> shardsUsed;
    for (int number = 0; number < 30; ++number) {
        const std::string room = roomNumbered(number);
        const std::string key = roomKey("gocl", room, "names");
        const Reply slot = first.ask({"CLUSTER", "KEYSLOT", key});
        ASSERT_TRUE(slot && slot->type == REDIS_REPLY_INTEGER);
        EXPECT_EQ(slot->integer, keySlot(key)) << number;
        const std::size_t shard = map->shardOf(keySlot(key)).value();
        shardsUsed.insert(shard);
        // The shard named serves every key of the room; another one sends
        // the asker on with MOVED.
        Connection owner(map->primaries()[shard].port);
        for (const char* what : {"names", "connections", "tokens", "backlog"}) {
            const Reply served = owner.ask({"EXISTS", roomKey("gocl", room, what)});
            ASSERT_TRUE(served);
            EXPECT_EQ(served->type, REDIS_REPLY_INTEGER) << what << " of room " << number;
        }
        Connection other(map->primaries()[(shard + 1) % 3].port);
        const Reply moved = other.ask({"EXISTS", key});
        ASSERT_TRUE(moved && moved->type == REDIS_REPLY_ERROR);
        EXPECT_TRUE(std::string(moved->str, moved->len).starts_with("MOVED ")) << moved->str;
    }
    EXPECT_EQ(shardsUsed.size(), 3u) << "the rooms did not spread over every shard";
}

}  // namespace
}  // namespace e2e

/*
 * Drives the slot routing with cluster maps built as Redis wire text, and checks which shard
 * serves a slot, what the hooks report and which replies count as misrouted. Each map goes through
 * hiredis and SlotMap::read before Routing uses it, so the real parsing is exercised too. The
 * fixture's hooks collect addresses in order, so a test can compare the whole history after
 * several maps.
 */
#include "cluster/routing.hpp"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/key_slot.hpp"

namespace gocl::server::cluster {
namespace {

// A reply as Redis sends it, read by the client library's own reader.
std::unique_ptr<redisReply, void (*)(void*)> replyOf(const std::string& wire) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, wire.data(), wire.size());
    void* reply = nullptr;
    // An incomplete reply also gives REDIS_OK, with a null pointer, so the status and the pointer
    // are both checked. The reply outlives its reader and belongs to the caller, who frees it
    // through the deleter.
    const int status = redisReaderGetReply(reader, &reply);
    redisReaderFree(reader);
    EXPECT_EQ(status, REDIS_OK);
    EXPECT_NE(reply, nullptr) << wire;
    return {static_cast<redisReply*>(reply), freeReplyObject};
}

// A CLUSTER SLOTS answer: each range's first slot, last slot and the port
// of its primary on 127.0.0.1.
struct Range {
    int first, last, port;
};

SlotMap mapOf(const std::vector<Range>& ranges) {
    std::string wire = "*" + std::to_string(ranges.size()) + "\r\n";
    for (const Range& range : ranges) {
        wire += "*3\r\n:" + std::to_string(range.first) + "\r\n:" + std::to_string(range.last) +
                "\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(range.port) + "\r\n$2\r\nid\r\n";
    }
    std::string error;
    auto map = SlotMap::read(replyOf(wire).get(), error);
    EXPECT_TRUE(map) << error;
    return std::move(*map);
}

// Nothing here runs the loop: no link ever connects.
class RoutingTest : public testing::Test {
protected:
    RoutingTest() {
        // Set before any map is used, so that the first shards added are recorded too.
        routing.setHooks({.added = [this](RedisShard& shard) { added.push_back(shard.commands.address()); },
                          .retired = [this](RedisShard& shard) { retired.push_back(shard.commands.address()); },
                          .mapUsed = [this] { ++mapsUsed; },
                          .mapUnreadable = {},
                          .mapLinkDown = {},
                          .rerouted = {}});
    }
    // Naming seeds is what sets this target apart from the single Redis used further down, which
    // has a host and port instead.
    static RedisTarget clusterTarget() {
        RedisTarget target;
        target.clusterSeeds = {{"127.0.0.1", "7001"}};
        return target;
    }
    // The address of the shard serving `slot`, "none" while no shard does.
    std::string servedBy(std::uint16_t slot) {
        // Number 0 marks the shard returned for a slot that no primary serves.
        RedisShard& shard = routing.shardOfSlot(slot);
        return shard.id == 0 ? "none" : shard.commands.address();
    }

    // Declared before routing, which is built on it and must be destroyed first.
    asio::io_context loop;
    Routing routing{loop, clusterTarget()};
    std::vector<std::string> added, retired;
    int mapsUsed = 0;
};

TEST_F(RoutingTest, EachSlotGoesToThePrimaryTheMapNamesAndAnUncoveredOneNowhere) {
    EXPECT_EQ(servedBy(0), "none") << "before any map";
    // 7001 has two ranges yet must be one shard, and 16001 to 16383 are left out, so the map is
    // not whole.
    routing.use(mapOf({{0, 5460, 7001}, {5461, 10922, 7002}, {10923, 16000, 7001}}));
    const struct {
        std::uint16_t slot;
        std::string shard;
    } cases[] = {
        {0, "127.0.0.1:7001"},     {5460, "127.0.0.1:7001"},  {5461, "127.0.0.1:7002"}, {10922, "127.0.0.1:7002"},
        {10923, "127.0.0.1:7001"}, {16000, "127.0.0.1:7001"}, {16001, "none"},          {16383, "none"}};
    for (const auto& [slot, shard] : cases) EXPECT_EQ(servedBy(slot), shard) << slot;
    EXPECT_EQ(added, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"})) << "a primary is one shard";
    EXPECT_EQ(mapsUsed, 1);
    EXPECT_FALSE(routing.allUp()) << "the map is not whole";
    EXPECT_EQ(&routing.shardOfRoom("abc"), &routing.shardOfSlot(roomSlot("abc")));
}

// A primary that leaves the map is retired; one that comes back is the
// shard it was, so that the channels it served are known by its number.
TEST_F(RoutingTest, AShardThatLeavesTheMapIsRetiredAndTheSameShardServesWhenItReturns) {
    routing.use(mapOf({{0, 8191, 7001}, {8192, 16383, 7002}}));
    // The number is kept to find the shard again after it has left the map.
    const std::uint64_t second = routing.shardOfSlot(9000).id;
    routing.use(mapOf({{0, 16383, 7001}}));
    EXPECT_EQ(retired, (std::vector<std::string>{"127.0.0.1:7002"}));
    EXPECT_FALSE(routing.shardNumbered(second).serving);
    EXPECT_EQ(servedBy(9000), "127.0.0.1:7001");
    // 7003 is new, 7002 returns and 7001 goes. Hence the lists below: 7002 is not added a second
    // time, and all three shards stay in shards() though 7001 is retired.
    routing.use(mapOf({{0, 8191, 7003}, {8192, 16383, 7002}}));
    EXPECT_EQ(routing.shardOfSlot(9000).id, second);
    EXPECT_TRUE(routing.shardNumbered(second).serving);
    EXPECT_EQ(retired, (std::vector<std::string>{"127.0.0.1:7002", "127.0.0.1:7001"}));
    EXPECT_EQ(added, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"}));
    EXPECT_EQ(routing.shards().size(), 3U);
}

// The kind of reply counts as well as its first word: MOVED as an error is misrouted, while the
// same word in a status reply is not.
TEST_F(RoutingTest, OnlyACommandSentWhereItsSlotIsNotServedNowIsMisrouted) {
    const struct {
        std::string wire;
        bool misrouted;
    } cases[] = {
        {"-MOVED 3999 127.0.0.1:7002\r\n", true},
        {"-ASK 3999 127.0.0.1:7002\r\n", true},
        {"-TRYAGAIN Multiple keys request during rehashing of slot\r\n", true},
        {"-CLUSTERDOWN The cluster is down\r\n", true},
        {"-FENCED the token is not current\r\n", false},
        {"-ERR unknown command\r\n", false},
        {"+MOVED\r\n", false},
        {":1\r\n", false},
    };
    asio::io_context otherLoop;
    RedisTarget single;
    single.host = "127.0.0.1";
    single.port = "6379";
    Routing one(otherLoop, single);
    for (const auto& [wire, misrouted] : cases) {
        const auto reply = replyOf(wire);
        EXPECT_EQ(routing.misrouted(reply.get()), misrouted) << wire;
        EXPECT_FALSE(one.misrouted(reply.get())) << "one Redis has no slots: " << wire;
    }
    EXPECT_FALSE(routing.misrouted(nullptr));
}

TEST_F(RoutingTest, ALostLinkIsNamedWithItsShardOnlyOnACluster) {
    routing.use(mapOf({{0, 16383, 7001}}));
    EXPECT_EQ(routing.linkName(routing.shardOfSlot(0), "commands"), "commands on 127.0.0.1:7001");
    asio::io_context otherLoop;
    RedisTarget single;
    single.host = "127.0.0.1";
    single.port = "6379";
    Routing one(otherLoop, single);
    // A single Redis needs no address to tell its links apart, so the link's own name is returned
    // alone.
    EXPECT_EQ(one.linkName(one.addShard("127.0.0.1", "6379"), "subscriptions"), "subscriptions");
    EXPECT_EQ(&one.shardOfSlot(12345), one.shards().front().get()) << "every slot on the one Redis";
}

}  // namespace
}  // namespace gocl::server::cluster

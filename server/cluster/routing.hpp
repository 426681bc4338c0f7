#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_config.hpp"
#include "redis_link.hpp"
#include "redis_shard.hpp"
#include "slot_map.hpp"

struct redisReply;

namespace gocl::server::cluster {

// Which shard each command goes to. On one Redis, or behind sentinels,
// there is one shard; on a Redis Cluster, one per primary of the slot map,
// which is read from any node and read again whenever a reply says a slot
// is served elsewhere. It keeps every shard it has known, so that one that
// serves again is the same shard; the directory wires their links and
// decides what their ups and downs mean.
class Routing {
public:
    struct Hooks {
        // A shard is new: its links are to be wired, not yet started.
        std::function<void(RedisShard& shard)> added;
        // A shard is no longer a primary of the map; its links fail next.
        std::function<void(RedisShard& shard)> retired;
        // A map was read and is in use.
        std::function<void()> mapUsed;
        // A node answered with something that is no map, as `why` says.
        std::function<void(const std::string& why)> mapUnreadable;
        // The link that reads the map was lost, as `problem` says.
        std::function<void(const std::string& problem)> mapLinkDown;
        // After each reading of the map, read or not; `resend`: publishes
        // sent where their slot was not served are to go out again.
        std::function<void(bool resend)> rerouted;
    };

    Routing(asio::io_context& loop, const RedisTarget& target);

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    bool clustered() const { return clustered_; }
    // On one Redis its only shard, serving; on a cluster nothing until the
    // map is read.
    RedisShard& addShard(const std::string& host, const std::string& port);
    // Starts reading the map, on a cluster.
    void start();
    // From now on nothing is read or sent again.
    void stop() { stopping_ = true; }
    // Ends the map's link.
    void finish();

    RedisShard& shardOfSlot(std::uint16_t slot);
    RedisShard& shardOfRoom(const std::string& roomId);
    // The shard named by `RedisShard::id`.
    RedisShard& shardNumbered(std::uint64_t id) { return *shards_[id - 1]; }
    const std::vector<std::unique_ptr<RedisShard>>& shards() const { return shards_; }
    // Every shard of the map, with both its links up; the map whole.
    bool allUp() const;
    const std::optional<SlotMap>& slots() const { return slots_; }
    const RedisLink& mapLink() const { return mapLink_; }
    // Why the last node asked for the map did not answer.
    const std::string& mapProblem() const { return mapProblem_; }
    // "commands", or on a cluster "commands on HOST:PORT": how a lost link is named.
    std::string linkName(const RedisShard& shard, const char* link) const;
    // Whether a reply says the command went where its slot is not served now.
    bool misrouted(const redisReply* reply) const;

    // Sends a command on keys of `slot` to the shard serving them. On a
    // cluster, when the shard says the slot is served elsewhere, or not now,
    // it is sent again once the map is read again, a few times.
    void send(std::uint16_t slot, std::initializer_list<RedisLink::Word> words, RedisLink::OnReply onReply);
    void send(std::uint16_t slot, const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply);
    // Reads the slot map again after `delay`; `then` runs after, read or not.
    void reroute(std::function<void()> then = {}, std::optional<std::chrono::milliseconds> delay = {});
    // A publish went where its slot is not served: what went out since the
    // last map goes out again once it is read, and nothing new before.
    void resendAfterReroute();
    bool resendPending() const { return resendAfterReroute_; }
    // Puts `map` in use: shards for its new primaries, and those no
    // longer primaries retired.
    void use(SlotMap map);

private:
    void sendToSlot(std::uint16_t slot, const std::shared_ptr<const std::vector<std::string>>& words,
                    RedisLink::OnReply onReply, int triesLeft);
    void followMap();
    void readMap();
    void onMapRead(const redisReply* reply);
    // A shard no longer a primary of the map: its links end.
    void retire(RedisShard& shard);

    asio::io_context& loop_;
    RedisTarget target_;
    const ClusterTimings timings_;
    const bool clustered_;
    Hooks hooks_;
    bool stopping_ = false;
    // Every shard this node has known, kept for when it serves again; on
    // one Redis, just one.
    std::vector<std::unique_ptr<RedisShard>> shards_;
    // Where rooms go whose slot no shard serves: links never started.
    RedisShard nowhere_;
    // On a cluster: which shard serves each slot, and a link that reads it
    // from any node, the seeds and the primaries in turn.
    std::optional<SlotMap> slots_;
    std::vector<RedisShard*> shardOfPrimary_;
    RedisLink mapLink_;
    std::size_t mapTurn_ = 0;
    std::string mapProblem_;
    asio::steady_timer mapTimer_;
    bool rerouting_ = false;
    bool mapAsked_ = false;
    // Publishes misrouted meanwhile go out again once the map is read.
    bool resendAfterReroute_ = false;
    std::vector<std::function<void()>> afterReroute_;
};

}  // namespace gocl::server::cluster

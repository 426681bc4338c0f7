#pragma once

#include <cstdint>
#include <string>

#include "redis_link.hpp"

namespace gocl::server::cluster {

// What a node keeps to one primary: its commands and their replies on one
// link, the rooms' channels there on another. One Redis, or the primary
// sentinels name, is one shard; a Redis Cluster has one per primary.
struct RedisShard {
    RedisShard(asio::io_context& loop, const RedisTarget& target, std::uint64_t number)
        : commands(loop, target), subscriptions(loop, target), id(number) {}

    bool isUp() const { return commands.isUp() && subscriptions.isUp(); }

    RedisLink commands;
    RedisLink subscriptions;
    // Names the shard a room's channel was subscribed on; never 0.
    std::uint64_t id;
    // A primary of the cluster's current map: its links are kept up.
    bool serving = false;
};

}  // namespace gocl::server::cluster

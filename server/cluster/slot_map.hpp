#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"

struct redisReply;

namespace gocl::server::cluster {

// Which shard of a Redis Cluster serves each slot, as its primaries see it.
class SlotMap {
public:
    // Read from the answer to CLUSTER SLOTS; none, with `error` saying why,
    // when the answer is not a map of slots.
    static std::optional<SlotMap> read(const redisReply* reply, std::string& error);

    // The shard serving `slot`, an index into `primaries()`; none while no
    // shard does.
    std::optional<std::size_t> shardOf(std::uint16_t slot) const;
    // Each shard's primary, once, in the order the answer named them.
    const std::vector<RedisAddress>& primaries() const { return primaries_; }
    std::size_t uncoveredSlots() const;

private:
    SlotMap();
    std::size_t shardAt(const std::string& host, const std::string& port);

    static constexpr std::uint16_t nobody = UINT16_MAX;
    std::vector<std::uint16_t> shardOfSlot_;
    std::vector<RedisAddress> primaries_;
};

}  // namespace gocl::server::cluster

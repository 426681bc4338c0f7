/*
 * Turns the reply to CLUSTER SLOTS into a table that gives, for each hash slot, the index of its
 * primary in a list without duplicates. read() returns either a complete map or none with an
 * error, so a partly understood reply is never used. Slots that no range mentions are allowed and
 * stay marked as nobody's, which shardOf and uncoveredSlots report.
 */
#include "slot_map.hpp"

#include <hiredis/hiredis.h>

#include "key_slot.hpp"
#include "redis_replies.hpp"

namespace gocl::server::cluster {
namespace {

bool isSlot(const std::optional<long long>& number) {
    return number && *number >= 0 && *number < static_cast<long long>(slotCount);
}

// A node as CLUSTER SLOTS names it: its address, its port, then more.
bool readNode(const redisReply* node, std::string& host, std::string& port) {
    if (node == nullptr || node->type != REDIS_REPLY_ARRAY || node->elements < 2) return false;
    const auto number = integerOf(node->element[1]);
    if (!isText(node->element[0]) || !number || *number <= 0 || *number > 65535) return false;
    host = std::string(textOf(*node->element[0]));
    port = std::to_string(*number);
    // Redis can send "?" or an empty host for a node whose address it does not know. There is
    // nothing to connect to then, so read() refuses the whole reply.
    return !host.empty() && host != "?";
}

}  // namespace

SlotMap::SlotMap() : shardOfSlot_(slotCount, nobody) {}

std::optional<SlotMap> SlotMap::read(const redisReply* reply, std::string& error) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
        error = "CLUSTER SLOTS answered " + describe(reply);
        return std::nullopt;
    }
    SlotMap map;
    // Each range: its first slot, its last, its primary, then its replicas.
    for (std::size_t i = 0; i < reply->elements; ++i) {
        const redisReply* range = reply->element[i];
        // A range too short leaves first and last empty, and the check below then stops before it
        // touches element 2.
        const bool shaped = range->type == REDIS_REPLY_ARRAY && range->elements >= 3;
        const auto first = shaped ? integerOf(range->element[0]) : std::nullopt;
        const auto last = shaped ? integerOf(range->element[1]) : std::nullopt;
        std::string host, port;
        if (!isSlot(first) || !isSlot(last) || *first > *last || !readNode(range->element[2], host, port)) {
            error = "CLUSTER SLOTS answered a range of unknown shape";
            return std::nullopt;
        }
        // One primary may hold several ranges: A, B, then A again give the indexes 0, 1 and 0.
        const std::size_t shard = map.shardAt(host, port);
        for (auto slot = *first; slot <= *last; ++slot) {
            map.shardOfSlot_[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(shard);
        }
    }
    if (map.primaries_.empty()) {
        error = "the cluster has no slots served";
        return std::nullopt;
    }
    return map;
}

std::size_t SlotMap::shardAt(const std::string& host, const std::string& port) {
    for (std::size_t shard = 0; shard < primaries_.size(); ++shard) {
        if (primaries_[shard].host == host && primaries_[shard].port == port) return shard;
    }
    primaries_.push_back({host, port});
    return primaries_.size() - 1;
}

std::optional<std::size_t> SlotMap::shardOf(std::uint16_t slot) const {
    // The marker is tested before the value is returned, as it is no index into the primaries.
    if (slot >= slotCount || shardOfSlot_[slot] == nobody) return std::nullopt;
    return shardOfSlot_[slot];
}

std::size_t SlotMap::uncoveredSlots() const {
    std::size_t uncovered = 0;
    for (const std::uint16_t shard : shardOfSlot_) uncovered += shard == nobody ? 1 : 0;
    return uncovered;
}

}  // namespace gocl::server::cluster

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where a Redis Cluster keeps a key: in one of its slots, picked by the key's
// hash tag when it has one, so that keys sharing a tag share a shard.
namespace gocl::server::cluster {

inline constexpr std::size_t slotCount = 16384;

// The CRC-16 (XMODEM) of `bytes`, as the cluster hashes keys; `crc`, the
// CRC of what came before them.
std::uint16_t crc16(std::string_view bytes, std::uint16_t crc = 0);

// The slot of `key`: the hash of what lies between its first '{' and the
// first '}' after it, when that is not empty; else of the whole key.
std::uint16_t keySlot(std::string_view key);

// "NAMESPACE:{rROOM}:WHAT": every key and channel of a room in one slot. The
// 'r' keeps the tag from being empty, which a room id starting with '}'
// would make it, and the cluster would then hash each whole key apart.
// The slot of every key of a room: roomKey's, without building one.
// Rooms holding '}' share the slot of what comes before it.
std::uint16_t roomSlot(std::string_view roomId);

std::string roomKey(std::string_view keyNamespace, std::string_view roomId, std::string_view what);

}  // namespace gocl::server::cluster

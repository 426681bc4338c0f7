/*
 * Finds a key's cluster slot with a CRC-16 driven by a table built at compile time. The tag
 * `roomKey` writes and the bytes `roomSlot` hashes must change together, or a room's keys would be
 * looked for on the wrong shard.
 */
#include "key_slot.hpp"

#include <array>

namespace gocl::server::cluster {
namespace {

constexpr std::uint16_t polynomial = 0x1021;

constexpr std::array<std::uint16_t, 256> crcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        auto crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit decides, before it is shifted out, whether the polynomial is mixed in.
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ polynomial)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> table = crcTable();

}  // namespace

std::uint16_t crc16(std::string_view bytes, std::uint16_t crc) {
    for (const char byte : bytes) {
        // Starting from an earlier CRC continues it: crc16("a", crc16("r")) equals crc16("ra").
        const auto index = static_cast<std::uint8_t>((crc >> 8) ^ static_cast<std::uint8_t>(byte));
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[index]);
    }
    return crc;
}

std::uint16_t keySlot(std::string_view key) {
    std::string_view hashed = key;
    const std::size_t open = key.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = key.find('}', open + 1);
        // "a{b}c" hashes only "b", while "a{}c" and "a{bc" are hashed whole.
        if (close != std::string_view::npos && close > open + 1) hashed = key.substr(open + 1, close - open - 1);
    }
    return static_cast<std::uint16_t>(crc16(hashed) % slotCount);
}

// For room "a}b" the key holds "{ra}b}", whose tag is "ra", so only "a" is hashed after the "r".
// This matches `keySlot` as long as the namespace holds no '{'.
std::uint16_t roomSlot(std::string_view roomId) {
    // The tag ends at the room's first '}', if it holds one.
    return static_cast<std::uint16_t>(crc16(roomId.substr(0, roomId.find('}')), crc16("r")) % slotCount);
}

std::string roomKey(std::string_view keyNamespace, std::string_view roomId, std::string_view what) {
    std::string key;
    key.reserve(keyNamespace.size() + roomId.size() + what.size() + 6);
    key.append(keyNamespace).append(":{r").append(roomId).append("}:").append(what);
    return key;
}

}  // namespace gocl::server::cluster

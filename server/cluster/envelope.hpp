#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// What a node publishes for a room: its id, its own count of what it has
// published to that room, then the message. The counts let a node tell how
// many messages it never received, when Redis drops its subscription.
namespace gocl::server::cluster {

inline constexpr std::size_t nodeIdLength = 16;
inline constexpr std::size_t sequenceLength = 16;  // hexadecimal digits
// Sent in place of a count by what Redis publishes itself (a purge's notices).
inline constexpr std::string_view uncounted = "----------------";

struct Envelope {
    std::string_view node;
    std::optional<std::uint64_t> sequence;  // none: uncounted
    std::string_view message;
};

// A new node id, also used for each of a node's registrations: 64 random bits.
std::string randomId();

// The node id and count that go before a message.
std::string envelopeHead(std::string_view node, std::uint64_t sequence);

// Nothing when `payload` is too short or its count is not one.
std::optional<Envelope> openEnvelope(std::string_view payload);

// Counts the messages a node missed: per room and sender, a count that
// skips ahead means messages in between were lost; one that goes back means
// the sender began counting again (it left the room and came back).
class LossCounter {
public:
    // Returns how many messages of `node` to `roomId` came before this one
    // and were never seen.
    std::uint64_t note(const std::string& roomId, std::string_view node, std::uint64_t sequence);
    // The room is no longer followed: its counts start afresh.
    void forget(const std::string& roomId);

private:
    std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> lastSeen_;
};

}  // namespace gocl::server::cluster

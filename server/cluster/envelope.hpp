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
// A sender's count for a room holds its run above this bit, and its place in
// the run below: a sender starts a new run each time it begins counting the
// room again, so a count sent twice is told apart from a count begun anew.
inline constexpr unsigned runShift = 32;
// Sent in place of a count by what Redis publishes itself (a purge's leaves).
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
// skips ahead in its run means messages in between were lost; a later run
// means the sender began counting again (it left the room and came back);
// a count already passed was sent again after a lost link, and heard.
class LossCounter {
public:
    struct Noted {
        std::uint64_t lost = 0;  // messages before this one, never seen
        bool repeated = false;   // this one was seen already, or is stale
    };
    Noted note(const std::string& roomId, std::string_view node, std::uint64_t sequence);
    // The room is no longer followed: its counts start afresh.
    void forget(const std::string& roomId);

private:
    std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> lastSeen_;
};

}  // namespace gocl::server::cluster

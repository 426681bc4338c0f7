/*
 * Writes and reads the fixed-width head before each message, and compares the counts in it to find
 * losses and repeats. The head is cut by position, so writer and reader must agree on both
 * lengths.
 */
#include "envelope.hpp"

#include <charconv>
#include <random>

namespace gocl::server::cluster {

std::string randomId() {
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (std::size_t i = 0; i < nodeIdLength; ++i) id.push_back("0123456789abcdef"[digit(source)]);
    return id;
}

std::string envelopeHead(std::string_view node, std::uint64_t sequence) {
    std::string head(node);
    char digits[sequenceLength];
    for (std::size_t i = 0; i < sequenceLength; ++i) {
        // Fills from the right, lowest four bits first, keeping leading zeros: 0x1a becomes
        // fourteen zeros and "1a".
        digits[sequenceLength - 1 - i] = "0123456789abcdef"[(sequence >> (4 * i)) & 0xF];
    }
    head.append(digits, sequenceLength);
    return head;
}

std::optional<Envelope> openEnvelope(std::string_view payload) {
    if (payload.size() < nodeIdLength + sequenceLength) return std::nullopt;
    // These are views into `payload`, which must outlive the envelope.
    Envelope envelope{payload.substr(0, nodeIdLength), std::nullopt, payload.substr(nodeIdLength + sequenceLength)};
    const std::string_view count = payload.substr(nodeIdLength, sequenceLength);
    if (count == uncounted) return envelope;
    std::uint64_t sequence = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), sequence, 16);
    // All sixteen characters must be hexadecimal digits; parsing that stops early is refused too.
    if (error != std::errc() || end != count.data() + count.size()) return std::nullopt;
    envelope.sequence = sequence;
    return envelope;
}

LossCounter::Noted LossCounter::note(const std::string& roomId, std::string_view node, std::uint64_t sequence) {
    auto& senders = lastSeen_[roomId];
    const auto [last, first] = senders.try_emplace(std::string(node), sequence);
    // A sender's first count is only a starting point, whatever its value.
    if (first) return {};
    const std::uint64_t previous = last->second;
    const std::uint64_t run = sequence >> runShift;
    const std::uint64_t previousRun = previous >> runShift;
    // A repeat leaves the stored count alone, so it never moves backwards.
    if (run < previousRun || (run == previousRun && sequence <= previous)) return {.repeated = true};
    last->second = sequence;
    if (run > previousRun) return {};
    // Within one run, 9 after 5 means 6, 7 and 8 were lost: 9 - 5 - 1 = 3.
    return {.lost = sequence - previous - 1};
}

void LossCounter::forget(const std::string& roomId) { lastSeen_.erase(roomId); }

}  // namespace gocl::server::cluster

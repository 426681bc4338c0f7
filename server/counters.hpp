#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gocl::server {

// Why a connection ended; one byte, as each session keeps one.
enum class Ending : std::uint8_t {
    left,               // the client closed its stream
    failed,             // the network failed it
    handshakeLimit,     // no room and name within the handshake limit
    crowdedOut,         // still joining, the oldest of the address holding the most, when a newcomer came
    stalled,            // took none of its waiting output within the stall limit
    outputLimit,        // let more than the output limit pile up
    longName,           // streamed a "name" past any bound
    tlsFailed,          // its TLS handshake failed
    tlsHandshakeLimit,  // no TLS handshake within its limit
    evicted,            // another node holds its name now
    unavailable,        // the rooms could not be asked (Redis away)
    shutdown,           // the server stopped
    removed,            // the operator removed it, or closed its room
    proxyHeader,        // began with a PROXY header, from a source not named to send one
};
inline constexpr std::size_t endingKinds = 14;

// Short words for logs and metric labels.
inline constexpr std::array<std::string_view, endingKinds> endingNames = {
    "left",         "failed",    "handshake_limit", "crowded_out",         "stalled",
    "output_limit", "long_name", "tls_failed",      "tls_handshake_limit", "evicted",
    "unavailable",  "shutdown",  "removed",         "proxy_header"};

inline std::string_view nameOf(Ending ending) { return endingNames[static_cast<std::size_t>(ending)]; }

// Why the metrics port closed a connection without its answer.
enum class MetricsCut {
    share,        // at once: its address held its share of the places
    crowdedOut,   // the oldest of the address holding the most, when a newcomer came
    headLimit,    // no whole request head within its limit
    answerLimit,  // did not take its answer within its limit
    full,         // at once: every place taken by addresses holding no more than its own
};
inline constexpr std::size_t metricsCutKinds = 5;
inline constexpr std::array<std::string_view, metricsCutKinds> metricsCutNames = {"share", "crowded_out", "head_limit",
                                                                                  "answer_limit", "full"};

// Why a PROXY header, or its lack, closed a connection before it was served.
enum class ProxyRefusal {
    invalid,     // from a named balancer: no header, or not a valid one
    late,        // from a named balancer: not whole within its limit
    notAllowed,  // from anyone else: a header at all
};
inline constexpr std::size_t proxyRefusalKinds = 3;
inline constexpr std::array<std::string_view, proxyRefusalKinds> proxyRefusalNames = {"invalid", "late", "not_allowed"};

// What the server has done since it started, for its metrics. One loop thread
// touches them, so they are plain numbers.
struct Counters {
    std::uint64_t accepted = 0;
    std::uint64_t refusedAtAccept = 0;  // for --max-per-address or --max-connections
    std::uint64_t refusedBanned = 0;    // from a network the operator banned
    std::uint64_t messagesRelayed = 0;  // chat lines said here; notices are not counted
    std::uint64_t deliveries = 0;       // messages queued for one member each
    std::uint64_t bytesDelivered = 0;   // what those deliveries queued
    std::uint64_t bytesReceived = 0;    // chat read from talkers here
    std::array<std::uint64_t, endingKinds> endings{};
    std::array<std::uint64_t, metricsCutKinds> metricsCuts{};
    std::array<std::uint64_t, proxyRefusalKinds> proxyRefused{};
    // Read from the log when the metrics are: its lines may be dropped on
    // any thread that logs.
    std::uint64_t logLinesDropped = 0;
};

inline Counters& counters() {
    static Counters all;
    return all;
}

}  // namespace gocl::server

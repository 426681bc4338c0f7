#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "address_prefix.hpp"
#include "cluster_timings.hpp"
#include "log.hpp"

namespace gocl::server {

// A HOST:PORT to listen on.
struct Endpoint {
    std::string host;
    std::string port;
};

// Where the rooms of a cluster of nodes are kept.
struct RedisAddress {
    std::string host;
    std::string port;
};

struct RedisSettings {
    std::string host;
    std::string port;
    // With these, `host` and `port` are unset: the node asks the sentinels
    // where the primary named `primaryName` is, and follows it when it moves.
    std::vector<RedisAddress> sentinels;
    std::string primaryName;
    // With these, `host` and `port` are unset: the node reads which shard
    // of a Redis Cluster serves each slot from any of them.
    std::vector<RedisAddress> clusterSeeds;
    std::string passwordFile;          // empty: no password
    std::string user;                  // with the password: an ACL user; empty: the default user
    std::string sentinelPasswordFile;  // empty: the sentinels are reached without a password
    // Starts every key and channel, so that deployments can share one Redis.
    std::string keyNamespace = "gocl";
    bool tls = false;    // verified against the system's CAs or `caFile`
    std::string caFile;  // PEM; empty: the system's
    ClusterTimings timings;
};

// One address to listen on, and what its connections speak.
struct ListenerSettings {
    enum class Kind { plain, tls };
    Kind kind = Kind::plain;
    Endpoint address;
};

// What the TLS listeners secure their connections with.
struct TlsSettings {
    enum class Version { tls12, tls13 };
    std::string certificateFile;  // PEM, the chain from the server's own first
    std::string keyFile;          // PEM
    // The oldest version served: 1.3 turns clients of 1.2 alone away.
    Version oldest = Version::tls12;
    // The TLS 1.2 suites served, as OpenSSL lists them; empty: the server's
    // own (forward secret, authenticated encryption). A list may narrow
    // them, never widen them past those two properties. TLS 1.3 has only
    // such suites, and keeps the library's.
    std::string tls12Suites;
};

// Every limit of the server, in one place.
struct Settings {
    // Every address served, in the order given; members of all of them share
    // rooms, and every limit below counts across all of them.
    std::vector<ListenerSettings> listeners{{ListenerSettings::Kind::plain, {"127.0.0.1", "7451"}}};
    std::optional<TlsSettings> tls;  // with a TLS listener
    // A connection must name its room and claim a name within this time.
    // A person may take minutes at either prompt (pasting a room's
    // identifier, choosing a name), and a plain client says nothing while
    // they do, so this only ends connections long forgotten; silent ones
    // that crowd newcomers out are closed for them instead (`maxHandshakes`).
    std::chrono::milliseconds handshakeLimit = std::chrono::minutes(30);
    // A connection to the TLS listener must finish its TLS handshake within
    // this time: no person is at a prompt then, the client's library answers.
    std::chrono::milliseconds tlsHandshakeLimit{10000};
    // A member that takes none of its waiting output for this long does not
    // read, and is dropped; the others go on.
    std::chrono::milliseconds stallLimit{10000};
    // A member whose waiting output passes this is dropped too.
    std::size_t outputLimit = 1 << 20;
    // While what a member was sent is still unacknowledged, its next lines
    // are gathered for at most this long, to go out together in one
    // segment; 0 sends each batch at once. Holds last from half of it to
    // all of it in a busy room, within a p99 of 1 ms.
    std::chrono::microseconds gatherLimit{600};
    // While any member of a room has more than this waiting, the server reads
    // nothing more from that room's talkers, so a fast talker slows to the
    // pace of the slowest listener instead of growing memory...
    std::size_t backlogHighWater = 256 << 10;
    // ...until every member of the room is back under this.
    std::size_t backlogLowWater = 64 << 10;
    // At most this many connections at once from one address (an IPv6 /64);
    // 0: no limit. Enough for a household or an office behind one address,
    // too few for one address to take the descriptors everyone else needs.
    std::size_t maxPerAddress = 32;
    // At most this many new connections a second from one address group,
    // with up to `connectBurst` at once; 0 a second: no limit. A person
    // connects a few times a minute at most; a flood from one address would
    // otherwise take every accept, handshake and log line.
    std::size_t connectRate = 10;
    std::size_t connectBurst = 20;
    // At most this many connections at once that have not joined yet (TLS
    // handshakes, room and name steps); 0: no limit. It bounds the memory a
    // flood of half-made connections holds, while members already in keep
    // chatting. A newcomer past it is served all the same: the oldest
    // pending connection of the address group holding the most pending ones
    // is closed for it, so that silent connections from a few addresses
    // cannot shut everyone else out, and a person at a prompt, alone at
    // their address, is the last to go.
    std::size_t maxHandshakes = 1024;
    // At most this many connections at once, 0 for no limit; a newcomer past
    // it is closed at once. Unset: what `connectionsWithin` leaves of the
    // descriptor limit.
    std::optional<std::size_t> maxConnections;
    // When set, each talker is read at most this fast (bytes a second, with
    // up to `talkBurst` saved while it is quiet): it is read more slowly,
    // and nothing it says is dropped.
    std::size_t talkRate = 0;  // 0: as fast as the room allows
    std::size_t talkBurst = 0;
    // Without it, the rooms live in this process alone.
    std::optional<RedisSettings> redis;
    // On SIGTERM or SIGINT, members that read get what is queued for them
    // for at most this long before the server closes.
    std::chrono::milliseconds drainLimit{5000};
    LogLevel logLevel = LogLevel::info;
    // Whether the log names clients' addresses; without them it says who by
    // connection number alone.
    bool logsAddresses = true;
    // The load balancers whose connections begin with a PROXY header naming
    // the client, which stands for their own address everywhere; nobody
    // else may send one.
    std::vector<AddressPrefix> proxyFrom;
    // Such a connection's header must have come whole within this long.
    std::chrono::milliseconds proxyHeaderLimit = std::chrono::seconds(5);
    // A file whose lines each newcomer is told after who is there; read
    // again on SIGHUP.
    std::optional<std::string> motdFile;
    // Where /metrics and /healthz are served over HTTP, if anywhere.
    std::optional<Endpoint> metrics;
    // A connection to the metrics port must send its whole request head
    // within this time, from its accept: a scraper sends its few lines at
    // once, so a socket that keeps silent or trickles gives its place back
    // soon. Then its answer must be taken within `metricsAnswerLimit`.
    std::chrono::milliseconds metricsHeadLimit{2000};
    std::chrono::milliseconds metricsAnswerLimit{5000};
    // Where the operator's control socket listens, if anywhere.
    std::optional<std::string> controlPath;
    // A group whose members may use the socket too, beside root and the
    // server's own user: the operators'.
    std::optional<std::string> controlGroup;
    // A ctl must send its request and take its answer within this, from its
    // connect; it sends one short line at once.
    std::chrono::milliseconds controlTimeLimit{2000};
    // The folder that keeps the operator's bans across restarts, if any.
    std::optional<std::string> stateDir;
};

// At most this many ctl connections at once; one operator runs one at a time.
inline constexpr std::size_t controlConnectionsAtOnce = 8;

// The smallest output limit that leaves a paced room room to breathe: a
// member goes over the high mark, the talkers stop, and what was already on
// its way still fits.
inline std::size_t smallestOutputLimit(const Settings& settings) { return 2 * settings.backlogHighWater; }

// How far past its output limit what other nodes had on its way may take a
// member whose room is held for it: a hold reaches the other nodes a few
// milliseconds late, and a node that ignored it would still meet this.
inline constexpr std::size_t inFlightAllowance = 4;

// Descriptors kept from clients, so that when they take every place left the
// metrics port still answers, a lost link to Redis is made again, and the
// listeners accept and close whoever is one too many.
inline constexpr std::size_t descriptorReserve = 64;

// The connections a process allowed `descriptors` may serve at once: all but
// the reserve, or three quarters of a limit too small for it.
inline constexpr std::size_t connectionsWithin(std::size_t descriptors) {
    return descriptors > 2 * descriptorReserve ? descriptors - descriptorReserve : descriptors * 3 / 4;
}

// What the start says of how many it can hold: the limit, and whether the
// operator set it or the descriptors (raised to their hard limit at start)
// leave it.
inline std::string capacityLine(std::size_t limit, std::optional<std::size_t> descriptors, bool set) {
    const std::string held = descriptors ? std::to_string(*descriptors) + " descriptors" : "no descriptor limit";
    if (limit == 0) return "holds connections without a limit (--max-connections 0; " + held + ")";
    return "holds at most " + std::to_string(limit) + " connections (" +
           (set ? "--max-connections; " + held : held + ", less a reserve for its own use") + ")";
}

// The longest time limit accepted: a day keeps every deadline far inside the
// clock's range.
inline constexpr std::chrono::milliseconds longestTimeLimit = std::chrono::hours(24);

// Sizes of the protocol's steps.
inline constexpr std::size_t roomIdLength = 128;
inline constexpr std::size_t maxNameLength = 64;

// The most one connection is read per wake-up, whatever its step, so that no
// connection holds the loop.
inline constexpr std::size_t readSizePerWake = 4096;

// Bytes a refused, over-long name may still bring in its name step; a
// connection that streams more is dropped.
inline constexpr std::size_t longNameDiscardLimit = 64 << 10;

// The most the log holds for standard error while it is not taking lines
// (a terminal paused with Ctrl-S, a full pipe); lines past it are dropped and
// counted, never waited for.
inline constexpr std::size_t logQueueLimit = 64 << 10;

// Pieces of one write arrive back to back, a few milliseconds apart at most
// unless a lost segment is sent again; a client's next name comes only after
// it has read the answer, and someone has typed it.
inline constexpr std::chrono::milliseconds longNamePieceGap{100};

}  // namespace gocl::server

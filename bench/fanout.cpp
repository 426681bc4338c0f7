// Fan-out load for a room server: R rooms of M members, each member sending
// a timestamped line at a fixed rate; reports messages delivered per second
// and delivery latency. Talks to gocl-server (room and name handshake), to
// its TLS listener (gocl-tls: the same over TLS, the certificate unchecked),
// to a plain relay broker (no handshake, everyone in one room), to an IRC
// daemon (a nick, then a channel per room) or to a NATS server (a subject
// per room, its own messages not echoed), so that one load compares them.
//
//   fanout gocl|gocl-tls|broker|irc|nats HOST:PORT[,HOST:PORT...] ROOMS MEMBERS RATE_PER_MEMBER SECONDS
//   fanout idle HOST:PORT CONNECTIONS [gocl|irc|nats]   (joins rooms of 10 and holds, for memory)
// With several addresses, member i connects to address i modulo their
// number (a room across the nodes of a cluster). GOCL_ROOM_PREFIX starts
// every room identifier, so that two loads at once keep to their own rooms.
// FANOUT_DRAIN_SECONDS bounds how long deliveries are awaited after the last
// send (30 unless given). FANOUT_WATCH_PID names the server's process: its
// CPU from the first send to the end, joins left out, is added to the report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum class Protocol { gocl, goclTls, broker, irc, nats };

bool parseProtocol(const std::string& name, Protocol& protocol) {
    static const std::pair<const char*, Protocol> names[] = {{"gocl", Protocol::gocl},
                                                             {"gocl-tls", Protocol::goclTls},
                                                             {"broker", Protocol::broker},
                                                             {"irc", Protocol::irc},
                                                             {"nats", Protocol::nats}};
    for (const auto& [text, value] : names) {
        if (name == text) {
            protocol = value;
            return true;
        }
    }
    return false;
}

struct Member {
    int fd = -1;
    int room = 0;
    SSL* tls = nullptr;   // over TLS, the connection's state
    std::string pending;  // bytes received but not yet ended by a line feed
};

SSL_CTX* tlsContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

void secure(Member& member) {
    member.tls = SSL_new(tlsContext());
    SSL_set_fd(member.tls, member.fd);
    if (SSL_connect(member.tls) != 1) {
        std::fprintf(stderr, "TLS handshake failed\n");
        std::exit(1);
    }
}

// Blocking during the handshake; afterwards the loop's sends are small and
// the server reads, so a send that cannot go out at once is simply retried.
void sendAll(const Member& member, const char* data, std::size_t length) {
    if (member.tls == nullptr) {
        send(member.fd, data, length, MSG_NOSIGNAL);
        return;
    }
    while (SSL_write(member.tls, data, static_cast<int>(length)) <= 0) {
        const int error = SSL_get_error(member.tls, -1);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return;
    }
}

ssize_t receiveSome(const Member& member, char* buffer, std::size_t size) {
    if (member.tls == nullptr) return recv(member.fd, buffer, size, 0);
    const int count = SSL_read(member.tls, buffer, static_cast<int>(size));
    return count > 0 ? count : -1;
}

int connectTo(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &target.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void readExactly(const Member& member, std::size_t count) {
    char buffer[64];
    while (count > 0) {
        const ssize_t n = receiveSome(member, buffer, std::min(count, sizeof buffer));
        if (n <= 0) {
            std::fprintf(stderr, "handshake failed\n");
            std::exit(1);
        }
        count -= static_cast<std::size_t>(n);
    }
}

// "okay"; GOCL_CLAIM_REPLY_LENGTH=2 measures servers that answered "ok".
std::size_t claimReplyLength() {
    const char* length = std::getenv("GOCL_CLAIM_REPLY_LENGTH");
    return length != nullptr ? static_cast<std::size_t>(std::atoi(length)) : 4;
}

// Joins room `room` as member `index`; the reply lengths are known because
// members join one after another.
void handshake(const Member& member, int room, int index, int membersBefore) {
    std::string id(128, 'r');
    const char* prefix = std::getenv("GOCL_ROOM_PREFIX");
    const std::string tag = (prefix != nullptr ? prefix : "") + std::to_string(room);
    std::copy(tag.begin(), tag.end(), id.begin());
    sendAll(member, id.data(), id.size());
    readExactly(member, membersBefore == 0 ? 1 : 1 + std::to_string(membersBefore).size());
    const std::string name = "m" + std::to_string(index);
    sendAll(member, name.data(), name.size());
    readExactly(member, claimReplyLength());
}

std::string roomName(int room) {
    const char* prefix = std::getenv("GOCL_ROOM_PREFIX");
    return "r" + std::string(prefix != nullptr ? prefix : "") + std::to_string(room);
}

// The next whole line from a member during its join, blocking; what follows
// it stays pending.
std::string readLine(Member& member) {
    std::size_t lineEnd;
    while ((lineEnd = member.pending.find('\n')) == std::string::npos) {
        char buffer[4096];
        const ssize_t n = receiveSome(member, buffer, sizeof buffer);
        if (n <= 0) {
            std::fprintf(stderr, "join failed\n");
            std::exit(1);
        }
        member.pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = member.pending.substr(0, lineEnd + 1);
    member.pending.erase(0, lineEnd + 1);
    return line;
}

void sendText(const Member& member, const std::string& text) { sendAll(member, text.data(), text.size()); }

// Answers a server's keep-alive; true when the line was one.
bool answerPing(const Member& member, Protocol protocol, const std::string& line) {
    if (line.rfind("PING", 0) != 0) return false;
    sendText(member, protocol == Protocol::nats ? "PONG\r\n" : "PONG" + line.substr(4));
    return true;
}

// Connects each member, registers its nick, reads the welcome, then joins
// its room's channel and waits for the end of the channel's names, so that
// the member hears everything said after. At most `window` members are
// between their connection and their names at once: InspIRCd finishes
// registrations only on its once-a-second tick, so it needs many at a time,
// while ngircd holds back new connections while a few are unregistered.
void joinIrc(std::vector<Member>& members, const std::vector<std::string>& addresses, int perRoom, std::size_t window) {
    enum Stage { awaitingWelcome, awaitingNames, joined };
    std::vector<Stage> stages(members.size(), awaitingWelcome);
    const int poller = epoll_create1(0);
    std::size_t connected = 0;
    const auto connectNext = [&] {
        const std::size_t i = connected++;
        Member& member = members[i];
        member.fd = connectTo(addresses[i % addresses.size()]);
        member.room = static_cast<int>(i) / perRoom;
        const std::string nick = "m" + std::to_string(i);
        sendText(member, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, member.fd, &event);
    };
    while (connected < std::min(window, members.size())) connectNext();
    constexpr int stuckMs = 60'000;
    std::size_t waiting = members.size();
    epoll_event events[256];
    while (waiting > 0) {
        const int ready = epoll_wait(poller, events, 256, stuckMs);
        if (ready <= 0) {
            std::fprintf(stderr, "%zu members not joined after %d ms of silence\n", waiting, stuckMs);
            std::exit(1);
        }
        for (int e = 0; e < ready; ++e) {
            const std::size_t i = events[e].data.u64;
            Member& member = members[i];
            char buffer[4096];
            const ssize_t n = receiveSome(member, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "join failed\n");
                std::exit(1);
            }
            member.pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t lineEnd; (lineEnd = member.pending.find('\n')) != std::string::npos;) {
                const std::string line = member.pending.substr(0, lineEnd + 1);
                member.pending.erase(0, lineEnd + 1);
                if (answerPing(member, Protocol::irc, line)) continue;
                if (line.rfind("ERROR", 0) == 0) {
                    std::fprintf(stderr, "refused: %s", line.c_str());
                    std::exit(1);
                }
                if (stages[i] == awaitingWelcome && line.find(" 001 ") != std::string::npos) {
                    sendText(member, "JOIN #" + roomName(member.room) + "\r\n");
                    stages[i] = awaitingNames;
                } else if (stages[i] == awaitingNames && line.find(" 366 ") != std::string::npos) {
                    stages[i] = joined;
                    --waiting;
                    if (connected < members.size()) connectNext();
                }
            }
        }
    }
    close(poller);
}

// Subscribes to the room's subject without hearing its own messages; the
// PONG says the subscription holds.
void joinNats(Member& member, int index) {
    if (readLine(member).rfind("INFO", 0) != 0) {
        std::fprintf(stderr, "no INFO from the server\n");
        std::exit(1);
    }
    sendText(member, "CONNECT {\"verbose\":false,\"pedantic\":false,\"echo\":false,\"name\":\"m" +
                         std::to_string(index) + "\"}\r\nSUB " + roomName(member.room) + " 1\r\nPING\r\n");
    for (std::string line; (line = readLine(member)).rfind("PONG", 0) != 0;) {
        if (line.rfind("-ERR", 0) == 0) {
            std::fprintf(stderr, "refused: %s", line.c_str());
            std::exit(1);
        }
        answerPing(member, Protocol::nats, line);
    }
}

// Joins member `index` (the `before`th of its room) in the protocol's way.
void join(Member& member, Protocol protocol, int index, int before) {
    switch (protocol) {
        case Protocol::gocl:
        case Protocol::goclTls:
            handshake(member, member.room, index, before);
            return;
        case Protocol::irc:  // joined many at once, by joinIrc
            return;
        case Protocol::nats:
            joinNats(member, index);
            return;
        case Protocol::broker:
            return;
    }
}

// One stamped line to the member's room, framed for the protocol.
std::string stampedLine(Protocol protocol, int room, long long stamp) {
    char text[64];
    std::snprintf(text, sizeof text, "T%lld;padding-to-a-typical-line", stamp);
    switch (protocol) {
        case Protocol::irc:
            return "PRIVMSG #" + roomName(room) + " :" + text + "\r\n";
        case Protocol::nats:
            return "PUB " + roomName(room) + " " + std::to_string(std::strlen(text)) + "\r\n" + text + "\r\n";
        default:
            return std::string(text) + "\n";
    }
}

// Whether a received line is one member's message reaching another: every
// line of gocl's protocol, an IRC PRIVMSG, a NATS MSG (its payload follows
// on a line of its own, which carries the stamp).
bool isDelivery(Protocol protocol, const std::string& text, std::size_t lineEnd) {
    switch (protocol) {
        case Protocol::irc: {
            const std::size_t found = text.find(" PRIVMSG ");
            return found != std::string::npos && found < lineEnd;
        }
        case Protocol::nats:
            return text.rfind("MSG ", 0) == 0;
        default:
            return true;
    }
}

// User and system CPU of a process so far, in milliseconds; -1 when it
// cannot be read.
long long cpuMs(const char* pid) {
    std::FILE* file = std::fopen(("/proc/" + std::string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return -1;
    char text[1024];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The fields after the command's name, which may hold spaces, closed by
    // the last ')'.
    const char* rest = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
        return -1;
    }
    return static_cast<long long>((user + system) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

// Connects and joins every member, in rooms of `perRoom`, member i to
// address i modulo their number: one after another, as gocl's replies are
// known only then, except over IRC. FANOUT_IRC_WINDOW (all unless given)
// bounds the IRC members joining at once.
void joinAll(std::vector<Member>& members, const std::vector<std::string>& addresses, Protocol protocol, int perRoom) {
    if (protocol == Protocol::irc) {
        const char* window = std::getenv("FANOUT_IRC_WINDOW");
        joinIrc(members, addresses, perRoom,
                std::max<std::size_t>(1, window != nullptr ? std::atoll(window) : members.size()));
        return;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        Member& member = members[i];
        member.fd = connectTo(addresses[i % addresses.size()]);
        member.room = static_cast<int>(i) / perRoom;
        if (protocol == Protocol::goclTls) secure(member);
        join(member, protocol, static_cast<int>(i), static_cast<int>(i) % perRoom);
    }
}

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int holdIdle(const std::string& address, int connections, Protocol protocol) {
    std::vector<Member> held(static_cast<std::size_t>(connections));
    const long long start = nowNs();
    joinAll(held, {address}, protocol, 10);
    std::printf("holding %d connections joined_s %.3f\n", connections, static_cast<double>(nowNs() - start) / 1e9);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const Member& member : held) close(member.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    Protocol protocol = Protocol::gocl;
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "idle" && (argc == 4 || parseProtocol(argv[4], protocol))) {
        return holdIdle(argv[2], std::atoi(argv[3]), protocol);
    }
    if (argc != 7 || !parseProtocol(argv[1], protocol)) {
        std::fprintf(stderr, "usage: fanout gocl|gocl-tls|broker|irc|nats HOST:PORT ROOMS MEMBERS RATE SECONDS\n");
        return 2;
    }
    const char* drainText = std::getenv("FANOUT_DRAIN_SECONDS");
    const long long drainNs = static_cast<long long>((drainText != nullptr ? std::atof(drainText) : 30.0) * 1e9);
    std::vector<std::string> addresses;
    for (std::string list = argv[2];;) {
        const std::size_t comma = list.find(',');
        addresses.push_back(list.substr(0, comma));
        if (comma == std::string::npos) break;
        list.erase(0, comma + 1);
    }
    const int roomCount = std::atoi(argv[3]);
    const int perRoom = std::atoi(argv[4]);
    const double rate = std::atof(argv[5]);
    const double seconds = std::atof(argv[6]);

    std::vector<Member> members(static_cast<std::size_t>(roomCount * perRoom));
    joinAll(members, addresses, protocol, perRoom);
    // Let join notices and connection set-up settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const int poller = epoll_create1(0);
    for (std::size_t i = 0; i < members.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, members[i].fd, &event);
        // Over TLS the reads drain the library until it would block; plain
        // sockets keep blocking sends, as a paced room should slow the load.
        if (members[i].tls != nullptr) fcntl(members[i].fd, F_SETFL, fcntl(members[i].fd, F_GETFL) | O_NONBLOCK);
        char drain[4096];
        while (members[i].tls != nullptr ? receiveSome(members[i], drain, sizeof drain) > 0
                                         : recv(members[i].fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        members[i].pending.clear();
    }

    // Every line feed is a line delivered. A line cut by the server's read
    // may arrive in two messages with another talker's between them; such a
    // line gives no latency.
    std::size_t delivered = 0;
    std::vector<long long> latencies;
    latencies.reserve(1 << 22);
    long long sent = 0;
    const char* watched = std::getenv("FANOUT_WATCH_PID");
    const long long cpuBefore = watched != nullptr ? cpuMs(watched) : 0;
    const long long start = nowNs();
    const long long end = start + static_cast<long long>(seconds * 1e9);
    const double interval = 1e9 / (rate * static_cast<double>(members.size()));
    long long nextSend = start;
    std::size_t nextSender = 0;
    epoll_event events[256];
    // After the last send, what the server still holds (a paced room holds
    // much) is counted until a second passes with nothing new, up to the
    // drain bound.
    long long lastHeard = end;
    for (;;) {
        const long long now = nowNs();
        if (now >= end && (now >= lastHeard + 1'000'000'000LL || now >= end + drainNs)) break;
        while (now < end && nextSend <= now) {
            const std::string line = stampedLine(protocol, members[nextSender].room, nowNs());
            sendAll(members[nextSender], line.data(), line.size());
            ++sent;
            nextSender = (nextSender + 1) % members.size();
            nextSend += static_cast<long long>(interval);
        }
        // Sleep only until the next line is due, so that lines go out evenly
        // spaced rather than in bursts a millisecond apart.
        const long long untilDue = now < end ? std::max(0LL, nextSend - nowNs()) : 1'000'000LL;
        const timespec timeout{0, static_cast<long>(std::min(untilDue, 1'000'000LL))};
        const int ready = epoll_pwait2(poller, events, 256, &timeout, nullptr);
        for (int e = 0; e < ready; ++e) {
            Member& member = members[events[e].data.u64];
            char buffer[65536];
            // Over TLS, records already taken from the socket wait in the
            // library, where the poller cannot see them: take all of them.
            bool any = false;
            for (ssize_t n; (n = receiveSome(member, buffer, sizeof buffer)) > 0;) {
                member.pending.append(buffer, static_cast<std::size_t>(n));
                any = true;
                if (member.tls == nullptr) break;
            }
            if (!any) continue;
            lastHeard = std::max(lastHeard, nowNs());
            std::size_t lineEnd;
            const long long received = nowNs();
            while ((lineEnd = member.pending.find('\n')) != std::string::npos) {
                if (protocol == Protocol::irc || protocol == Protocol::nats) {
                    const std::string line = member.pending.substr(0, lineEnd + 1);
                    if (answerPing(member, protocol, line)) {
                        member.pending.erase(0, lineEnd + 1);
                        continue;
                    }
                }
                if (isDelivery(protocol, member.pending, lineEnd)) ++delivered;
                // The last stamp before the line feed is this line's own:
                // whole digits closed by ';'.
                const std::size_t stamp = member.pending.rfind('T', lineEnd);
                char* digitsEnd = nullptr;
                const long long sentAt =
                    stamp == std::string::npos ? 0 : std::strtoll(member.pending.c_str() + stamp + 1, &digitsEnd, 10);
                if (digitsEnd != nullptr && *digitsEnd == ';') latencies.push_back(received - sentAt);
                member.pending.erase(0, lineEnd + 1);
            }
        }
    }
    const long long cpuSpent = watched != nullptr ? cpuMs(watched) - cpuBefore : 0;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))] / 1e6;
    };
    std::printf("sent %lld delivered %zu per_second %.0f p50_ms %.3f p99_ms %.3f\n", sent, delivered,
                static_cast<double>(delivered) / seconds, percentile(0.50), percentile(0.99));
    if (watched != nullptr) std::printf("server_cpu_ms %lld\n", cpuSpent);
    for (Member& member : members) close(member.fd);
    return 0;
}

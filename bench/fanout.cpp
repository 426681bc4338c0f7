// Fan-out load for a room server: R rooms of M members, each member sending
// a timestamped line at a fixed rate; reports messages delivered per second
// and delivery latency. Talks to gocl-server (room and name handshake), to
// its TLS listener (gocl-tls: the same over TLS, the certificate unchecked),
// or to a plain relay broker (no handshake, everyone in one room).
//
//   fanout gocl|gocl-tls|broker HOST:PORT[,HOST:PORT...] ROOMS MEMBERS RATE_PER_MEMBER SECONDS
//   fanout idle HOST:PORT CONNECTIONS       (opens and holds, for memory)
// With several addresses, member i connects to address i modulo their
// number (a room across the nodes of a cluster). GOCL_ROOM_PREFIX starts
// every room identifier, so that two loads at once keep to their own rooms.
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
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Member {
    int fd = -1;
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

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int holdIdle(const std::string& address, int connections) {
    std::vector<Member> held(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        held[static_cast<std::size_t>(i)].fd = connectTo(address);
        handshake(held[static_cast<std::size_t>(i)], i / 10, i, i % 10);
    }
    std::printf("holding %d connections\n", connections);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const Member& member : held) close(member.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    if (argc == 4 && std::string(argv[1]) == "idle") return holdIdle(argv[2], std::atoi(argv[3]));
    if (argc != 7) {
        std::fprintf(stderr, "usage: fanout gocl|gocl-tls|broker HOST:PORT ROOMS MEMBERS RATE SECONDS\n");
        return 2;
    }
    const bool secured = std::string(argv[1]) == "gocl-tls";
    const bool rooms = secured || std::string(argv[1]) == "gocl";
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
    for (int room = 0; room < roomCount; ++room) {
        for (int k = 0; k < perRoom; ++k) {
            Member& member = members[static_cast<std::size_t>(room * perRoom + k)];
            member.fd = connectTo(addresses[static_cast<std::size_t>(room * perRoom + k) % addresses.size()]);
            if (secured) secure(member);
            if (rooms) handshake(member, room, room * perRoom + k, k);
        }
    }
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
    }

    // Every line feed is a line delivered. A line cut by the server's read
    // may arrive in two messages with another talker's between them; such a
    // line gives no latency.
    std::size_t delivered = 0;
    std::vector<long long> latencies;
    latencies.reserve(1 << 22);
    long long sent = 0;
    const long long start = nowNs();
    const long long end = start + static_cast<long long>(seconds * 1e9);
    const double interval = 1e9 / (rate * static_cast<double>(members.size()));
    long long nextSend = start;
    std::size_t nextSender = 0;
    epoll_event events[256];
    // After the last send, what the server still holds (a paced room holds
    // much) is counted until a second passes with nothing new, up to 30 s.
    long long lastHeard = end;
    for (;;) {
        const long long now = nowNs();
        if (now >= end && (now >= lastHeard + 1'000'000'000LL || now >= end + 30'000'000'000LL)) break;
        while (now < end && nextSend <= now) {
            char line[64];
            const int length = std::snprintf(line, sizeof line, "T%lld;padding-to-a-typical-line\n", nowNs());
            sendAll(members[nextSender], line, static_cast<std::size_t>(length));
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
                ++delivered;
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
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))] / 1e6;
    };
    std::printf("sent %lld delivered %zu per_second %.0f p50_ms %.3f p99_ms %.3f\n", sent, delivered,
                static_cast<double>(delivered) / seconds, percentile(0.50), percentile(0.99));
    for (Member& member : members) close(member.fd);
    return 0;
}

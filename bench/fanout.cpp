// Fan-out load for a room server: R rooms of M members, each member sending
// a timestamped line at a fixed rate; reports messages delivered per second
// and delivery latency. Talks to gocl-server (room and name handshake) or to
// a plain relay broker (no handshake, everyone in one room).
//
//   fanout gocl|broker HOST:PORT[,HOST:PORT...] ROOMS MEMBERS RATE_PER_MEMBER SECONDS
//   fanout idle HOST:PORT CONNECTIONS       (opens and holds, for memory)
// With several addresses, member i connects to address i modulo their
// number (a room across the nodes of a cluster). GOCL_ROOM_PREFIX starts
// every room identifier, so that two loads at once keep to their own rooms.
#include <arpa/inet.h>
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
    std::string pending;  // bytes received but not yet ended by a line feed
};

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

void readExactly(int fd, std::size_t count) {
    char buffer[64];
    while (count > 0) {
        const ssize_t n = recv(fd, buffer, std::min(count, sizeof buffer), 0);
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
void handshake(int fd, int room, int index, int membersBefore) {
    std::string id(128, 'r');
    const char* prefix = std::getenv("GOCL_ROOM_PREFIX");
    const std::string tag = (prefix != nullptr ? prefix : "") + std::to_string(room);
    std::copy(tag.begin(), tag.end(), id.begin());
    send(fd, id.data(), id.size(), 0);
    readExactly(fd, membersBefore == 0 ? 1 : 1 + std::to_string(membersBefore).size());
    const std::string name = "m" + std::to_string(index);
    send(fd, name.data(), name.size(), 0);
    readExactly(fd, claimReplyLength());
}

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int holdIdle(const std::string& address, int connections) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        fds.push_back(connectTo(address));
        handshake(fds.back(), i / 10, i, i % 10);
    }
    std::printf("holding %d connections\n", connections);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int fd : fds) close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    if (argc == 4 && std::string(argv[1]) == "idle") return holdIdle(argv[2], std::atoi(argv[3]));
    if (argc != 7) {
        std::fprintf(stderr, "usage: fanout gocl|broker HOST:PORT ROOMS MEMBERS RATE SECONDS\n");
        return 2;
    }
    const bool rooms = std::string(argv[1]) == "gocl";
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
            if (rooms) handshake(member.fd, room, room * perRoom + k, k);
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
        char drain[4096];
        while (recv(members[i].fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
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
            send(members[nextSender].fd, line, static_cast<std::size_t>(length), MSG_NOSIGNAL);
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
            const ssize_t n = recv(member.fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            lastHeard = std::max(lastHeard, nowNs());
            member.pending.append(buffer, static_cast<std::size_t>(n));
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

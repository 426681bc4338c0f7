#include "room_server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gocl::server {
namespace {

constexpr ClientId listenerTag = 0;
constexpr ClientId signalsTag = 1;
constexpr std::size_t roomIdLength = 128;
constexpr std::size_t nameReadSize = 1024;
constexpr std::size_t chatReadSize = 4096;

std::string endpointText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        std::string text = "[";
        text.append(host).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
        return text;
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

int listenOn(const Settings& settings, std::string& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int resolved =
        ::getaddrinfo(settings.host.empty() ? nullptr : settings.host.c_str(), settings.port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = ::gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    for (const addrinfo* candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
        fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
        error = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    address = endpointText(bound);
    return fd;
}

// SIGINT and SIGTERM arrive as readable data instead of interrupting us.
int stopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    return ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
}

void addToPoller(int poller, int fd, ClientId tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
}

// Reads and forgets whatever has already arrived, so that one refused name
// gets one answer however many pieces it came in.
void discardWaitingInput(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

std::unique_ptr<RoomServer> RoomServer::start(const Settings& settings, std::string& error) {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::string address;
    const int listener = listenOn(settings, address, error);
    if (listener < 0) return nullptr;
    const int signals = stopSignals();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (signals < 0 || poller < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    addToPoller(poller, listener, listenerTag);
    addToPoller(poller, signals, signalsTag);
    return std::unique_ptr<RoomServer>(new RoomServer(listener, signals, poller, settings, std::move(address)));
}

RoomServer::RoomServer(int listener, int signals, int poller, Settings settings, std::string address)
    : listener_(listener),
      signals_(signals),
      poller_(poller),
      settings_(std::move(settings)),
      address_(std::move(address)) {}

RoomServer::~RoomServer() {
    for (auto& [id, client] : clients_) ::close(client.fd);
    ::close(listener_);
    ::close(signals_);
    ::close(poller_);
}

void RoomServer::run() {
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    for (;;) {
        constexpr int tickMs = 100;  // how often deadlines are checked
        const int ready = ::epoll_wait(poller_, events, maxEvents, tickMs);
        if (ready < 0 && errno != EINTR) return;
        for (int i = 0; i < ready; ++i) {
            const ClientId tag = events[i].data.u64;
            if (tag == signalsTag) return;
            if (tag == listenerTag) {
                acceptAll();
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(tag);
            if (events[i].events & EPOLLOUT) onWritable(tag);
        }
        dropLateAndStalled();
        dropPending();
    }
}

void RoomServer::watch(ClientId id, const Client& client, int operation) {
    epoll_event event{};
    event.events = (client.paused ? 0u : EPOLLIN) | (client.wantsWrite ? EPOLLOUT : 0u);
    event.data.u64 = id;
    ::epoll_ctl(poller_, operation, client.fd, &event);
}

void RoomServer::acceptAll() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // drained, or out of descriptors until someone leaves
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const ClientId id = nextId_++;
        Client& client = clients_[id];
        client.fd = fd;
        client.deadline = std::chrono::steady_clock::now() + settings_.handshakeLimit;
        watch(id, client, EPOLL_CTL_ADD);
    }
}

void RoomServer::onReadable(ClientId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = found->second;
    switch (client.stage) {
        case Stage::room:
            readRoomId(id, client);
            return;
        case Stage::name:
            readName(id, client);
            return;
        case Stage::chat:
            readChat(id, client);
            return;
    }
}

ssize_t RoomServer::receive(ClientId id, const Client& client, char* buffer, std::size_t size) {
    const ssize_t count = ::recv(client.fd, buffer, size, 0);
    // The end of the stream or a failure ends the client; "not now" does not.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) toDrop_.push_back(id);
    return count;
}

void RoomServer::readRoomId(ClientId id, Client& client) {
    char buffer[roomIdLength];
    // Never read past the identifier: what follows belongs to the next step.
    const ssize_t count = receive(id, client, buffer, roomIdLength - client.roomId.size());
    if (count <= 0) return;
    client.roomId.append(buffer, static_cast<std::size_t>(count));
    if (client.roomId.size() < roomIdLength) return;
    const Rooms::Entry entry = rooms_.enter(id, client.roomId);
    client.stage = Stage::name;
    std::string reply = entry.created ? "c" : "j";
    if (!entry.created) reply.append(std::to_string(entry.members));
    send(id, reply);
}

void RoomServer::readName(ClientId id, Client& client) {
    char buffer[nameReadSize];
    const ssize_t count = receive(id, client, buffer, sizeof buffer);
    if (count <= 0) return;
    const std::string_view name(buffer, static_cast<std::size_t>(count));
    const Rooms::Claim claim = rooms_.claim(id, name);
    if (claim == Rooms::Claim::invalid) discardWaitingInput(client.fd);  // the rest of an over-long name
    if (claim != Rooms::Claim::claimed) {
        send(id, "e");
        return;
    }
    client.stage = Stage::chat;
    send(id, "ok");
    tell(rooms_.roommates(id), "* " + std::string(name) + " joined the room");
}

void RoomServer::readChat(ClientId id, Client& client) {
    char buffer[chatReadSize];
    const ssize_t count = receive(id, client, buffer, sizeof buffer);
    if (count <= 0) return;
    std::string message = *rooms_.nameOf(id);
    message.append(": ").append(buffer, static_cast<std::size_t>(count));
    const std::vector<ClientId> listeners = rooms_.roommates(id);
    tell(listeners, message);
    if (anyBacklogged(listeners)) setPaused(id, client, true);
}

bool RoomServer::anyBacklogged(const std::vector<ClientId>& clients) const {
    return std::any_of(clients.begin(), clients.end(), [&](ClientId id) {
        const auto found = clients_.find(id);
        return found != clients_.end() &&
               found->second.output.size() - found->second.outputSent > settings_.backlogHighWater;
    });
}

void RoomServer::setPaused(ClientId id, Client& client, bool paused) {
    if (client.paused == paused) return;
    client.paused = paused;
    if (paused) paused_.push_back(id);
    watch(id, client, EPOLL_CTL_MOD);
}

void RoomServer::resumePaused() {
    // Everyone resumes; whoever still talks into a backlog pauses again.
    std::vector<ClientId> waiting;
    waiting.swap(paused_);
    for (ClientId id : waiting) {
        const auto found = clients_.find(id);
        if (found != clients_.end()) setPaused(id, found->second, false);
    }
}

void RoomServer::tell(const std::vector<ClientId>& clients, std::string_view message) {
    for (ClientId member : clients) send(member, message);
}

void RoomServer::send(ClientId id, std::string_view bytes) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    Client& client = found->second;
    if (client.output.empty()) client.lastProgress = std::chrono::steady_clock::now();
    client.output.append(bytes);
    if (client.output.size() - client.outputSent > settings_.outputLimit) {
        toDrop_.push_back(id);  // it does not read; the others go on
        return;
    }
    flush(id, client);
}

void RoomServer::onWritable(ClientId id) {
    const auto found = clients_.find(id);
    if (found != clients_.end()) flush(id, found->second);
}

void RoomServer::flush(ClientId id, Client& client) {
    while (client.outputSent < client.output.size()) {
        const ssize_t sent = ::send(client.fd, client.output.data() + client.outputSent,
                                    client.output.size() - client.outputSent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) break;
        if (sent < 0) {
            toDrop_.push_back(id);
            return;
        }
        client.outputSent += static_cast<std::size_t>(sent);
        client.lastProgress = std::chrono::steady_clock::now();
    }
    if (client.outputSent == client.output.size()) {
        client.output.clear();
        client.outputSent = 0;
    } else if (client.outputSent > client.output.size() / 2) {
        client.output.erase(0, client.outputSent);
        client.outputSent = 0;
    }
    const bool wantsWrite = !client.output.empty();
    if (wantsWrite != client.wantsWrite) {
        client.wantsWrite = wantsWrite;
        watch(id, client, EPOLL_CTL_MOD);
    }
    if (!paused_.empty() && client.output.size() - client.outputSent <= settings_.backlogHighWater / 4) resumePaused();
}

void RoomServer::drop(ClientId id) {
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    const std::string* name = rooms_.nameOf(id);
    const std::string notice = name != nullptr ? "* " + *name + " left the room" : std::string();
    const std::vector<ClientId> others = rooms_.roommates(id);
    rooms_.leave(id);
    ::close(found->second.fd);
    clients_.erase(found);
    if (!notice.empty()) tell(others, notice);
    resumePaused();  // whoever waited for this one waits no more
}

void RoomServer::dropPending() {
    // Dropping can make others too slow in turn, so repeat until settled.
    while (!toDrop_.empty()) {
        std::vector<ClientId> batch;
        batch.swap(toDrop_);
        for (ClientId id : batch) drop(id);
    }
}

void RoomServer::dropLateAndStalled() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, client] : clients_) {
        const bool lateHandshake = client.stage != Stage::chat && client.deadline < now;
        const bool stalled = !client.output.empty() && now - client.lastProgress > settings_.stallLimit;
        if (lateHandshake || stalled) toDrop_.push_back(id);
    }
}

}  // namespace gocl::server

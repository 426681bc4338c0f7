#include <cerrno>
#include <chrono>
#include <csignal>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.hpp"
#include "platform/tcp_acknowledged.hpp"
#include "send_watch.hpp"
#include "socket.hpp"
#include "platform/system_error_posix.hpp"

namespace gocl::platform {
namespace {

constexpr int keepAliveIdleSeconds = 15;
constexpr int keepAliveIntervalSeconds = 15;
constexpr int keepAliveProbes = 9;

int toDescriptor(SocketHandle handle) { return static_cast<int>(handle); }

void setOption(int fd, int level, int name, int value) {
    // A refused option leaves the connection usable, so it is not an error.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

void applyConnectionSettings(int fd) {
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
}

std::string endpointText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return gocl::endpointText({reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4}, ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    char zone[IF_NAMESIZE] = {};
    if (v6.sin6_scope_id != 0 && ::if_indextoname(v6.sin6_scope_id, zone) == nullptr) zone[0] = '\0';
    return gocl::endpointText({v6.sin6_addr.s6_addr, 16}, ntohs(v6.sin6_port), zone);
}

std::string localEndpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpointText(address);
}

std::string remoteEndpoint(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpointText(address);
}

int connectRetryingInterrupts(int fd, const addrinfo& candidate) {
    if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd waiting{fd, POLLOUT, 0};
    while (::poll(&waiting, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
    errno = pending;
    return pending == 0 ? 0 : -1;
}

int connectFirst(const addrinfo* candidates) {
    for (const addrinfo* candidate = candidates; candidate != nullptr; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0) continue;
        if (connectRetryingInterrupts(fd, *candidate) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

SocketIo failure(int code) { return {0, SocketStatus::failed, code}; }

Connected connected(int fd) {
    applyConnectionSettings(fd);
    return {static_cast<SocketHandle>(fd), localEndpoint(fd), remoteEndpoint(fd), std::nullopt};
}

Connected connectionFailure(int code) { return {0, {}, {}, Error{systemErrorText(code)}}; }

// A literal address with a decimal port names exactly one endpoint, the one
// the resolver would return; taking it directly keeps the resolver's code
// out of memory.
std::optional<sockaddr_storage> literalEndpoint(const std::string& host, const std::string& port) {
    const std::optional<std::uint16_t> number = decimalPort(port);
    if (!number) return std::nullopt;
    sockaddr_storage endpoint{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(*number);
        return endpoint;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint);
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(*number);
        return endpoint;
    }
    return std::nullopt;
}

}  // namespace

std::string receiveFailureText(int errorCode) { return "read: " + systemErrorText(errorCode); }

std::string sendFailureText(int errorCode) { return "write: " + systemErrorText(errorCode); }

std::optional<Error> startNetworking() {
    // Writes to a closed socket or pipe come back as errors instead of killing us.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Error{systemErrorText(errno)};
    return std::nullopt;
}

Connected connectTcp(const std::string& host, const std::string& port) {
    if (std::optional<sockaddr_storage> endpoint = literalEndpoint(host, port)) {
        addrinfo literal{};
        literal.ai_family = endpoint->ss_family;
        literal.ai_socktype = SOCK_STREAM;
        literal.ai_protocol = IPPROTO_TCP;
        literal.ai_addr = reinterpret_cast<sockaddr*>(&*endpoint);
        literal.ai_addrlen = endpoint->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const int fd = connectFirst(&literal);
        return fd < 0 ? connectionFailure(errno) : connected(fd);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* candidates = nullptr;
    const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &candidates);
    if (resolved != 0) return {0, {}, {}, Error{::gai_strerror(resolved)}};

    const int fd = connectFirst(candidates);
    const int connectError = errno;
    ::freeaddrinfo(candidates);
    return fd < 0 ? connectionFailure(connectError) : connected(fd);
}

SocketIo receive(SocketHandle handle, std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::recv(toDescriptor(handle), buffer.data(), buffer.size(), 0);
        if (count > 0) return {static_cast<std::size_t>(count), SocketStatus::ok, 0};
        if (count == 0) return {0, SocketStatus::endOfStream, 0};
        if (errno == EINTR) continue;
        return failure(errno);
    }
}

SocketIo receiveWithin(SocketHandle handle, std::span<char> buffer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{toDescriptor(handle), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return failure(receiveTimedOut);
        return receive(handle, buffer);  // data, the end, or an error for the receive to meet
    }
}

namespace {

// Waits until the socket takes more, at most one check interval; false
// once the peer has taken nothing for the stall limit.
bool awaitRoom(int fd, SendWatch& watch) {
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(sendCheckInterval.count()));
    if (ready != 0) return true;  // room, an error for the send to meet, or a signal
    return !watch.stalled(SendWatch::Clock::now(), bytesAcknowledged(static_cast<SocketHandle>(fd)));
}

// Never blocking: a server that stops reading must not hold the sender
// forever. The receiver's reads on the same socket still block.
ssize_t sendWithoutWaiting(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The rest of a send that the system did not take whole at once, given
// what that first send returned: only here is the stall watched.
[[gnu::noinline]] SocketIo sendRest(int fd, std::string_view bytes, ssize_t count, int error) {
    SendWatch watch;
    std::size_t sent = 0;
    for (;;) {
        if (count < 0 && error != EINTR) {
            if (error != EAGAIN && error != EWOULDBLOCK) {
                SocketIo result = failure(error);
                result.count = sent;
                return result;
            }
            watch.blocked(SendWatch::Clock::now());
            if (!awaitRoom(fd, watch)) return {sent, SocketStatus::failed, sendStalled};
        }
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            watch.tookBytes();
        }
        if (sent == bytes.size()) return {sent, SocketStatus::ok, 0};
        count = sendWithoutWaiting(fd, bytes.substr(sent));
        error = count < 0 ? errno : 0;
    }
}

}  // namespace

SocketIo sendAll(SocketHandle handle, std::string_view bytes) {
    const int fd = toDescriptor(handle);
    // An empty send is issued too, and succeeds at once. A failure's -1
    // never equals a size, so one comparison tells the usual case.
    const ssize_t count = sendWithoutWaiting(fd, bytes);
    if (static_cast<std::size_t>(count) == bytes.size()) [[likely]]
        return {bytes.size(), SocketStatus::ok, 0};
    return sendRest(fd, bytes, count, count < 0 ? errno : 0);
}

void shutdownSending(SocketHandle handle) { ::shutdown(toDescriptor(handle), SHUT_WR); }

std::optional<std::size_t> bytesNotYetTaken(SocketHandle handle, std::uint64_t /*bytesSent*/) {
    const int fd = toDescriptor(handle);
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // A connection that is gone takes nothing more; whoever met its end reports it.
    if (info.tcpi_state == TCP_CLOSE) return std::nullopt;
    // The queue counts the end of the stream too, until the peer acknowledges it.
    const bool endOfStreamQueued =
        info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING || info.tcpi_state == TCP_LAST_ACK;
    const auto count = static_cast<std::size_t>(queued);
    return endOfStreamQueued && count > 0 ? count - 1 : count;
}

void discardUnsentOnClose(SocketHandle handle) {
    const linger abortive{1, 0};
    (void)::setsockopt(toDescriptor(handle), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void shutdownSocket(SocketHandle handle) { ::shutdown(toDescriptor(handle), SHUT_RDWR); }

void closeSocket(SocketHandle handle) { ::close(toDescriptor(handle)); }

std::optional<std::uint64_t> bytesAcknowledged(SocketHandle handle) {
    return acknowledgedOnDescriptor(static_cast<int>(handle));
}

}  // namespace gocl::platform

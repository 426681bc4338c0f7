#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>

#include "address.hpp"
#include "send_watch.hpp"
#include "socket.hpp"
#include "tcp_info_win32.hpp"
#include "platform/win32_errors.hpp"

namespace gocl::platform {
namespace {

// With all three settings in force, a silent peer is given up after about 150 seconds: 15 idle,
// then 9 probes 15 seconds apart.
constexpr DWORD keepAliveIdleSeconds = 15;
constexpr DWORD keepAliveIntervalSeconds = 15;
constexpr DWORD keepAliveProbes = 9;

// Option numbers of newer systems, which older headers may lack.
#ifndef TCP_KEEPIDLE
constexpr int TCP_KEEPIDLE = 3;
#endif
#ifndef TCP_KEEPINTVL
constexpr int TCP_KEEPINTVL = 17;
#endif
#ifndef TCP_KEEPCNT
constexpr int TCP_KEEPCNT = 16;
#endif

SOCKET toSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// Reports whether the system accepted the option, which applyConnectionSettings needs to choose
// between the two ways of setting keep-alive. A refusal is otherwise ignored, as the connection
// works without it.
bool setOption(SOCKET socket, int level, int name, DWORD value) {
    return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void applyConnectionSettings(SOCKET socket) {
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The chain stops at the first refused option, and the older control call below then sets the
    // times again, so a partial success does no harm.
    const bool perSocket = setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds) &&
                           setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds) &&
                           setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
    if (perSocket) return;
    // Older systems take idle time and interval only, in one control call.
    tcp_keepalive settings{1, keepAliveIdleSeconds * 1000, keepAliveIntervalSeconds * 1000};
    // This call counts in milliseconds, hence the factor of 1000, and has no field for the number
    // of probes, which stays at the system's own value.
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}

std::string endpointText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return gocl::endpointText({reinterpret_cast<const unsigned char*>(&v4.sin_addr), 4}, ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // The zone is written as its number, so scope 12 gives "12"; scope 0 means the address has
    // none, and the text stays empty.
    const std::string zone = v6.sin6_scope_id != 0 ? std::to_string(v6.sin6_scope_id) : std::string();
    return gocl::endpointText({v6.sin6_addr.s6_addr, 16}, ntohs(v6.sin6_port), zone);
}

// Gives an empty text when the system cannot name the endpoint; connectTcp still returns the
// connection in that case.
std::string localEndpoint(SOCKET socket) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpointText(address);
}

std::string remoteEndpoint(SOCKET socket) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return endpointText(address);
}

SocketIo failure(int code) { return {0, SocketStatus::failed, code}; }

}  // namespace

std::string receiveFailureText(int errorCode) { return "wsarecv: " + win32::errorText(static_cast<DWORD>(errorCode)); }

std::string sendFailureText(int errorCode) { return "wsasend: " + win32::errorText(static_cast<DWORD>(errorCode)); }

std::optional<Error> startNetworking() {
    // The static initializer runs once even if several threads arrive together, and later calls
    // report the same result. WSAStartup returns its error code directly, because WSAGetLastError
    // cannot be relied on before it has succeeded.
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return Error{win32::errorText(static_cast<DWORD>(started))};
    return std::nullopt;
}

Connected connectTcp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* candidates = nullptr;
    // A null host without AI_PASSIVE resolves to the loopback address, and AF_UNSPEC admits both
    // IPv4 and IPv6 candidates.
    const int resolved = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &candidates);
    if (resolved != 0) return {0, {}, {}, Error{win32::errorText(static_cast<DWORD>(resolved))}};

    SOCKET connected = INVALID_SOCKET;
    int lastError = 0;
    for (const addrinfo* candidate = candidates; candidate != nullptr; candidate = candidate->ai_next) {
        const SOCKET attempt = socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
        if (attempt == INVALID_SOCKET) continue;
        if (connect(attempt, candidate->ai_addr, static_cast<int>(candidate->ai_addrlen)) == 0) {
            connected = attempt;
            break;
        }
        // Read before closesocket, which may replace the thread's last error. Each failed connect
        // overwrites the one before, so the last is reported if none succeeds.
        lastError = WSAGetLastError();
        closesocket(attempt);
    }
    freeaddrinfo(candidates);
    if (connected == INVALID_SOCKET) return {0, {}, {}, Error{win32::errorText(static_cast<DWORD>(lastError))}};

    applyConnectionSettings(connected);
    return {static_cast<SocketHandle>(connected), localEndpoint(connected), remoteEndpoint(connected), std::nullopt};
}

SocketIo receive(SocketHandle handle, std::span<char> buffer) {
    for (;;) {
        const int count = recv(toSocket(handle), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (count > 0) return {static_cast<std::size_t>(count), SocketStatus::ok, 0};
        // A count of zero is taken as the peer's end of stream, so the buffer must have room for
        // at least one byte.
        if (count == 0) return {0, SocketStatus::endOfStream, 0};
        const int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        return failure(code);
    }
}

SocketIo receiveWithin(SocketHandle handle, std::span<char> buffer, std::chrono::milliseconds limit) {
    WSAPOLLFD readable{toSocket(handle), POLLRDNORM, 0};
    // Only a result of zero means that time ran out. A peer that closed also ends the wait, so its
    // end of stream is not mistaken for a timeout.
    if (WSAPoll(&readable, 1, static_cast<INT>(limit.count())) == 0) return failure(receiveTimedOut);
    return receive(handle, buffer);  // data, the end, or an error for the receive to meet
}

// A piece small enough that a socket with room takes it without waiting
// for the peer.
constexpr std::size_t piecePerRoom = 16 * 1024;

namespace {

// Whether the socket has room now, or after waiting at most `wait`; a
// failed poll says yes and leaves the send to meet the error and report it.
bool hasRoom(SOCKET socket, INT wait) {
    WSAPOLLFD writable{socket, POLLWRNORM, 0};
    return WSAPoll(&writable, 1, wait) != 0;
}

}  // namespace

SocketIo sendAll(SocketHandle handle, std::string_view bytes) {
    const SOCKET socket = toSocket(handle);
    SendWatch watch;
    std::size_t sent = 0;
    do {
        // A blocking send to a server that stops reading would wait forever:
        // wait for room instead, looking at what the server takes. The clock
        // is read only once there is none.
        if (!hasRoom(socket, 0)) {
            // Called on every round without room, yet it moves the watch's date only the first
            // time or after bytes were taken, so repeated waits add up towards the limit.
            watch.blocked(SendWatch::Clock::now());
            if (!hasRoom(socket, static_cast<INT>(sendCheckInterval.count()))) {
                // Looked at once per 500 ms wait: with the default limit of 30 seconds, about 60
                // fruitless rounds in a row end the send.
                if (watch.stalled(SendWatch::Clock::now(), bytesAcknowledged(handle)))
                    return {sent, SocketStatus::failed, sendStalled};
                continue;
            }
        }
        // For 40000 bytes the pieces are 16384, 16384 and 7232, with room checked before each one.
        const auto piece = static_cast<int>(std::min(bytes.size() - sent, piecePerRoom));
        const int count = send(socket, bytes.data() + sent, piece, 0);
        if (count == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEINTR) continue;
            SocketIo result = failure(code);
            // failure() sets the count to zero; the caller needs to know how much had already gone
            // out.
            result.count = sent;
            return result;
        }
        sent += static_cast<std::size_t>(count);
        if (count > 0) watch.tookBytes();
    } while (sent < bytes.size());
    return {sent, SocketStatus::ok, 0};
}

void shutdownSending(SocketHandle handle) { shutdown(toSocket(handle), SD_SEND); }

namespace {

std::optional<std::uint64_t> acknowledgedOf(SocketHandle handle) { return tcp_info::acknowledged(toSocket(handle)); }

}  // namespace

std::optional<std::size_t> bytesNotYetTaken(SocketHandle handle, std::uint64_t bytesSent) {
    const std::optional<std::uint64_t> acknowledged = acknowledgedOf(handle);
    if (!acknowledged) return std::nullopt;
    // The acknowledged count may include the opening and the end of the stream, and so exceed the
    // bytes sent. Capping it keeps the unsigned subtraction from wrapping: 100 sent and 101
    // acknowledged give 0.
    return static_cast<std::size_t>(bytesSent - std::min<std::uint64_t>(bytesSent, *acknowledged));
}

std::optional<std::uint64_t> bytesAcknowledged(SocketHandle handle) { return acknowledgedOf(handle); }

void discardUnsentOnClose(SocketHandle handle) {
    // Lingering switched on with a time of zero is what turns the close into a reset, so this has
    // to come before closeSocket.
    const linger abortive{1, 0};
    setsockopt(toSocket(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

// The handle stays allocated until closeSocket, so a thread woken from its receive still holds a
// number that no new socket has been given.
void shutdownSocket(SocketHandle handle) { shutdown(toSocket(handle), SD_BOTH); }

void closeSocket(SocketHandle handle) { closesocket(toSocket(handle)); }

}  // namespace gocl::platform

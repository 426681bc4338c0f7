#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../error.hpp"

namespace gocl::platform {

// An open TCP socket, as an opaque number; the platform files map it.
using SocketHandle = std::uintptr_t;

// Prepares the process once, before any socket exists: a peer that goes away
// must never raise a signal, and the network stack may need starting.
std::optional<Error> startNetworking();

struct [[nodiscard]] Connected {
    SocketHandle handle = 0;
    std::string localAddress;
    std::string remoteAddress;
    std::optional<Error> error;
};

// Resolves `host` (empty: the local machine) and `port`, tries each address
// in turn, and returns the first connection made, with no-delay and
// keep-alive set.
Connected connectTcp(const std::string& host, const std::string& port);

enum class SocketStatus { ok, endOfStream, failed };

// What a receive or send did; on failure, the system's error code. Kept
// free of strings: this is the per-message path.
struct [[nodiscard]] SocketIo {
    std::size_t count = 0;
    SocketStatus status = SocketStatus::ok;
    int errorCode = 0;
};

// The text of a failed receive or send: the system call's name and the
// system's message, as in "read: Connection reset by peer".
std::string receiveFailureText(int errorCode);
std::string sendFailureText(int errorCode);

// One receive of at most `buffer.size()` bytes.
SocketIo receive(SocketHandle handle, std::span<char> buffer);

// A receive that saw nothing come within its limit.
inline constexpr int receiveTimedOut = -5;

// One receive as `receive`, failing with `receiveTimedOut` when nothing has
// come within `limit`.
SocketIo receiveWithin(SocketHandle handle, std::span<char> buffer, std::chrono::milliseconds limit);

// A send that the peer let make no progress for `sendStallLimit()`.
inline constexpr int sendStalled = -3;

// Sends every byte, looping over short sends; an empty send is still issued.
// Fails with `sendStalled`, and the count sent so far, when the peer takes
// nothing for `sendStallLimit()`.
SocketIo sendAll(SocketHandle handle, std::string_view bytes);

// Ends the sending direction only: what is queued goes out, then the end of
// the stream, while receiving goes on.
void shutdownSending(SocketHandle handle);

// How many of the `bytesSent` bytes written so far the peer has not yet
// acknowledged (the end of the stream, once sent, not counted); nothing
// when the system cannot tell.
std::optional<std::size_t> bytesNotYetTaken(SocketHandle handle, std::uint64_t bytesSent);

// How many bytes the peer has acknowledged since the connection opened
// (the opening may count as one, the end of the stream as another), read
// even once the connection is over; nothing when the system cannot tell.
std::optional<std::uint64_t> bytesAcknowledged(SocketHandle handle);

// Makes the coming close reset the connection and drop whatever is still
// queued, so that bytes reported as not delivered are never delivered later.
void discardUnsentOnClose(SocketHandle handle);

// Stops both directions, which wakes a receive blocked on another thread.
void shutdownSocket(SocketHandle handle);

void closeSocket(SocketHandle handle);

}  // namespace gocl::platform

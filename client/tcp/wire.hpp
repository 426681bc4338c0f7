#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sent_records.hpp"
#include "platform/socket.hpp"
#include "platform/tls.hpp"

namespace gocl {

// Read buffer sizes of the protocol: each reply is one read of at most this
// many bytes into a fresh buffer.
inline constexpr std::size_t roomReplySize = 16;
inline constexpr std::size_t usernameReplySize = 4;
inline constexpr std::size_t chatChunkSize = 1024;

// The text of a failed read or write: "read tcp LOCAL->REMOTE: DETAIL".
std::string connectionErrorText(std::string_view operation, std::string_view localAddress,
                                std::string_view remoteAddress, std::string_view detail);

inline constexpr std::string_view closedConnectionDetail = "use of closed network connection";
inline constexpr std::string_view timedOutDetail = "i/o timeout";

// How long the room and name steps wait for the server's reply. A live
// server answers at once; one that took the identifier or the name and then
// says nothing would hold a client reading a pipe forever. The chat has no
// such limit: roommates may be silent for as long as they like.
inline constexpr std::chrono::seconds replyWaitLimit{30};

// The environment variable through which the tests shorten the reply wait:
// a decimal count of milliseconds.
inline constexpr const char* replyWaitVariable = "GOCL_REPLY_WAIT_MS";

// The reply wait that `setting`, the variable's value (null when unset),
// asks for: from 1 ms up to `replyWaitLimit`; anything else leaves the limit.
std::chrono::milliseconds replyWaitFrom(const char* setting);

// The one TCP connection to the server, plain or secured. One thread may read
// while another writes; `close` may be called from the writer while a read is
// blocked, and wakes it.
class Connection {
public:
    // Connects to "host:port", or to "tls://host:port" and secures the
    // connection; on failure the error says why.
    static Result<std::unique_ptr<Connection>> open(std::string_view serverAddress);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // One receive into `buffer`. Never succeeds with zero bytes: the end of the
    // stream is the error "EOF".
    IoResult read(std::span<char> buffer);

    // One receive as `read`, of a reply the server owes us: when nothing has
    // come within the reply wait, the error "read tcp LOCAL->REMOTE: i/o
    // timeout".
    IoResult readReply(std::span<char> buffer);

    // Sends all of `bytes` as one message; an empty message is sent too.
    // Inline: this is the per-line path.
    IoResult write(std::string_view bytes) {
        if (closed_.load()) [[unlikely]]
            return writeFailure({}, bytes.size());
        if (tls_ != nullptr) return writeSecured(bytes);
        const platform::SocketIo sent = platform::sendAll(handle_, bytes);
        bytesSent_ += sent.count;
        if (sent.status != platform::SocketStatus::ok) [[unlikely]]
            return writeFailure(sent, bytes.size());
        return {sent.count, std::nullopt};
    }

    // Whether a write gave up because the server took nothing for the stall
    // limit: its error then says how many typed bytes were not delivered,
    // and the chat cannot go on.
    bool sendingStalled() const { return stalled_; }

    // Sends the end of the stream after everything written so far; reading
    // goes on until the server ends its side.
    void finishSending();

    // How many written bytes, as typed, the server has not yet acknowledged;
    // nothing when the system cannot tell.
    std::optional<std::size_t> bytesNotYetTaken() const;

    // Makes `close` reset the connection, so that bytes it still holds are
    // dropped for certain rather than perhaps delivered after we gave up.
    void discardUnsent();

    // Closes once; later calls do nothing. A receive blocked on another thread
    // wakes with an error; the descriptor itself is released only when no
    // receive can still be using it, else by the process's exit.
    void close();

    const std::string& localAddress() const { return localAddress_; }
    const std::string& remoteAddress() const { return remoteAddress_; }
    // What the handshake showed of the server; null on a plain connection.
    const platform::TlsPeer* securedBy() const { return tls_ != nullptr ? &tlsPeer_ : nullptr; }

private:
    Connection(platform::SocketHandle handle, std::string localAddress, std::string remoteAddress);
    Error failure(std::string_view operation, std::string_view detail) const;
    IoResult receive(std::span<char> buffer, std::optional<std::chrono::milliseconds> limit);
    // Kept out of line so that the per-message path stays small.
    [[gnu::noinline, gnu::cold]] IoResult writeFailure(platform::SocketIo sent, std::size_t size);
    IoResult writeSecured(std::string_view bytes);
    bool endedAfterTakingEverything(platform::SocketIo received) const;
    // Every byte written to the socket, a secured stream's framing included.
    std::uint64_t wireBytesWritten() const;

    platform::SocketHandle handle_;
    platform::TlsChannel* tls_ = nullptr;
    platform::TlsPeer tlsPeer_;
    std::string localAddress_;
    std::string remoteAddress_;
    std::uint64_t bytesSent_ = 0;  // by the writer alone, as typed
    SentRecords records_;          // by the writer alone, on a secured stream
    bool stalled_ = false;         // by the writer alone
    std::atomic<bool> sendingFinished_{false};
    // What the system counted as acknowledged before any byte of ours.
    std::optional<std::uint64_t> acknowledgedAtOpen_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> reading_{false};  // a receive may be using the descriptor
};

}  // namespace gocl

/*
 * Carries the client's bytes over one TCP connection, plain or through TLS, and turns socket
 * results into the program's errors. Connection::open parses the address, connects and, if asked,
 * performs the handshake before handing out the object. A reader and a writer may then work on two
 * threads, coordinating through the atomic flags `closed_`, `reading_` and `sendingFinished_`,
 * while the sent counts belong to the writer. Those counts, compared with what the system reports
 * as acknowledged, tell how much of the typed text has arrived. The usual end is finishSending,
 * reading until the end, then close.
 */
#include "wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "address.hpp"
#include "platform/send_watch.hpp"
#include "server_key.hpp"

namespace gocl {

std::string connectionErrorText(std::string_view operation, std::string_view localAddress,
                                std::string_view remoteAddress, std::string_view detail) {
    std::string text;
    // The fixed parts " tcp ", "->" and ": " take 9 bytes, so 10 extra cover them without a second
    // allocation.
    text.reserve(operation.size() + localAddress.size() + remoteAddress.size() + detail.size() + 10);
    text.append(operation).append(" tcp ").append(localAddress).append("->").append(remoteAddress);
    text.append(": ").append(detail);
    return text;
}

std::chrono::milliseconds replyWaitFrom(const char* setting) {
    const std::chrono::milliseconds limit = replyWaitLimit;
    if (setting == nullptr) return limit;
    const std::string_view text(setting);
    long long milliseconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // The whole text must be a number: "250" gives 250 ms, but "250ms" stops early and "" does not
    // parse, so both leave the limit of 30 seconds.
    if (failed != std::errc() || end != text.data() + text.size()) return limit;
    // Zero, negative values and anything above 30000 also fall back to the limit, so the setting
    // can shorten the wait but not lengthen or remove it.
    if (milliseconds < 1 || milliseconds > limit.count()) return limit;
    return std::chrono::milliseconds(milliseconds);
}

namespace {

std::chrono::milliseconds replyWait() {
    // The environment is read once, at the first reply; later changes to the variable have no
    // effect in this process.
    static const std::chrono::milliseconds wait = replyWaitFrom(std::getenv(replyWaitVariable));
    return wait;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string_view serverAddress) {
    const Scheme scheme = splitScheme(serverAddress);
    const std::optional<HostPort> target = splitHostPort(scheme.rest);
    if (!target) return {nullptr, Error{"missing port or malformed address"}};
    // Checked here: the system's resolver would take a number too large
    // modulo 65536 and connect to another port.
    if (!isPortOrServiceName(target->port)) return {nullptr, Error{"invalid port"}};
    platform::Connected connected = platform::connectTcp(target->host, target->port);
    if (connected.error) return {nullptr, std::move(connected.error)};
    // From here the object owns the handle, so a failed handshake below closes the socket when the
    // early return destroys `connection`.
    std::unique_ptr<Connection> connection(
        new Connection(connected.handle, std::move(connected.localAddress), std::move(connected.remoteAddress)));
    if (scheme.secured) {
        platform::TlsStarted started = platform::startTls(connected.handle, verifiedHost(target->host));
        if (started.error) return {nullptr, std::move(started.error)};
        connection->tls_ = started.channel;
        connection->tlsPeer_ = std::move(started.peer);
    }
    return {std::move(connection), std::nullopt};
}

// Takes the acknowledged count before the handshake, because the wire count it is later compared
// with includes TLS framing. Reading it after startTls would leave out bytes already acknowledged.
Connection::Connection(platform::SocketHandle handle, std::string localAddress, std::string remoteAddress)
    : handle_(handle),
      localAddress_(std::move(localAddress)),
      remoteAddress_(std::move(remoteAddress)),
      acknowledgedAtOpen_(platform::bytesAcknowledged(handle)) {}

Connection::~Connection() { close(); }

Error Connection::failure(std::string_view operation, std::string_view detail) const {
    return Error{connectionErrorText(operation, localAddress_, remoteAddress_, detail)};
}

IoResult Connection::read(std::span<char> buffer) { return receive(buffer, std::nullopt); }

IoResult Connection::readReply(std::span<char> buffer) { return receive(buffer, replyWait()); }

// Does one receive, without a time limit if `limit` is absent, and sorts the result. The order of
// checks matters: our own close comes first, then a clean end, a timeout, a TLS stream cut short
// after everything was taken, and last the general failure text.
IoResult Connection::receive(std::span<char> buffer, std::optional<std::chrono::milliseconds> limit) {
    // Announce the receive before checking for a close; `close` does the
    // same in the other order, so one of the two always sees the other.
    reading_.store(true);
    // Lowering `reading_` before leaving lets a later close release the descriptor.
    if (closed_.load()) {
        reading_.store(false);
        return {0, failure("read", closedConnectionDetail)};
    }
    platform::SocketIo received;
    if (!limit) {
        received = tls_ != nullptr ? platform::tlsReceive(*tls_, buffer) : platform::receive(handle_, buffer);
    } else {
        received = tls_ != nullptr ? platform::tlsReceiveWithin(*tls_, buffer, *limit)
                                   : platform::receiveWithin(handle_, buffer, *limit);
    }
    reading_.store(false);
    // A read woken by our own close must not pass for the server's goodbye.
    if (received.status != platform::SocketStatus::ok && closed_.load()) {
        return {0, failure("read", closedConnectionDetail)};
    }
    if (received.status == platform::SocketStatus::endOfStream) return {0, endOfInput()};
    if (received.status == platform::SocketStatus::failed && received.errorCode == platform::receiveTimedOut) {
        return {0, failure("read", timedOutDetail)};
    }
    // Must precede the general failure branch, which would report this ending as an error instead
    // of the end of input.
    if (received.status == platform::SocketStatus::failed && endedAfterTakingEverything(received)) {
        return {0, endOfInput()};
    }
    if (received.status == platform::SocketStatus::failed) {
        const std::string detail = tls_ != nullptr ? platform::tlsFailureText(true, received.errorCode)
                                                   : platform::receiveFailureText(received.errorCode);
        return {0, failure("read", detail)};
    }
    return {received.count, std::nullopt};
}

// Once our side has ended and the server has acknowledged every byte of it,
// a server that closes without the TLS goodbye has lost us nothing: what it
// might have cut short is its own data, and it had said all it meant to.
bool Connection::endedAfterTakingEverything(platform::SocketIo received) const {
    // Applies only to a secured stream cut short after finishSending; a cut while we could still
    // send remains a failure.
    if (tls_ == nullptr || received.errorCode != platform::tlsCutShort || !sendingFinished_.load()) return false;
    // Read from the acknowledged count, which outlives the connection: by
    // now both ends may have closed.
    const std::optional<std::uint64_t> acknowledged = platform::bytesAcknowledged(handle_);
    // Without both counts there is no proof that the server took everything, so the failure
    // stands.
    if (!acknowledged || !acknowledgedAtOpen_) return false;
    const std::uint64_t written = wireBytesWritten();
    // The baseline is subtracted because the system's count may not start at zero: with 1 at open
    // and 501 now, 500 bytes were taken. Both min calls keep the unsigned subtractions from
    // wrapping below zero.
    const std::uint64_t taken = *acknowledged - std::min(*acknowledged, *acknowledgedAtOpen_);
    return records_.plainNotTaken(written, written - std::min(written, taken)) == 0;
}

IoResult Connection::writeFailure(platform::SocketIo sent, std::size_t size) {
    // Comes first so that a write after our own close is reported as such, whatever the socket
    // said.
    if (closed_.load()) return {sent.count, failure("write", closedConnectionDetail)};
    if (sent.errorCode == platform::sendStalled) {
        stalled_ = true;
        // Adds bytes accepted but not acknowledged to those never accepted. If 600 of 1000 bytes
        // were accepted and 200 of them are unacknowledged, 200 + 400 gives 600 undelivered. When
        // the system cannot tell, only the second part is counted.
        const std::uint64_t undelivered = bytesNotYetTaken().value_or(0) + (size - sent.count);
        return {sent.count,
                failure("write", "the server took nothing for " + std::to_string(platform::sendStallLimit().count()) +
                                     " seconds, " + std::to_string(undelivered) + " bytes were not delivered")};
    }
    const std::string detail =
        tls_ != nullptr ? platform::tlsFailureText(false, sent.errorCode) : platform::sendFailureText(sent.errorCode);
    return {sent.count, failure("write", detail)};
}

IoResult Connection::writeSecured(std::string_view bytes) {
    const platform::SocketIo sent = platform::tlsSendAll(*tls_, bytes);
    bytesSent_ += sent.count;
    // Pairs the wire total with the typed total reached by this write, so that unacknowledged wire
    // bytes can later be expressed as typed ones. It runs before the status check because a partly
    // failed write also counts, and writeFailure relies on it.
    records_.note(wireBytesWritten(), bytesSent_);
    if (records_.growingLong()) {
        // Records of acknowledged bytes are no longer needed, so they are dropped to bound memory
        // in a long chat. If the system cannot tell what was taken, they all stay.
        if (const auto notTaken = platform::bytesNotYetTaken(handle_, wireBytesWritten()))
            records_.forgetTaken(wireBytesWritten(), *notTaken);
    }
    if (sent.status != platform::SocketStatus::ok) return writeFailure(sent, bytes.size());
    return {sent.count, std::nullopt};
}

std::uint64_t Connection::wireBytesWritten() const {
    return tls_ != nullptr ? platform::tlsBytesWritten(*tls_) : bytesSent_;
}

void Connection::finishSending() {
    if (closed_.load()) return;
    // Set before the end is sent: the server may answer by closing at once, and the reading thread
    // must then already see that our side has finished.
    sendingFinished_.store(true);
    if (tls_ != nullptr) return platform::tlsFinishSending(*tls_);
    platform::shutdownSending(handle_);
}

std::optional<std::size_t> Connection::bytesNotYetTaken() const {
    if (closed_.load()) return std::nullopt;
    const std::uint64_t written = wireBytesWritten();
    const std::optional<std::size_t> notTaken = platform::bytesNotYetTaken(handle_, written);
    // On a plain connection wire bytes and typed bytes are the same, so the system's figure is the
    // answer; a secured one needs the translation below.
    if (!notTaken || tls_ == nullptr) return notTaken;
    return static_cast<std::size_t>(records_.plainNotTaken(written, *notTaken));
}

// Has to come before close, since afterwards the descriptor may be gone and the call does nothing.
void Connection::discardUnsent() {
    if (!closed_.load()) platform::discardUnsentOnClose(handle_);
}

void Connection::close() {
    // The exchange lets exactly one caller through, so the destructor can call close again after
    // an explicit one without releasing the descriptor twice.
    if (closed_.exchange(true)) return;
    // Shut down first: on some systems a plain close leaves a blocked
    // receive waiting forever.
    platform::shutdownSocket(handle_);
    // Never release a descriptor under a receive: the number could be reused.
    if (!reading_.load()) platform::closeSocket(handle_);
}

}  // namespace gocl

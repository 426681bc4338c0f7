#include "wire.hpp"

#include "address.hpp"
#include "server_key.hpp"

namespace gocl {

std::string connectionErrorText(std::string_view operation, std::string_view localAddress,
                                std::string_view remoteAddress, std::string_view detail) {
    std::string text;
    text.reserve(operation.size() + localAddress.size() + remoteAddress.size() + detail.size() + 10);
    text.append(operation).append(" tcp ").append(localAddress).append("->").append(remoteAddress);
    text.append(": ").append(detail);
    return text;
}

Result<std::unique_ptr<Connection>> Connection::open(std::string_view serverAddress) {
    const Scheme scheme = splitScheme(serverAddress);
    const std::optional<HostPort> target = splitHostPort(scheme.rest);
    if (!target) return {nullptr, Error{"missing port or malformed address"}};
    // Checked here: the system's resolver would take a number too large
    // modulo 65536 and connect to another port.
    if (!isPortOrServiceName(target->port)) return {nullptr, Error{"invalid port"}};
    platform::Connected connected = platform::connectTcp(target->host, target->port);
    if (connected.error) return {nullptr, std::move(connected.error)};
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

Connection::Connection(platform::SocketHandle handle, std::string localAddress, std::string remoteAddress)
    : handle_(handle), localAddress_(std::move(localAddress)), remoteAddress_(std::move(remoteAddress)) {}

Connection::~Connection() { close(); }

Error Connection::failure(std::string_view operation, std::string_view detail) const {
    return Error{connectionErrorText(operation, localAddress_, remoteAddress_, detail)};
}

IoResult Connection::read(std::span<char> buffer) {
    // Announce the receive before checking for a close; `close` does the
    // same in the other order, so one of the two always sees the other.
    reading_.store(true);
    if (closed_.load()) {
        reading_.store(false);
        return {0, failure("read", closedConnectionDetail)};
    }
    platform::SocketIo received =
        tls_ != nullptr ? platform::tlsReceive(*tls_, buffer) : platform::receive(handle_, buffer);
    reading_.store(false);
    // A read woken by our own close must not pass for the server's goodbye.
    if (received.status != platform::SocketStatus::ok && closed_.load()) {
        return {0, failure("read", closedConnectionDetail)};
    }
    if (received.status == platform::SocketStatus::endOfStream) return {0, endOfInput()};
    if (received.status == platform::SocketStatus::failed) {
        const std::string detail = tls_ != nullptr ? platform::tlsFailureText(true, received.errorCode)
                                                   : platform::receiveFailureText(received.errorCode);
        return {0, failure("read", detail)};
    }
    return {received.count, std::nullopt};
}

IoResult Connection::writeFailure(platform::SocketIo sent) const {
    if (closed_.load()) return {sent.count, failure("write", closedConnectionDetail)};
    const std::string detail =
        tls_ != nullptr ? platform::tlsFailureText(false, sent.errorCode) : platform::sendFailureText(sent.errorCode);
    return {sent.count, failure("write", detail)};
}

IoResult Connection::writeSecured(std::string_view bytes) {
    const platform::SocketIo sent = platform::tlsSendAll(*tls_, bytes);
    bytesSent_ += sent.count;
    if (sent.status != platform::SocketStatus::ok) return writeFailure(sent);
    return {sent.count, std::nullopt};
}

void Connection::finishSending() {
    if (closed_.load()) return;
    if (tls_ != nullptr) return platform::tlsFinishSending(*tls_);
    platform::shutdownSending(handle_);
}

std::optional<std::size_t> Connection::bytesNotYetTaken() const {
    if (closed_.load()) return std::nullopt;
    return platform::bytesNotYetTaken(handle_, tls_ != nullptr ? platform::tlsBytesWritten(*tls_) : bytesSent_);
}

void Connection::discardUnsent() {
    if (!closed_.load()) platform::discardUnsentOnClose(handle_);
}

void Connection::close() {
    if (closed_.exchange(true)) return;
    // Shut down first: on some systems a plain close leaves a blocked
    // receive waiting forever.
    platform::shutdownSocket(handle_);
    // Never release a descriptor under a receive: the number could be reused.
    if (!reading_.load()) platform::closeSocket(handle_);
}

}  // namespace gocl

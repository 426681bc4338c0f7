#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "../asio_config.hpp"
#include "../settings.hpp"
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace gocl::server {

// A connection bound to the one loop, which keeps both the socket and each of
// its pending waits small.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// The server's certificate and key, loaded once and shared by every
// connection that starts while they are current: a reload makes new ones and
// leaves the connections already secured as they are.
class TlsCredentials;

// Whether this build can serve TLS at all.
bool tlsIsAvailable();

// Loads the PEM certificate chain and private key, checking that they belong
// together, and takes the versions and suites to serve; null, with the
// reason in `error`, when any of them cannot be used.
std::shared_ptr<TlsCredentials> loadTlsCredentials(const TlsSettings& settings, std::string& error);

// When the certificate expires, in seconds since 1970; nothing where the
// build has no TLS or the date cannot be read.
std::optional<std::int64_t> certificateExpiry(const TlsCredentials& credentials);

// The served certificate as the log names it, so that an operator can tell
// which one a start or reload took: "SHA-256 AB:CD:...:EF, expires
// 2027-02-03T08:00:00Z", the fingerprint as `openssl x509 -fingerprint
// -sha256` prints it and the expiry in UTC; empty where the build has no TLS.
std::string certificateSummary(const TlsCredentials& credentials);

// The secured stream over one connection's socket, shaped like the socket as
// the session uses it: wait until readable, take what is there, hand over
// what the stream will take now, wait until it takes more. The handshake
// comes first, within the first wait to read. It buffers at most one record's
// worth each way, so memory per connection stays bounded.
class TlsLayer {
public:
    using Ready = std::function<void(const std::error_code& error)>;

    // Null where the build cannot serve TLS.
    static std::unique_ptr<TlsLayer> over(Socket& socket, const std::shared_ptr<TlsCredentials>& credentials);

    virtual ~TlsLayer() = default;

    // `ready` runs once something can be taken, or a read has failed (then
    // `receive` says how); with an error only when the handshake failed.
    virtual void waitReadable(Ready ready) = 0;
    // At most `most` bytes of what arrived; empty when nothing is waiting,
    // with `error` set once the stream has ended or failed.
    virtual std::string_view receive(std::size_t most, std::error_code& error) = 0;
    // Takes up to a record's worth of `bytes` and returns how many; would_block
    // while the last ones are still being written.
    virtual std::size_t send(std::string_view bytes, std::error_code& error) = 0;
    virtual void waitWritable(Ready ready) = 0;
    // Whether the handshake has ended, and the stream is secured.
    virtual bool isSecured() const = 0;
    // Whether the peer ended its stream cleanly, and so is owed our goodbye.
    virtual bool peerSaidGoodbye() const = 0;
    // Sends our goodbye, bounded in time, then closes the socket; holds
    // `owner` until then.
    virtual void sayGoodbyeAndClose(std::shared_ptr<void> owner) = 0;
    // Hands our goodbye to the socket, after everything sent before it, and
    // leaves the socket open; `done` runs once it is handed over, with an
    // error if it cannot be. Nothing may be sent through the stream
    // afterwards; a read already waiting may still end, and what it took is
    // the caller's to drop.
    virtual void sayGoodbye(Ready done) = 0;
};

}  // namespace gocl::server

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../error.hpp"
#include "socket.hpp"

namespace gocl::platform {

// A secured stream over a connected socket, made by the system's own TLS.
// One thread may receive while another sends.
class TlsChannel;

// What the handshake showed of the server.
struct TlsPeer {
    std::string version;      // "TLSv1.3"
    std::string subject;      // the certificate's subject, one line
    std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
    // Why the system's trust store and the host name do not vouch for it;
    // nothing when they do.
    std::optional<std::string> untrustedBecause;
};

struct [[nodiscard]] TlsStarted {
    TlsChannel* channel = nullptr;  // lives as long as the process
    TlsPeer peer;
    std::optional<Error> error;
};

// Performs the handshake as a client of `host` (TLS 1.2 at least), bounded in
// time. The certificate is judged but never refused here: the caller decides
// what to trust.
TlsStarted startTls(SocketHandle handle, const std::string& host);

// One receive of at most `buffer.size()` bytes of the server's data; the
// server's goodbye is the end of the stream.
SocketIo tlsReceive(TlsChannel& channel, std::span<char> buffer);

// The same, failing with `receiveTimedOut` when none of the server's data
// has come within `limit`.
SocketIo tlsReceiveWithin(TlsChannel& channel, std::span<char> buffer, std::chrono::milliseconds limit);

// Sends every byte, an empty message included.
SocketIo tlsSendAll(TlsChannel& channel, std::string_view bytes);

// Error codes of secured receives and sends beside the system's own, which
// are positive.
inline constexpr int tlsCutShort = -1;              // the stream ended without the peer's goodbye
inline constexpr int tlsProtocolFailure = -2;       // a record that does not decrypt, or worse
inline constexpr int tlsRenegotiationRefused = -4;  // the server asked for a new handshake mid-stream

// The text of a failed secured receive or send, as for the socket's own.
inline std::string tlsFailureText(bool receiving, int errorCode) {
    const std::string operation = receiving ? "read" : "write";
    if (errorCode == tlsCutShort) return operation + ": connection cut without the server's TLS goodbye";
    if (errorCode == tlsProtocolFailure) return operation + ": TLS protocol failure";
    if (errorCode == tlsRenegotiationRefused)
        return operation + ": the server asked to renegotiate the TLS session, which this client refuses";
    return receiving ? receiveFailureText(errorCode) : sendFailureText(errorCode);
}

// Every byte written to the socket so far, the handshake's and the records'
// framing included: what the system's count of bytes sent is compared with.
std::uint64_t tlsBytesWritten(const TlsChannel& channel);

// Sends our goodbye after everything written, then ends the socket's sending
// direction; receiving goes on.
void tlsFinishSending(TlsChannel& channel);

}  // namespace gocl::platform

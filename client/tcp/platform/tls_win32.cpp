#include "tls.hpp"

namespace gocl::platform {

// The Windows build does not secure connections yet: a tls:// address is
// refused with that reason rather than connected in the clear.
class TlsChannel {};

TlsStarted startTls(SocketHandle, const std::string&) {
    return {nullptr, {}, Error{"TLS handshake failed: this Windows build cannot secure connections yet"}};
}

SocketIo tlsReceive(TlsChannel&, std::span<char>) { return {0, SocketStatus::failed, tlsProtocolFailure}; }

SocketIo tlsSendAll(TlsChannel&, std::string_view) { return {0, SocketStatus::failed, tlsProtocolFailure}; }

void tlsFinishSending(TlsChannel&) {}

}  // namespace gocl::platform

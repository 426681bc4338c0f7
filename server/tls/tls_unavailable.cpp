#include "tls_layer.hpp"

namespace gocl::server {

// This build has no TLS library: it serves plain connections only.
class TlsCredentials {};

bool tlsIsAvailable() { return false; }

std::optional<std::int64_t> certificateExpiry(const TlsCredentials&) { return std::nullopt; }

std::string certificateSummary(const TlsCredentials&) { return {}; }

std::shared_ptr<TlsCredentials> loadTlsCredentials(const TlsSettings&, std::string& error) {
    error = "this build serves plain connections only";
    return nullptr;
}

std::unique_ptr<TlsLayer> TlsLayer::over(Socket&, const std::shared_ptr<TlsCredentials>&) { return nullptr; }

}  // namespace gocl::server

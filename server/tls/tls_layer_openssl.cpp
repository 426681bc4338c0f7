#include "tls_layer.hpp"  // first: it sets up the loop library

#include <openssl/ssl.h>

#include <array>
#include <chrono>

#include <asio/ssl.hpp>

namespace gocl::server {

class TlsCredentials {
public:
    asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {

// A record holds at most this much; handing over more at once gains nothing.
constexpr std::size_t largestPiece = 16 << 10;
constexpr std::size_t readPiece = 4096;

// A peer that does not take our goodbye within this time gets none.
constexpr auto goodbyeLimit = std::chrono::seconds(1);

std::string failureText(const std::string& file, const std::error_code& error) { return file + ": " + error.message(); }

class OpenSslLayer final : public TlsLayer {
public:
    OpenSslLayer(Socket& socket, std::shared_ptr<TlsCredentials> credentials)
        : credentials_(std::move(credentials)),
          stream_(socket, credentials_->context),
          goodbyeTimer_(socket.get_executor()) {}

    void waitReadable(Ready ready) override {
        if (!handshaken_) return handshake(std::move(ready));
        if (!received_.empty() || readError_) return asio::post(stream_.get_executor(), [ready] { ready({}); });
        stream_.async_read_some(asio::buffer(input_),
                                [this, ready = std::move(ready)](const std::error_code& error, std::size_t count) {
                                    readError_ = error;
                                    received_ = std::string_view(input_.data(), count);
                                    ready({});
                                });
    }

    std::string_view receive(std::size_t most, std::error_code& error) override {
        if (received_.empty()) {
            error = readError_ ? readError_ : make_error_code(asio::error::would_block);
            return {};
        }
        const std::string_view taken = received_.substr(0, most);
        received_.remove_prefix(taken.size());
        return taken;
    }

    std::size_t send(std::string_view bytes, std::error_code& error) override {
        if (writeError_) {
            error = writeError_;
            return 0;
        }
        if (writing_ || !handshaken_) {
            error = make_error_code(asio::error::would_block);
            return 0;
        }
        pending_.assign(bytes.substr(0, largestPiece));
        writing_ = true;
        asio::async_write(stream_, asio::buffer(pending_), [this](const std::error_code& failure, std::size_t) {
            writing_ = false;
            writeError_ = failure;
            if (writable_) std::exchange(writable_, nullptr)({});
        });
        return pending_.size();
    }

    void waitWritable(Ready ready) override {
        if (!writing_ && handshaken_) return asio::post(stream_.get_executor(), [ready] { ready({}); });
        writable_ = std::move(ready);
    }

    bool peerSaidGoodbye() const override { return readError_ == asio::error::eof; }

    void sayGoodbyeAndClose(std::shared_ptr<void> owner) override {
        // A goodbye cannot go out while a write is still under way.
        if (writing_) return closeSocket();
        goodbyeTimer_.expires_after(goodbyeLimit);
        goodbyeTimer_.async_wait([this, owner](const std::error_code&) { closeSocket(); });
        stream_.async_shutdown([this, owner](const std::error_code&) { goodbyeTimer_.cancel(); });
    }

private:
    void handshake(Ready ready) {
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [this, ready = std::move(ready)](const std::error_code& error) {
                                    handshaken_ = !error;
                                    ready(error);
                                    if (handshaken_ && writable_) std::exchange(writable_, nullptr)({});
                                });
    }

    void closeSocket() {
        std::error_code ignored;
        stream_.next_layer().close(ignored);
    }

    std::shared_ptr<TlsCredentials> credentials_;
    asio::ssl::stream<Socket&> stream_;
    asio::steady_timer goodbyeTimer_;
    bool handshaken_ = false;
    bool writing_ = false;
    std::array<char, readPiece> input_{};
    std::string_view received_;
    std::error_code readError_;
    std::error_code writeError_;
    std::string pending_;
    Ready writable_;
};

}  // namespace

bool tlsIsAvailable() { return true; }

std::shared_ptr<TlsCredentials> loadTlsCredentials(const std::string& certificateFile, const std::string& keyFile,
                                                   std::string& error) {
    auto credentials = std::make_shared<TlsCredentials>();
    asio::ssl::context& context = credentials->context;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // A peer asking to renegotiate again and again would spend our CPU on
    // handshakes: nothing here needs it, whatever the system's defaults say.
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
    std::error_code failure;
    context.use_certificate_chain_file(certificateFile, failure);
    if (failure) {
        error = "cannot use the certificate " + failureText(certificateFile, failure);
        return nullptr;
    }
    context.use_private_key_file(keyFile, asio::ssl::context::pem, failure);
    if (failure) {
        error = "cannot use the key " + failureText(keyFile, failure);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        error = "the key " + keyFile + " does not belong to the certificate " + certificateFile;
        return nullptr;
    }
    return credentials;
}

std::unique_ptr<TlsLayer> TlsLayer::over(Socket& socket, const std::shared_ptr<TlsCredentials>& credentials) {
    return std::make_unique<OpenSslLayer>(socket, credentials);
}

}  // namespace gocl::server

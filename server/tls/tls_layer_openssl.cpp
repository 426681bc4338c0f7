#include "tls_layer.hpp"  // first: it sets up the loop library

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>

#include "fingerprint.hpp"

namespace gocl::server {

class TlsCredentials {
public:
    asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {

// A record holds at most this much; handing over more at once gains nothing.
constexpr std::size_t largestPiece = 16 << 10;
constexpr std::size_t readPiece = 4096;

constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A peer that does not take our goodbye within this time gets none.
constexpr auto goodbyeLimit = std::chrono::seconds(1);

std::string failureText(const std::string& file, const std::error_code& error) { return file + ": " + error.message(); }

// The error of a failed TLS call, in the loop library's words.
std::error_code tlsError(int result) {
    const unsigned long queued = ERR_get_error();
    if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
    if (result == SSL_ERROR_SYSCALL && errno != 0) return {errno, std::system_category()};
    // The peer closed without its goodbye.
    return asio::ssl::error::stream_truncated;
}

// OpenSSL over the connection's own descriptor: it reads and writes the
// socket itself, so a connection holds no buffers of ours or of the loop
// library's, and OpenSSL gives its record buffers back while the connection
// is idle. The loop only says when the socket is ready.
class OpenSslLayer final : public TlsLayer {
public:
    OpenSslLayer(Socket& socket, std::shared_ptr<TlsCredentials> credentials)
        : credentials_(std::move(credentials)),
          socket_(socket),
          ssl_(SSL_new(credentials_->context.native_handle())),
          goodbyeTimer_(socket.get_executor()) {
        if (ssl_ == nullptr) return;
        SSL_set_fd(ssl_, static_cast<int>(socket.native_handle()));
        SSL_set_accept_state(ssl_);
        // A record that waits for the socket is offered again from our copy.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    ~OpenSslLayer() override {
        *alive_ = false;
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    OpenSslLayer(const OpenSslLayer&) = delete;
    OpenSslLayer& operator=(const OpenSslLayer&) = delete;

    void waitReadable(Ready ready) override {
        if (ssl_ == nullptr) return post(std::move(ready), make_error_code(asio::error::no_memory));
        if (!handshaken_) return handshake(std::move(ready));
        if (!received_.empty() || readError_) return post(std::move(ready), {});
        read(std::move(ready), false);
    }

    std::string_view receive(std::size_t most, std::error_code& error) override {
        if (received_.empty()) {
            error = readError_ ? readError_ : make_error_code(asio::error::would_block);
            return {};
        }
        const std::string_view taken = received_.substr(0, most);
        received_.remove_prefix(taken.size());
        // Handed over and used before the next read: the buffer can go.
        if (received_.empty()) releaseInput_ = true;
        return taken;
    }

    std::size_t send(std::string_view bytes, std::error_code& error) override {
        if (writeError_) {
            error = writeError_;
            return 0;
        }
        if (!pending_.empty() || !handshaken_) {
            error = make_error_code(asio::error::would_block);
            return 0;
        }
        const std::string_view piece = bytes.substr(0, largestPiece);
        ERR_clear_error();
        const int written = SSL_write(ssl_, piece.data(), static_cast<int>(piece.size()));
        if (written > 0) return static_cast<std::size_t>(written);
        const int why = SSL_get_error(ssl_, written);
        if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) {
            writeError_ = tlsError(why);
            error = writeError_;
            return 0;
        }
        // Taken: it goes out once the socket takes more.
        pending_.assign(piece);
        finishWriting(why);
        return piece.size();
    }

    void waitWritable(Ready ready) override {
        if (pending_.empty() && handshaken_) return post(std::move(ready), {});
        writable_ = std::move(ready);
    }

    bool isSecured() const override { return handshaken_; }
    bool peerSaidGoodbye() const override { return readError_ == asio::error::eof; }

    void sayGoodbyeAndClose(std::shared_ptr<void> owner) override {
        // A goodbye cannot go out while a record is still on its way.
        if (!pending_.empty() || ssl_ == nullptr) return closeSocket();
        goodbyeTimer_.expires_after(goodbyeLimit);
        goodbyeTimer_.async_wait([this, owner, alive = alive_](const std::error_code&) {
            if (*alive) closeSocket();
        });
        sayGoodbyeThenClose(std::move(owner));
    }

    void sayGoodbye(Ready done) override {
        if (ssl_ == nullptr) return post(std::move(done), make_error_code(asio::error::no_memory));
        // A goodbye cannot go out while a record is still on its way.
        if (!pending_.empty()) {
            writable_ = [this, done = std::move(done)](const std::error_code&) mutable { sayGoodbye(std::move(done)); };
            return;
        }
        if (writeError_) return post(std::move(done), writeError_);
        ERR_clear_error();
        const int result = SSL_shutdown(ssl_);
        if (result >= 0) return post(std::move(done), {});
        const int why = SSL_get_error(ssl_, result);
        if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) return post(std::move(done), tlsError(why));
        await(why, [this, done = std::move(done)](const std::error_code& error) mutable {
            if (error) return done(error);
            sayGoodbye(std::move(done));
        });
    }

private:
    void post(Ready ready, std::error_code error) {
        asio::post(socket_.get_executor(), [ready = std::move(ready), error] { ready(error); });
    }

    // Runs `then` once the socket is ready for what OpenSSL wants (`why`).
    template <class Then>
    void await(int why, Then then) {
        const auto wait = why == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read;
        socket_.async_wait(wait, [alive = alive_, then = std::move(then)](const std::error_code& error) mutable {
            if (*alive) then(error);
        });
    }

    void handshake(Ready ready) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            handshaken_ = true;
            post(std::move(ready), {});
            if (writable_) post(std::exchange(writable_, nullptr), {});
            return;
        }
        const int why = SSL_get_error(ssl_, result);
        if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return post(std::move(ready), tlsError(why));
        await(why, [this, ready = std::move(ready)](const std::error_code& error) mutable {
            if (error) return ready(error);
            handshake(std::move(ready));
        });
    }

    // `waited`: called from a wait's end, where `ready` may run at once;
    // otherwise it runs from the loop, so that a stream with much waiting
    // does not call back into itself without end.
    void read(Ready ready, bool waited) {
        if (!input_ || releaseInput_) {
            input_ = std::make_unique<std::array<char, readPiece>>();
            releaseInput_ = false;
        }
        ERR_clear_error();
        const int count = SSL_read(ssl_, input_->data(), static_cast<int>(input_->size()));
        if (count > 0) {
            received_ = std::string_view(input_->data(), static_cast<std::size_t>(count));
            return waited ? ready({}) : post(std::move(ready), {});
        }
        const int why = SSL_get_error(ssl_, count);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            // Nothing waits: an idle connection keeps no buffer of ours.
            input_.reset();
            return await(why, [this, ready = std::move(ready)](const std::error_code& error) mutable {
                if (error) {
                    readError_ = error;
                    return ready({});
                }
                read(std::move(ready), true);
            });
        }
        readError_ = why == SSL_ERROR_ZERO_RETURN ? make_error_code(asio::error::eof) : tlsError(why);
        waited ? ready({}) : post(std::move(ready), {});
    }

    // Offers the pending record again each time the socket is ready.
    void finishWriting(int why) {
        await(why, [this](const std::error_code& error) {
            if (error) return wrote(error);
            ERR_clear_error();
            const int written = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
            if (written > 0) {
                pending_.erase(0, static_cast<std::size_t>(written));
                if (pending_.empty()) return wrote({});
                return finishWriting(SSL_ERROR_WANT_WRITE);
            }
            const int again = SSL_get_error(ssl_, written);
            if (again == SSL_ERROR_WANT_WRITE || again == SSL_ERROR_WANT_READ) return finishWriting(again);
            wrote(tlsError(again));
        });
    }

    void wrote(const std::error_code& error) {
        writeError_ = error;
        pending_.clear();
        pending_.shrink_to_fit();
        if (writable_) std::exchange(writable_, nullptr)({});
    }

    void sayGoodbyeThenClose(std::shared_ptr<void> owner) {
        ERR_clear_error();
        const int result = SSL_shutdown(ssl_);
        if (result >= 0) return closeSocket();  // ours is out; the peer's is not awaited
        const int why = SSL_get_error(ssl_, result);
        if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) return closeSocket();
        await(why, [this, owner = std::move(owner)](const std::error_code& error) mutable {
            if (error) return closeSocket();
            sayGoodbyeThenClose(std::move(owner));
        });
    }

    void closeSocket() {
        goodbyeTimer_.cancel();
        std::error_code ignored;
        socket_.close(ignored);
    }

    std::shared_ptr<TlsCredentials> credentials_;
    Socket& socket_;
    SSL* ssl_;
    asio::steady_timer goodbyeTimer_;
    // Waits that end after this layer check it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool handshaken_ = false;
    bool releaseInput_ = false;
    std::unique_ptr<std::array<char, readPiece>> input_;
    std::string_view received_;
    std::error_code readError_;
    std::error_code writeError_;
    std::string pending_;
    Ready writable_;
};

X509* servedCertificate(const TlsCredentials& credentials) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): OpenSSL only reads it
    return SSL_CTX_get0_certificate(const_cast<TlsCredentials&>(credentials).context.native_handle());
}

}  // namespace

bool tlsIsAvailable() { return true; }

std::optional<std::int64_t> certificateExpiry(const TlsCredentials& credentials) {
    X509* certificate = servedCertificate(credentials);
    if (certificate == nullptr) return std::nullopt;
    std::tm expiry{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&expiry));
}

std::string certificateSummary(const TlsCredentials& credentials) {
    X509* certificate = servedCertificate(credentials);
    if (certificate == nullptr) return "no certificate";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    std::string summary = "SHA-256 ";
    summary += X509_digest(certificate, EVP_sha256(), digest.data(), &length) == 1
                   ? fingerprintText(digest.data(), length)
                   : "unknown";
    std::tm expiry{};
    std::array<char, 32> date{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1 ||
        std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%SZ", &expiry) == 0) {
        return summary + ", expiry unreadable";
    }
    return summary + ", expires " + date.data();
}

namespace {

// The TLS 1.2 suites the context now offers that lack forward secrecy or
// authenticated encryption, by name; TLS 1.3's all have both.
std::string weakSuites(SSL_CTX* context) {
    std::string weak;
    STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
        const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
        const int exchange = SSL_CIPHER_get_kx_nid(suite);
        if (exchange == NID_kx_any) continue;
        const bool forwardSecret = exchange == NID_kx_ecdhe || exchange == NID_kx_dhe;
        const bool authenticated = SSL_CIPHER_get_auth_nid(suite) != NID_auth_null;
        if (forwardSecret && authenticated && SSL_CIPHER_is_aead(suite) == 1) continue;
        if (!weak.empty()) weak += ", ";
        weak += SSL_CIPHER_get_name(suite);
    }
    return weak;
}

}  // namespace

std::shared_ptr<TlsCredentials> loadTlsCredentials(const TlsSettings& settings, std::string& error) {
    auto credentials = std::make_shared<TlsCredentials>();
    asio::ssl::context& context = credentials->context;
    SSL_CTX_set_min_proto_version(context.native_handle(),
                                  settings.oldest == TlsSettings::Version::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // TLS 1.2 only with forward secrecy and authenticated encryption, as
    // TLS 1.3 always has; its own suites stay the library's.
    if (settings.tls12Suites.empty()) {
        if (SSL_CTX_set_cipher_list(context.native_handle(), tls12Suites) != 1) {
            error = "this system's TLS library offers none of the TLS 1.2 suites served";
            return nullptr;
        }
    } else {
        // A list may also set the library's security level ("@SECLEVEL=0"),
        // which would let weak keys and groups through whatever the suites.
        const int level = SSL_CTX_get_security_level(context.native_handle());
        if (SSL_CTX_set_cipher_list(context.native_handle(), settings.tls12Suites.c_str()) != 1) {
            ERR_clear_error();
            error = "--tls-ciphers " + settings.tls12Suites + ": this system's TLS library offers none of these";
            return nullptr;
        }
        if (SSL_CTX_get_security_level(context.native_handle()) < level) {
            error = "--tls-ciphers " + settings.tls12Suites + ": lowers the TLS library's security level";
            return nullptr;
        }
        if (const std::string weak = weakSuites(context.native_handle()); !weak.empty()) {
            error = "--tls-ciphers " + settings.tls12Suites +
                    ": names suites without forward secrecy or authenticated encryption: " + weak;
            return nullptr;
        }
    }
    // A peer asking to renegotiate again and again would spend our CPU on
    // handshakes: nothing here needs it, whatever the system's defaults say.
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Sessions resume from tickets the clients keep, never from a cache
    // here that grows with every connection.
    SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
    std::error_code failure;
    context.use_certificate_chain_file(settings.certificateFile, failure);
    if (failure) {
        error = "cannot use the certificate " + failureText(settings.certificateFile, failure);
        return nullptr;
    }
    context.use_private_key_file(settings.keyFile, asio::ssl::context::pem, failure);
    if (failure) {
        error = "cannot use the key " + failureText(settings.keyFile, failure);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        error = "the key " + settings.keyFile + " does not belong to the certificate " + settings.certificateFile;
        return nullptr;
    }
    return credentials;
}

std::unique_ptr<TlsLayer> TlsLayer::over(Socket& socket, const std::shared_ptr<TlsCredentials>& credentials) {
    return std::make_unique<OpenSslLayer>(socket, credentials);
}

}  // namespace gocl::server

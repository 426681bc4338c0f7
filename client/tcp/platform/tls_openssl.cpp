#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "openssl_library.hpp"
#include "send_watch.hpp"
#include "platform/system_error_posix.hpp"
#include "fingerprint.hpp"
#include "tls.hpp"

namespace gocl::platform {

// OpenSSL allows one thread at a time in a connection, so the two threads
// take turns under `lock_`, and each waits for the socket outside it.
class TlsChannel {
public:
    TlsChannel(const OpenSsl& library, SSL* ssl, int fd) : library_(library), ssl_(ssl), fd_(fd) {}

    // With a deadline, fails with `receiveTimedOut` once it has passed
    // before any of the server's data came.
    SocketIo receive(std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
    SocketIo sendAll(std::string_view bytes);
    void finishSending();
    std::uint64_t bytesWritten() const {
        // Reading the counter needs the lock too, as the other thread may be inside a library call
        // that changes it.
        const std::lock_guard<std::mutex> held(lock_);
        return library_.BIO_number_written(library_.SSL_get_wbio(ssl_));
    }

private:
    // The two wait steps mean that the same call must be made again once the socket is ready;
    // `ended` is the peer's goodbye.
    enum class Step { done, waitToRead, waitToWrite, ended, failed };
    // `count` has a meaning only with `done`, and `errorCode` only with `failed`.
    struct Outcome {
        Step step;
        std::size_t count = 0;
        int errorCode = 0;
    };
    template <class Call>
    Outcome attempt(Call call);
    // Waits until the socket can do what the library asked for; false when
    // it asked for nothing.
    bool waitAsAsked(Step step) const;
    // The same, until `deadline` at most; false once it has passed.
    bool waitAsAskedUntil(Step step, std::chrono::steady_clock::time_point deadline) const;
    // Waits for room to write, at most one check interval; false once the
    // peer has taken nothing for the stall limit.
    bool awaitRoom(SendWatch& watch) const;

    const OpenSsl& library_;
    mutable std::mutex lock_;
    SSL* ssl_;
    int fd_;
};

namespace {

// A server that neither finishes nor fails the handshake in this time is
// given up on.
constexpr std::chrono::seconds handshakeLimit{10};

int descriptorOf(SocketHandle handle) { return static_cast<int>(handle); }

// Made on the first call and shared by later connections. A failed attempt is kept as well: the
// null pointer is returned again, and startTls reports an error.
SSL_CTX* clientContext(const OpenSsl& library) {
    static SSL_CTX* const context = [&library] {
        SSL_CTX* made = library.SSL_CTX_new(library.TLS_client_method());
        if (made == nullptr) return made;
        library.SSL_CTX_ctrl(made, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
        // Lets a repeated SSL_write pass the same bytes from another address, which OpenSSL
        // otherwise rejects as a bad retry.
        library.SSL_CTX_ctrl(made, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
        library.SSL_CTX_set_default_verify_paths(made);
        // Judged after the handshake, so that an unknown server can be shown
        // and pinned rather than only refused.
        library.SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

bool isIpAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void expectName(const OpenSsl& library, SSL* ssl, const std::string& host) {
    // The server name extension carries host names only, so an address is not sent to the server
    // but just compared with the addresses in the certificate.
    if (isIpAddress(host)) {
        library.X509_VERIFY_PARAM_set1_ip_asc(library.SSL_get0_param(ssl), host.c_str());
        return;
    }
    library.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    library.SSL_set1_host(ssl, host.c_str());
}

// Takes the oldest error in this thread's queue and drops the others, so that they cannot be
// mistaken for a later call's. An empty queue means that the library itself had nothing to
// complain of.
std::string lastLibraryError(const OpenSsl& library) {
    const unsigned long code = library.ERR_get_error();
    library.ERR_clear_error();
    if (code == 0) return "the connection ended during the handshake";
    char text[256];
    library.ERR_error_string_n(code, text, sizeof text);
    return text;
}

// "CN=server, O=Example", in the order of the certificate, as the Windows
// build shows it too; each value in UTF-8, for the caller to show safely.
std::string subjectText(const OpenSsl& library, X509* certificate) {
    const X509_NAME* name = library.X509_get_subject_name(certificate);
    std::string text;
    for (int i = 0; i < library.X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = library.X509_NAME_get_entry(name, i);
        const char* field = library.OBJ_nid2sn(library.OBJ_obj2nid(library.X509_NAME_ENTRY_get_object(entry)));
        // The library allocates the converted text and leaves it to the caller to free. When the
        // conversion fails the length is negative, and the field is shown with nothing after its
        // equals sign.
        unsigned char* value = nullptr;
        const int length = library.ASN1_STRING_to_UTF8(&value, library.X509_NAME_ENTRY_get_data(entry));
        if (!text.empty()) text += ", ";
        text.append(field != nullptr ? field : "?").push_back('=');
        if (length > 0) text.append(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
        library.CRYPTO_free(value, __FILE__, __LINE__);
    }
    return text;
}

TlsPeer describePeer(const OpenSsl& library, SSL* ssl) {
    TlsPeer peer;
    peer.version = library.SSL_get_version(ssl);
    X509* certificate = library.SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) {
        peer.untrustedBecause = "the server showed no certificate";
        return peer;
    }
    peer.subject = subjectText(library, certificate);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (library.X509_digest(certificate, library.EVP_sha256(), digest, &length) == 1)
        peer.fingerprint = fingerprintText(digest, length);
    library.X509_free(certificate);
    const long verdict = library.SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) peer.untrustedBecause = library.X509_verify_cert_error_string(verdict);
    return peer;
}

// Every TLS server's first byte starts a handshake record or an alert. A
// plain server's answer would leave the handshake waiting for the rest of a
// record, so the first byte the library reads is looked at as it comes.
struct FirstByte {
    bool seen = false;
    unsigned char value = 0;
    // Until a byte has come the server gets the benefit of the doubt. A plain HTTP answer starts
    // with 'H', 0x48, and is told apart at once.
    bool isTls() const { return !seen || value == 0x16 || value == 0x15; }
};

// The library calls this before and after each operation on the socket's BIO. Only a finished read
// that brought bytes matters, and only the first of them; the result goes back unchanged, so the
// handshake reads as it would without the callback.
long noteFirstByte(BIO* bio, int operation, const char* data, std::size_t, int, long, int result,
                   std::size_t* processed) {
    std::string unused;
    const OpenSsl* library = loadOpenSsl(unused);  // loaded already: the handshake runs
    auto* first = reinterpret_cast<FirstByte*>(library->BIO_get_callback_arg(bio));
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr && *processed > 0 &&
        !first->seen) {
        first->seen = true;
        first->value = static_cast<unsigned char>(data[0]);
    }
    return result;
}

// Why the handshake failed; nothing when it succeeded.
std::optional<std::string> shakeHands(const OpenSsl& library, SSL* ssl, int fd) {
    // The callback holds a pointer to this local variable, so it must be taken off the BIO before
    // the function returns; every way out of the loop therefore leads through the line that does
    // so.
    FirstByte first;
    BIO* socketBio = library.SSL_get_rbio(ssl);
    library.BIO_set_callback_arg(socketBio, reinterpret_cast<char*>(&first));
    library.BIO_set_callback_ex(socketBio, noteFirstByte);
    const auto notTls = std::optional<std::string>("the server does not speak TLS");
    // One deadline for the whole handshake: a server that sends a little at a time does not gain
    // more time with each wait.
    const auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
    std::optional<std::string> failure;
    for (;;) {
        library.ERR_clear_error();
        errno = 0;
        const int result = library.SSL_connect(ssl);
        if (result == 1) break;
        // Saved at once, since the calls that follow may change errno.
        const int savedErrno = errno;
        const int error = library.SSL_get_error(ssl, result);
        // Looked at before the library's own error, because a plain answer can show up either as a
        // protocol error or as a wait for more bytes, and both should give the same clear reason.
        if (!first.isTls()) {
            failure = notTls;
            break;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            failure =
                error == SSL_ERROR_SYSCALL && savedErrno != 0 ? systemErrorText(savedErrno) : lastLibraryError(library);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // With less than a millisecond left, poll is skipped and 0 stands for a timeout.
        const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            failure = "no answer within " + std::to_string(handshakeLimit.count()) + " s";
            break;
        }
    }
    library.BIO_set_callback_ex(socketBio, nullptr);
    return failure;
}

}  // namespace

TlsStarted startTls(SocketHandle handle, const std::string& host) {
    std::string unavailable;
    const OpenSsl* library = loadOpenSsl(unavailable);
    if (library == nullptr) return {nullptr, {}, Error{"TLS unavailable: " + unavailable}};
    const int fd = descriptorOf(handle);
    SSL_CTX* context = clientContext(*library);
    // A missing context leaves `ssl` null as well, so one check covers both failures.
    SSL* ssl = context ? library->SSL_new(context) : nullptr;
    if (ssl == nullptr) return {nullptr, {}, Error{"TLS: " + lastLibraryError(*library)}};
    expectName(*library, ssl, host);
    // This creates the BIO that shakeHands watches, so it must come first. That BIO does not own
    // the descriptor: SSL_free after a failed handshake leaves the socket open for the caller.
    library->SSL_set_fd(ssl, fd);
    // From here on both threads wait in poll, never in a call that holds the
    // connection's lock.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (const std::optional<std::string> failure = shakeHands(*library, ssl, fd)) {
        library->SSL_free(ssl);
        return {nullptr, {}, Error{"TLS handshake failed: " + *failure}};
    }
    return {new TlsChannel(*library, ssl, fd), describePeer(*library, ssl), std::nullopt};
}

template <class Call>
TlsChannel::Outcome TlsChannel::attempt(Call call) {
    const std::lock_guard<std::mutex> held(lock_);
    // SSL_get_error also looks at this thread's error queue, so an old entry would make a mere
    // wait look like a failure. The lock covers that question too, because the answer depends on
    // the connection's state just after the call.
    library_.ERR_clear_error();
    errno = 0;
    const int result = call();
    if (result > 0) return {Step::done, static_cast<std::size_t>(result)};
    const int savedErrno = errno;
    switch (library_.SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return {Step::waitToRead};
        case SSL_ERROR_WANT_WRITE:
            return {Step::waitToWrite};
        case SSL_ERROR_ZERO_RETURN:
            return {Step::ended};
        case SSL_ERROR_SYSCALL:
            library_.ERR_clear_error();
            // No errno means that the stream simply ended, without the peer's goodbye.
            return {Step::failed, 0, savedErrno != 0 ? savedErrno : tlsCutShort};
        default: {
            const unsigned long reason = library_.ERR_peek_error();
            library_.ERR_clear_error();
            // Newer OpenSSL versions report the same sudden end as a protocol error with this
            // reason, so both forms lead to `tlsCutShort`.
            const bool cutShort = ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            return {Step::failed, 0, cutShort ? tlsCutShort : tlsProtocolFailure};
        }
    }
}

// The return value doubles as the answer to "try again?": it is true after a wait and false for a
// step that is final. A socket error also wakes poll, and the repeated call then reports it.
bool TlsChannel::waitAsAsked(Step step) const {
    if (step != Step::waitToRead && step != Step::waitToWrite) return false;
    pollfd watched{fd_, static_cast<short>(step == Step::waitToRead ? POLLIN : POLLOUT), 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    return true;
}

bool TlsChannel::waitAsAskedUntil(Step step, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early timeout. An
        // interrupted poll comes back here and waits only for what remains.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{fd_, static_cast<short>(step == Step::waitToRead ? POLLIN : POLLOUT), 0};
        const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        return ready != 0;
    }
}

SocketIo TlsChannel::receive(std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // SSL_read takes an int, so a larger buffer is filled only up to that limit.
    const int most = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    for (;;) {
        // The library is asked before the deadline is looked at, so data that has already come is
        // returned even when the time is up.
        const Outcome outcome = attempt([&] { return library_.SSL_read(ssl_, buffer.data(), most); });
        if (outcome.step == Step::waitToRead || outcome.step == Step::waitToWrite) {
            // Records without data, such as session tickets, are taken on
            // the way; the deadline holds for the data.
            if (!deadline) {
                waitAsAsked(outcome.step);
                continue;
            }
            if (waitAsAskedUntil(outcome.step, *deadline)) continue;
            return {0, SocketStatus::failed, receiveTimedOut};
        }
        if (outcome.step == Step::done) return {outcome.count, SocketStatus::ok, 0};
        if (outcome.step == Step::ended) return {0, SocketStatus::endOfStream, 0};
        return {0, SocketStatus::failed, outcome.errorCode};
    }
}

bool TlsChannel::awaitRoom(SendWatch& watch) const {
    pollfd writable{fd_, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(sendCheckInterval.count()));
    // Room, or an error on the socket, means trying again. Only when a whole interval passes
    // without either is the watch asked, with the count of bytes the system says the peer
    // acknowledged.
    if (ready != 0) return true;
    return !watch.stalled(SendWatch::Clock::now(), bytesAcknowledged(static_cast<SocketHandle>(fd_)));
}

SocketIo TlsChannel::sendAll(std::string_view bytes) {
    SendWatch watch;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A message of 3,221,225,472 bytes goes as pieces of 2,147,483,647 and 1,073,741,825.
        // `sent` stays put while a piece waits, so the retry offers the same bytes and length, as
        // OpenSSL demands.
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, INT32_MAX));
        bool moved = false;
        const Outcome outcome = attempt([&] {
            BIO* socketBio = library_.SSL_get_wbio(ssl_);
            const std::uint64_t before = library_.BIO_number_written(socketBio);
            const int result = library_.SSL_write(ssl_, bytes.data() + sent, piece);
            // A record the library could only partly write still moved bytes.
            moved = library_.BIO_number_written(socketBio) > before;
            return result;
        });
        if (moved) watch.tookBytes();
        if (outcome.step == Step::waitToWrite) {
            watch.blocked(SendWatch::Clock::now());
            if (awaitRoom(watch)) continue;
            return {sent, SocketStatus::failed, sendStalled};
        }
        // A write may first need something from the peer; after that wait the same piece is
        // offered again.
        if (waitAsAsked(outcome.step)) continue;
        // A connection that has ended carries no error code, so it is reported as EPIPE, like a
        // write to a closed socket.
        if (outcome.step != Step::done)
            return {sent, SocketStatus::failed, outcome.errorCode != 0 ? outcome.errorCode : EPIPE};
        // Partial writes are not enabled in the context, so success means that the whole piece was
        // taken.
        sent += outcome.count;
    }
    return {sent, SocketStatus::ok, 0};
}

void TlsChannel::finishSending() {
    for (;;) {
        const Outcome outcome = attempt([&] {
            const int result = library_.SSL_shutdown(ssl_);
            // A 0 from SSL_shutdown is no failure, but attempt would treat it as one and ask for
            // its error; as 1 it counts as done.
            return result == 0 ? 1 : result;  // our goodbye is out; theirs comes to the reader
        });
        // Only a full socket is worth another try. After any other outcome, failure included, the
        // sending direction is closed.
        if (outcome.step != Step::waitToWrite) break;
        waitAsAsked(outcome.step);
    }
    ::shutdown(fd_, SHUT_WR);
}

SocketIo tlsReceive(TlsChannel& channel, std::span<char> buffer) { return channel.receive(buffer, std::nullopt); }

SocketIo tlsReceiveWithin(TlsChannel& channel, std::span<char> buffer, std::chrono::milliseconds limit) {
    // The limit becomes a fixed point in time here, so records without data do not extend it.
    return channel.receive(buffer, std::chrono::steady_clock::now() + limit);
}

SocketIo tlsSendAll(TlsChannel& channel, std::string_view bytes) { return channel.sendAll(bytes); }

void tlsFinishSending(TlsChannel& channel) { channel.finishSending(); }

std::uint64_t tlsBytesWritten(const TlsChannel& channel) { return channel.bytesWritten(); }

}  // namespace gocl::platform

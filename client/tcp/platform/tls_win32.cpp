/*
 * Carries a client's TLS stream over a connected socket, using Schannel. startTls acquires
 * credentials, runs the handshake, describes the server's certificate, and gives the finished
 * context, with bytes read past the handshake, to a new TlsChannel. After that one thread
 * receives, by decrypting what the socket brought and copying it out, while another encrypts and
 * sends one record after another. The two threads share the security context under a lock, and an
 * atomic flag that tells the reader our goodbye is out. Finishing the sending must follow the last
 * send, because it closes that direction of the socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "fingerprint.hpp"
#include "tls.hpp"
#include "platform/win32_errors.hpp"
#include "platform/win32_text.hpp"

namespace gocl::platform {

// The system's TLS does the records; this class moves them. The system does
// not promise that one connection may encrypt on one thread while it
// decrypts on another, so the two take turns under `lock_` for those calls
// alone; the socket is used outside it.
class TlsChannel {
public:
    // `received` may already hold the server's first records, read together with the end of the
    // handshake. `handshakeBytes` is where the written count starts, so that the total covers the
    // whole connection.
    TlsChannel(SocketHandle socket, CredHandle credentials, CtxtHandle context, SecPkgContext_StreamSizes sizes,
               std::string received, std::uint64_t handshakeBytes)
        : socket_(socket),
          credentials_(credentials),
          context_(context),
          sizes_(sizes),
          received_(std::move(received)),
          written_(handshakeBytes) {}

    // With a deadline, fails with `receiveTimedOut` once it has passed
    // before any of the server's data came.
    SocketIo receive(std::span<char> buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
    SocketIo sendAll(std::string_view bytes);
    void finishSending();
    // Takes no lock: the count is atomic, so asking for it does not wait for a record being
    // encrypted.
    std::uint64_t bytesWritten() const { return written_.load(); }

private:
    // Only `data` changes the reader's buffers. `needMore` leaves `received_` as it was, so that
    // the next bytes can be appended to the partial record.
    enum class Decrypted { data, needMore, ended, renegotiate, failed };
    Decrypted decrypt();

    SocketHandle socket_;
    CredHandle credentials_;
    CtxtHandle context_;
    // Fixed once the handshake is done: the room a record needs before and after its data, and the
    // most data one record may hold.
    SecPkgContext_StreamSizes sizes_;
    std::mutex lock_;
    // The reader's alone: records not yet decrypted, and data not yet taken.
    std::string received_;
    // The bytes from `plainTaken_` to the end are still owed to the caller. A record of 1000 bytes
    // read through a 400-byte buffer goes out as 400, 400 and 200 before another is decrypted.
    std::string plain_;
    std::size_t plainTaken_ = 0;
    // Stays set: once the server's goodbye was read, later receives report the end without
    // touching the socket.
    bool ended_ = false;
    // The writer's alone: one record at a time.
    std::string record_;
    // Set by the writer and read by the reader, outside the lock, hence atomic.
    std::atomic<bool> goodbyeSent_{false};
    // Counts bytes the socket took, not the caller's data, and includes those of a send that
    // failed partway.
    std::atomic<std::uint64_t> written_;
};

namespace {

// Used for the handshake and the goodbye alike. ISC_REQ_ALLOCATE_MEMORY makes the system allocate
// each outgoing token, which is why sendToken has to free it. ISC_REQ_MANUAL_CRED_VALIDATION
// leaves the certificate to untrustedBecause.
constexpr DWORD contextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                               ISC_REQ_MANUAL_CRED_VALIDATION;

// A server that neither finishes nor fails the handshake in this time is
// given up on.
constexpr DWORD handshakeLimitMs = 10000;

// wchar_t is 16 bits wide on Windows, so UTF-16 units carry over one for one, surrogate pairs
// included.
std::wstring wide(const std::string& text) {
    const std::u16string converted = win32::utf8ToUtf16(text);
    return std::wstring(converted.begin(), converted.end());
}

std::string narrow(const wchar_t* text) { return win32::utf16ToUtf8(reinterpret_cast<const char16_t*>(text)); }

std::string statusText(SECURITY_STATUS status) { return win32::errorText(static_cast<DWORD>(status)); }

// Sets an option that stays on the socket until changed; zero means no limit. Windows takes the
// value as a DWORD of milliseconds, not as a timeval.
void limitReceiveWait(SocketHandle socket, DWORD milliseconds) {
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
}

// Sends a token the system allocated and frees it, whether or not the send succeeds. A step that
// produced no token counts as success. `written` grows by what really went out, even when the send
// fails.
std::optional<std::string> sendToken(SocketHandle socket, SecBuffer& token, std::uint64_t& written) {
    if (token.cbBuffer == 0 || token.pvBuffer == nullptr) return std::nullopt;
    const SocketIo sent = sendAll(socket, std::string_view(static_cast<const char*>(token.pvBuffer), token.cbBuffer));
    written += sent.count;
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    if (sent.status != SocketStatus::ok) return sendFailureText(sent.errorCode);
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Rounds up, so that 0.3 ms left is still a wait of 1 ms instead of none; a deadline already
// passed gives zero, not a negative wait.
std::chrono::milliseconds timeLeftUntil(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::string noAnswerText() { return "no answer within " + std::to_string(handshakeLimitMs / 1000) + " s"; }

// More of the server's handshake, by `deadline`: one limit for the whole
// handshake, however the server trickles it. The first byte of a TLS
// server's is a handshake record or an alert.
std::optional<std::string> receiveMore(SocketHandle socket, std::string& input, bool& checkedFirstByte,
                                       Clock::time_point deadline) {
    // Rounds down, so less than a millisecond left counts as expired. The check below also keeps
    // zero from reaching the socket option, where it would mean waiting without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return noAnswerText();
    limitReceiveWait(socket, static_cast<DWORD>(left));
    char chunk[16384];
    const SocketIo received = receive(socket, chunk);
    if (received.status == SocketStatus::endOfStream) return std::string("the connection ended during the handshake");
    if (received.status == SocketStatus::failed) {
        if (received.errorCode == WSAETIMEDOUT) return noAnswerText();
        return receiveFailureText(received.errorCode);
    }
    // Only the first chunk is looked at: later ones can start in the middle of a record, where the
    // byte may have any value.
    if (!checkedFirstByte) {
        checkedFirstByte = true;
        if (chunk[0] != 0x16 && chunk[0] != 0x15) return std::string("the server does not speak TLS");
    }
    // Appended rather than assigned, because `input` may hold the beginning of a message that was
    // still incomplete.
    input.append(chunk, received.count);
    return std::nullopt;
}

// Why the handshake failed; nothing when it succeeded, with what came after
// it in `input`.
std::optional<std::string> shakeHands(SocketHandle socket, CredHandle& credentials, CtxtHandle& context,
                                      wchar_t* targetName, std::string& input, std::uint64_t& written) {
    // Taken once, before the first step, so that each later receive only gets what remains of the
    // limit.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(handshakeLimitMs);
    SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outToken};
    DWORD attributes = 0;
    // The first call has no input and creates the context; its token is the client's opening
    // message. As the server must still answer, any status but SEC_I_CONTINUE_NEEDED is a failure
    // here.
    SECURITY_STATUS status = InitializeSecurityContextW(&credentials, nullptr, targetName, contextFlags, 0, 0, nullptr,
                                                        0, &context, &out, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) return statusText(status);
    if (auto failure = sendToken(socket, outToken, written)) return failure;
    bool checkedFirstByte = false;
    bool needMore = true;
    for (;;) {
        if (needMore) {
            if (auto failure = receiveMore(socket, input, checkedFirstByte, deadline)) return failure;
        }
        // The second buffer goes in empty so that the system has a place to report how many bytes
        // at the end of the input it did not use.
        SecBuffer inBuffers[2] = {{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()},
                                  {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
        // `out` points at this buffer, so it is reset for each step; otherwise the size of the
        // previous token would remain in it.
        outToken = {0, SECBUFFER_TOKEN, nullptr};
        status = InitializeSecurityContextW(&credentials, &context, targetName, contextFlags, 0, 0, &in, 0, nullptr,
                                            &out, &attributes, nullptr);
        // The input stays whole and the loop reads more behind it, since the system wants the
        // message again from its first byte.
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            needMore = true;
            continue;
        }
        // Comes before the status check because a failed step can also yield a token: with
        // ISC_REQ_EXTENDED_ERROR that is the alert telling the server why.
        if (auto failure = sendToken(socket, outToken, written)) return failure;
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return statusText(status);
        // What the call did not take belongs to the next step, or to the data.
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
            // The count refers to the end of the input: with 1200 bytes given and 200 reported as
            // extra, the first 1000 are dropped and the last 200 kept.
            input.erase(0, input.size() - inBuffers[1].cbBuffer);
        } else {
            input.clear();
        }
        if (status == SEC_E_OK) return std::nullopt;
        // Leftover bytes may already be a complete message, so they are tried first. Waiting on
        // the socket instead could last until the deadline, with the server itself waiting for us.
        needMore = input.empty();
    }
}

// True for an IPv4 or IPv6 address in text form; the 16 bytes hold the longer of the two.
bool isIpAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Each step runs only if those before it succeeded, and the handles that were opened are closed
// either way, the hash before its algorithm. On failure the fingerprint is an empty string.
std::string sha256Of(const unsigned char* bytes, DWORD length) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0;
    done = done && BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    done = done && BCryptHashData(hash, const_cast<unsigned char*>(bytes), length, 0) == 0;
    done = done && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    return done ? fingerprintText(digest, sizeof digest) : std::string();
}

// Only a label for display: when the query fails or the protocol is neither of the two, it is
// plain "TLS", and the connection goes on.
std::string versionOf(CtxtHandle& context) {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return "TLS";
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
    if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
    return "TLS";
}

// Which side of its validity the certificate is on, in the words OpenSSL
// uses, so that both builds say the same.
std::string timeInvalidity(PCCERT_CONTEXT certificate) {
    // A null time means now. The result is negative when now lies before the start of the
    // validity.
    return CertVerifyTimeValidity(nullptr, certificate->pCertInfo) < 0 ? "certificate is not yet valid"
                                                                       : "certificate has expired";
}

// Why the system's store and the host name do not vouch for `certificate`.
std::optional<std::string> untrustedBecause(PCCERT_CONTEXT certificate, const std::wstring& host) {
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store is passed along because it holds the intermediate certificates
    // the server sent, which the chain may need to reach a root.
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0, nullptr,
                                 &chain)) {
        return "cannot build its chain: " + win32::lastErrorText();
    }
    // Some versions of the system pass an unknown root through the policy:
    // the chain's own status is checked as well.
    const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The name the certificate must match. The structure wants a mutable pointer, hence the cast.
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    // The return value only says whether the check could be carried out; its outcome is in
    // `verdict.dwError`.
    const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
    CertFreeCertificateChain(chain);
    if (!checked) return "cannot check it: " + win32::lastErrorText();
    switch (verdict.dwError) {
        case 0:
            // The date is tested first, so a chain that is both out of date and without a known
            // root is reported by its date.
            if (chainErrors & CERT_TRUST_IS_NOT_TIME_VALID) return timeInvalidity(certificate);
            if (chainErrors != 0) return std::string("no trusted authority vouches for it");
            return std::nullopt;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
            return std::string("hostname mismatch");
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return timeInvalidity(certificate);
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
            return std::string("no trusted authority vouches for it");
        default:
            return win32::errorText(verdict.dwError);
    }
}

// Gathers what the caller needs to decide on trust. Without a certificate the subject and
// fingerprint stay empty and the reason says so.
TlsPeer describePeer(CtxtHandle& context, const std::wstring& host) {
    TlsPeer peer;
    peer.version = versionOf(context);
    PCCERT_CONTEXT certificate = nullptr;
    if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
        certificate == nullptr) {
        peer.untrustedBecause = "the server showed no certificate";
        return peer;
    }
    // A longer subject is cut to fit, with its terminating zero kept.
    wchar_t subject[512] = {};
    CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject, 512);
    peer.subject = narrow(subject);
    // Hashes the certificate's encoded bytes as a whole, so the same certificate gives the same
    // fingerprint on every platform.
    peer.fingerprint = sha256Of(certificate->pbCertEncoded, certificate->cbCertEncoded);
    peer.untrustedBecause = untrustedBecause(certificate, host);
    // Releases the reference that the query handed out, after the last use of the certificate.
    CertFreeCertificateContext(certificate);
    return peer;
}

}  // namespace

// The order matters: the record sizes can be asked for only once the handshake is complete, and
// the channel is made last, from the finished context and its sizes.
TlsStarted startTls(SocketHandle handle, const std::string& host) {
    SCHANNEL_CRED wanted{};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // Judged after the handshake, so that an unknown server can be shown
    // and pinned rather than only refused.
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle credentials{};
    TimeStamp expiry{};
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &wanted,
                                  nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) return {nullptr, {}, Error{"TLS unavailable: " + statusText(status)}};
    const std::wstring name = wide(host);
    CtxtHandle context{};
    std::string leftOver;
    std::uint64_t written = 0;
    // The server name goes out only for a name: the TLS standard forbids
    // an address there.
    std::wstring sentName = isIpAddress(host) ? std::wstring() : name;
    const std::optional<std::string> failure =
        shakeHands(handle, credentials, context, sentName.empty() ? nullptr : sentName.data(), leftOver, written);
    // Lifted before the result is looked at: the handshake's last limit would otherwise remain on
    // the socket and cut off later receives on a quiet connection.
    limitReceiveWait(handle, 0);
    if (failure) return {nullptr, {}, Error{"TLS handshake failed: " + *failure}};
    SecPkgContext_StreamSizes sizes{};
    status = QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK) return {nullptr, {}, Error{"TLS handshake failed: " + statusText(status)}};
    // Gets the host as given, not the name that was sent, so a certificate is checked against an
    // address too.
    TlsPeer peer = describePeer(context, name);
    // The channel keeps the credentials as well as the context, because the goodbye is made with
    // both.
    return {new TlsChannel(handle, credentials, context, sizes, std::move(leftOver), written), std::move(peer),
            std::nullopt};
}

// Decrypts one record, in place, from the front of `received_`. It replaces `plain_`, so receive
// calls it only when all earlier data has been taken.
TlsChannel::Decrypted TlsChannel::decrypt() {
    // Schannel wants four buffers: the input and three empty ones. On success it relabels them as
    // header, data, trailer and whatever follows the record.
    SecBuffer buffers[4] = {{static_cast<unsigned long>(received_.size()), SECBUFFER_DATA, received_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status;
    {
        const std::lock_guard<std::mutex> held(lock_);
        status = DecryptMessage(&context_, &message, 0, nullptr);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::needMore;
    if (status == SEC_I_CONTEXT_EXPIRED || status == SEC_E_CONTEXT_EXPIRED) return Decrypted::ended;  // its goodbye
    // A new handshake in the middle of the stream would have the reader send
    // between the writer's records; the listener side refuses it as well.
    if (status == SEC_I_RENEGOTIATE) return Decrypted::renegotiate;
    if (status != SEC_E_OK) return Decrypted::failed;
    std::string extra;
    plain_.clear();
    plainTaken_ = 0;
    // The data buffer points into `received_`, so it is copied out before that string is replaced.
    // For the extra part only the length is used: with 5000 bytes received and 900 extra, the last
    // 900 are kept.
    for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA)
            plain_.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
        if (buffer.BufferType == SECBUFFER_EXTRA)
            extra.assign(received_.data() + received_.size() - buffer.cbBuffer, buffer.cbBuffer);
    }
    received_ = std::move(extra);
    return Decrypted::data;
}

// Bytes left from the handshake or an earlier record are decrypted before the socket is waited on,
// since a whole record may be there already. A record without data leaves `plain_` empty, and the
// loop simply goes on.
SocketIo TlsChannel::receive(std::span<char> buffer, std::optional<Clock::time_point> deadline) {
    bool needMore = received_.empty();
    for (;;) {
        // Comes before any decrypting or reading, so data in hand is delivered without waiting,
        // even when it is less than the buffer could hold.
        if (plainTaken_ < plain_.size()) {
            const std::size_t count = std::min(buffer.size(), plain_.size() - plainTaken_);
            std::memcpy(buffer.data(), plain_.data() + plainTaken_, count);
            plainTaken_ += count;
            return {count, SocketStatus::ok, 0};
        }
        if (ended_) return {0, SocketStatus::endOfStream, 0};
        if (!needMore) {
            // Each `continue` restarts the outer loop, which then delivers the data or reports the
            // end. Only `needMore` falls through to the socket.
            switch (decrypt()) {
                case Decrypted::data:
                    needMore = received_.empty();
                    continue;
                case Decrypted::ended:
                    ended_ = true;
                    continue;
                case Decrypted::failed:
                    return {0, SocketStatus::failed, tlsProtocolFailure};
                case Decrypted::renegotiate:
                    return {0, SocketStatus::failed, tlsRenegotiationRefused};
                case Decrypted::needMore:
                    break;
            }
        }
        char chunk[16384];
        // The time left is worked out anew on each pass, so records without data use up the limit
        // instead of renewing it.
        const SocketIo received =
            deadline ? receiveWithin(socket_, chunk, timeLeftUntil(*deadline)) : platform::receive(socket_, chunk);
        if (received.status == SocketStatus::endOfStream) {
            // Once our goodbye is out, some versions of the system take the
            // server's as a record with nothing in it: the stream's end at a
            // record's boundary is then its end, not a cut.
            if (goodbyeSent_.load() && received_.empty()) return {0, SocketStatus::endOfStream, 0};
            // Without a goodbye the data may have been cut off anywhere, so this must not look
            // like a normal end.
            return {0, SocketStatus::failed, tlsCutShort};
        }
        if (received.status == SocketStatus::failed) return received;
        received_.append(chunk, received.count);
        needMore = false;
    }
}

// Splits the bytes into records and counts only the caller's data in its result. If a record may
// hold 16384 bytes, 40000 go out as 16384, 16384 and 7232. An empty message succeeds without
// sending a record.
SocketIo TlsChannel::sendAll(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, sizes_.cbMaximumMessage);
        // Header, data and trailer lie side by side, so that encryption happens in place and one
        // send carries the record. The string keeps its capacity, so later records of the same
        // size or less need no new allocation.
        record_.resize(sizes_.cbHeader + piece + sizes_.cbTrailer);
        std::memcpy(record_.data() + sizes_.cbHeader, bytes.data() + sent, piece);
        SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record_.data()},
                                {static_cast<unsigned long>(piece), SECBUFFER_DATA, record_.data() + sizes_.cbHeader},
                                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record_.data() + sizes_.cbHeader + piece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status;
        {
            // Released before the send, which may block for long: the reader can go on decrypting
            // meanwhile.
            const std::lock_guard<std::mutex> held(lock_);
            status = EncryptMessage(&context_, 0, &message, 0);
        }
        if (status != SEC_E_OK) return {sent, SocketStatus::failed, tlsProtocolFailure};
        // Summed from the buffers, not taken from `record_`, because the trailer reserved is the
        // largest possible and the one written may be shorter.
        const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        const SocketIo written = platform::sendAll(socket_, std::string_view(record_.data(), length));
        // Added before the status check, so that a partly sent record is counted too.
        written_ += written.count;
        // `sent` leaves out the failed record, although some of its bytes may have reached the
        // socket.
        if (written.status != SocketStatus::ok) return {sent, SocketStatus::failed, written.errorCode};
        sent += piece;
    }
    return {sent, SocketStatus::ok, 0};
}

// Needs no loop for the server's goodbye: that one arrives through receive, which may still be
// running on the other thread.
void TlsChannel::finishSending() {
    DWORD shutdownToken = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdownToken, SECBUFFER_TOKEN, &shutdownToken};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    SecBuffer goodbye{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc goodbyeDesc{SECBUFFER_VERSION, 1, &goodbye};
    DWORD attributes = 0;
    {
        const std::lock_guard<std::mutex> held(lock_);
        // This only marks the context as closing; the call after it produces the goodbye record.
        // If marking fails, the token stays empty and sendToken sends nothing.
        if (ApplyControlToken(&context_, &controlDesc) == SEC_E_OK) {
            InitializeSecurityContextW(&credentials_, &context_, nullptr, contextFlags, 0, 0, nullptr, 0, nullptr,
                                       &goodbyeDesc, &attributes, nullptr);
        }
    }
    // Marked before it goes: the server's answer, and its end of the
    // stream, may reach the reader before this thread runs again.
    goodbyeSent_.store(true);
    // A plain counter for sendToken, which cannot take the atomic one by reference. A failed send
    // is ignored, as the direction is closed next in any case.
    std::uint64_t goodbyeBytes = 0;
    (void)sendToken(socket_, goodbye, goodbyeBytes);
    written_ += goodbyeBytes;
    // Last, because nothing can be sent once this direction is closed, the goodbye included.
    shutdownSending(socket_);
}

SocketIo tlsReceive(TlsChannel& channel, std::span<char> buffer) { return channel.receive(buffer, std::nullopt); }

// The limit becomes a fixed point in time here, once, and so covers the whole call however many
// socket reads it takes.
SocketIo tlsReceiveWithin(TlsChannel& channel, std::span<char> buffer, std::chrono::milliseconds limit) {
    return channel.receive(buffer, Clock::now() + limit);
}

SocketIo tlsSendAll(TlsChannel& channel, std::string_view bytes) { return channel.sendAll(bytes); }

void tlsFinishSending(TlsChannel& channel) { channel.finishSending(); }

std::uint64_t tlsBytesWritten(const TlsChannel& channel) { return channel.bytesWritten(); }

}  // namespace gocl::platform

#include "server_trust.hpp"

#include <optional>

#include "console.hpp"
#include "known_servers.hpp"
#include "platform/console_io.hpp"
#include "platform/files.hpp"

namespace gocl {
namespace {

constexpr std::string_view knownServersName = "known_servers";
constexpr std::string_view connectingFailed = "Error while connecting to the server\n";

struct KnownServers {
    std::optional<std::string> folder;
    std::string path;
    std::string text;
};

KnownServers readKnownServers() {
    KnownServers known;
    known.folder = platform::configurationFolder();
    if (!known.folder) return known;
    known.path = platform::pathIn(*known.folder, knownServersName);
    known.text = platform::readWholeFile(known.path).value_or(std::string());
    return known;
}

// The server chose its subject: no byte of it may act on the terminal.
std::string shownSubject(const platform::TlsPeer& peer) {
    std::string subject = peer.subject;
    for (char& c : subject) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return subject;
}

std::string certificateText(const std::string& server, const platform::TlsPeer& peer) {
    return "The certificate of " + server + " is not trusted: " + peer.untrustedBecause.value_or("unknown") +
           "\n  subject: " + shownSubject(peer) + "\n  SHA-256: " + peer.fingerprint + "\n";
}

void refuseChanged(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    printPlain(std::string(connectingFailed) + "WARNING: " + server +
               " showed another certificate than the one trusted for it before.\n"
               "Someone may be reading this connection. Showed now:\n  subject: " +
               shownSubject(peer) + "\n  SHA-256: " + peer.fingerprint +
               "\nIf the server's owner says the certificate was renewed, remove the line for " + server + " from " +
               known.path + " and connect again.\n");
}

void refuseUnknown(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    const std::string where = known.folder ? known.path : "the known-servers file";
    printPlain(std::string(connectingFailed) + certificateText(server, peer) +
               "To trust it, check the fingerprint with the server's owner, then connect once from a terminal\n"
               "and answer yes, or add this line to " +
               where + ":\n" + server + " " + peer.fingerprint + "\n");
}

bool pin(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    if (!known.folder) {
        printPlain(std::string(connectingFailed) + "Cannot remember the certificate: no configuration folder\n");
        return false;
    }
    const std::string updated = withPin(known.text, server, peer.fingerprint);
    if (const auto failure = platform::replaceFile(*known.folder, known.path, updated)) {
        printPlain(std::string(connectingFailed) + "Cannot remember the certificate: " + failure->text + "\n");
        return false;
    }
    printPlain("Remembered in " + known.path + "\n");
    return true;
}

bool askToTrust(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    printPlain(certificateText(server, peer) + "Trust it from now on for " + server + "? (yes/no) ");
    const Result<std::string> answer = readWord();
    if (answer.error || answer.value != "yes") {
        printPlain(std::string(connectingFailed) + "The certificate of " + server + " was not trusted\n");
        return false;
    }
    return pin(server, peer, known);
}

}  // namespace

bool confirmServerTrust(const std::string& server, const platform::TlsPeer& peer) {
    const KnownServers known = readKnownServers();
    const std::optional<std::string> pinned = pinnedFingerprint(known.text, server);
    switch (judgeCertificate(!peer.untrustedBecause, pinned, peer.fingerprint)) {
        case TrustVerdict::trusted:
        case TrustVerdict::pinned:
            return true;
        case TrustVerdict::changed:
            refuseChanged(server, peer, known);
            return false;
        case TrustVerdict::unknown:
            break;
    }
    if (!platform::standardInputIsConsole()) {
        refuseUnknown(server, peer, known);
        return false;
    }
    return askToTrust(server, peer, known);
}

std::string securedConnectionText(const platform::TlsPeer& peer) {
    return "Secured with " + peer.version + "; certificate " + shownSubject(peer) + ", SHA-256 " + peer.fingerprint +
           "\n";
}

}  // namespace gocl

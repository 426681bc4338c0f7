/*
 * Decides whether a secured connection may go on, by weighing the system's verdict on the
 * certificate against the pins in the known-servers file. confirmServerTrust loads that file into
 * a KnownServers, looks up the server's pin and acts on the verdict: go on, refuse with a warning,
 * or handle an unknown certificate. An unknown one leads to a question when there is a folder for
 * pins and a console to answer at, else to a refusal with instructions. A yes goes through pin,
 * which looks the server up again in the file's current text before appending. Nothing is kept in
 * memory between calls.
 */
#include "server_trust.hpp"

#include <optional>

#include "console.hpp"
#include "known_servers.hpp"
#include "platform/console_io.hpp"
#include "platform/files.hpp"
#include "quote.hpp"

namespace gocl {
namespace {

constexpr std::string_view knownServersName = "known_servers";
constexpr std::string_view connectingFailed = "Error while connecting to the server\n";

// Either `folder` is set and `path` and `text` belong to it, or `folder` is absent and
// `missingFolderReason` says why. Check `folder` before using `path`.
struct KnownServers {
    std::optional<std::string> folder;
    std::string path;
    std::string text;
    std::string missingFolderReason;
};

// An unreadable file is never taken for an empty one: a pin in it could be
// the only thing that tells an impostor apart.
Result<KnownServers> readKnownServers() {
    KnownServers known;
    Result<std::string> folder = platform::configurationFolder();
    if (folder.error) {
        // Having no folder is not an error here: `text` stays empty, so there are no pins, yet a
        // certificate the system vouches for can still go on. The reason is kept for refuseUnknown
        // to print.
        known.missingFolderReason = folder.error->text;
        return {std::move(known), std::nullopt};
    }
    known.folder = std::move(folder.value);
    known.path = platform::pathIn(*known.folder, knownServersName);
    Result<std::string> read = platform::readFileIfPresent(known.path);
    if (read.error) return {{}, Error{"Cannot read the known servers: " + read.error->text}};
    known.text = std::move(read.value);
    return {std::move(known), std::nullopt};
}

// The server chose its subject: no character of it may act on the terminal.
std::string shownSubject(const platform::TlsPeer& peer) {
    const std::string quoted = quoteText(peer.subject);
    // Drops the first and last characters, the quotes around the quoted form, and keeps the
    // escapes between them.
    return quoted.substr(1, quoted.size() - 2);
}

// Shared by the question and by refuseUnknown, so the user compares the same subject and
// fingerprint in both. It ends with a line feed, so callers can add their next sentence directly.
std::string certificateText(const std::string& server, const platform::TlsPeer& peer) {
    return "The certificate of " + server + " is not trusted: " + peer.untrustedBecause.value_or("unknown") +
           "\n  subject: " + shownSubject(peer) + "\n  SHA-256: " + peer.fingerprint + "\n";
}

void refuseChanged(const std::string& server, const platform::TlsPeer& peer, const std::string& path) {
    printPlain(std::string(connectingFailed) + "WARNING: " + server +
               " showed another certificate than the one trusted for it before.\n"
               "Someone may be reading this connection. Showed now:\n  subject: " +
               shownSubject(peer) + "\n  SHA-256: " + peer.fingerprint +
               "\nIf the server's owner says the certificate was renewed, remove the line for " + server + " from " +
               path + " and connect again.\n");
}

void refuseUnknown(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    // Without a folder there is no path to name, so the advice below about adding a line would be
    // useless.
    if (!known.folder) {
        printPlain(std::string(connectingFailed) + certificateText(server, peer) +
                   "It cannot be pinned either: there is no folder to keep pins in (" + known.missingFolderReason +
                   ")\n");
        return;
    }
    // The last line printed is the server's key, a blank and the fingerprint, ready to be copied
    // into the file as it stands.
    printPlain(std::string(connectingFailed) + certificateText(server, peer) +
               "To trust it, check the fingerprint with the server's owner, then connect once from a terminal\n"
               "and answer yes, or add this line to " +
               known.path + ":\n" + server + " " + peer.fingerprint + "\n");
}

// Appends the pin under the file's lock, reading the file again there: a
// pin another client made meanwhile is kept, and one for this server that
// differs from ours is a warning, not something to overwrite.
bool pin(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    // Filled by the callback while the file is locked and read after appendLocked returns, which
    // is how a pin found there gets out to the checks below.
    std::optional<std::string> pinnedMeanwhile;
    const auto addition = [&](std::string_view current) {
        pinnedMeanwhile = pinnedFingerprint(current, server);
        // An empty addition leaves the text as it was when this server already has a pin, so a
        // second line for the same key is not written.
        return pinnedMeanwhile ? std::string() : pinAddition(current, server, peer.fingerprint);
    };
    // Dereferences `folder`, so the caller must have made sure there is one; confirmServerTrust
    // does so before it asks.
    if (const auto failure = platform::appendLocked(*known.folder, known.path, addition)) {
        printPlain(std::string(connectingFailed) + "Cannot remember the certificate: " + failure->text + "\n");
        return false;
    }
    // A pin made meanwhile with the same fingerprint is what the user just agreed to, so it falls
    // through and counts as remembered.
    if (pinnedMeanwhile && *pinnedMeanwhile != peer.fingerprint) {
        refuseChanged(server, peer, known.path);
        return false;
    }
    printPlain("Remembered in " + known.path + "\n");
    return true;
}

// Trims blanks, tabs and line ends, then turns ASCII capitals into small letters without regard to
// the locale: "  YES\r\n" becomes "yes". Blanks inside the line stay, so "y es" matches neither
// answer.
std::string normalisedAnswer(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    // A blank line gives an empty answer, which makes readYesOrNo ask again rather than choose for
    // the user.
    if (first == std::string_view::npos) return {};
    line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
    std::string answer(line);
    for (char& c : answer) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return answer;
}

// A whole line is one answer, so nothing after it on the line can answer the
// questions that follow.
std::optional<bool> readYesOrNo() {
    for (;;) {
        const LineResult line = readLine();
        const std::string answer = normalisedAnswer(line.line);
        if (answer == "yes") return true;
        if (answer == "no") return false;
        // Looked at only after the answer, so a "yes" that arrives together with an error, such as
        // a last line cut by the end of input, still counts. Without this exit the loop would ask
        // forever once input has ended.
        if (line.error) return std::nullopt;
        printPlain("Please answer yes or no: ");
    }
}

TrustDecision askToTrust(const std::string& server, const platform::TlsPeer& peer, const KnownServers& known) {
    printPlain(certificateText(server, peer) + "Trust it from now on for " + server + "? (yes/no) ");
    // No answer at all is taken as no: only an explicit yes leads to a pin.
    if (readYesOrNo().value_or(false) != true) {
        printPlain(std::string(connectingFailed) + "The certificate of " + server + " was not trusted\n");
        return TrustDecision::refused;
    }
    return pin(server, peer, known) ? TrustDecision::pinnedNow : TrustDecision::refused;
}

}  // namespace

TrustDecision confirmServerTrust(const std::string& server, const platform::TlsPeer& peer) {
    const Result<KnownServers> known = readKnownServers();
    if (known.error) {
        printPlain(std::string(connectingFailed) + known.error->text + "\n");
        return TrustDecision::refused;
    }
    const std::optional<std::string> pinned = pinnedFingerprint(known.value.text, server);
    // An absent `untrustedBecause` means the system vouches for the certificate, hence the
    // negation.
    switch (judgeCertificate(!peer.untrustedBecause, pinned, peer.fingerprint)) {
        case TrustVerdict::trusted:
        case TrustVerdict::pinned:
            return TrustDecision::trusted;
        case TrustVerdict::changed:
            refuseChanged(server, peer, known.value.path);
            return TrustDecision::refused;
        case TrustVerdict::unknown:
            break;
    }
    // A question makes sense only if the answer can be stored and a person can give it. With input
    // from a pipe, the next chat line would otherwise be read as the answer.
    if (!known.value.folder || !platform::standardInputIsConsole()) {
        refuseUnknown(server, peer, known.value);
        return TrustDecision::refused;
    }
    return askToTrust(server, peer, known.value);
}

std::string securedConnectionText(const platform::TlsPeer& peer) {
    return "Secured with " + peer.version + "; certificate " + shownSubject(peer) + ", SHA-256 " + peer.fingerprint +
           "\n";
}

}  // namespace gocl

/*
 * Looks up and composes lines of a pin list, and weighs a certificate against a pin, all on text
 * in memory. A lookup cuts the text into lines, splits each into server and fingerprint, and
 * compares servers by their keys. The pin it finds is what the verdict starts from; the system
 * store's opinion counts only when there is no pin.
 */
#include "known_servers.hpp"

#include "server_key.hpp"

namespace gocl {
namespace {

struct Entry {
    std::string_view server;
    std::string_view fingerprint;
};

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Splits at the first blank: "h:1  ab:cd\r" gives "h:1" and "ab:cd". The line is trimmed
// beforehand, so something always follows the gap and the fingerprint is never empty. Both views
// point into the caller's text.
std::optional<Entry> entryOf(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return std::nullopt;
    return Entry{line.substr(0, gap), trimmed(line.substr(gap))};
}

// Fingerprints are shown in capitals; one pasted in small letters is the same.
std::string upperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Calls `visit(line)` for each line, without its line feed.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string> pinnedFingerprint(std::string_view knownServers, std::string_view server) {
    std::optional<std::string> found;
    forEachLine(knownServers, [&](std::string_view line) {
        const std::optional<Entry> entry = entryOf(line);
        // The first line that matches wins; later ones for the same server are passed over.
        if (entry && !found && serverKey(entry->server) == server) found = upperCase(entry->fingerprint);
    });
    return found;
}

std::string pinAddition(std::string_view knownServers, std::string_view server, std::string_view fingerprint) {
    std::string addition;
    if (!knownServers.empty() && knownServers.back() != '\n') addition.push_back('\n');
    addition.append(server).append(" ").append(fingerprint).push_back('\n');
    return addition;
}

TrustVerdict judgeCertificate(bool storeVouches, const std::optional<std::string>& pin, std::string_view fingerprint) {
    // The comparison is exact, so `fingerprint` must be in capitals, as `pinnedFingerprint`
    // returns the pin.
    if (pin) return *pin == fingerprint ? TrustVerdict::pinned : TrustVerdict::changed;
    return storeVouches ? TrustVerdict::trusted : TrustVerdict::unknown;
}

}  // namespace gocl

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gocl {

// The servers the user chose to trust on first use, one per line:
// "HOST:PORT FINGERPRINT", the fingerprint being the SHA-256 of the
// certificate in colon-separated hexadecimal. Lines starting with '#' and
// blank lines are kept as they are.

// The fingerprint pinned for `server`, a key as `serverKey` makes it; the
// file's own spellings are read as their keys. Nothing when there is none.
std::optional<std::string> pinnedFingerprint(std::string_view knownServers, std::string_view server);

// What to append to `knownServers` to pin `server` to `fingerprint`: its
// line, after a line feed when the file lacks its last one. New pins are
// appended, never rewritten into the file, so that no other line is touched.
std::string pinAddition(std::string_view knownServers, std::string_view server, std::string_view fingerprint);

// What to make of the certificate a server showed.
enum class TrustVerdict {
    trusted,  // the system's trust store vouches for it and nothing is pinned
    pinned,   // it is the one the user pinned for this server
    changed,  // another one than the user pinned: refused, whatever the store says
    unknown,  // neither vouched for nor pinned: the user may pin it
};

TrustVerdict judgeCertificate(bool storeVouches, const std::optional<std::string>& pin, std::string_view fingerprint);

}  // namespace gocl

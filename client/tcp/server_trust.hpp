#pragma once

#include <string>

#include "platform/tls.hpp"

namespace gocl {

enum class TrustDecision {
    refused,    // said after "Error while connecting to the server"
    trusted,    // vouched for by the system, or pinned before
    pinnedNow,  // the user pinned it at the question just now
};

// Decides whether to go on with a secured connection to `server` (its key,
// as `serverKey` makes it): a certificate the system vouches for or the user
// pinned goes on; a pinned server that shows another certificate is refused;
// an unknown one is shown, and pinned if the user, at a terminal, says so.
TrustDecision confirmServerTrust(const std::string& server, const platform::TlsPeer& peer);

// The line that says how the connection is secured.
std::string securedConnectionText(const platform::TlsPeer& peer);

}  // namespace gocl

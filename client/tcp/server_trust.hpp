#pragma once

#include <string>

#include "platform/tls.hpp"

namespace gocl {

// Decides whether to go on with a secured connection to `server`
// ("host:port" as the user wrote it): a certificate the system vouches for
// or the user pinned goes on; a pinned server that shows another certificate
// is refused; an unknown one is shown, and pinned if the user, at a
// terminal, says so. What is refused is said after "Error while connecting
// to the server".
bool confirmServerTrust(const std::string& server, const platform::TlsPeer& peer);

// The line that says how the connection is secured.
std::string securedConnectionText(const platform::TlsPeer& peer);

}  // namespace gocl

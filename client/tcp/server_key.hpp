#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gocl {

// The one spelling under which a server's pin is kept and looked up, from
// "host:port" as written: a host name in small letters ("" is this machine,
// "localhost"), an IPv4 literal in dotted decimal, an IPv6 literal in its
// standard text form within brackets (a zone kept as written), and a decimal
// port without leading zeros or a service name in small letters. A name and
// the address it resolves to stay two keys: the certificate answers for a
// name or for an address, never for both at once. Nothing for an address
// that is not "host:port".
std::optional<std::string> serverKey(std::string_view hostPort);

// The host a secured connection verifies the certificate against: an empty
// host is this machine, verified as "localhost".
std::string verifiedHost(std::string_view host);

}  // namespace gocl

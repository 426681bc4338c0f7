#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gocl {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port" or "[host]:port". A bare IPv6 literal without brackets,
// a missing port or stray brackets give nothing.
std::optional<HostPort> splitHostPort(std::string_view address);

// The text of an endpoint: "host:port", with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, unsigned port);

}  // namespace gocl

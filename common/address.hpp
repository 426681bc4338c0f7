#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gocl {

struct HostPort {
    std::string host;
    std::string port;
};

// An address that asks for a secured connection: "tls://host:port", the
// scheme in any case. `rest` is the "host:port" after it.
struct Scheme {
    bool secured = false;
    std::string_view rest;
};
Scheme splitScheme(std::string_view address);

// Splits "host:port" or "[host]:port". A bare IPv6 literal without brackets,
// a missing port or stray brackets give nothing.
std::optional<HostPort> splitHostPort(std::string_view address);

// The text of an endpoint: "host:port", with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, unsigned port);

// A port written as plain decimal digits (leading zeros allowed) whose
// value is 0 to 65535; nothing for anything else.
std::optional<std::uint16_t> decimalPort(std::string_view port);

// Whether `port` is a decimal port in range or a service name (letters,
// digits and hyphens, with at least one letter) for the resolver to look up.
// Signs, blanks and numbers out of range are refused before any resolver
// sees them.
bool isPortOrServiceName(std::string_view port);

// Dotted decimal, as in "192.0.2.7".
std::string ipv4Text(std::span<const unsigned char, 4> address);

// The shortest standard form: lowercase hexadecimal groups without leading
// zeros, the first longest run of two or more zero groups written "::". An
// IPv4-mapped address is shown as the IPv4 address it carries.
std::string ipv6Text(std::span<const unsigned char, 16> address);

// The text of an endpoint as the socket layer reports it: 4 address bytes
// (IPv4) or 16 (IPv6), the port, and an IPv6 zone when there is one.
std::string endpointText(std::span<const unsigned char> address, unsigned port, std::string_view zone = {});

}  // namespace gocl

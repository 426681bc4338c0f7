/*
 * Converts between endpoint text and its host and port, working purely on characters: neither
 * direction resolves the host or checks the port's number.
 */
#include "address.hpp"

namespace gocl {

std::optional<HostPort> splitHostPort(std::string_view address) {
    // The last colon separates the port, so "[::1]:80" gives "[::1]" and "80"; "[::1]" alone is
    // cut inside its brackets and refused below.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);

    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal needs its brackets
    }
    // Only the outer pair was removed, so "[[::1]]:80" still holds brackets here and is refused.
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, unsigned port) {
    std::string text;
    const bool bracketed = host.find(':') != std::string_view::npos;
    if (bracketed) text.push_back('[');
    text.append(host);
    if (bracketed) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

}  // namespace gocl

/*
 * Takes typed server addresses apart and writes endpoints back as text. On the way in, splitScheme
 * strips the TLS prefix and splitHostPort cuts the rest at its last colon, leaving the port as
 * text for decimalPort or isPortOrServiceName to judge. On the way out, endpointText turns raw
 * address bytes into a host, and joinHostPort adds the port and any brackets. The functions share
 * no state.
 */
#include "address.hpp"

#include <array>
#include <charconv>

namespace gocl {

Scheme splitScheme(std::string_view address) {
    constexpr std::string_view tls = "tls://";
    if (address.size() < tls.size()) return {false, address};
    for (std::size_t i = 0; i < tls.size(); ++i) {
        const char c = address[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tls[i]) return {false, address};
    }
    return {true, address.substr(tls.size())};
}

std::optional<HostPort> splitHostPort(std::string_view address) {
    // The last colon, since a bracketed host has colons of its own: "[::1]:80" splits into "[::1]"
    // and "80".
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
    // The outer pair is already gone, so this catches a nested or unmatched bracket, as in
    // "[[::1]]:80".
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string text;
    const bool bracketed = host.find(':') != std::string_view::npos;
    // Exactly: a server keeps one per connection, and a short one then needs
    // no storage of its own.
    text.reserve(host.size() + port.size() + (bracketed ? 3 : 1));
    if (bracketed) text.push_back('[');
    text.append(host);
    if (bracketed) text.push_back(']');
    text.push_back(':');
    text.append(port);
    return text;
}

std::string joinHostPort(std::string_view host, unsigned port) { return joinHostPort(host, std::to_string(port)); }

namespace {

constexpr unsigned largestPort = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::uint16_t> decimalPort(std::string_view port) {
    if (port.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char digit : port) {
        if (!isDigit(digit)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
        // Checked after each digit, so the value is at most 65535 before the next multiplication
        // and a long number cannot overflow it.
        if (value > largestPort) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isPortOrServiceName(std::string_view port) {
    if (decimalPort(port)) return true;
    bool hasLetter = false;
    for (const char c : port) {
        if (!isDigit(c) && !isLetter(c) && c != '-') return false;
        hasLetter = hasLetter || isLetter(c);
    }
    // A number out of range, such as "70000", gets through the loop but has no letter, so it is
    // refused here, as is empty text.
    return hasLetter;
}

// Written here rather than by the C library, whose formatter would pull its
// whole printf machinery into memory for four numbers.
std::string ipv4Text(std::span<const unsigned char, 4> address) {
    std::string text;
    for (const unsigned char part : address) {
        if (!text.empty()) text.push_back('.');
        text.append(std::to_string(part));
    }
    return text;
}

namespace {

bool isIpv4Mapped(std::span<const unsigned char, 16> address) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (address[i] != 0) return false;
    }
    return address[10] == 0xff && address[11] == 0xff;
}

struct ZeroRun {
    std::size_t start = 0;
    std::size_t length = 0;
};

// The first longest run of zero groups; runs of one group do not count.
ZeroRun longestZeroRun(const std::array<unsigned, 8>& groups) {
    ZeroRun best;
    for (std::size_t i = 0; i < groups.size();) {
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) ++end;
        if (end - i >= 2 && end - i > best.length) best = {i, end - i};
        // A nonzero group leaves `end` at `i` and must still move on by one, or the loop would not
        // finish.
        i = end == i ? i + 1 : end;
    }
    return best;
}

void appendHex(std::string& text, unsigned group) {
    std::array<char, 4> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), group, 16);
    text.append(digits.data(), written.ptr);
}

}  // namespace

std::string ipv6Text(std::span<const unsigned char, 16> address) {
    if (isIpv4Mapped(address)) return ipv4Text(address.subspan<12, 4>());
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = address[2 * i] * 256u + address[2 * i + 1];

    const ZeroRun zeros = longestZeroRun(groups);
    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (zeros.length > 0 && i == zeros.start) {
            text.append("::");
            // One less than the run, because the loop's own increment skips its last group.
            i += zeros.length - 1;
            continue;
        }
        // After "::" no further colon is due: 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1".
        if (!text.empty() && text.back() != ':') text.push_back(':');
        appendHex(text, groups[i]);
    }
    return text;
}

// Any size but 4 is read as 16 bytes, so the span must hold that many. The zone joins the host
// first and so lands inside the brackets: "[fe80::1%eth0]:80".
std::string endpointText(std::span<const unsigned char> address, unsigned port, std::string_view zone) {
    std::string host = address.size() == 4 ? ipv4Text(address.first<4>()) : ipv6Text(address.first<16>());
    if (!zone.empty()) host.append("%").append(zone);
    return joinHostPort(host, port);
}

}  // namespace gocl

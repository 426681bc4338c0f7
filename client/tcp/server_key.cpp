/*
 * Reduces a host and port to one spelling, so that different ways of writing the same address give
 * the same key. serverKey splits the text and hostKey tries the host as IPv4, then as IPv6, and
 * otherwise treats it as a name in lower case. Addresses are parsed to bytes and written out
 * again, which removes differences in spelling. Nothing is looked up, so a name and its address
 * remain different keys.
 */
#include "server_key.hpp"

#include <array>
#include <cstdint>

#include "address.hpp"

namespace gocl {
namespace {

constexpr std::string_view thisMachine = "localhost";

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0 to 255, without leading zeros (which some readers
// take for octal).
std::optional<std::array<unsigned char, 4>> parseIpv4(std::string_view text) {
    std::array<unsigned char, 4> address{};
    for (std::size_t part = 0; part < address.size(); ++part) {
        const std::size_t dot = text.find('.');
        // The last part takes all that remains, so in "1.2.3.4.5" it is "4.5" and the digit check
        // rejects it.
        const std::string_view digits = part + 1 < address.size() ? text.substr(0, dot) : text;
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        address[part] = static_cast<unsigned char>(value);
        if (part + 1 < address.size()) {
            if (dot == std::string_view::npos) return std::nullopt;
            text.remove_prefix(dot + 1);
        }
    }
    return address;
}

// Hexadecimal groups of one to four digits, at most one "::", and an IPv4
// tail in place of the last two groups.
std::optional<std::array<unsigned char, 16>> parseIpv6(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    std::size_t count = 0;
    // The number of groups read before the "::", which is also the index where the missing zero
    // groups belong.
    std::optional<std::size_t> gapAt;
    if (text.starts_with("::")) {
        gapAt = 0;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        // Dots are accepted only in the final piece, the one with no colon after it.
        if (group.find('.') != std::string_view::npos && colon == std::string_view::npos) {
            const auto tail = parseIpv4(group);
            if (!tail || count + 2 > groups.size()) return std::nullopt;
            groups[count++] = static_cast<std::uint16_t>((*tail)[0] << 8 | (*tail)[1]);
            groups[count++] = static_cast<std::uint16_t>((*tail)[2] << 8 | (*tail)[3]);
            text = {};
            break;
        }
        // An empty group here means a misplaced colon, as in ":1" or "1:::2"; a proper "::" has
        // already been consumed. The limit of four digits keeps the value within 16 bits.
        if (group.empty() || group.size() > 4 || count == groups.size()) return std::nullopt;
        unsigned value = 0;
        for (const char c : group) {
            const int digit = hexValue(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
        if (text.starts_with(":")) {
            if (gapAt) return std::nullopt;
            gapAt = count;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;  // a lone trailing colon
        }
    }
    // A "::" has to stand for at least one group, so eight written groups beside it are too many;
    // without it there must be exactly eight.
    if (gapAt ? count == groups.size() : count != groups.size()) return std::nullopt;
    std::array<std::uint16_t, 8> placed{};
    const std::size_t gapStart = gapAt.value_or(count);
    const std::size_t gapLength = groups.size() - count;
    // Groups after the gap move to the end and the zeros between stay. For "fe80::1:2" the count
    // is 3, the gap starts at 1 and is 5 long, so the groups land at 0, 6 and 7.
    for (std::size_t i = 0; i < count; ++i) placed[i < gapStart ? i : i + gapLength] = groups[i];
    std::array<unsigned char, 16> address{};
    for (std::size_t i = 0; i < placed.size(); ++i) {
        address[2 * i] = static_cast<unsigned char>(placed[i] >> 8);
        address[2 * i + 1] = static_cast<unsigned char>(placed[i] & 0xff);
    }
    return address;
}

std::string hostKey(std::string_view host) {
    // An empty host and "localhost" share one key.
    if (host.empty()) return std::string(thisMachine);
    if (const auto v4 = parseIpv4(host)) return ipv4Text(*v4);
    const std::size_t percent = host.find('%');
    if (const auto v6 = parseIpv6(host.substr(0, percent))) {
        // The zone is cut off before parsing, which would reject it, and put back with its '%' and
        // its letter case unchanged.
        const std::string zone = percent == std::string_view::npos ? std::string() : std::string(host.substr(percent));
        return "[" + ipv6Text(*v6) + zone + "]";
    }
    // A host with colons that does not parse as IPv6 still gets brackets, which keep its colons
    // apart from the one before the port.
    if (host.find(':') != std::string_view::npos) return "[" + lowerCase(host) + "]";
    return lowerCase(host);
}

}  // namespace

std::optional<std::string> serverKey(std::string_view hostPort) {
    const std::optional<HostPort> split = splitHostPort(hostPort);
    if (!split) return std::nullopt;
    const std::optional<std::uint16_t> port = decimalPort(split->port);
    // A port that decimalPort does not turn into a number is kept as text, with its case levelled.
    return hostKey(split->host) + ":" + (port ? std::to_string(*port) : lowerCase(split->port));
}

// Unlike hostKey, this keeps the host as it was written and only fills in an empty one.
std::string verifiedHost(std::string_view host) { return host.empty() ? std::string(thisMachine) : std::string(host); }

}  // namespace gocl

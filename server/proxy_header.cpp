/*
 * Finds out from a connection's first bytes where a PROXY header ends and which client address it
 * names. Each feed adds to the held bytes and judges them anew from the first one, so no parsing
 * position is kept between calls. The opening bytes choose between the text form and the binary
 * one; either then waits for more, refuses, or finishes with a byte count that tells the caller
 * where the client's own data begins.
 */
#include "proxy_header.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace gocl::server {
namespace {

constexpr std::string_view v1Start = "PROXY ";
// The length is given because the fifth byte is a NUL, at which a view built from the literal
// alone would stop after 4 bytes.
constexpr std::string_view v2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Whether the shorter of the two is where the longer begins.
bool agree(std::string_view bytes, std::string_view start) {
    // Empty input agrees with everything, which is why judge returns early on it and
    // beginsProxyHeader checks the sizes first.
    const std::size_t common = std::min(bytes.size(), start.size());
    return bytes.substr(0, common) == start.substr(0, common);
}

// Two spaces in a row give an empty field between them, so a doubled space between the addresses
// upsets the count of six in judgeV1.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> found;
    for (;;) {
        const std::size_t space = line.find(' ');
        found.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return found;
        line.remove_prefix(space + 1);
    }
}

// A port in decimal, without a sign or leading zeros.
std::optional<std::uint16_t> portOf(std::string_view text) {
    // "0" passes and "080" does not. At most five digits also keep the value within unsigned;
    // 70000 parses and is refused by the range below.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> addressOf(std::string_view text, bool six) {
    // A zone belongs to the balancer's own links, never to a client.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    std::error_code failure;
    const std::string owned(text);
    if (six) {
        const asio::ip::address_v6 address = asio::ip::make_address_v6(owned, failure);
        if (failure) return std::nullopt;
        return asio::ip::address(address);
    }
    const asio::ip::address_v4 address = asio::ip::make_address_v4(owned, failure);
    if (failure) return std::nullopt;
    return asio::ip::address(address);
}

std::uint16_t bigEndian16(std::string_view bytes) {
    // Without the casts a byte above 0x7F would be sign-extended where char is signed. 0x01 0xBB
    // gives 443.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                      static_cast<unsigned char>(bytes[1]));
}

}  // namespace

bool beginsProxyHeader(std::string_view bytes) {
    return (bytes.size() >= v1Start.size() && agree(bytes, v1Start)) ||
           (bytes.size() >= v2Signature.size() && agree(bytes, v2Signature));
}

// The consumed count starts at the connection's first byte, not at this call's, so a caller
// feeding pieces subtracts what it took before.
const ProxyHeaderStep& ProxyHeaderReader::feed(std::string_view bytes) {
    if (step_.kind != ProxyHeaderStep::Kind::needMore) return step_;
    // Only what a header can hold is kept: any more is refused on the way.
    held_.append(bytes.substr(0, proxyHeaderLongest - held_.size()));
    judge();
    return step_;
}

void ProxyHeaderReader::refuse(std::string why) {
    step_.kind = ProxyHeaderStep::Kind::refused;
    step_.why = std::move(why);
}

void ProxyHeaderReader::judge() {
    if (held_.empty()) return;
    if (agree(held_, v1Start)) return judgeV1();
    if (agree(held_, v2Signature)) return judgeV2();
    refuse("no PROXY header");
}

void ProxyHeaderReader::judgeV1() {
    // Only the line's own bytes are judged, as far as a line may go, so that
    // the verdict is the same however the bytes were cut.
    const std::string_view held = std::string_view(held_).substr(0, proxyV1Longest);
    const std::size_t end = held.find('\n');
    const std::string_view line = end == std::string_view::npos ? held : held.substr(0, end + 1);
    // A carriage return only ever ends the line, right before its line feed.
    const std::size_t carriage = line.find('\r');
    // A carriage return that is the last byte held is left open, since its line feed may still be
    // on the way.
    if (carriage != std::string_view::npos && carriage + 1 < line.size() && line[carriage + 1] != '\n')
        return refuse("PROXY v1 line not ended by CRLF");
    if (end != std::string_view::npos && (end == 0 || line[end - 1] != '\r'))
        return refuse("PROXY v1 line not ended by CRLF");
    if (end == std::string_view::npos) {
        if (held.size() == proxyV1Longest)
            return refuse("PROXY v1 line longer than " + std::to_string(proxyV1Longest) + " bytes");
        return;
    }
    // For "PROXY UNKNOWN" and its CRLF the line feed is at index 14, so the fields come from the
    // first 13 bytes and 15 are consumed.
    const std::vector<std::string_view> parts = fields(line.substr(0, end - 1));
    step_.consumed = end + 1;
    if (parts.size() >= 2 && parts[1] == "UNKNOWN") {
        // The balancer does not know the client: what follows says nothing.
        step_.kind = ProxyHeaderStep::Kind::done;
        return;
    }
    if (parts.size() < 2 || (parts[1] != "TCP4" && parts[1] != "TCP6"))
        return refuse("PROXY v1 protocol not TCP4, TCP6 or UNKNOWN");
    if (parts.size() != 6) return refuse("PROXY v1 line without exactly two addresses and two ports");
    const bool six = parts[1] == "TCP6";
    const std::optional<asio::ip::address> source = addressOf(parts[2], six);
    const std::optional<asio::ip::address> destination = addressOf(parts[3], six);
    if (!source || !destination) return refuse(std::string("PROXY v1 address not ") + (six ? "IPv6" : "IPv4"));
    const std::optional<std::uint16_t> sourcePort = portOf(parts[4]);
    if (!sourcePort || !portOf(parts[5])) return refuse("PROXY v1 port not a number from 0 to 65535");
    step_.kind = ProxyHeaderStep::Kind::done;
    step_.source = asio::ip::tcp::endpoint(*source, *sourcePort);
}

void ProxyHeaderReader::judgeV2() {
    // The fixed bytes are judged before the body is waited for, so a bad version or length is
    // refused at once.
    if (held_.size() < proxyV2Fixed) return;
    // 0x21 here is version 2 with command 1, PROXY; 0x11 in the next byte is family 1, IPv4, with
    // protocol 1, a stream.
    const auto versionCommand = static_cast<unsigned char>(held_[12]);
    const auto familyProtocol = static_cast<unsigned char>(held_[13]);
    const std::size_t length = bigEndian16(std::string_view(held_).substr(14, 2));
    if ((versionCommand >> 4) != 2) return refuse("PROXY v2 version not 2");
    const unsigned command = versionCommand & 0x0Fu;
    if (command > 1) return refuse("PROXY v2 command neither LOCAL nor PROXY");
    const unsigned family = familyProtocol >> 4;
    const unsigned protocol = familyProtocol & 0x0Fu;
    if (family > 3 || protocol > 2) return refuse("PROXY v2 address family or protocol unknown");
    // Without this bound the wait below might never end: feed keeps nothing past
    // proxyHeaderLongest, so held_ could not reach the announced size.
    if (length > proxyV2LongestBody)
        return refuse("PROXY v2 header longer than " + std::to_string(proxyHeaderLongest) + " bytes");
    if (held_.size() < proxyV2Fixed + length) return;
    step_.consumed = proxyV2Fixed + length;
    const std::string_view body = std::string_view(held_).substr(proxyV2Fixed, length);
    // LOCAL: the balancer speaks for itself, as its health checks do.
    if (command == 0 || family == 0 || family == 3) {
        // The announced body still counts as consumed, so its bytes are not taken for the
        // client's, and no source is set whatever addresses it carried.
        step_.kind = ProxyHeaderStep::Kind::done;
        return;
    }
    if (protocol != 1) return refuse("PROXY v2 protocol not a stream");
    const std::size_t addressBytes = family == 1 ? 4 : 16;
    // Two addresses and two ports take 2 * 4 + 4 = 12 bytes for IPv4 and 2 * 16 + 4 = 36 for IPv6.
    // The reads below rely on this check.
    if (length < 2 * addressBytes + 4) return refuse("PROXY v2 length too short for its addresses");
    asio::ip::address source;
    if (family == 1) {
        asio::ip::address_v4::bytes_type bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(body[i]);
        source = asio::ip::address_v4(bytes);
    } else {
        asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(body[i]);
        source = asio::ip::address_v6(bytes);
    }
    // The TLVs after the ports are the balancer's own; none is needed here.
    step_.kind = ProxyHeaderStep::Kind::done;
    // The source port follows both addresses, at offset 8 for IPv4 and 32 for IPv6.
    step_.source = asio::ip::tcp::endpoint(source, bigEndian16(body.substr(2 * addressBytes, 2)));
}

}  // namespace gocl::server

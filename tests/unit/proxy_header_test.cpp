/*
 * Feeds PROXY protocol headers, v1 text and v2 binary, to ProxyHeaderReader and checks its
 * verdict: done, refused or needing more. Good headers must give the right source address and
 * leave the bytes after them untouched, while bad ones must give a fixed reason. Both tables are
 * run whole and cut in two at each byte, since a stream may deliver a header in any pieces. The
 * helpers build v2 headers byte by byte, and the last test covers beginsProxyHeader, which judges
 * first bytes without a reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_header.hpp"

namespace gocl::server {
namespace {

using Kind = ProxyHeaderStep::Kind;

// The length is given because the signature holds a NUL, at which a plain C string would end after
// 4 bytes.
const std::string v2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version and command, family and protocol, then `body`.
std::string v2(unsigned char versionCommand, unsigned char familyProtocol, const std::string& body) {
    std::string header = v2Signature;
    header += static_cast<char>(versionCommand);
    header += static_cast<char>(familyProtocol);
    // The body's length goes in two bytes, high byte first: 12 bytes of IPv4 addresses give 0x00
    // 0x0C, 216 bytes give 0x00 0xD8. Two bytes hold at most 65535, so a longer body would be
    // declared with the wrong length.
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xFF);
    return header + body;
}

// Takes ints so that values past 127, such as 0xD4, can stand in the braces; in a list of char
// they would be a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// Ports are high byte first, so 0xD4 0x31 is 212 * 256 + 49 = 54321.
const std::string ipv4Body = bytes({203, 0, 113, 7, 192, 0, 2, 1, 0xD4, 0x31, 0x1A, 0x0B});  // ports 54321, 6667
// The same order with 16-byte addresses, 36 bytes in all: 2001:db8::42, then 2001:db8::1, then the
// ports.
const std::string ipv6Body =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0x42, 0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04, 0x00, 0x1A, 0x0B});  // ports 1024, 6667
// Two extra fields, a type byte and a two-byte length before each value: 3 + 3 and 3 + 2 bytes, 11
// in all. They follow the addresses and count in the header's length, so a reader that stopped
// after the addresses would leave them to be taken for chat.
const std::string someTlvs = bytes({0x04, 0x00, 0x03, 'a', 'b', 'c', 0x01, 0x00, 0x02, 'h', '2'});

struct Good {
    const char* what;
    std::string header;
    const char* source;  // "" : the connection's own address
};

// An empty source is a valid outcome, not a failure: UNKNOWN, LOCAL, UNSPEC and UNIX headers are
// read to their end, but name no address to use. LOCAL gives none even when an IPv4 address is
// present.
std::vector<Good> goodHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 54321 6667\r\n", "203.0.113.7:54321"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::42 2001:db8::1 1024 6667\r\n", "[2001:db8::42]:1024"},
        {"v1 port 0 and 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", "1.2.3.4:0"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
        {"v1 UNKNOWN with what it ignores", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ""},
        {"v1 longest",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v2 IPv4", v2(0x21, 0x11, ipv4Body), "203.0.113.7:54321"},
        {"v2 IPv6", v2(0x21, 0x21, ipv6Body), "[2001:db8::42]:1024"},
        {"v2 IPv4 with TLVs", v2(0x21, 0x11, ipv4Body + someTlvs), "203.0.113.7:54321"},
        {"v2 LOCAL, empty", v2(0x20, 0x00, ""), ""},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, ipv4Body), ""},
        {"v2 UNSPEC", v2(0x21, 0x00, ""), ""},
        {"v2 UNIX", v2(0x21, 0x31, std::string(216, 'x')), ""},
        {"v2 longest", v2(0x21, 0x11, ipv4Body + std::string(proxyV2LongestBody - ipv4Body.size(), '\0')),
         "203.0.113.7:54321"},
    };
}

// Brackets an IPv6 host so that its colons stay apart from the port's; no source gives "",
// matching the table.
std::string shown(const ProxyHeaderStep& step) {
    if (!step.source) return "";
    const auto& address = step.source->address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(step.source->port());
}

TEST(ProxyHeader, GoodHeadersAtOnceAndSplitAtEveryByteKeepWhatFollows) {
    const std::string chat = "room-id-and-more";
    for (const Good& good : goodHeaders()) {
        const std::string stream = good.header + chat;
        ProxyHeaderReader whole;
        const ProxyHeaderStep& step = whole.feed(stream);
        ASSERT_EQ(step.kind, Kind::done) << good.what << ": " << step.why;
        EXPECT_EQ(shown(step), good.source) << good.what;
        EXPECT_EQ(stream.substr(step.consumed), chat) << good.what;

        // Stops short of the full header, since the reader is done once it has the last byte. A
        // cut between a v1 line's CR and LF is among these, so a CR at the end of a piece has to
        // wait for what follows.
        for (std::size_t cut = 1; cut < good.header.size(); ++cut) {
            ProxyHeaderReader split;
            EXPECT_EQ(split.feed(stream.substr(0, cut)).kind, Kind::needMore) << good.what << " cut at " << cut;
            const ProxyHeaderStep& rest = split.feed(stream.substr(cut));
            ASSERT_EQ(rest.kind, Kind::done) << good.what << " cut at " << cut << ": " << rest.why;
            EXPECT_EQ(shown(rest), good.source) << good.what << " cut at " << cut;
            // `consumed` counts from the first byte ever fed, not from the start of the last
            // piece. "PROXY UNKNOWN\r\n" cut at 10 gives 15, not 5, which is why it indexes the
            // whole stream here.
            EXPECT_EQ(stream.substr(rest.consumed), chat) << good.what << " cut at " << cut;
        }

        // No chat follows in this run, so the last header byte alone must complete it, without a
        // further byte to prompt the reader.
        ProxyHeaderReader byByte;
        for (std::size_t i = 0; i < good.header.size(); ++i) byByte.feed(good.header.substr(i, 1));
        EXPECT_EQ(byByte.step().kind, Kind::done) << good.what << " a byte at a time";
        EXPECT_EQ(byByte.step().consumed, good.header.size()) << good.what;
    }
}

TEST(ProxyHeader, EveryMalformedShapeIsRefusedWithItsReason) {
    struct Bad {
        const char* what;
        std::string header;
        const char* why;
    };
    // 30 bytes, 100 spaces and CRLF make 132: the line is ended properly, but its length is judged
    // before its fields.
    std::string tooLongV1 = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2" + std::string(100, ' ') + "\r\n";
    // Reasons are compared as exact text, so rewording one means changing it here too. Some cases
    // pin which check comes first. Two spaces after TCP4 make an empty first address: there are
    // still four fields, so the address is blamed, whereas a trailing space makes a fifth field
    // and the count is blamed. With 11 + 95 bytes before it, the CR is byte 107 and the LF byte
    // 108, one too many.
    for (const Bad& bad : std::vector<Bad>{
             {"a chat start", std::string(128, 'a'), "no PROXY header"},
             {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
             {"no space after PROXY", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
             {"bad v2 signature", std::string("\r\n\r\n\0\r\nQUIX\n!\x11\0\0", 16), "no PROXY header"},
             {"v1 longer than 107 bytes", tooLongV1, "PROXY v1 line longer than 107 bytes"},
             {"v1 endless", "PROXY TCP4 " + std::string(200, '1'), "PROXY v1 line longer than 107 bytes"},
             {"v1 CR alone past 107 bytes", "PROXY UN" + std::string(110, '\0') + "\r!",
              "PROXY v1 line longer than 107 bytes"},
             {"v1 LF at byte 108", "PROXY TCP4 " + std::string(95, '1') + "\r\n",
              "PROXY v1 line longer than 107 bytes"},
             {"v1 LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "PROXY v1 line not ended by CRLF"},
             {"v1 CR alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rroom", "PROXY v1 line not ended by CRLF"},
             {"v1 other protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY v1 protocol not TCP4, TCP6 or UNKNOWN"},
             {"v1 nothing after PROXY", "PROXY \r\n", "PROXY v1 protocol not TCP4, TCP6 or UNKNOWN"},
             {"v1 a port missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n",
              "PROXY v1 line without exactly two addresses and two ports"},
             {"v1 trailing garbage", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 x\r\n",
              "PROXY v1 line without exactly two addresses and two ports"},
             {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n",
              "PROXY v1 line without exactly two addresses and two ports"},
             {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1\r\n", "PROXY v1 address not IPv4"},
             {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "PROXY v1 address not IPv4"},
             {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY v1 address not IPv6"},
             {"v1 short IPv4", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "PROXY v1 address not IPv4"},
             {"v1 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "PROXY v1 address not IPv6"},
             {"v1 port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n",
              "PROXY v1 port not a number from 0 to 65535"},
             {"v1 port a word", "PROXY TCP4 1.2.3.4 5.6.7.8 http 2\r\n", "PROXY v1 port not a number from 0 to 65535"},
             {"v1 port signed", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "PROXY v1 port not a number from 0 to 65535"},
             {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n",
              "PROXY v1 port not a number from 0 to 65535"},
             {"v1 destination port bad", "PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n",
              "PROXY v1 port not a number from 0 to 65535"},
             {"v2 version 1", v2(0x11, 0x11, ipv4Body), "PROXY v2 version not 2"},
             {"v2 version 3", v2(0x31, 0x11, ipv4Body), "PROXY v2 version not 2"},
             {"v2 command 2", v2(0x22, 0x11, ipv4Body), "PROXY v2 command neither LOCAL nor PROXY"},
             {"v2 family 4", v2(0x21, 0x41, ipv4Body), "PROXY v2 address family or protocol unknown"},
             {"v2 protocol 3", v2(0x21, 0x13, ipv4Body), "PROXY v2 address family or protocol unknown"},
             {"v2 datagram", v2(0x21, 0x12, ipv4Body), "PROXY v2 protocol not a stream"},
             {"v2 IPv4 too short", v2(0x21, 0x11, ipv4Body.substr(0, 11)),
              "PROXY v2 length too short for its addresses"},
             {"v2 IPv6 in IPv4's length", v2(0x21, 0x21, ipv4Body), "PROXY v2 length too short for its addresses"},
             {"v2 longer than we take", v2(0x21, 0x11, std::string(proxyV2LongestBody + 1, '\0')),
              "PROXY v2 header longer than 1040 bytes"},
         }) {
        ProxyHeaderReader reader;
        const ProxyHeaderStep& step = reader.feed(bad.header);
        EXPECT_EQ(step.kind, Kind::refused) << bad.what;
        EXPECT_EQ(step.why, bad.why) << bad.what;
        // Refused stays refused, whatever comes after.
        EXPECT_EQ(reader.feed("PROXY UNKNOWN\r\n").kind, Kind::refused) << bad.what;
        // The same verdict however the bytes were cut.
        for (std::size_t cut = 1; cut < bad.header.size(); ++cut) {
            // The first piece may already be refused or may still wait; either way the reason
            // after the second must be the one the whole header gave. Reporting whichever fault
            // the available bytes happened to show first would break this.
            ProxyHeaderReader split;
            split.feed(bad.header.substr(0, cut));
            EXPECT_EQ(split.feed(bad.header.substr(cut)).why, bad.why) << bad.what << " cut at " << cut;
        }
    }
}

TEST(ProxyHeader, ATruncatedHeaderWaitsForMore) {
    // The last two are cut from headers of 28 and 39 bytes. At 20 the addresses are incomplete; at
    // 29 they are all there with one byte of the extra fields, and the reader must still wait for
    // the whole declared length.
    for (const std::string& part :
         {std::string("P"), std::string("PROXY TCP4 1.2.3.4"), v2Signature.substr(0, 5), v2Signature,
          v2(0x21, 0x11, ipv4Body).substr(0, 20), v2(0x21, 0x11, ipv4Body + someTlvs).substr(0, 29)}) {
        ProxyHeaderReader reader;
        EXPECT_EQ(reader.feed(part).kind, Kind::needMore) << part.size() << " bytes";
    }
}

TEST(ProxyHeader, AnotherSourceIsToldApartByTheFirstBytes) {
    struct Case {
        std::string first;
        bool header;
    };
    // Here a partial opening is no header: "PROXY" without its space and 11 of the signature's 12
    // bytes give false, though the reader would wait for more after them. A caller therefore needs
    // at least 6 bytes for v1 and 12 for v2 before false can be final.
    for (const Case& c :
         {Case{"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", true}, Case{"PROXY ", true}, Case{v2Signature, true},
          Case{v2(0x20, 0x00, ""), true}, Case{"PROXY", false}, Case{v2Signature.substr(0, 11), false},
          Case{std::string(128, 'r'), false}, Case{"\x16\x03\x01\x02\x00\x01", false}, Case{"", false}}) {
        EXPECT_EQ(beginsProxyHeader(c.first), c.header) << c.first;
    }
}

}  // namespace
}  // namespace gocl::server

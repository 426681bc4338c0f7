/*
 * Checks the text forms of addresses in both directions: splitting what a user typed into host and
 * port, judging the port, and writing binary addresses back as text. Splitting only looks at the
 * shape, so whether a port is usable is left to decimalPort and isPortOrServiceName. The tests are
 * tables of input and expected result that share no state, so a new case is one more entry.
 */
#include <gtest/gtest.h>

#include <array>

#include "address.hpp"

namespace gocl {
namespace {

TEST(SplitHostPort, AcceptsTheFormsUsersType) {
    struct Case {
        const char* address;
        const char* host;
        const char* port;
    };
    // Brackets are taken off the host and a zone such as %lo stays with it. An empty host or port
    // is accepted here, and so is a service name.
    for (const Case& c :
         {Case{"127.0.0.1:9000", "127.0.0.1", "9000"}, Case{"localhost:80", "localhost", "80"},
          Case{"[::1]:9000", "::1", "9000"}, Case{"[fe80::1%lo]:7", "fe80::1%lo", "7"}, Case{":9000", "", "9000"},
          Case{"[]:9000", "", "9000"}, Case{"host:", "host", ""}, Case{"example.org:http", "example.org", "http"}}) {
        const auto split = splitHostPort(c.address);
        // The fatal check has to come first, as the lines below look inside the optional.
        ASSERT_TRUE(split) << c.address;
        EXPECT_EQ(split->host, c.host) << c.address;
        EXPECT_EQ(split->port, c.port) << c.address;
    }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
    // These lack a colon before a port, have an IPv6 host without brackets, leave a bracket
    // unmatched, or put brackets elsewhere than around the whole host.
    for (const char* address : {"", "localhost", "::1:9000", "[::1]", "[::1:9000", "::1]:9000", "a[b]:1", "h:[1]"}) {
        EXPECT_FALSE(splitHostPort(address)) << address;
    }
}

TEST(JoinHostPort, BracketsIpv6Hosts) {
    EXPECT_EQ(joinHostPort("127.0.0.1", 5), "127.0.0.1:5");
    // The colons in the host call for the brackets; without them the port could not be told from
    // the last group.
    EXPECT_EQ(joinHostPort("::1", 65535), "[::1]:65535");
    EXPECT_EQ(joinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
}

TEST(DecimalPort, TakesOnlyPlainDigitsInRange) {
    struct Case {
        const char* port;
        // Empty means refused, which keeps it apart from port 0, a valid value.
        std::optional<std::uint16_t> value;
    };
    // The large numbers are ones that would wrap into range: 72987 is 65536 + 7451, and 4294967376
    // is 2^32 + 80. Leading zeros are no reason to refuse, so "000080" is 80 despite its six
    // digits.
    for (const Case& c :
         {Case{"0", 0}, Case{"80", 80}, Case{"080", 80}, Case{"65535", 65535}, Case{"65536", {}}, Case{"99999", {}},
          Case{"000080", 80}, Case{"72987", {}}, Case{"4294967376", {}}, Case{"", {}}, Case{"http", {}},
          Case{"+80", {}}, Case{" 80", {}}, Case{"80 ", {}}, Case{"-1", {}}, Case{"8a", {}}}) {
        EXPECT_EQ(decimalPort(c.port), c.value) << c.port;
    }
}

TEST(PortOrServiceName, RefusesWhatTheResolverWouldTakeForAnotherPort) {
    struct Case {
        const char* port;
        bool accepted;
    };
    // Digits alone must be a port in range. Text with letters passes as a name, even "0x50", but
    // signs, spaces and "%" are refused.
    for (const Case& c : {Case{"7451", true}, Case{"0", true}, Case{"65535", true}, Case{"http", true},
                          Case{"x-chat2", true}, Case{"65536", false}, Case{"72987", false}, Case{"99999", false},
                          Case{"4294967376", false}, Case{"+80", false}, Case{"-1", false}, Case{" 80", false},
                          Case{"80 ", false}, Case{"", false}, Case{"0x50", true}, Case{"8%0", false}}) {
        EXPECT_EQ(isPortOrServiceName(c.port), c.accepted) << c.port;
    }
}

TEST(IpText, WritesDottedIpv4) {
    EXPECT_EQ(ipv4Text(std::array<unsigned char, 4>{127, 0, 0, 1}), "127.0.0.1");
    EXPECT_EQ(ipv4Text(std::array<unsigned char, 4>{0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(ipv4Text(std::array<unsigned char, 4>{255, 10, 100, 9}), "255.10.100.9");
}

TEST(IpText, WritesIpv6InItsShortestForm) {
    struct Case {
        std::array<unsigned char, 16> address;
        const char* text;
    };
    // In 2001:0:0:1:0:0:0:1 the runs of zero groups are 2 and 3 long, so only the second is
    // shortened. Leading zeros in a group go but trailing ones stay: bytes 00 0f 0f 00 give f:f00.
    // The mapped form needs both 0xff bytes before the IPv4 part; with 0xff 0xfe the bytes 192 0 2
    // 7 are written as c000:207.
    for (const Case& c : {
             Case{{}, "::"},
             Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
             Case{{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
             Case{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e},
                  "fe80::21a:2bff:fe3c:4d5e"},
             // One zero group stays as it is.
             Case{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
             // The longer run wins; between equals, the first.
             Case{{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
             Case{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
             Case{{0xAB, 0xCD, 0, 0x0f, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abcd:f:f00::"},
             // IPv4-mapped shows the IPv4 address; other embeddings do not.
             Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "192.0.2.7"},
             Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7}, "::c000:207"},
             Case{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 7}, "::fffe:c000:207"},
         }) {
        EXPECT_EQ(ipv6Text(c.address), c.text);
    }
}

TEST(EndpointText, JoinsAddressZoneAndPort) {
    const std::array<unsigned char, 4> v4{10, 0, 0, 2};
    const std::array<unsigned char, 16> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<unsigned char, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(endpointText(v4, 7451), "10.0.0.2:7451");
    EXPECT_EQ(endpointText(linkLocal, 80), "[fe80::1]:80");
    EXPECT_EQ(endpointText(linkLocal, 80, "eth0"), "[fe80::1%eth0]:80");
    // A mapped address is written as IPv4, so it has no colons and gets no brackets.
    EXPECT_EQ(endpointText(mapped, 9), "127.0.0.1:9");
}

}  // namespace
}  // namespace gocl

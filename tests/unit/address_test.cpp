#include <gtest/gtest.h>

#include "address.hpp"

namespace gocl {
namespace {

TEST(SplitHostPort, AcceptsTheFormsUsersType) {
    struct Case {
        const char* address;
        const char* host;
        const char* port;
    };
    for (const Case& c :
         {Case{"127.0.0.1:9000", "127.0.0.1", "9000"}, Case{"localhost:80", "localhost", "80"},
          Case{"[::1]:9000", "::1", "9000"}, Case{"[fe80::1%lo]:7", "fe80::1%lo", "7"}, Case{":9000", "", "9000"},
          Case{"[]:9000", "", "9000"}, Case{"host:", "host", ""}, Case{"example.org:http", "example.org", "http"}}) {
        const auto split = splitHostPort(c.address);
        ASSERT_TRUE(split) << c.address;
        EXPECT_EQ(split->host, c.host) << c.address;
        EXPECT_EQ(split->port, c.port) << c.address;
    }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
    for (const char* address : {"", "localhost", "::1:9000", "[::1]", "[::1:9000", "::1]:9000", "a[b]:1", "h:[1]"}) {
        EXPECT_FALSE(splitHostPort(address)) << address;
    }
}

TEST(JoinHostPort, BracketsIpv6Hosts) {
    EXPECT_EQ(joinHostPort("127.0.0.1", 5), "127.0.0.1:5");
    EXPECT_EQ(joinHostPort("::1", 65535), "[::1]:65535");
    EXPECT_EQ(joinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
}

}  // namespace
}  // namespace gocl

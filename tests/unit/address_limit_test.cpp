#include <gtest/gtest.h>

#include "address_limit.hpp"

namespace gocl::server {
namespace {

TEST(AddressGroup, AnIpv6AddressCountsByItsSlash64) {
    struct Case {
        const char* address;
        const char* group;
    };
    for (const Case& c :
         {Case{"192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
          Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"}, Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
          Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"}, Case{"::1", "::/64"}}) {
        EXPECT_EQ(addressGroup(asio::ip::make_address(c.address)), c.group) << c.address;
    }
}

TEST(AddressLimit, CountsEachGroupApartAndFreesWhatCloses) {
    AddressLimit limit(2);
    EXPECT_TRUE(limit.admit("a"));
    EXPECT_TRUE(limit.admit("a"));
    EXPECT_FALSE(limit.admit("a"));
    EXPECT_TRUE(limit.admit("b")) << "another address is not held back";
    limit.release("a");
    EXPECT_TRUE(limit.admit("a"));
    EXPECT_FALSE(limit.admit("a"));
    limit.release("unknown");  // nothing to free

    AddressLimit none(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.admit("a"));
}

}  // namespace
}  // namespace gocl::server

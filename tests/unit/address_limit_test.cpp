/*
 * Checks the rules that bound how many connections one address may hold, open or leave waiting.
 * addressGroup turns an address into the string key that the counting, rate and seating rules
 * compare, so a test passes either a short made-up key or a real address run through it. Times are
 * handed in as fixed points after a start, so no test has to sleep. The crowding and seating tests
 * hand over a list of connections and expect back an index into it, so the order of listing
 * matters there.
 */
#include <gtest/gtest.h>

#include "address_limit.hpp"

namespace gocl::server {
namespace {

TEST(AddressGroup, AnIpv6AddressCountsByItsSlash64) {
    struct Case {
        const char* address;
        const char* group;
    };
    // The two 2001:db8:1:2 addresses differ just in their low 64 bits and share a key, while
    // 2001:db8:1:3::1 differs in the fourth 16-bit piece and gets its own. An IPv4-mapped address
    // has to be unwrapped first: taken as IPv6, it would land in ::/64 together with ::1.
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
    // The refused third call must not have been counted: two held less one released leaves one
    // place, which the next admit takes, and the one after it is refused again.
    limit.release("a");
    EXPECT_TRUE(limit.admit("a"));
    EXPECT_FALSE(limit.admit("a"));
    limit.release("unknown");  // nothing to free

    // A limit of 0 means no limit, not that nobody gets in.
    AddressLimit none(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.admit("a"));
}

// Connections from groups at given times (ms from the start): which are
// admitted, at 2 a second with 3 at once.
TEST(ConnectRate, EachGroupGetsItsBurstThenItsRate) {
    using namespace std::chrono_literals;
    const ConnectRate::Clock::time_point start{};
    struct Step {
        int at;
        const char* group;
        bool admitted;
    };
    ConnectRate rate(2, 3);
    // At 2 a second, one connection is regained every 500 ms. After its burst of 3, group a has
    // half of one at 250 ms and is refused; the refusal costs nothing, since at 500 ms it has a
    // whole one. By 5000 ms 9 more would have come back, but the allowance stops at 3, so the
    // fourth is refused.
    for (const Step& s :
         {Step{0, "a", true}, Step{0, "a", true}, Step{0, "a", true}, Step{0, "a", false},
          Step{0, "b", true},  // another address has its own
          Step{250, "a", false}, Step{500, "a", true}, Step{500, "a", false}, Step{5000, "a", true},
          Step{5000, "a", true}, Step{5000, "a", true}, Step{5000, "a", false}}) {  // rested: the burst again, no more
        EXPECT_EQ(rate.admit(s.group, start + std::chrono::milliseconds(s.at)), s.admitted)
            << s.group << " at " << s.at << " ms";
    }

    ConnectRate none(0, 0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.admit("a", start));
    // With no rate to enforce, no entry is kept for the group.
    EXPECT_EQ(none.groupsHeld(), 0u);
}

// Groups whose allowance is whole again are forgotten, so that many
// addresses each connecting once hold nothing for long.
TEST(ConnectRate, ForgetsGroupsThatHaveRested) {
    using namespace std::chrono_literals;
    const ConnectRate::Clock::time_point start{};
    ConnectRate rate(1, 5);
    for (int i = 0; i < 1000; ++i) {
        const std::string group = "192.0.2." + std::to_string(i);
        EXPECT_TRUE(rate.admit(group, start + 1s));
        EXPECT_TRUE(rate.admit(group, start + 1s));
    }
    EXPECT_EQ(rate.groupsHeld(), 1000u);
    EXPECT_TRUE(rate.admit("late", start + 2s));
    EXPECT_EQ(rate.groupsHeld(), 1001u) << "a second regains one of the two spent: none has rested";
    // Each early group went from 5 to 3 at 1 s, so it has 4 at 2 s and is whole at 3 s. The group
    // late spent one at 2 s and is whole again at 3 s too, which leaves just later. The admit
    // itself brings the forgetting about; the test makes no separate call for it.
    EXPECT_TRUE(rate.admit("later", start + 3s));
    EXPECT_EQ(rate.groupsHeld(), 1u) << "only the one that just came";
}

TEST(CrowdingOut, TheOldestOfTheGroupHoldingTheMostGoes) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point start{};
    struct Connection {
        const char* address;
        std::chrono::seconds since;
    };
    struct Case {
        const char* name;
        std::vector<Connection> pending;
        std::optional<std::size_t> goes;
    };
    // The size of a group decides first, then age within it. In the /64 row, 2001:db8:1:2::/64
    // holds indexes 1 (4 s) and 3 (3 s), so 3 goes although index 4 came at 0 s.
    for (const Case& c : {
             Case{"nobody pending", {}, std::nullopt},
             Case{"one", {{"192.0.2.1", 5s}}, 0},
             // The person alone at an address is the oldest of all, and stays.
             Case{"the largest group, not the oldest of all",
                  {{"192.0.2.1", 1s}, {"198.51.100.7", 2s}, {"198.51.100.7", 3s}},
                  1},
             Case{"the oldest within the group, wherever it is listed",
                  {{"198.51.100.7", 9s}, {"192.0.2.1", 1s}, {"198.51.100.7", 4s}, {"198.51.100.7", 6s}},
                  2},
             Case{"groups as large: the one whose oldest came first",
                  {{"192.0.2.1", 5s}, {"192.0.2.2", 3s}, {"192.0.2.1", 7s}, {"192.0.2.2", 8s}},
                  1},
             Case{"connections as old: the first listed", {{"192.0.2.1", 2s}, {"192.0.2.1", 2s}}, 0},
             // Addresses of one /64 are one group; an IPv4-mapped address
             // counts with its IPv4 address.
             Case{"one IPv6 /64 outnumbers single addresses",
                  {{"192.0.2.1", 1s},
                   {"2001:db8:1:2::1", 4s},
                   {"2001:db8:1:3::1", 2s},
                   {"2001:db8:1:2:ffff::9", 3s},
                   {"192.0.2.2", 0s}},
                  3},
             Case{"an IPv4-mapped address counts with its IPv4 address",
                  {{"2001:db8:1:2::1", 1s}, {"::ffff:192.0.2.1", 3s}, {"192.0.2.1", 4s}},
                  1},
         }) {
        std::vector<PendingConnection> pending;
        for (const Connection& connection : c.pending) {
            pending.push_back({addressGroup(asio::ip::make_address(connection.address)), start + connection.since});
        }
        EXPECT_EQ(whichToCrowdOut(pending), c.goes) << c.name;
    }
}

// A table of 4 places, at most 3 for one address, holding connections from
// addresses that came at given times: whether a newcomer is served, and
// which connection is closed for it.
TEST(Seating, AnAddressGetsItsShareAndGivesWayToThoseHoldingFewer) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point start{};
    constexpr std::size_t most = 4, share = 3;
    struct Connection {
        const char* address;
        std::chrono::seconds since;
    };
    struct Case {
        const char* name;
        std::vector<Connection> open;
        const char* newcomer;
        bool served;
        std::optional<std::size_t> closed;
        bool atShare = false;  // refused for its share, not for a full table
    };
    // The share holds even while a place is free. In a full table the newcomer must hold fewer
    // than the largest group: 1 against 2 displaces index 1, the older of those two, while 2
    // against 2 or 1 against 1 is turned away. A fifth address holds 0 against 1, and among groups
    // of equal size the connection from 1 s goes.
    for (const Case& c : {
             Case{"an empty table", {}, "192.0.2.1", true, std::nullopt},
             Case{"a place free, under the share",
                  {{"192.0.2.1", 1s}, {"192.0.2.2", 2s}},
                  "192.0.2.1",
                  true,
                  std::nullopt},
             Case{"at its share, a place free",
                  {{"192.0.2.1", 1s}, {"192.0.2.1", 2s}, {"192.0.2.1", 3s}},
                  "192.0.2.1",
                  false,
                  std::nullopt,
                  true},
             // An IPv6 address counts with the rest of its /64.
             Case{"at its share through its /64",
                  {{"2001:db8::1", 1s}, {"2001:db8::2", 2s}, {"2001:db8::3", 3s}},
                  "2001:db8::4",
                  false,
                  std::nullopt,
                  true},
             Case{"full: the oldest of the address holding the most goes for one holding none",
                  {{"192.0.2.9", 1s}, {"192.0.2.1", 3s}, {"192.0.2.1", 2s}, {"192.0.2.8", 0s}},
                  "192.0.2.5",
                  true,
                  2},
             Case{"full: one holding 1 still displaces one holding 2",
                  {{"192.0.2.1", 1s}, {"192.0.2.2", 2s}, {"192.0.2.2", 3s}, {"192.0.2.3", 4s}},
                  "192.0.2.1",
                  true,
                  1},
             Case{"full: as large as the largest, it waits",
                  {{"192.0.2.1", 1s}, {"192.0.2.1", 2s}, {"192.0.2.2", 3s}, {"192.0.2.2", 4s}},
                  "192.0.2.2",
                  false,
                  std::nullopt},
             Case{"full of single addresses: one of them is turned away",
                  {{"192.0.2.1", 1s}, {"192.0.2.2", 2s}, {"192.0.2.3", 3s}, {"192.0.2.4", 4s}},
                  "192.0.2.4",
                  false,
                  std::nullopt},
             Case{"full of single addresses: a fifth takes the oldest's place",
                  {{"192.0.2.3", 3s}, {"192.0.2.2", 1s}, {"192.0.2.1", 2s}, {"192.0.2.4", 4s}},
                  "192.0.2.5",
                  true,
                  1},
         }) {
        std::vector<PendingConnection> open;
        for (const Connection& connection : c.open) {
            open.push_back({addressGroup(asio::ip::make_address(connection.address)), start + connection.since});
        }
        const Seating seating = seatNewcomer(open, addressGroup(asio::ip::make_address(c.newcomer)), most, share);
        EXPECT_EQ(seating.served, c.served) << c.name;
        EXPECT_EQ(seating.closedFor, c.closed) << c.name;
        // Both refusals leave served false and closedFor empty, so this flag alone tells a used-up
        // share from a full table.
        EXPECT_EQ(seating.atShare, c.atShare) << c.name;
    }
}

}  // namespace
}  // namespace gocl::server

/*
 * Drives the server's record of rooms through the steps of a connection: `enter` puts a client id
 * into a room and creates the room if need be, `claim` gives that client a name, and `leave` takes
 * it out again. Being in a room and being a named member are separate states, and the counts and
 * lists checked here cover named members only. Each test builds its own `Rooms`, so ids and room
 * names start afresh.
 */
#include <gtest/gtest.h>

#include "rooms.hpp"
#include "settings.hpp"

namespace gocl::server {
namespace {

// As long as a generated identifier, 128 characters. The last test uses short room names, which
// `enter` takes as well.
const std::string roomA(128, 'a');
const std::string roomB(128, 'b');

TEST(Rooms, CreatesThenJoinsCountingNamedMembers) {
    Rooms rooms;
    EXPECT_TRUE(rooms.enter(1, roomA).created);
    // Client 1 is already in the room but has no name yet, so the room exists while its member
    // count is still 0.
    const Rooms::Entry beforeClaim = rooms.enter(2, roomA);
    EXPECT_FALSE(beforeClaim.created);
    EXPECT_EQ(beforeClaim.members, 0u);
    EXPECT_EQ(rooms.claim(1, "alice"), Rooms::Claim::claimed);
    EXPECT_EQ(rooms.enter(3, roomA).members, 1u);
    EXPECT_TRUE(rooms.enter(4, roomB).created);
    EXPECT_EQ(rooms.roomCount(), 2u);
}

TEST(Rooms, NamesAreUniquePerRoomOnly) {
    Rooms rooms;
    rooms.enter(1, roomA);
    rooms.enter(2, roomA);
    rooms.enter(3, roomB);
    EXPECT_EQ(rooms.claim(1, "alice"), Rooms::Claim::claimed);
    EXPECT_EQ(rooms.claim(2, "alice"), Rooms::Claim::taken);
    EXPECT_EQ(rooms.claim(3, "alice"), Rooms::Claim::claimed);
    EXPECT_EQ(rooms.claim(2, std::string(maxNameLength + 1, 'x')), Rooms::Claim::invalid);
    EXPECT_EQ(rooms.claim(2, ""), Rooms::Claim::invalid);
    // Client 1 already holds "alice"; a second claim is refused and does not rename it.
    EXPECT_EQ(rooms.claim(1, "again"), Rooms::Claim::invalid);
    // Client 9 never entered a room, so there is nowhere to claim a name in.
    EXPECT_EQ(rooms.claim(9, "stranger"), Rooms::Claim::invalid);
}

TEST(Rooms, RoommatesAreTheOtherNamedMembers) {
    Rooms rooms;
    for (ClientId id : {1, 2, 3, 4}) rooms.enter(id, roomA);
    rooms.enter(5, roomB);
    rooms.claim(1, "a");
    rooms.claim(2, "b");
    rooms.claim(3, "c");
    rooms.claim(5, "e");
    // Client 4 is left out because it has no name, and client 5 because its room is another one.
    EXPECT_EQ(rooms.roommates(1), (std::vector<ClientId>{2, 3}));
    rooms.leave(2);
    EXPECT_EQ(rooms.roommates(1), (std::vector<ClientId>{3}));
    EXPECT_EQ(rooms.claim(4, "b"), Rooms::Claim::claimed);  // the name is free again
}

TEST(Rooms, TheOthersAreTheRoommatesNamedUpToALimitAndAllCounted) {
    Rooms rooms;
    for (ClientId id : {1, 2, 3, 4, 5}) rooms.enter(id, roomA);
    rooms.enter(6, roomB);
    // Four other clients are in the room, but without names they do not count.
    EXPECT_EQ(rooms.others(1, 10).count, 0u) << "alone";
    rooms.claim(2, "dave");
    rooms.claim(3, "bob");
    rooms.claim(4, "carol");
    rooms.claim(6, "erin");
    // Before its claim, as a newcomer's room is asked about.
    const Roster before = rooms.others(1, 10);
    EXPECT_EQ(before.names, (std::vector<std::string>{"bob", "carol", "dave"}));
    EXPECT_EQ(before.count, 3u);
    rooms.claim(1, "alice");
    // The names were claimed as dave, bob, carol, yet the limit of 2 keeps bob and carol: the cut
    // follows the sorted order, not the order of claiming. The count ignores the limit.
    const Roster after = rooms.others(1, 2);
    EXPECT_EQ(after.names, (std::vector<std::string>{"bob", "carol"})) << "never itself, and at most the limit";
    EXPECT_EQ(after.count, 3u);
    // Client 5 has no name of its own to leave out, so alice, bob, carol and dave all count.
    EXPECT_EQ(rooms.others(5, 10).count, 4u) << "a connection without a name sees every member";
    EXPECT_EQ(rooms.others(42, 10).count, 0u);
}

TEST(Rooms, TheLastToLeaveRemovesTheRoom) {
    Rooms rooms;
    rooms.enter(1, roomA);
    rooms.enter(2, roomA);
    rooms.claim(1, "a");
    rooms.leave(1);
    // Client 2 never claimed a name, but its presence alone keeps the room in being.
    EXPECT_EQ(rooms.roomCount(), 1u);
    rooms.leave(2);
    EXPECT_EQ(rooms.roomCount(), 0u);
    EXPECT_TRUE(rooms.enter(3, roomA).created);
    rooms.leave(42);  // unknown clients are ignored
}

// Names that look like one held in the room are as good as taken there, and
// free again once it has gone; elsewhere they are names like any other.
TEST(Rooms, ANameThatLooksLikeOneHeldIsTaken) {
    struct Case {
        const char* held;
        const char* claimed;
    };
    // The names are compared by their looks, not by length or script: "rn" and "m" differ in
    // length, and the Cyrillic "scope" mixes no alphabets, so a search for mixed scripts would
    // miss it.
    for (const Case& c : {
             Case{"alice", "\u0430lice"},                      // a Cyrillic a
             Case{"alice", "\uff41lice"},                      // a full-width a
             Case{"alice", "\U0001d41alice"},                  // a mathematical bold a
             Case{"Ill", "I1l"},                               // digits and letters alike
             Case{"scope", "\u0455\u0441\u043e\u0440\u0435"},  // all Cyrillic
             Case{"rn", "m"}, Case{"ok", "\u03bfk"},           // a Greek omicron
         }) {
        // Printed plainly, the two names could hardly be told apart in a failure message.
        const std::string shown = testing::PrintToString(std::string(c.claimed));
        Rooms rooms;
        rooms.enter(1, "r");
        rooms.enter(2, "r");
        rooms.enter(3, "elsewhere");
        ASSERT_EQ(rooms.claim(1, c.held), Rooms::Claim::claimed) << c.held;
        EXPECT_EQ(rooms.claim(2, c.claimed), Rooms::Claim::taken) << shown;
        EXPECT_EQ(rooms.claim(3, c.claimed), Rooms::Claim::claimed) << shown << " in another room";
        rooms.leave(1);
        EXPECT_EQ(rooms.claim(2, c.claimed), Rooms::Claim::claimed) << shown << " once the other has gone";
    }
}

}  // namespace
}  // namespace gocl::server

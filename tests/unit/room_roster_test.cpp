/*
 * Feeds RoomRoster scripted sequences of joins, leaves and speech and compares, line by line, what
 * the members of a room would hear. Each step is either something this node does itself or words
 * from another node, which are parsed into an Event and put to the roster; its answer decides
 * which notices come before the words and whether the words are told. The roster remembers what
 * earlier steps told, so the order of steps matters. Separate tests check that older text is read
 * and written back unchanged and that the roster's memory stays bounded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notices.hpp"
#include "room_roster.hpp"

namespace gocl::server {
namespace {

// What arrives from another node, "WHO|WORDS": the event the words tell, by
// the identity WHO; without "WHO|", an older node's words, with none.
Event arriving(const std::string& step) {
    // The split is at the first bar, so a later bar stays in the words. For A|al: hi the bar is at
    // 1: the identity is A, and al: hi goes to the parser.
    const std::size_t bar = step.find('|');
    if (bar == std::string::npos) return readOlderText(step);
    Event event = readOlderText(std::string_view(step).substr(bar + 1));
    event.who = std::string_view(step).substr(0, bar);
    return event;
}

// What the members of one room hear, given what this node told them itself
// ("+name" a member here joined, "-name" one left) and what arrived from
// other nodes (anything else), in order; of what this node tells itself,
// only the leave told before a member here joins.
std::vector<std::string> heardIn(const std::vector<std::string>& events) {
    RoomRoster roster;
    const std::string room = "r";
    std::vector<std::string> heard;
    for (const std::string& step : events) {
        if (step.starts_with('+')) {
            // True here means somebody elsewhere was told present under the name, so their leave
            // must be heard before this member takes it. After A's join of al, +al gives the leave
            // line; once al was told gone, +al gives nothing. The here/ prefix keeps a local
            // identity apart from ones such as A and B.
            if (roster.joinedHere(room, "here/" + step.substr(1), step.substr(1))) {
                heard.push_back(leftNotice(step.substr(1)));
            }
        } else if (step.starts_with('-')) {
            // Nothing is heard for the leave itself, but the roster must learn of it: in the case
            // -al, al: moved, it is why a join is put before the speech.
            roster.leftHere(room, "here/" + step.substr(1), step.substr(1));
        } else {
            const Event event = arriving(step);
            const RoomRoster::Relayed relayed = roster.relay(room, event);
            // One event can give up to three lines, and their order matters: the old holder goes,
            // the new one comes, then the words. With A told present as al, B|al: hi gives the
            // leave, the join and al: hi. A false deliver drops the words themselves.
            if (relayed.leaveFirst) heard.push_back(leftNotice(event.name));
            if (relayed.joinFirst) heard.push_back(joinedNotice(event.name));
            if (relayed.deliver) heard.push_back(told(event));
        }
    }
    return heard;
}

// One script with the lines it must produce, in order. The description is printed when they
// differ, because the test's own name is just a number.
struct Case {
    const char* what;
    std::vector<std::string> events;
    std::vector<std::string> heard;
};

class RoomRosterCases : public testing::TestWithParam<Case> {};

TEST_P(RoomRosterCases, MembersHearNobodyJoinWhilePresentLeaveWhileAbsentOrSpeakWhileAbsent) {
    EXPECT_EQ(heardIn(GetParam().events), GetParam().heard) << GetParam().what;
}

// These words carry no identity, so the roster has the name alone to go by. In the second case the
// leave marks al as gone, al: back therefore gets a join before it, and al: again passes alone
// since al is present once more. Speech under a name not known to the roster passes as it came.
INSTANTIATE_TEST_SUITE_P(ByName, RoomRosterCases,
                         testing::Values(Case{"speech of members never told gone passes as it is",
                                              {"bob: hi", "* bob left the room", "* cy joined the room", "cy: x: y"},
                                              {"bob: hi", "* bob left the room", "* cy joined the room", "cy: x: y"}},
                                         Case{"a join lost on the way is told before its member speaks",
                                              {"* al left the room", "al: back", "al: again"},
                                              {"* al left the room", "* al joined the room", "al: back", "al: again"}},
                                         Case{"a member here who left and speaks from another node",
                                              {"-al", "al: moved"},
                                              {"* al joined the room", "al: moved"}},
                                         Case{"a leave told twice is told once",
                                              {"* al left the room", "* al left the room", "-bo", "* bo left the room"},
                                              {"* al left the room"}},
                                         Case{"a join told clears the leave",
                                              {"* al left the room", "* al joined the room", "al: hi"},
                                              {"* al left the room", "* al joined the room", "al: hi"}},
                                         Case{"a member here under the name: another's speech under it is not told",
                                              {"* al left the room", "+al", "al: hi"},
                                              {"* al left the room"}},
                                         Case{"notices are not speech, and a name is whole",
                                              {"* al left the room", "* al: notice", "alice: hi",
                                               "* 2 messages from members on other servers never "
                                               "arrived here"},
                                              {"* al left the room", "* al: notice", "alice: hi",
                                               "* 2 messages from members on other servers never arrived here"}}),
                         [](const testing::TestParamInfo<Case>& param) {
                             // GoogleTest allows no spaces in these names, so the index serves
                             // instead of the description.
                             return "Case" + std::to_string(param.index);
                         });

// With an identity the roster can tell two holders of one name apart. In the first case A holds al
// when B joins, so A's leave is heard ahead of B's join, and B's speech then passes alone. A late
// leave from A finds B holding the name and is dropped; telling it would show B as gone.
INSTANTIATE_TEST_SUITE_P(
    ByIdentity, RoomRosterCases,
    testing::Values(Case{"one name, two people: the old holder's leave before the new holder's join",
                         {"A|* al joined the room", "B|* al joined the room", "B|al: hi"},
                         {"* al joined the room", "* al left the room", "* al joined the room", "al: hi"}},
                    Case{"the new holder heard first speaking: the old one leaves, the new one joins, then speaks",
                         {"A|* al joined the room", "B|al: hi", "B|al: again"},
                         {"* al joined the room", "* al left the room", "* al joined the room", "al: hi", "al: again"}},
                    Case{"a join of someone present is not told",
                         {"A|* al joined the room", "A|al: hi", "A|* al joined the room"},
                         {"* al joined the room", "al: hi"}},
                    Case{"the old holder's leave, come after the new holder's join, is not told",
                         {"A|* al joined the room", "B|* al joined the room", "A|* al left the room", "B|al: still"},
                         {"* al joined the room", "* al left the room", "* al joined the room", "al: still"}},
                    Case{"a leave of someone told gone, or never told present under the name, is not told",
                         {"A|* al joined the room", "A|* al left the room", "B|* al left the room",
                          "A|* al left the room"},
                         {"* al joined the room", "* al left the room"}},
                    Case{"speech from someone told gone comes after its join",
                         {"A|* al left the room", "A|al: back", "B|al: other"},
                         {"* al left the room", "* al joined the room", "al: back", "* al left the room",
                          "* al joined the room", "al: other"}},
                    Case{"under the name of a member here, another's join, leave and speech are not told",
                         {"+al", "B|* al joined the room", "B|* al left the room", "B|al: hi"},
                         {}},
                    Case{"a member here takes a name told present elsewhere: its old holder leaves first, once",
                         {"A|* al joined the room", "+al", "A|* al left the room", "A|al: late"},
                         {"* al joined the room", "* al left the room"}},
                    Case{"the member here evicted: the next holder's speech comes after its join",
                         {"+al", "B|* al joined the room", "-al", "B|al: mine now", "B|* al joined the room"},
                         {"* al joined the room", "al: mine now"}},
                    Case{"an older node's words are taken for whoever holds the name",
                         {"A|* al joined the room", "* al joined the room", "al: hi", "* al left the room",
                          "A|* al left the room", "* al left the room"},
                         {"* al joined the room", "al: hi", "* al left the room"}},
                    Case{"an identity learnt later is the one an older node's join was taken for",
                         {"* al joined the room", "A|al: hi", "B|al: hi"},
                         {"* al joined the room", "al: hi", "* al left the room", "* al joined the room", "al: hi"}}),
    [](const testing::TestParamInfo<Case>& param) { return "Case" + std::to_string(param.index); });

// An older node's words, read back into what they tell.
TEST(Notices, ReadsAnOlderNodesSpeechJoinsAndLeavesAndNothingElse) {
    using Kind = Event::Kind;
    // What the parser must make of a message. For Kind::text the name is empty and the line is the
    // whole message; for joins and leaves the line is empty.
    struct Read {
        const char* message;
        Kind kind;
        const char* name;
        const char* line;
    };
    for (const Read& read :
         {Read{"* al joined the room", Kind::joined, "al", ""}, Read{"* al left the room", Kind::left, "al", ""},
          Read{"* José-ü: left the room", Kind::left, "José-ü:", ""},
          Read{"al: * bo left the room", Kind::said, "al", "* bo left the room"},
          Read{"al: x: y", Kind::said, "al", "x: y"}, Read{"al:", Kind::text, "", "al:"},
          Read{": hi", Kind::text, "", ": hi"}, Read{"a b: hi", Kind::text, "", "a b: hi"},
          Read{"* al and bo left the room", Kind::text, "", "* al and bo left the room"},
          Read{"* here: al bo", Kind::text, "", "* here: al bo"},
          Read{"*  left the room", Kind::text, "", "*  left the room"},
          Read{"* left the room", Kind::text, "", "* left the room"},
          Read{"* the server is shutting down", Kind::text, "", "* the server is shutting down"}}) {
        // The edges tried: a name may end in a colon, and speech may look like a notice. A space
        // within the would-be name, an empty name, or nothing after the colon makes the message
        // plain text.
        const Event event = readOlderText(read.message);
        EXPECT_EQ(event.kind, read.kind) << read.message;
        EXPECT_EQ(event.name, read.name) << read.message;
        EXPECT_EQ(event.line, read.line) << read.message;
        EXPECT_TRUE(event.who.empty()) << read.message;
        EXPECT_EQ(told(event), read.message) << "what is read back is told as it came";
    }
    // What the server writes, it reads back.
    for (const char* name : {"al", "José-ü:", "x"}) {
        // Goes the other way round from the loop above: built by the notice functions, then
        // parsed, so a change of wording on one side alone fails.
        EXPECT_EQ(readOlderText(joinedNotice(name)).kind, Kind::joined) << name;
        EXPECT_EQ(readOlderText(joinedNotice(name)).name, name);
        EXPECT_EQ(readOlderText(leftNotice(name)).kind, Kind::left) << name;
        EXPECT_EQ(readOlderText(leftNotice(name)).name, name);
    }
}

TEST(RoomRoster, RemembersABoundedNumberOfNamesPerRoomAndNoneForAnEmptyRoom) {
    RoomRoster roster;
    // Ten times the bound, so that the roster has to forget names long before the loop ends.
    const std::size_t told = 10 * RoomRoster::mostPerRoom;
    for (std::size_t i = 0; i < told; ++i) {
        const std::string name = "n" + std::to_string(i);
        // Each round tells a new name gone, lets another identity join under the name of the round
        // before, and has a member here join under one of three names, m0 to m2.
        roster.relay("r", Event::left("x/" + std::to_string(i), name));
        // Churn leaves stale entries behind.
        roster.relay("r", Event::joined("y/" + std::to_string(i), "n" + std::to_string(i - 1)));
        roster.joinedHere("r", "here/1", "m" + std::to_string(i % 3));
    }
    EXPECT_LE(roster.names("r"), RoomRoster::mostPerRoom);
    // The last round's name was told gone and no later round joined under it, so its speech still
    // needs a join first.
    EXPECT_TRUE(roster.relay("r", Event::said("z/1", "n" + std::to_string(told - 1), "hi")).joinFirst)
        << "the newest is remembered";
    // A join under m1 from elsewhere is not told, since a member here holds that name, however
    // many other names have passed through.
    EXPECT_FALSE(roster.relay("r", Event::joined("z/2", "m1")).deliver) << "a member here is never forgotten";
    roster.forgetRoom("r");
    EXPECT_EQ(roster.names("r"), 0u);
    // n1 now counts as a name never told gone, so its speech passes with no join before it.
    EXPECT_FALSE(roster.relay("r", Event::said("z/1", "n1", "hi")).joinFirst);
}

}  // namespace
}  // namespace gocl::server

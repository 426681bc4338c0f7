/*
 * Runs short scripts of room events through ToldGone and checks exactly what the room would hear,
 * including joins put in before speech and repeated leaves held back. heardIn is the driver: it
 * turns each string into a present, gone or relay call on one ToldGone and collects the outcome,
 * which the parameterised suite compares with the expected list. Relayed strings pass through
 * readOlderText first, so its reading of names and kinds decides what relay sees; a table test
 * covers that parsing on its own. The last test checks the bound on remembered names and the
 * forgetting of a room.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notices.hpp"
#include "told_gone.hpp"

namespace gocl::server {
namespace {

// What the members of one room hear, given what this node told them itself
// ("+name" a member here joined, "-name" one left) and what arrived from
// other nodes (anything else), in order.
std::vector<std::string> heardIn(const std::vector<std::string>& events) {
    // Fresh for each call, so a leave remembered in one case cannot affect the next.
    ToldGone told;
    const std::string room = "r";
    std::vector<std::string> heard;
    for (const std::string& event : events) {
        if (event.starts_with('+')) {
            told.present(room, event.substr(1));
        } else if (event.starts_with('-')) {
            // Local events add nothing to the result themselves; they show only in how later
            // relayed lines are treated. After "-bo", a relayed "* bo left the room" yields no
            // line, because the leave was already told here.
            told.gone(room, event.substr(1));
        } else {
            const ToldGone::Relayed relayed = told.relay(room, readOlderText(event));
            // The join goes in before the event, so the room hears the return before the words.
            // For "-al", "al: moved" both flags are set and two lines come out; for a repeated
            // leave neither is set and nothing does.
            if (relayed.joinFirst) heard.push_back("* " + std::string(relayed.name) + " joined the room");
            if (relayed.deliver) heard.push_back(event);
        }
    }
    return heard;
}

struct Case {
    const char* what;
    std::vector<std::string> events;
    std::vector<std::string> heard;
};

class ToldGoneCases : public testing::TestWithParam<Case> {};

// Whole lists are compared, so an extra, missing or misplaced line fails the case.
TEST_P(ToldGoneCases, MembersHearNobodySpeakAfterLeavingAndEachLeaveOnce) {
    EXPECT_EQ(heardIn(GetParam().events), GetParam().heard) << GetParam().what;
}

// In the lost join case only "al: back" gets a join in front: telling it clears the leave, so "al:
// again" passes alone.
INSTANTIATE_TEST_SUITE_P(Rules, ToldGoneCases,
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
                                         Case{"a newcomer told someone is here clears the leave",
                                              {"* al left the room", "+al", "al: hi"},
                                              {"* al left the room", "al: hi"}},
                                         Case{"notices are not speech, and a name is whole",
                                              {"* al left the room", "* al: notice", "alice: hi",
                                               "* 2 messages from members on other servers never "
                                               "arrived here"},
                                              {"* al left the room", "* al: notice", "alice: hi",
                                               "* 2 messages from members on other servers never arrived here"}}),
                         [](const testing::TestParamInfo<Case>& param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them unique, so the index is used and the
                             // description is left to the failure message.
                             return "Case" + std::to_string(param.index);
                         });

// An older node's words, read back into what they tell.
TEST(Notices, ReadsAnOlderNodesSpeechJoinsAndLeavesAndNothingElse) {
    using Kind = Event::Kind;
    // For Kind::text the name is empty and line holds the whole message; for joins and leaves line
    // is empty.
    struct Read {
        const char* message;
        Kind kind;
        const char* name;
        const char* line;
    };
    // Speech splits at the first ": ", so "al: x: y" gives the line "x: y". An empty name, or one
    // with a space in it, makes the message plain text.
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
        const Event event = readOlderText(read.message);
        EXPECT_EQ(event.kind, read.kind) << read.message;
        EXPECT_EQ(event.name, read.name) << read.message;
        EXPECT_EQ(event.line, read.line) << read.message;
        EXPECT_TRUE(event.who.empty()) << read.message;
        EXPECT_EQ(told(event), read.message) << "what is read back is told as it came";
    }
    // What the server writes, it reads back.
    for (const char* name : {"al", "José-ü:", "x"}) {
        // The name ending in a colon checks that a notice about it is not taken for speech.
        EXPECT_EQ(readOlderText(joinedNotice(name)).kind, Kind::joined) << name;
        EXPECT_EQ(readOlderText(joinedNotice(name)).name, name);
        EXPECT_EQ(readOlderText(leftNotice(name)).kind, Kind::left) << name;
        EXPECT_EQ(readOlderText(leftNotice(name)).name, name);
    }
}

TEST(ToldGone, RemembersABoundedNumberOfNamesPerRoomAndNoneForAnEmptyRoom) {
    ToldGone told;
    // Each pass marks one name gone and clears the one before, so only the last stays gone. At i =
    // 0 the unsigned subtraction wraps round to a huge number, naming a member who was never
    // marked gone.
    for (std::size_t i = 0; i < 10 * ToldGone::mostPerRoom; ++i) {
        told.gone("r", "n" + std::to_string(i));
        told.present("r", "n" + std::to_string(i - 1));  // churn leaves stale entries behind
    }
    EXPECT_LE(told.names("r"), ToldGone::mostPerRoom);
    EXPECT_TRUE(told.relay("r", Event::said({}, "n" + std::to_string(10 * ToldGone::mostPerRoom - 1), "hi")).joinFirst)
        << "the newest is remembered";
    told.forgetRoom("r");
    EXPECT_EQ(told.names("r"), 0u);
    EXPECT_FALSE(told.relay("r", Event::said({}, "n1", "hi")).joinFirst);
}

}  // namespace
}  // namespace gocl::server

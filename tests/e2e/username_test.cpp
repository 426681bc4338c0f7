/*
 * Plays the server's side against a running client while it picks a username, and checks both the
 * bytes the client sends and the text it prints. The fixture types the names up front, after a
 * room id, so a test only has to read a name from `peer`, answer it and wait for the exit. Reading
 * the name before replying keeps the two sides in step. The expected output is built up in the
 * order the prompts appear.
 */
#include "session.hpp"

namespace e2e {
namespace {

using std::string_literals::operator""s;

class Username : public Session {
protected:
    // Starts the client in a created room with `names` typed after the room.
    void startInRoom(const std::string& names) {
        // The names are queued as input before the room exists, so the client finds them waiting
        // once createRoom is through.
        start(answers(roomId, names));
        createRoom(roomId);
    }

    std::string roomOutput() const { return createdRoomOutput(roomId); }

    const std::string roomId = roomIdOf('u');
};

// `reply` holds the raw bytes the server sends, and `taken` says whether the client must read them
// as a refusal.
struct NameReplyCase {
    std::string reply;
    bool taken;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameReplyCase& c, std::ostream* out) { *out << testing::PrintToString(c.reply); }

class NameReply : public Username, public testing::WithParamInterface<NameReplyCase> {};

TEST_P(NameReply, OnlyALeadingEMeansTaken) {
    // The second name is there for the refused cases; after a claim it is not asked for as a name.
    startInRoom("alice\nbob\n");
    EXPECT_EQ(peer.expectBytes(5), "alice");
    peer.send(GetParam().reply);
    std::string expected = roomOutput() + nameIntro + namePrompt + checkingName;
    if (GetParam().taken) {
        EXPECT_EQ(peer.expectBytes(3), "bob");
        // A lone "k" is enough to claim, since it does not begin with a lowercase "e".
        peer.send("k");
        expected += "Username alice does already claimed, try another one\n" + namePrompt + checkingName +
                    "Success! Claimed username bob\n";
    } else {
        expected += "Success! Claimed username alice\n";
    }
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(expected + chatIntro + "Exiting: EOF\n");
}

// The `s` suffix on "\0" keeps the zero byte: as a plain literal it would become an empty string
// and nothing would be sent.
INSTANTIATE_TEST_SUITE_P(Cases, NameReply,
                         testing::Values(NameReplyCase{"e", true}, NameReplyCase{"err", true},
                                         NameReplyCase{"exst", true}, NameReplyCase{"o", false},
                                         NameReplyCase{"ok", false}, NameReplyCase{"s", false},
                                         NameReplyCase{"7", false}, NameReplyCase{"\0"s, false},
                                         NameReplyCase{"E", false}),
                         [](const testing::TestParamInfo<NameReplyCase>& param) {
                             // The index keeps the names unique, as GoogleTest demands: the cases
                             // run from taken_0 to claimed_8.
                             return (param.param.taken ? "taken_" : "claimed_") + std::to_string(param.index);
                         });

TEST_F(Username, AsksAgainForAsLongAsNamesAreTaken) {
    // Spaces part names just as line ends do, so these two lines hold four names.
    startInRoom("a b c\nd\n");
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(peer.expectBytes(1), name);
        peer.send("e");
    }
    EXPECT_EQ(peer.expectBytes(1), "d");
    peer.send("ok");
    EXPECT_EQ(client->waitForExit(), 0);
    std::string expected = roomOutput() + nameIntro;
    for (const char* name : {"a", "b", "c"}) {
        expected += namePrompt + checkingName + "Username " + name + " does already claimed, try another one\n";
    }
    expectChatEnding(expected + namePrompt + checkingName + "Success! Claimed username d\n" + chatIntro +
                     "Exiting: EOF\n");
}

TEST_F(Username, BytesPastTheFourthStayForTheNextReply) {
    startInRoom("one two\n");
    EXPECT_EQ(peer.expectBytes(3), "one");
    peer.send("erroK");  // "erro" says taken; "K" answers the next name
    // No reply is sent for "two": the client can only finish if it kept the "K" that came with the
    // first reply.
    EXPECT_EQ(peer.expectBytes(3), "two");
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(roomOutput() + nameIntro + namePrompt + checkingName +
                     "Username one does already claimed, try another one\n" + namePrompt + checkingName +
                     "Success! Claimed username two\n" + chatIntro + "Exiting: EOF\n");
}

TEST_F(Username, WordsAfterTheClaimedNameBecomeTheFirstChatLine) {
    startInRoom("alice hello there\nbye\n");
    acceptName("alice");
    // The space after the name and both line ends are dropped, so the two chat lines arrive run
    // together.
    EXPECT_EQ(peer.readUntilClosed(), "hello therebye");
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(roomOutput() + claimedOutput("alice") + chatIntro + "Exiting: EOF\n");
}

TEST_F(Username, ServerClosingAtTheReplyEnds) {
    startInRoom("alice\n");
    EXPECT_EQ(peer.expectBytes(5), "alice");
    // Closing only after the name has come makes sure that the client is at the point of waiting
    // for its reply.
    peer.close();
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(),
              roomOutput() + nameIntro + namePrompt + checkingName + "Error while reading response from server: EOF\n");
}

TEST_F(Username, SendsLongNamesWhole) {
    // Without a space in it, this is one name, and the output must repeat it in full too.
    const std::string name(100000, 'n');
    startInRoom(name + "\n");
    acceptName(name);
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(roomOutput() + claimedOutput(name) + chatIntro + "Exiting: EOF\n");
}

}  // namespace
}  // namespace e2e

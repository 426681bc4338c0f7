/*
 * Plays the server against the real client and checks the room phase: how typed input becomes a
 * room id of 128 bytes, and what the client makes of the server's reply. A test starts the client
 * with its input, reads the id it sends through `peer`, replies or closes, and then mostly
 * compares the exit status and the whole output. In many tests the input ends after the room
 * phase, so a client that gets through it stops at the name prompt with status 1, and
 * nameEndsInput at the end of the output is the sign that it got there.
 */
#include "session.hpp"

namespace e2e {
namespace {

using std::string_literals::operator""s;

const std::string wrongLength = "Enter your room id: Incorrect length; protocol means room id with 128 symbols\n";
// What follows a room phase that succeeded when there is no name left to read.
const std::string nameEndsInput = nameIntro + namePrompt + "Error while reading CMDIN: EOF\n";

class Room : public Session {};

TEST_F(Room, AsksAgainUntilTheTypedIdentifierHas128Bytes) {
    std::string multiByte;
    for (int i = 0; i < 64; ++i) multiByte += "\xC3\xA9";  // 64 characters, 128 bytes
    // Input is taken word by word, so the empty line and the spaces before "yes" are skipped and a
    // single space parts the last two ids. The lengths 127 and 129 lie just beside the right one,
    // and each costs one wrongLength line. The third id has only 64 characters, which shows that
    // bytes are counted.
    start("\n  yes\n" + std::string(127, 'a') + "\n" + std::string(129, 'b') + " " + multiByte + "\n");
    createRoom(multiByte);
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), connectedReport() + roomQuestion + wrongLength + wrongLength +
                                    "Enter your room id: Right length\nConnecting to room " + multiByte +
                                    "\nThis room wasn't exist, created new\n" + nameEndsInput);
}

TEST_F(Room, AcceptsAnyBytesOfTheRightLength) {
    // 10 + 118 = 128 bytes.
    const std::string roomId = "!@#$%^&*()" + std::string(118, '~');
    // "yellow" counts as a yes because only its first letter matters. No line feed follows the id,
    // so the end of input has to finish the word too.
    start("yellow " + roomId);
    createRoom(roomId);
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), createdRoomOutput(roomId) + nameEndsInput);
}

class RoomAnswer : public Session, public testing::WithParamInterface<const char*> {};

TEST_P(RoomAnswer, AnythingButALowerCaseYGeneratesAnIdentifierAndSendsIt) {
    start(std::string(GetParam()) + "\n");
    const std::string sent = peer.expectBytes(128);
    // The id is random, so only its length and its alphabet can be checked; the output below is
    // then compared with the id that really arrived.
    EXPECT_EQ(sent.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    peer.send("c");
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), connectedReport() + roomQuestion + generating + "Connecting to room " + sent +
                                    "\nThis room wasn't exist, created new\n" + nameEndsInput);
}

INSTANTIATE_TEST_SUITE_P(Answers, RoomAnswer, testing::Values("n", "N", "Y", "no", "\xC3\xBF", "x"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             // Test names may hold only letters, digits and underscores, which the
                             // answer of bytes above 127 would break, so the index is used: that
                             // answer becomes answer_4.
                             return "answer_" + std::to_string(param.index);
                         });

TEST_F(Room, TwoRunsGenerateDifferentIdentifiers) {
    start("n\n");
    const std::string first = peer.expectBytes(128);
    // The second client needs a server of its own. Declared before the client, it is there to
    // connect to and is destroyed after it.
    ScriptedServer other;
    ClientProcess second({other.address()}, "n\n", true);
    Peer otherPeer = other.accept();
    EXPECT_NE(otherPeer.expectBytes(128), first);
}

struct ReplyCase {
    const char* name;
    std::string reply;
    std::string printed;  // after "Connecting to room ...\n"
    // Whether the client goes on to the name prompt, where it runs out of input.
    bool continues;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class RoomReply : public Session, public testing::WithParamInterface<ReplyCase> {};

TEST_P(RoomReply, ReportsTheRoomOrEnds) {
    const std::string roomId = roomIdOf('r');
    // Cutting the input to 131 bytes keeps the 128 of the id and the little around them but leaves
    // no name, so a client that continues meets the end of input.
    start(answers(roomId, "").substr(0, 131));
    EXPECT_EQ(peer.expectBytes(128), roomId);
    peer.send(GetParam().reply);
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string before =
        connectedReport() + roomQuestion + "Enter your room id: Right length\nConnecting to room " + roomId + "\n";
    // Both outcomes exit with status 1, so the output alone tells a client that went on from one
    // that gave up.
    EXPECT_EQ(client->output(), before + GetParam().printed + (GetParam().continues ? nameEndsInput : ""));
}

const std::string created = "This room wasn't exist, created new\n";
const std::string joined = "Joined existing room ";
// The cases add the rest of the message: the text after the "j", quoted and with its unprintable
// bytes escaped, then the reason.
const std::string countError = "\nError while parsing userCount, proceeding without it: parseUserCount: parsing ";

// Zero bytes around a reply are dropped, but one inside the count stays and spoils it: "\0j7\0"
// gives 7, while "j1\0002" is the four bytes j, 1, zero, 2 and fails to parse. The s suffix is
// needed where a reply holds zero bytes, since a plain literal would end at the first one. A bad
// count does not end the run; an unknown first byte does.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomReply,
    testing::Values(ReplyCase{"created", "c", created, true},
                    ReplyCase{"created_padded", "\0\0c\0\0\0"s, created, true},
                    ReplyCase{"created_first_byte_counts", "cx", created, true},
                    ReplyCase{"joined", "j12", joined + "(members online: 12)\n", true},
                    ReplyCase{"joined_padded", "\0j7\0"s, joined + "(members online: 7)\n", true},
                    ReplyCase{"joined_negative", "j-3", joined + "(members online: -3)\n", true},
                    ReplyCase{"joined_without_count", "j", joined + countError + "\"\": invalid syntax\n", true},
                    ReplyCase{"joined_count_with_line_feed", "j12\n",
                              joined + countError + "\"12\\n\": invalid syntax\n", true},
                    ReplyCase{"joined_count_with_inner_zero", "j1\0002"s,
                              joined + countError + "\"1\\x002\": invalid syntax\n", true},
                    ReplyCase{"malformed", "x", "Got malformed response from the server\n", false},
                    ReplyCase{"upper_case", "C", "Got malformed response from the server\n", false},
                    ReplyCase{"zero_bytes_only", "\0\0\0"s, "Got malformed response from the server\n", false}),
    [](const testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST_F(Room, ServerClosingInsteadOfReplyingEndsWithoutLineFeed) {
    const std::string roomId = roomIdOf('q');
    start(answers(roomId, "name"));
    EXPECT_EQ(peer.expectBytes(128), roomId);
    // Closed after the whole id was read, so the client sees a plain end of stream. The name in
    // its input is never used.
    peer.close();
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), connectedReport() + roomQuestion +
                                    "Enter your room id: Right length\nConnecting to room " + roomId +
                                    "\nError while waiting response from the server: EOF");
}

TEST_F(Room, ServerClosingAtOnceEndsTheRoomPhase) {
    start("n\n");
    peer.close();
    EXPECT_EQ(client->waitForExit(), 1);
    // Depending on timing the client sees the close while sending, as the end
    // of the stream, or as a reset (the server closed with our bytes unread).
    const std::string output = client->output();
    const std::string connection = " tcp " + clientAddress + "->" + server.address() + ": ";
    // The generated id printed before the error differs from run to run, so only the text from the
    // error on is compared; at + 1 skips the line feed.
    const std::size_t at = output.find("\nError while ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string ending = output.substr(at + 1);
    // For the two socket errors only the start is compared, up to the name of the failed call; the
    // reason after it is left open.
    EXPECT_TRUE(
        ending == "Error while waiting response from the server: EOF" ||
        ending.starts_with("Error while waiting response from the server: read" + connection + receiveCallName()) ||
        ending.starts_with("Error while connecting to room (transfering packet): write" + connection + sendCallName()))
        << output;
}

TEST_F(Room, ASeventeenthByteStaysForTheNameReply) {
    const std::string roomId = roomIdOf('s');
    start(answers(roomId, "first second"));
    EXPECT_EQ(peer.expectBytes(128), roomId);
    // The "j" and 15 digits fill the 16 bytes that the client reads as the room reply. The "e"
    // waits in the stream and is taken as the answer to "first", so the client sends "second"
    // although the server has not replied to the first name. Were the "e" read with the count,
    // parsing would fail and the member count below would be missing.
    peer.send("j123456789012345e");  // 16 bytes of reply, then a byte that says "taken"
    EXPECT_EQ(peer.expectBytes(5), "first");
    EXPECT_EQ(peer.expectBytes(6), "second");
    peer.send("ok");
    // The input ends in the chat here and not at a prompt, so the status is 0.
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(connectedReport() + roomQuestion + "Enter your room id: Right length\nConnecting to room " +
                     roomId + "\n" + joined + "(members online: 123456789012345)\n" + nameIntro + namePrompt +
                     checkingName + "Username first does already claimed, try another one\n" + namePrompt +
                     checkingName + "Success! Claimed username second\n" + chatIntro + "Exiting: EOF\n");
}

}  // namespace
}  // namespace e2e

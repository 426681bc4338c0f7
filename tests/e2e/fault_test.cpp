/*
 * Puts the client through broken connections, extreme amounts of data and a system that refuses it
 * resources, and checks that it reports the cause, loses no data and ends with the right status.
 * The tests share one room id and play the server by hand: accept, read the room id, answer, read
 * the name, answer, then cause the fault. Where a test depends on the client having reached a
 * state, it waits for output or sleeps briefly first, since both sides run at once.
 */
#include "session.hpp"

#include <sys/socket.h>

namespace e2e {
namespace {

using namespace std::literals;

class Fault : public Session {
protected:
    const std::string roomId = roomIdOf('f');

    std::string connection() const { return " tcp " + clientAddress + "->" + server.address() + ": "; }
};

struct ResetCase {
    const char* name;
    bool afterRoom;  // reset at the name reply instead of the room reply
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ResetDuringHandshake : public Fault, public testing::WithParamInterface<ResetCase> {};

TEST_P(ResetDuringHandshake, EndsWithTheConnectionsError) {
    start(answers(roomId, "name"));
    EXPECT_EQ(peer.expectBytes(128), roomId);
    std::string expected = createdRoomOutput(roomId);
    if (GetParam().afterRoom) {
        peer.send("c");
        EXPECT_EQ(peer.expectBytes(4), "name");
        expected += nameIntro + namePrompt + checkingName + "Error while reading response from server: ";
    } else {
        // No room reply arrives in this case, so the expected output is cut where the text about
        // the reply would begin.
        expected = expected.substr(0, expected.find("This room")) + "Error while waiting response from the server: ";
    }
    std::this_thread::sleep_for(100ms);  // let the client block in its read first
    peer.reset();
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string output = client->output();
    // An assertion rather than an expectation, because the substr below throws when the output is
    // shorter than the expected prefix.
    ASSERT_EQ(output.substr(0, expected.size()), expected) << output;
    const std::string error = output.substr(expected.size());
    // The emulator that runs the Windows build may report a reset as a close.
    const bool reset = error.starts_with("read" + connection() + receiveCallName() + ": ");
    EXPECT_TRUE(reset || (!nativeClient() && error.starts_with("EOF"))) << output;
}

INSTANTIATE_TEST_SUITE_P(Phases, ResetDuringHandshake,
                         testing::Values(ResetCase{"room_reply", false}, ResetCase{"name_reply", true}),
                         [](const testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

// Closing one direction of a TCP connection leaves the other open. The client must say that the
// server is gone and yet go on delivering typed lines.
TEST_F(Fault, ServerClosingItsWriteSideOnlyStillTakesMessages) {
    start(answers(roomId, "me"), false);
    createRoom(roomId);
    acceptName("me");
    client->waitForOutput(chatIntro);
    peer.closeWrite();
    // Typing only after this message proves that the line is sent after the client noticed the
    // end.
    client->waitForOutput("Server unexpectedly closed connection: EOF\n");
    client->type("still heard\n");
    EXPECT_EQ(peer.expectBytes(11), "still heard");
    client->endInput();
    // The server's early goodbye was shown as a failure, which sets the status.
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), createdRoomOutput(roomId) + claimedOutput("me") + chatIntro +
                                    "Server unexpectedly closed connection: EOF\nExiting: EOF\n");
}

TEST_F(Fault, ATrickledReplyIsTakenOnePieceAtATime) {
    start(answers(roomId, "me"));
    EXPECT_EQ(peer.expectBytes(128), roomId);
    // "j", then "12" later: the room reply is the first piece only, and the
    // rest answers the name.
    peer.send("j");
    // Gives the client time to read "j" alone; sent back to back, both pieces could arrive in one
    // read.
    std::this_thread::sleep_for(200ms);
    peer.send("12");
    EXPECT_EQ(peer.expectBytes(2), "me");
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(connectedReport() + roomQuestion + "Enter your room id: Right length\nConnecting to room " +
                     roomId +
                     "\nJoined existing room \nError while parsing userCount, proceeding without it: "
                     "parseUserCount: parsing \"\": invalid syntax\n" +
                     claimedOutput("me") + chatIntro + "Exiting: EOF\n");
}

TEST_F(Fault, A100MegabyteFloodIsPrintedWholeInOrderWithFlatMemory) {
    start(answers(roomId, "me"), false);
    createRoom(roomId);
    acceptName("me");
    client->waitForOutput(chatIntro);
    std::string flood(100 << 20, '\0');
    // Starts a, h, o and so on. The i / 4096 term shifts the pattern by one letter per 4096 bytes
    // (index 4096 holds 'v', not 'u'), so lost or swapped blocks show up. No line feed occurs, so
    // the printed chunks are cut by the client alone.
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    flood += streamEnd;
    // Sending blocks once the socket buffers are full, so it needs its own thread while this one
    // types. It is joined before `flood` goes away.
    std::thread sender([&] { peer.send(flood); });
    for (int i = 0; i < 100; ++i) client->type("typing while it floods " + std::to_string(i) + "\n");
    client->waitForOutput(streamEndPrinted);
    sender.join();
    // Read while the client still runs, because the memory line disappears from /proc when it
    // exits.
    const long peakKib = nativeClient() ? peakMemoryKib(client->pid()) : 0;
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);

    const std::string output = client->output();
    const std::vector<std::string_view> chunks = roommateChunks(output);
    std::string printed;
    printed.reserve(flood.size());
    for (std::string_view chunk : chunks) {
        EXPECT_LE(chunk.size(), 1024u);
        printed.append(chunk);
    }
    EXPECT_GE(chunks.size(), flood.size() / 1024);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 100 MiB strings.
    EXPECT_TRUE(printed == flood) << "the flood was printed out of order or altered";
    if (nativeClient()) {
        // Whatever the flood, the client holds a few buffers; sanitizer
        // runtimes add their own fixed overhead.
        EXPECT_LT(peakKib, 64 * 1024) << "peak resident memory " << peakKib << " KiB";
    }
}

TEST_F(Fault, ATenMegabyteLineIsSentWhole) {
    std::string line(10 << 20, 'L');
    // Marks in steps of 4093, a prime, do not line up with buffers of a power of two, so a lost or
    // repeated buffer moves them. Index 8186, for example, holds 'W'.
    for (std::size_t i = 0; i < line.size(); i += 4093) line[i] = static_cast<char>('A' + i % 26);
    start(answers(roomId, "me") + line + "\nafter\n");
    createRoom(roomId);
    acceptName("me");
    EXPECT_TRUE(peer.readUntilClosed() == line + "after") << "the long line did not arrive whole";
    EXPECT_EQ(client->waitForExit(), 0);
}

TEST_F(Fault, AnUnreadableStandardInputIsReported) {
    // Standard input is a directory, which every read refuses.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" < /", "sh"};
    for (const std::string& word : clientCommandWords()) command.push_back(word);
    command.push_back(server.address());
    client = std::make_unique<ClientProcess>(ClientProcess::Command{command});
    acceptClient();
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string output = client->output();
    const std::string prefix = connectedReport() + roomQuestion + "Error while reading CMDIN: ";
    ASSERT_EQ(output.substr(0, prefix.size()), prefix) << output;
    const std::string reason = output.substr(prefix.size());
    // The wording depends on the system, so in general some reason other than end of input is
    // enough; only the native client must match exactly.
    EXPECT_TRUE(reason.ends_with("\n") && reason != "EOF\n" && reason.size() > 1) << output;
    if (nativeClient()) {
        EXPECT_EQ(reason, "Is a directory\n");
    }
}

TEST_F(Fault, AReceiverTheSystemRefusesIsReported) {
    // With its address space capped, the process has room for everything but
    // the receiver thread's 8 MiB stack. Sanitizer runtimes and emulators
    // reserve far more than the cap before the program starts.
    if (!nativeClient() || GOCL_CLIENT_SANITIZED) GTEST_SKIP() << "needs the plain native client";
    // Both limits are in KiB: thread stacks default to the 8192 of the stack limit, which cannot
    // fit into 6000 of address space.
    std::vector<std::string> command{"/bin/sh", "-c", "ulimit -s 8192 && ulimit -v 6000 && exec \"$@\"", "sh"};
    for (const std::string& word : clientCommandWords()) command.push_back(word);
    command.push_back(server.address());
    client = std::make_unique<ClientProcess>(ClientProcess::Command{command}, answers(roomId, "me") + "never sent\n");
    acceptClient();
    createRoom(roomId);
    acceptName("me");
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), createdRoomOutput(roomId) + claimedOutput("me") + chatIntro +
                                    "Error while starting the receiver: Resource temporarily unavailable\n");
    EXPECT_EQ(peer.readUntilClosed(), "") << "a line was sent without a receiver";
}

// Once the harness has closed its end of the pipe, the client's writes to standard output fail.
// There is no output left to wait for, so the steps are paced by what the peer receives.
TEST_F(Fault, StandardOutputClosedEarlyKillsNothing) {
    start("", false);
    client->closeOutputAfterFirstLine();
    client->type("y " + roomId + "\nme\n");
    createRoom(roomId);
    acceptName("me");
    peer.send("a message nobody will see");
    for (int i = 0; i < 50; ++i) client->type("line " + std::to_string(i) + "\n");
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    EXPECT_FALSE(client->killedBySignal());
}

TEST_F(Fault, AServerThatNeverSpeaksLeavesTheClientIdle) {
    start(answers(roomId, "me"), false);
    createRoom(roomId);
    acceptName("me");
    client->waitForOutput(chatIntro);
    // Sanitizer runtimes keep a thread of their own busy now and then.
    if (nativeClient() && !GOCL_CLIENT_SANITIZED) {
        // The count covers user and system time in clock ticks, usually 10 ms each, so one tick in
        // a second leaves room for rounding but not for a polling loop.
        const long before = cpuTicks(client->pid());
        std::this_thread::sleep_for(1s);
        EXPECT_LE(cpuTicks(client->pid()) - before, 1) << "the client used CPU while nothing happened";
    }
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(createdRoomOutput(roomId) + claimedOutput("me") + chatIntro + "Exiting: EOF\n");
}

}  // namespace
}  // namespace e2e

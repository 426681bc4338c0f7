#include "session.hpp"

#include <algorithm>

namespace e2e {
namespace {

using std::string_literals::operator""s;

// A client that has joined a room as "me" and sits in the chat phase.
class Chat : public Session {
protected:
    void startChatting(std::string_view lines, bool endInput = true) {
        start(answers(roomId, "me") + std::string(lines), endInput);
        createRoom(roomId);
        acceptName("me");
    }

    std::string chatOutput() const { return createdRoomOutput(roomId) + claimedOutput("me") + chatIntro; }

    std::string readFailureText(std::string_view detail) const {
        return "read tcp " + clientAddress + "->" + server.address() + ": " + std::string(detail);
    }

    const std::string roomId = roomIdOf('h');
};

TEST_F(Chat, SendsEachLineWithoutItsLineFeed) {
    const std::string longLine(5000, 'L');
    startChatting("hello\n\n\ncrlf\r\n \tblanks \n" + longLine + "\n\0zero\xff\n"s + "last without line feed");
    EXPECT_EQ(peer.readUntilClosed(), "hellocrlf\r \tblanks " + longLine + "\0zero\xff"s + "last without line feed");
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(chatOutput() + "Exiting: EOF\n");
}

TEST_F(Chat, PrintsServerBytesExactlyAsTheyCame) {
    startChatting("", false);
    client->waitForOutput(chatIntro);
    peer.send("a\0b\xff\xc3("s);
    client->waitForOutput("\xc3(\n");
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    expectChatEnding(chatOutput() + "Roommate: a\0b\xff\xc3(\nExiting: EOF\n"s);
}

TEST_F(Chat, PassesControlSequencesUnchangedToAPipe) {
    // Only a terminal acts on them; a pipe or a file gets the bytes that came.
    const std::string attack =
        "\x1b]2;pwned\x07\x1b[2J\x1b[Hfake\rRoommate: forged\xc2\x9b\nRoommate: also\r\n\b\b\xe2\x80\xae";
    startChatting("", false);
    client->waitForOutput(chatIntro);
    peer.send(attack + streamEnd);
    client->waitForOutput(streamEndPrinted);
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    // Sent at once, it arrives in one read.
    expectChatEnding(chatOutput() + "Roommate: " + attack + streamEndPrinted + "Exiting: EOF\n");
}

TEST_F(Chat, ShowsLargeDataInOrderedPiecesOfAtMost1024Bytes) {
    startChatting("", false);
    client->waitForOutput(chatIntro);
    std::string data;
    for (int i = 0; i < 2990; ++i) data.push_back(static_cast<char>('a' + i % 26));
    data += streamEnd;
    peer.send(data);
    client->waitForOutput(streamEndPrinted);
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    const std::string output = client->output();
    const std::vector<std::string_view> chunks = roommateChunks(output);
    EXPECT_GE(chunks.size(), 3u);
    std::string joined;
    for (std::string_view chunk : chunks) {
        EXPECT_LE(chunk.size(), 1024u);
        joined += chunk;
    }
    EXPECT_TRUE(joined == data) << "the data arrived out of order or altered";
}

TEST_F(Chat, GoesOnAfterTheServerClosesAndEndsWithStatusOne) {
    startChatting("", false);
    client->waitForOutput(chatIntro);
    peer.close();
    client->waitForOutput("Server unexpectedly closed connection: EOF\n");
    // The first write after the close may still be accepted; later ones fail.
    const std::string notSent = "Message wasn't sent: write tcp " + clientAddress + "->" + server.address() + ": ";
    for (int i = 0; i < 50 && client->output().find(notSent) == std::string::npos; ++i) {
        client->type("anyone?\n");
        std::this_thread::sleep_for(20ms);
    }
    client->type("still typing\n");
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 1) << "lines were lost, so the run failed";
    const std::string output = client->output();
    EXPECT_EQ(output.rfind(chatOutput() + "Server unexpectedly closed connection: EOF\n", 0), 0u) << output;
    EXPECT_NE(output.find(notSent), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("Exiting: EOF\n")) << output;
    EXPECT_EQ(output.find("Roommate"), std::string::npos);
}

TEST_F(Chat, EndOfInputWhileTheReceiverWaitsEndsAtOnce) {
    startChatting("bye\n", false);
    client->waitForOutput(chatIntro);
    EXPECT_EQ(peer.expectBytes(3), "bye");
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    EXPECT_EQ(peer.readUntilClosed(), "");
    const std::string output = client->output();
    const std::string exiting = chatOutput() + "Exiting: EOF\n";
    // The receiver, woken by the close, may or may not get its word in.
    EXPECT_TRUE(output == exiting || output == exiting + "Server unexpectedly closed connection: " +
                                                   readFailureText("use of closed network connection") + "\n")
        << output;
}

TEST_F(Chat, EndOfInputDuringAFloodEndsAtOnceWithItsStatus) {
    // The receiver is busy printing when the input ends; whatever it holds
    // at that moment must not hold up the exit or cost its status.
    for (int round = 0; round < 10; ++round) {
        startChatting("", false);
        client->waitForOutput(chatIntro);
        std::thread flooder([&] { peer.floodUntilClosed(std::string(4096, 'f')); });
        // Like a real server, this one ends its side once the client has.
        std::thread closer([&] {
            peer.readUntilClosed();
            peer.closeWrite();
        });
        client->waitForOutput("Roommate: f");
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0) << "round " << round;
        closer.join();
        flooder.join();
        const std::string output = client->output();
        const std::string exiting = "Exiting: EOF\n";
        const std::size_t end = output.find(exiting);
        ASSERT_NE(end, std::string::npos) << outputTail(output);
        EXPECT_EQ(output.find("Roommate: ", end), std::string::npos) << "a message was printed after the last line";
    }
}

TEST_F(Chat, EveryTypedByteArrivesWhileTheServerFloodsAndReadsSlowly) {
    // Ending with roommates' data unread would make the system reset the
    // connection and drop what is still queued for the server.
    std::string typed;
    std::string expected;
    for (int i = 0; i < 60000; ++i) {
        const std::string line = std::to_string(i) + ":" + std::string(90, static_cast<char>('a' + i % 26));
        typed += line + "\n";
        expected += line;
    }
    typed += "the last line, without its line feed";
    expected += "the last line, without its line feed";
    startChatting(typed);
    std::thread flooder([&] { peer.floodUntilClosed(std::string(1024, 'f'), 1ms); });
    const std::string received = peer.readSlowlyUntilClosed(16384, 1ms);
    peer.closeWrite();  // the server's goodbye, which also stops the flood
    flooder.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the typed lines arrived altered";
    EXPECT_EQ(client->waitForExit(), 0);
    const std::string output = client->output();
    EXPECT_EQ(output.find("Exiting: EOF\n"), output.size() - 13) << "nothing may follow the last line\n"
                                                                 << outputTail(output);
}

TEST_F(Chat, AServerThatNeverEndsItsSideStillLetsTheClientEnd) {
    // Bytes that arrive while the client waits for the server's goodbye are
    // drained, never shown.
    startChatting("bye\n");
    EXPECT_EQ(peer.readUntilClosed(), "bye");
    peer.send("said after the client left");
    EXPECT_EQ(client->waitForExit(), 0);
    EXPECT_EQ(client->output(), chatOutput() + "Exiting: EOF\n");
}

TEST_F(Chat, APeerResetNeverKillsTheClient) {
    startChatting("", false);
    client->waitForOutput(chatIntro);
    client->type("before reset\n");
    EXPECT_EQ(peer.expectBytes(12), "before reset");
    peer.reset();
    client->waitForOutput("Server unexpectedly closed connection: ");
    // The emulator that runs the Windows build reports some resets as a
    // plain close; natively a reset must read as one.
    const bool resetSeen = client->output().find("Server unexpectedly closed connection: " +
                                                 readFailureText(receiveCallName() + ": ")) != std::string::npos;
    EXPECT_TRUE(resetSeen || !nativeClient()) << client->output();
    if (nativeClient()) {
        EXPECT_NE(client->output().find(": read: Connection reset by peer\n"), std::string::npos) << client->output();
    }
    for (int i = 0; i < 20; ++i) client->type(std::string(100000, 'x') + "\n");
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_FALSE(client->killedBySignal());
    const std::string output = client->output();
    EXPECT_NE(output.find("Message wasn't sent: write tcp " + clientAddress + "->" + server.address() + ": " +
                          sendCallName() + ": "),
              std::string::npos)
        << output;
    EXPECT_TRUE(output.ends_with("Exiting: EOF\n")) << output;
}

TEST_F(Chat, BothThreadsBusyAtOnce) {
    // The server floods while the user types: every byte must arrive both ways.
    startChatting("", false);
    client->waitForOutput(chatIntro);
    std::string typed;
    for (int i = 0; i < 2000; ++i) typed += "line " + std::to_string(i) + "\n";
    client->type(typed);
    std::string flood;
    for (int i = 0; i < 200000; ++i) flood.push_back(static_cast<char>('A' + i % 26));
    flood += streamEnd;
    std::thread sender([&] { peer.send(flood); });
    std::string expectedOnWire;
    for (int i = 0; i < 2000; ++i) expectedOnWire += "line " + std::to_string(i);
    EXPECT_EQ(peer.expectBytes(expectedOnWire.size()), expectedOnWire);
    sender.join();
    client->waitForOutput(streamEndPrinted);
    client->endInput();
    EXPECT_EQ(client->waitForExit(), 0);
    const std::string received = roommateText(client->output());
    EXPECT_EQ(received.size(), flood.size());
    EXPECT_TRUE(received == flood) << "the flood arrived out of order or altered";
}

}  // namespace
}  // namespace e2e

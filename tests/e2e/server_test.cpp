/*
 * Runs the real server program and checks what its peers see, using whole client processes where
 * the printed text matters and raw sockets where the exact bytes or their timing do. On a raw
 * socket the order is fixed: 128 bytes of room identifier, answered "c" for a new room or "j" and
 * the member count, then a name, answered "okay" or, when refused, "e". Tests share no server, so
 * rooms and counts start empty in each. Waiting for a peer to hear a message is what orders the
 * steps between processes.
 */
#include <csignal>
#include <gtest/gtest.h>

#include "server_peers.hpp"

namespace e2e {
namespace {

TEST(Server, RelaysEveryMessageToEveryoneElseInTheRoom) {
    ServerProcess server;
    auto alice = joinAs(server, 'r', "alice");
    EXPECT_NE(alice->output().find("This room wasn't exist, created new\n"), std::string::npos);

    // Two names are typed: "alice" is refused because the room has one, then "bob" is accepted.
    auto bob = joinAs(server, 'r', "alice bob");
    EXPECT_NE(bob->output().find("Joined existing room (members online: 1)\n"), std::string::npos);
    EXPECT_NE(bob->output().find("Username alice does already claimed, try another one\n"), std::string::npos);
    waitToHear(*alice, "* bob joined the room");

    auto carol = joinAs(server, 'r', "carol");
    EXPECT_NE(carol->output().find("Joined existing room (members online: 2)\n"), std::string::npos);
    auto stranger = joinAs(server, 's', "alice");  // another room: the name is free there

    alice->type("hello all\n");
    waitToHear(*bob, "alice: hello all");
    waitToHear(*carol, "alice: hello all");
    carol->type("hi alice\n");
    waitToHear(*alice, "carol: hi alice");
    waitToHear(*bob, "carol: hi alice");

    // The end of its input makes a client leave with status 0, and the others are told.
    carol->endInput();
    EXPECT_EQ(carol->waitForExit(), 0);
    waitToHear(*alice, "* carol left the room");
    waitToHear(*bob, "* carol left the room");

    stranger->endInput();
    EXPECT_EQ(stranger->waitForExit(), 0);
    for (auto* client : {alice.get(), bob.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    // Searched only after both clients have exited, so their output is complete. A missing message
    // can't be shown by waiting for it.
    EXPECT_EQ(alice->output().find("Roommate: alice:"), std::string::npos) << "a message came back to its sender";
    EXPECT_EQ(stranger->output().find("hello all"), std::string::npos) << "a message crossed rooms";
    EXPECT_EQ(server.stop(), 0);
}

TEST(Server, BadPeersLeaveTheOthersUnaffected) {
    // The stall limit leaves the healthy readers room for a busy machine: a
    // sanitized reader can go without the processor for half a second.
    ServerProcess server({"--handshake-ms", "500", "--stall-ms", "3000"});
    Listener alice(rawMember(server, 'b', "c", "alice"));
    Listener bob(rawMember(server, 'b', "j1", "bob"));

    {
        Peer shortId = connectTo(server.address());
        // Closed at the end of the block with 50 of the 128 bytes sent.
        shortId.send(std::string(50, 'b'));
    }
    {
        Peer resetMidName = connectTo(server.address());
        resetMidName.send(std::string(128, 'b'));
        EXPECT_EQ(resetMidName.expectBytes(2), "j2");
        // Reset while the server waits for its name. It had been told "j2", for alice and bob, and
        // the next peer is told "j2" again: a connection without a name is not counted as a
        // member.
        resetMidName.reset();
    }
    Peer hugeName = connectTo(server.address());
    hugeName.send(std::string(128, 'b'));
    EXPECT_EQ(hugeName.expectBytes(2), "j2");
    // The refusal leaves the connection open for another name. None is sent, so the handshake
    // limit must end it, as checked below.
    hugeName.send(std::string(5000, 'n'));
    EXPECT_EQ(hugeName.expectBytes(1), "e");

    Peer silent = connectTo(server.address());
    EXPECT_EQ(silent.readUntilClosed(), "") << "a silent connection must be dropped";
    EXPECT_EQ(hugeName.readUntilClosed(), "") << "an unfinished name step must be dropped";

    // A member that never reads holds the room back only until it is found
    // stalled and dropped: 16 MiB is more than the kernel buffers between it
    // and the server hold.
    Peer sleepy = rawMember(server, 'b', "j2", "sleepy");
    Peer flooder = rawMember(server, 'b', "j3", "flooder");
    const std::string chunk(4096, 'z');
    for (int i = 0; i < 4096; ++i) flooder.send(chunk);
    // The notice reaches both readers only once the server has dropped the stalled member, so the
    // talk that follows tests the room after its recovery.
    alice.waitToHear("* sleepy left the room");
    bob.waitToHear("* sleepy left the room");

    alice.say("still here?");
    bob.waitToHear("alice: still here?");
    bob.say("yes");
    alice.waitToHear("bob: yes");
    EXPECT_EQ(server.stop(), 0);
}

// Help and version go to standard output with status 0; usage errors go to standard error with
// status 2.
TEST(Server, FollowsCommandLineConventions) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;       // the start of standard output
        std::string errorOutput;  // the start of standard error
    };
    const std::string usage = "usage: gocl-server [--config FILE] [HOST:PORT]";
    // The bad values fail in different ways: "x" is no number, the ports 99999 and 72915 are above
    // 65535, and 200000 is a proper number below the least limit allowed.
    for (const Case& c :
         {Case{{"--help"}, 0, usage, ""}, Case{{"--version"}, 0, std::string("gocl-server ") + GOCL_VERSION + "\n", ""},
          // A usage error names what is wrong, then shows the usage.
          Case{{"--bogus"}, 2, "", "gocl-server: unknown option: --bogus\n" + usage},
          Case{{"127.0.0.1:0", "--stall-ms", "x"}, 2, "", "gocl-server: bad value for --stall-ms: x\n" + usage},
          Case{{"127.0.0.1:99999"}, 2, "", "gocl-server: bad address to listen on: 127.0.0.1:99999\n" + usage},
          Case{{"127.0.0.1:0", "--redis", "127.0.0.1:72915"},
               2,
               "",
               "gocl-server: bad value for --redis: 127.0.0.1:72915\n" + usage},
          Case{{"127.0.0.1:0", "--output-limit", "200000"},
               2,
               "",
               "gocl-server: --output-limit must be at least 524288\n" + usage}}) {
        std::vector<std::string> words{GOCL_SERVER_PATH};  // the usage texts are checked natively
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        ClientProcess server(ClientProcess::Command{words}, "", true);
        EXPECT_EQ(server.waitForExit(), c.status) << c.arguments[0];
        // Only the start is compared, so the usage text can grow without breaking this. An empty
        // expectation would match anything here, which is why the checks below demand that such a
        // stream be wholly empty.
        EXPECT_EQ(server.output().substr(0, c.output.size()), c.output) << c.arguments[0];
        EXPECT_EQ(server.errorOutput().substr(0, c.errorOutput.size()), c.errorOutput) << c.arguments[0];
        if (c.output.empty()) {
            EXPECT_EQ(server.output(), "");
        }
        if (c.errorOutput.empty()) {
            EXPECT_EQ(server.errorOutput(), "");
        }
    }
}

TEST(Server, AHangUpNeverEndsAPlainServer) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    ServerProcess server;
    auto alice = joinAs(server, 'h', "alice");
    auto bob = joinAs(server, 'h', "bob");
    // The default action of SIGHUP ends a process, and a handler set for one delivery only would
    // let the second signal do so; hence more than one.
    for (int i = 0; i < 3; ++i) {
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(server.errorOutputHolds(std::string("hang-up signal: no TLS files to load again, serving on\n")));
    }
    alice->type("still here\n");
    waitToHear(*bob, "alice: still here");
    // A count of 2 shows that alice and bob are still in the room they joined before the signals.
    auto carol = joinAs(server, 'h', "carol");
    EXPECT_NE(carol->output().find("(members online: 2)"), std::string::npos) << "the room was lost";
    for (auto* client : {alice.get(), bob.get(), carol.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST(Server, RoomIdentifierMayArriveInPieces) {
    ServerProcess server;
    Peer peer = connectTo(server.address());
    for (int i = 0; i < 4; ++i) {
        // Four pieces of 32 make the 128 bytes; the pauses let the server read them separately,
        // and it must answer once, after the last.
        peer.send(std::string(32, 'p'));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(peer.expectBytes(1), "c");
    Peer second = connectTo(server.address());
    second.send(std::string(128, 'p'));
    // The room exists because the first peer opened it, but that peer has given no name, so no
    // members are counted.
    EXPECT_EQ(second.expectBytes(2), "j0");
}

struct LongNameCase {
    const char* name;
    std::vector<std::size_t> pieces;  // the over-long name's bytes, as the network delivers them
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const LongNameCase& c, std::ostream* out) { *out << c.name; }

class LongName : public testing::TestWithParam<LongNameCase> {};

// An over-long name must get one "e" however many reads it takes, and its tail must not be taken
// for the next name.
TEST_P(LongName, GetsOneAnswerHoweverItIsCutAndTheNextNameIsAnswered) {
    ServerProcess server;
    Peer peer = connectTo(server.address());
    peer.send(std::string(128, 'l'));
    EXPECT_EQ(peer.expectBytes(1), "c");
    for (const std::size_t piece : GetParam().pieces) {
        peer.send(std::string(piece, 'x'));
        std::this_thread::sleep_for(2ms);  // each piece a read of its own, as segments come
    }
    EXPECT_EQ(peer.expectBytes(1), "e");
    // A client answers only after it has read the refusal and a name was typed.
    std::this_thread::sleep_for(300ms);
    peer.send("bob");
    // With an answer for each piece, a second "e" would come first and these four bytes would be
    // "eoka".
    EXPECT_EQ(peer.expectBytes(4), "okay") << "a second answer for the same name, or none for the next";
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongName,
                         testing::Values(LongNameCase{"just_over", {65}}, LongNameCase{"two_segments", {1448, 552}},
                                         LongNameCase{"three_segments", {1448, 1448, 104}},
                                         LongNameCase{"one_full_read", {4096}}, LongNameCase{"two_full_reads", {8192}}),
                         [](const testing::TestParamInfo<LongNameCase>& param) {
                             // This becomes part of the test's name, where GoogleTest allows only
                             // letters, digits and underscores, so a case's name must keep to
                             // those and be unique.
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e

// Every message and notice a member receives is one line: "NAME: TEXT\n" or
// "* ...\n", and a newcomer is told first who else is in the room.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_peers.hpp"

namespace e2e {
namespace {

// Joins `name` to `room` by hand and returns the line it is told after its
// claim is accepted.
std::string rosterFor(Peer& peer, char room, const std::string& roomReply, const std::string& name) {
    peer.send(std::string(128, room));
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply);
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay");
    return expectLine(peer);
}

// "a00000000000007\n": what talker `tag` says as its line `number`.
std::string numberedLine(char tag, int number) {
    const std::string digits = std::to_string(number);
    return std::string(1, tag) + std::string(14 - digits.size(), '0') + digits + "\n";
}

TEST(ServerLines, TwoMembersSpeakingAtOnceEachReachTheRoomAsWholeLines) {
    ServerProcess server;
    Listener listener(rawMember(server, 'w', "c", "L"));
    Listener a(rawMember(server, 'w', "j1", "A"));
    Listener b(rawMember(server, 'w', "j2", "B"));
    constexpr int lines = 1200;
    constexpr int linesPerSend = 8;
    // Each burst is heard before the next is sent, so that the server reads
    // it whole: a line cut by a read would come out as two messages.
    const auto talk = [&listener](Listener& talker, char tag) {
        const std::string name = std::string(1, static_cast<char>(tag - 'a' + 'A')) + ": ";
        for (int first = 0; first < lines; first += linesPerSend) {
            std::string burst;
            for (int i = first; i < first + linesPerSend; ++i) burst += numberedLine(tag, i);
            talker.say(burst);
            if (!listener.waitToHear(name + numberedLine(tag, first + linesPerSend - 1))) return;
        }
    };
    std::thread talkingA([&] { talk(a, 'a'); });
    std::thread talkingB([&] { talk(b, 'b'); });
    talkingA.join();
    talkingB.join();

    const std::string heard = listener.heard();
    ASSERT_TRUE(heard.ends_with('\n'));
    std::map<char, int> next{{'A', 0}, {'B', 0}};
    std::size_t notices = 0;
    for (std::size_t at = 0; at < heard.size();) {
        const std::size_t end = heard.find('\n', at);
        const std::string line = heard.substr(at, end + 1 - at);
        at = end + 1;
        if (line.starts_with("* ")) {
            ++notices;
            continue;
        }
        ASSERT_TRUE(line.starts_with("A: ") || line.starts_with("B: ")) << "a line that is no one's: " << line;
        const char talker = line[0];
        ASSERT_EQ(line.substr(3), numberedLine(static_cast<char>(talker - 'A' + 'a'), next[talker]))
            << "from " << talker << ": merged, cut or out of order";
        ++next[talker];
    }
    EXPECT_EQ(next['A'], lines);
    EXPECT_EQ(next['B'], lines);
    EXPECT_EQ(notices, 2u) << "A and B joining";
    EXPECT_EQ(server.stop(), 0);
}

// A member's output buffer gives up its storage each time it drains, and
// takes another's, large or small, when it is next written to: every line
// still arrives whole and once, whatever came before it.
TEST(ServerLines, AMemberWhoseOutputDrainedHearsEveryNextLineWhole) {
    ServerProcess server;
    Listener talker(rawMember(server, 'd', "c", "A"));
    Listener bob(rawMember(server, 'd', "j1", "B"));
    Listener cy(rawMember(server, 'd', "j2", "C"));
    ASSERT_TRUE(bob.waitToHear("* C joined the room\n"));
    // Long after short and short after long, across the string's own
    // inline size (15) and up to what one read takes whole.
    const std::vector<std::size_t> lengths = {4000, 1, 15, 16, 300, 3990, 2, 17, 4000};
    std::string told;
    for (std::size_t index = 0; index < lengths.size(); ++index) {
        const std::string line(lengths[index], static_cast<char>('a' + index));
        talker.say(line + "\n");
        told += "A: " + line + "\n";
        // Each heard before the next is said: every buffer drains between.
        ASSERT_TRUE(bob.waitToHear("A: " + line + "\n"));
        ASSERT_TRUE(cy.waitToHear("A: " + line + "\n"));
    }
    for (Listener* member : {&bob, &cy}) {
        const std::string heard = member->heard();
        const std::size_t start = heard.find("A: ");
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(heard.substr(start), told) << "a line cut, merged, repeated or carrying another's bytes";
    }
    EXPECT_EQ(server.stop(), 0);
}

// Three talkers send every line on its own, as fast as they can, so that
// each member's lines arrive while what it was sent is still in flight and
// are held and sent together, by its acknowledgement or by the bound.
TEST(ServerLines, UnderABurstEveryMemberHearsEachTalkersLinesWholeInOrderAndToTheLast) {
    ServerProcess server;
    Listener quiet(rawMember(server, 'g', "c", "Q"));
    std::vector<std::unique_ptr<Listener>> talkers;
    for (const char* name : {"A", "B", "C"})
        talkers.push_back(
            std::make_unique<Listener>(rawMember(server, 'g', "j" + std::to_string(talkers.size() + 1), name)));
    ASSERT_TRUE(quiet.waitToHear("* C joined the room\n"));
    // 16-byte lines, each one send: a read of 4096 bytes never cuts one.
    constexpr int lines = 400;
    std::vector<std::thread> talking;
    for (std::size_t t = 0; t < talkers.size(); ++t) {
        talking.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) talkers[t]->say(numberedLine(static_cast<char>('a' + t), i));
        });
    }
    for (std::thread& thread : talking) thread.join();

    const auto hearsEveryLine = [&](Listener& member, const std::string& others) {
        for (const char talker : others) {
            const std::string last =
                std::string(1, talker) + ": " + numberedLine(static_cast<char>(talker - 'A' + 'a'), lines - 1);
            if (!member.waitToHear(last)) return;
        }
        const std::string heard = member.heard();
        ASSERT_TRUE(heard.ends_with('\n'));
        std::map<char, int> next;
        for (std::size_t at = 0; at < heard.size();) {
            const std::size_t end = heard.find('\n', at);
            const std::string line = heard.substr(at, end + 1 - at);
            at = end + 1;
            if (line.starts_with("* ")) continue;
            const char talker = line[0];
            ASSERT_NE(others.find(talker), std::string::npos) << "a line that is no other talker's: " << line;
            ASSERT_EQ(line.substr(1), ": " + numberedLine(static_cast<char>(talker - 'A' + 'a'), next[talker]))
                << "from " << talker << ": merged, cut, lost or out of order";
            ++next[talker];
        }
        for (const char talker : others) EXPECT_EQ(next[talker], lines) << talker;
    };
    hearsEveryLine(quiet, "ABC");
    hearsEveryLine(*talkers[0], "BC");
    hearsEveryLine(*talkers[1], "AC");
    hearsEveryLine(*talkers[2], "AB");
    EXPECT_EQ(server.stop(), 0);
}

// A member that does not read for a while: its system's window closes and
// what it was sent stays in flight, so that the line said after the others
// is held, and only the bound sends it; nothing else comes to take it along.
// The others hear every line first: the server has sent the slow member its
// share by then.
TEST(ServerLines, ALineHeldWhileAMembersOutputIsInFlightReachesItWhenNothingFollows) {
    ServerProcess server;
    Listener talker(rawMember(server, 'h', "c", "T"));
    Listener quick(rawMember(server, 'h', "j1", "Q"));
    Peer slow = rawMember(server, 'h', "j2", "S", 2048);
    ASSERT_TRUE(talker.waitToHear("* S joined the room\n"));
    ASSERT_TRUE(quick.waitToHear("* S joined the room\n"));
    // Under what the server's system buffers for one connection, over what
    // the small window takes.
    constexpr int lines = 300;
    for (int i = 0; i < lines; ++i) talker.say(numberedLine('t', i));
    ASSERT_TRUE(quick.waitToHear("T: " + numberedLine('t', lines - 1)));
    talker.say(numberedLine('t', lines));
    ASSERT_TRUE(quick.waitToHear("T: " + numberedLine('t', lines)));

    // Only now does it read.
    Listener reader(std::move(slow));
    std::string expected;
    for (int i = 0; i <= lines; ++i) expected += "T: " + numberedLine('t', i);
    ASSERT_TRUE(reader.waitToHear("T: " + numberedLine('t', lines)));
    EXPECT_EQ(reader.heard(), expected);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLines, EachLineOfAReadIsAMessageUnderItsSpeakersName) {
    ServerProcess server;
    Listener listener(rawMember(server, 'm', "c", "L"));
    Peer bob = rawMember(server, 'm', "j1", "bob");
    ASSERT_TRUE(listener.waitToHear("* bob joined the room\n"));
    // A paste: CR LF, an empty line, a CR kept inside a line, a last line
    // without its line feed, which goes at once all the same.
    bob.send("paste line 1\r\npaste line 2\n\n\r\nin\rside\nlast");
    ASSERT_TRUE(listener.waitToHear("bob: last\n"));
    bob.send("\n\r\n");  // only empty lines: nothing
    bob.send("after\n");
    ASSERT_TRUE(listener.waitToHear("bob: after\n"));
    bob.close();
    ASSERT_TRUE(listener.waitToHear("* bob left the room\n"));
    EXPECT_EQ(listener.heard(),
              "* bob joined the room\n"
              "bob: paste line 1\n"
              "bob: paste line 2\n"
              "bob: in\rside\n"
              "bob: last\n"
              "bob: after\n"
              "* bob left the room\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLines, ANewcomerIsToldWhoElseIsHereAndNeverItself) {
    ServerProcess server;
    Peer carol = connectTo(server.address());
    EXPECT_EQ(rosterFor(carol, 'h', "c", "carol"), "* nobody else is here\n");
    Peer alice = connectTo(server.address());
    EXPECT_EQ(rosterFor(alice, 'h', "j1", "alice"), "* here: carol\n");
    Peer bob = connectTo(server.address());
    EXPECT_EQ(rosterFor(bob, 'h', "j2", "bob"), "* here: alice carol\n") << "in byte order";
    Peer elsewhere = connectTo(server.address());
    EXPECT_EQ(rosterFor(elsewhere, 'x', "c", "dave"), "* nobody else is here\n") << "another room's members";
    carol.close();
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n");
    EXPECT_EQ(expectLine(alice), "* carol left the room\n");
    Peer erin = connectTo(server.address());
    EXPECT_EQ(rosterFor(erin, 'h', "j2", "erin"), "* here: alice bob\n");

    // A real client shows it as the room's first words.
    auto frank = joinAs(server, 'h', "frank");
    waitToHear(*frank, "* here: alice bob erin\n");
    EXPECT_TRUE(roomBytes(frank->output()).starts_with("* here: alice bob erin\n")) << frank->output();
    frank->endInput();
    EXPECT_EQ(frank->waitForExit(), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLines, TheLineSayingWhoIsHereNamesFiftyAndCountsTheRest) {
    ServerProcess server({"--max-per-address", "0"});
    std::vector<Peer> members;
    std::string fifty = "* here:";
    for (int i = 0; i < 52; ++i) {
        const std::string name = "m" + std::to_string(100 + i);
        members.push_back(rawMember(server, 'c', i == 0 ? "c" : "j" + std::to_string(i), name));
        if (i < 50) fifty += " " + name;
    }
    Peer late = connectTo(server.address());
    EXPECT_EQ(rosterFor(late, 'c', "j52", "zz"), fifty + " and 2 more\n");
    Peer early = connectTo(server.address());
    EXPECT_EQ(rosterFor(early, 'c', "j53", "a0"), fifty + " and 3 more\n") << "never the newcomer";
    Peer last = connectTo(server.address());
    const std::string firstFortyNine = fifty.substr(0, fifty.rfind(' '));
    EXPECT_EQ(rosterFor(last, 'c', "j54", "n"), "* here: a0" + firstFortyNine.substr(7) + " and 4 more\n")
        << "the first fifty in byte order, not in the order they came";
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace e2e

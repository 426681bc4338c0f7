// Every limit of the server, crossed while others keep working.
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Whether one line of `text` starts with `start` and ends with `end`.
bool holdsLine(const std::string& text, std::string_view start, std::string_view end) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, lineEnd - at);
        if (line.starts_with(start) && line.ends_with(end)) return true;
        at = lineEnd + 1;
    }
    return false;
}

TEST(ServerLimits, NamesThatCouldDriveATerminalAreRefusedOneAtATime) {
    ServerProcess server;
    Peer peer = connectTo(server.address());
    peer.send(std::string(128, 'n'));
    EXPECT_EQ(peer.expectBytes(1), "c");
    using std::string_literals::operator""s;
    for (const std::string& name :
         {"esc\x1b]0;pwned\x07"s, "tab\there"s, "nul\0"s, "del\x7f"s, "c1\xc2\x9b"s, "lone\x9b"s, "bad\xff"s,
          "cut\xc3"s, "two words"s, "nbsp\xc2\xa0x"s, std::string(65, 'l')}) {
        peer.send(name);
        EXPECT_EQ(peer.expectBytes(1), "e") << "name of " << name.size() << " bytes";
    }
    // What follows an over-long name within a moment is more of it.
    std::this_thread::sleep_for(300ms);
    peer.send("caf\xc3\xa9-\xe2\x9c\x93");
    EXPECT_EQ(peer.expectBytes(4), "okay");
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLimits, OneAddressCannotTakeEveryConnection) {
    ServerProcess server({"--max-per-address", "3"});
    std::vector<Peer> held;
    for (int i = 0; i < 3; ++i) held.push_back(connectFrom("127.0.0.1", server.address()));
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].send(std::string(128, static_cast<char>('a' + i)));
        EXPECT_EQ(held[i].expectBytes(1), "c");
    }
    Peer past = connectFrom("127.0.0.1", server.address());
    EXPECT_EQ(past.receiveSome(), "") << "a fourth connection from one address was served";
    ASSERT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.1: it holds 3 already"));
    // Another address is served while the first is at its limit...
    Peer other = connectFrom("127.0.0.2", server.address());
    other.send(std::string(128, 'a'));
    EXPECT_EQ(other.expectBytes(2), "j0");
    // ...and the first is served again once one of its connections closes.
    held.pop_back();
    std::this_thread::sleep_for(200ms);
    Peer again = connectFrom("127.0.0.1", server.address());
    again.send(std::string(128, 'z'));
    EXPECT_EQ(again.expectBytes(1), "c");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST(ServerLimits, SilentConnectionsMakeWayForNewcomersTheLargestGroupFirst) {
    ServerProcess server({"--max-handshakes", "4"});
    Listener alice(rawMember(server, 'h', "c", "alice"));
    Listener bob(rawMember(server, 'h', "j1", "bob"));
    // The oldest of all is alone at its address, like a person at a prompt;
    // the others come from one address that keeps them open.
    Peer person = connectFrom("127.0.0.2", server.address());
    ASSERT_TRUE(server.errorOutputHolds("connection 3 from 127.0.0.2:"));
    std::vector<Peer> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(connectFrom("127.0.0.3", server.address()));
        ASSERT_TRUE(server.errorOutputHolds("connection " + std::to_string(4 + i) + " from 127.0.0.3:"));
    }
    // Every place is taken: a newcomer is served all the same, and the
    // oldest of the flood goes for it.
    Listener carol([&] {
        Peer newcomer = connectFrom("127.0.0.4", server.address());
        newcomer.send(std::string(128, 'h'));
        EXPECT_EQ(newcomer.expectBytes(2), "j2");
        newcomer.send("carol");
        EXPECT_EQ(newcomer.expectBytes(4), "okay");
        return newcomer;
    }());
    EXPECT_EQ(flood[0].receiveSome(), "") << "the oldest of the largest group was kept";
    ASSERT_TRUE(server.errorOutputHolds(" dropped: crowded_out\n"));
    EXPECT_TRUE(holdsLine(logText(server.rawErrorOutput(), true),
                          "gocl-server: connection 4 from 127.0.0.3:", " dropped: crowded_out"))
        << server.rawErrorOutput();
    EXPECT_TRUE(server.errorOutputHolds(
        "4 have not joined yet (--max-handshakes): the oldest from the address holding the most is closed for a "
        "newcomer"));
    alice.say("still here");
    EXPECT_TRUE(carol.waitToHear("alice: still here"));
    EXPECT_TRUE(bob.waitToHear("* carol joined the room"));

    // Full again; the flood's address still holds the most, so its next
    // oldest goes.
    Peer other = connectFrom("127.0.0.5", server.address());
    ASSERT_TRUE(server.errorOutputHolds("connection 8 from 127.0.0.5:"));
    Peer late = connectFrom("127.0.0.6", server.address());
    EXPECT_EQ(flood[1].receiveSome(), "") << "the oldest of the largest group was kept";
    // The person who took their time is still there, and joins.
    person.send(std::string(128, 'h'));
    EXPECT_EQ(person.expectBytes(2), "j3");
    person.send("dave");
    EXPECT_EQ(person.expectBytes(4), "okay");
    EXPECT_TRUE(alice.waitToHear("* dave joined the room"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// The limit is minutes by default, for a person who pastes a room's
// identifier or thinks of a name; shortened here so that the test is quick.
TEST(ServerLimits, APersonAtThePromptIsKeptUntilTheHandshakeLimit) {
    ServerProcess server({"--handshake-ms", "3000"});
    Peer forgotten = connectTo(server.address());
    ClientProcess person(std::vector<std::string>{server.address()});
    person.waitForOutput("Do you know your room? (y/N): ");
    std::this_thread::sleep_for(1500ms);  // silent all this time, as a plain client is at its prompts
    person.type(roomAnswer('p') + "pat\n");
    person.waitForOutput(chatReady);
    EXPECT_EQ(forgotten.receiveSome(), "") << "a connection past the limit was kept";
    EXPECT_TRUE(server.errorOutputHolds("connection 1 from 127.0.0.1:"));
    EXPECT_TRUE(server.errorOutputHolds(" dropped: handshake_limit\n"));
    person.endInput();
    EXPECT_EQ(person.waitForExit(), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLimits, RunningOutOfDescriptorsCostsNoCpuAndServesAgainAfterwards) {
    if (!nativeServer()) GTEST_SKIP() << "reads the native server's /proc figures";
    // A sanitizer's runtime needs descriptors of its own to check memory and
    // reports false faults without them; its threads also use the CPU.
    if (GOCL_SERVER_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    ServerProcess server({}, 40);
    std::vector<Peer> waiting;
    for (int i = 0; i < 60; ++i) waiting.push_back(connectTo(server.address()));
    std::this_thread::sleep_for(300ms);  // the server has taken all it can
    const long before = cpuTicks(server.pid());
    std::this_thread::sleep_for(1s);
    const long spent = cpuTicks(server.pid()) - before;
    EXPECT_LE(spent, 5) << "clock ticks used in a second of saturation, out of 100";

    waiting.resize(20);  // forty leave
    ClientProcess newcomer(std::vector<std::string>{server.address()}, "n\nlate\n", true);
    EXPECT_EQ(newcomer.waitForExit(), 0);
    EXPECT_NE(newcomer.output().find("Success! Claimed username late\n"), std::string::npos) << newcomer.output();
    EXPECT_EQ(server.stop("gocl-server: out of descriptors or buffers; new connections wait until one closes\n"), 0);
}

TEST(ServerLimits, MemoryGoesBackAfterABurst) {
    if (!nativeServer()) GTEST_SKIP() << "reads the native server's /proc figures";
    if (GOCL_SERVER_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
    ServerProcess server;
    Peer talker = rawMember(server, 'm', "c", "talker");
    std::vector<Peer> behind;
    for (int i = 0; i < 20; ++i) {
        behind.push_back(rawMember(server, 'm', "j" + std::to_string(i + 1), "l" + std::to_string(i), 4096));
    }
    std::this_thread::sleep_for(200ms);
    const long atRest = residentKib(server.pid());

    // Nobody reads: the system's buffers for each listener fill (a few MB on
    // loopback), then the room's queues up to their pace limit, and then the
    // talker is held back.
    const std::string end = "~end~";
    std::thread talking([&] {
        for (int i = 0; i < 1536; ++i) talker.send(std::string(4096, 'b'));
        talker.send(end);
    });
    std::this_thread::sleep_for(1s);
    const long inBurst = residentKib(server.pid());
    std::vector<std::thread> catchingUp;
    for (Peer& listener : behind) {
        catchingUp.emplace_back([&listener, &end] {
            std::string heard;
            while (heard.find(end) == std::string::npos) {
                const std::string chunk = listener.receiveSome();
                if (chunk.empty()) break;
                heard.append(chunk.substr(chunk.size() > 8 ? chunk.size() - 8 : 0));
                if (heard.size() > 64) heard.erase(0, heard.size() - 64);
            }
        });
    }
    for (std::thread& reader : catchingUp) reader.join();
    talking.join();
    std::this_thread::sleep_for(300ms);
    const long afterwards = residentKib(server.pid());
    EXPECT_GT(inBurst - atRest, 4 * 1024) << "the burst never built up: " << atRest << " -> " << inBurst << " KiB";
    EXPECT_LT(afterwards - atRest, 1024) << "resident KiB at rest " << atRest << ", in the burst " << inBurst
                                         << ", afterwards " << afterwards;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace e2e

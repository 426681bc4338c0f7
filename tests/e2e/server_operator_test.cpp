// The server as a community's operator runs it: several listeners, a
// message of the day, and what it tells its service manager.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "certificates.hpp"
#include "server_peers.hpp"
#include "service_manager.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every address on the server's banner after `label`, in order.
std::vector<std::string> bannerAddresses(const ServerProcess& server, const std::string& label) {
    std::vector<std::string> addresses;
    const std::string output = server.output();
    // The search moves on by one character after each match, and `continue` still runs that step,
    // so a rejected match cannot stall the loop.
    for (std::size_t at = output.find(label); at != std::string::npos; at = output.find(label, at + 1)) {
        // A label counts only at the very start of the output or right after a newline, so the
        // same words quoted inside another line add no address.
        if (at != 0 && output[at - 1] != '\n') continue;
        const std::size_t start = at + label.size();
        addresses.push_back(output.substr(start, output.find('\n', start) - start));
    }
    return addresses;
}

// A raw connection to `address` that has named `room`, been told
// `roomReply`, claimed `name`, and read the roster.
Peer memberAt(const std::string& address, char room, const std::string& roomReply, const std::string& name) {
    Peer peer = connectTo(address);
    // The room goes out as 128 copies of one character, so two peers meet exactly when a test
    // gives them the same character.
    peer.send(std::string(128, room));
    // These checks are EXPECT because a fatal ASSERT needs a function returning void, and this one
    // returns a Peer. After a mismatch it carries on and still hands the peer back.
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply) << address;
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay") << address;
    // Taking the roster off here means the next line a test reads from this peer is a join notice
    // or chat.
    expectLine(peer);
    return peer;
}

// A real client over TLS that trusts the test authority and has joined `room`.
std::unique_ptr<ClientProcess> securedMember(const TestCertificates& certificates, const TemporaryFolder& configuration,
                                             const std::string& address, char room, const std::string& name) {
    // Running through env sets both variables for the client alone and leaves the test's own
    // environment as it was. The assignments have to come before the client's words, because env
    // takes the first word that is not an assignment as the program to run.
    std::vector<std::string> command{"/usr/bin/env", "XDG_CONFIG_HOME=" + configuration.path(),
                                     "SSL_CERT_FILE=" + certificates.certificate("ca")};
    for (std::string& word : clientCommandWords()) command.push_back(std::move(word));
    command.push_back("tls://" + address);
    auto client = std::make_unique<ClientProcess>(ClientProcess::Command{command}, roomAnswer(room) + name + "\n");
    // Waiting here lets a test expect the join notice at the other members, and send to this
    // client, as soon as the function returns.
    client->waitForOutput(chatReady);
    return client;
}

// Each test gets its own certificates and configuration folder, since gtest builds a new fixture
// object for every one. A skip in SetUp also keeps the test body from running, so the tests below
// need no check of their own.
class Listeners : public testing::Test {
protected:
    void SetUp() override {
        if (!nativeServer()) GTEST_SKIP() << "the Windows server serves plain connections only";
    }
    TestCertificates certificates;
    TemporaryFolder configuration;
};

// One server gets an IPv4 listener, an IPv6 one and a TLS one, and a member on each joins room
// 'l'. Every one of them then speaks in turn and must be heard by the other two.
TEST_F(Listeners, MembersOfEveryListenerShareRooms) {
    std::vector<std::string> options{"[::1]:0"};
    for (std::string& option : certificates.serverOptions("server")) options.push_back(std::move(option));
    ServerProcess server(options, {}, "127.77.0.2:0");
    const std::vector<std::string> plain = bannerAddresses(server, "gocl-server listening on ");
    const std::vector<std::string> secured = bannerAddresses(server, "gocl-server listening for TLS on ");
    // These counts are fatal because the lines below index into both vectors.
    ASSERT_EQ(plain.size(), 2U) << server.output();
    ASSERT_EQ(secured.size(), 1U) << server.output();
    EXPECT_TRUE(plain[0].starts_with("127.77.0.2:")) << "the first plain address is the first line";
    EXPECT_EQ(server.address(), plain[0]);
    EXPECT_TRUE(plain[1].starts_with("[::1]:")) << plain[1];
    EXPECT_NE(plain[0].substr(plain[0].rfind(':')), ":0") << "the real port, not 0";

    // The reply to a room is "c" when nobody is in it and "j" with the number of members
    // otherwise, so `six` expects "j1" after `four` has joined through a different listener. That
    // reply already shows that the listeners share rooms.
    Peer four = memberAt(plain[0], 'l', "c", "four");
    Peer six = memberAt(plain[1], 'l', "j1", "six");
    // Lines are read strictly in order, so each join notice has to be taken off before a chat line
    // can be checked on the same peer.
    EXPECT_EQ(expectLine(four), "* six joined the room\n");
    auto tls = securedMember(certificates, configuration, secured[0], 'l', "tls");
    EXPECT_NE(tls->output().find("Secured with TLS"), std::string::npos) << tls->output();
    EXPECT_EQ(expectLine(four), "* tls joined the room\n");
    EXPECT_EQ(expectLine(six), "* tls joined the room\n");

    four.send("over IPv4\n");
    EXPECT_EQ(expectLine(six), "four: over IPv4\n");
    waitToHear(*tls, "four: over IPv4");
    six.send("over IPv6\n");
    EXPECT_EQ(expectLine(four), "six: over IPv6\n");
    waitToHear(*tls, "six: over IPv6");
    tls->type("over TLS\n");
    EXPECT_EQ(expectLine(four), "tls: over TLS\n");
    EXPECT_EQ(expectLine(six), "tls: over TLS\n");
    // The real client ends cleanly once its input does, and it leaves before the server is
    // stopped.
    tls->endInput();
    EXPECT_EQ(tls->waitForExit(), 0) << tls->output();
    EXPECT_EQ(server.stop(), 0);
}

// One address counts once however many listeners it reaches the server on.
TEST_F(Listeners, APerAddressLimitCountsAcrossEveryListener) {
    ServerProcess server({"127.77.0.3:0", "--max-per-address", "2"}, {}, "127.77.0.2:0");
    const std::vector<std::string> plain = bannerAddresses(server, "gocl-server listening on ");
    ASSERT_EQ(plain.size(), 2U) << server.output();
    // Both from 127.0.0.1, the source the system gives every loopback address.
    Peer first = memberAt(plain[0], 'p', "c", "first");
    Peer second = memberAt(plain[1], 'p', "j1", "second");
    // `first` and `second` have to stay open through this loop, as they are what fills the two
    // places.
    for (const std::string& address : plain) {
        Peer third = connectTo(address);
        // An empty result means the server sent not a single byte before it closed the connection.
        EXPECT_EQ(third.readUntilClosed(), "") << "closed at once, on " << address;
    }
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.1: it holds 2 already (--max-per-address)"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// A listener that cannot bind fails the start, naming its address, whichever
// of them it is.
TEST_F(Listeners, AnAddressThatCannotBeHadFailsTheStart) {
    // This holds a port of its own for the whole test, so the server's attempt to bind the same
    // address must fail.
    ScriptedServer taken("127.0.0.1");
    // The first address can be had in both cases. The taken one comes second, once as a plain
    // listener and once as the TLS one, so the start must fail even with a working listener beside
    // it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"127.77.0.2:0", taken.address()},
          std::vector<std::string>{"127.77.0.2:0", "--tls", taken.address(), "--tls-cert",
                                   certificates.certificate("server"), "--tls-key", certificates.key("server")}}) {
        std::vector<std::string> command{GOCL_SERVER_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ClientProcess server(ClientProcess::Command{command});
        EXPECT_EQ(server.waitForExit(), 1);
        // The match stops after the colon and space, which leaves the system's wording of the
        // reason open.
        EXPECT_NE(server.errorOutput().find("gocl-server: cannot listen on " + taken.address() + ": "),
                  std::string::npos)
            << server.errorOutput();
        EXPECT_EQ(server.output(), "") << "no banner for a server that never served";
    }
}

// The operator's file, written whole.
std::string writeFile(const TemporaryFolder& folder, const std::string& name, const std::string& text) {
    const std::string path = folder.path() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Callers
    // rely on that when they signal the server right after writing. Truncating lets a test replace
    // an earlier, longer file, and binary mode keeps bytes such as "\r\n" exactly as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// Reads the lines a newcomer is told after "okay": the roster, then `count` more.
std::vector<std::string> greetingOf(Peer& peer, std::size_t count) {
    std::vector<std::string> lines;
    // The `<=` takes in the roster as well: a count of 3 reads four lines.
    for (std::size_t i = 0; i <= count; ++i) lines.push_back(expectLine(peer));
    return lines;
}

TEST(ServerMotd, ANewcomerIsToldItsLinesInOrderAfterWhoIsHereAndBeforeTheChat) {
    TemporaryFolder folder;
    // The text has three lines, one of them empty and one indented. The empty one must arrive as
    // "* \n" and the indent must survive after the "* ", so nothing is trimmed or left out.
    const std::string motd = writeFile(folder, "motd", "Welcome to the café.\n\n  1. Be kind.\n");
    ServerProcess server({"--motd", motd});
    Peer bob = connectTo(server.address());
    bob.send(std::string(128, 'm'));
    EXPECT_EQ(bob.expectBytes(1), "c");
    bob.send("bob");
    EXPECT_EQ(bob.expectBytes(4), "okay");
    // Reading an exact number of lines also fixes their place: the roster comes first, and the
    // next line either peer reads below is a join notice or chat.
    EXPECT_EQ(greetingOf(bob, 3), (std::vector<std::string>{"* nobody else is here\n", "* Welcome to the café.\n",
                                                            "* \n", "*   1. Be kind.\n"}));
    Peer alice = connectTo(server.address());
    alice.send(std::string(128, 'm'));
    EXPECT_EQ(alice.expectBytes(2), "j1");
    alice.send("alice");
    EXPECT_EQ(alice.expectBytes(4), "okay");
    EXPECT_EQ(greetingOf(alice, 3),
              (std::vector<std::string>{"* here: bob\n", "* Welcome to the café.\n", "* \n", "*   1. Be kind.\n"}));
    EXPECT_EQ(expectLine(bob), "* alice joined the room\n") << "a member in is not told it again";
    bob.send("hello\n");
    EXPECT_EQ(expectLine(alice), "bob: hello\n");
    EXPECT_EQ(server.stop(), 0);
}

// A real client shows each line as a roommate's notice.
TEST(ServerMotd, TheClientShowsItsLines) {
    TemporaryFolder folder;
    ServerProcess server({"--motd", writeFile(folder, "motd", "Be kind.\n")});
    auto alice = joinAs(server, 'c', "alice");
    waitToHear(*alice, "* nobody else is here\n* Be kind.\n");
    alice->endInput();
    EXPECT_EQ(alice->waitForExit(), 0);
    EXPECT_EQ(server.stop(), 0);
}

// Each case breaks one rule and expects the exact line number, counted from 1, and the reason. A
// refusal ends the start with status 1 before any banner is printed.
TEST(ServerMotd, AFileThatCouldActOnATerminalOrIsTooLongIsRefusedAtTheStart) {
    TemporaryFolder folder;
    std::string tooMany;
    for (int i = 0; i < 65; ++i) tooMany += "rule " + std::to_string(i) + "\n";
    struct Case {
        std::string text;
        std::string why;
    };
    // The bytes c2 9b are the UTF-8 form of U+009B, a control character that starts a terminal
    // sequence without an escape byte. Its literal is split before "31m" because a hex escape
    // would otherwise swallow the digits 3 and 1. The byte e9 opens a three-byte UTF-8 sequence,
    // but a newline follows it, so that text is not valid UTF-8.
    for (const Case& c : {Case{"fine\n\x1b]0;owned\x07\n", "line 2: a control character (U+001B)"},
                          Case{"fine\r\n", "line 1: a control character (U+000D)"},
                          Case{"a\nb\n\xc2\x9b"
                               "31m\n",
                               "line 3: a control character (U+009B)"},
                          Case{"caf\xe9\n", "line 1: not valid UTF-8"}, Case{tooMany, "line 65: more than 64 lines"},
                          Case{std::string(5000, 'x'), "line 1: more than 4096 bytes"}}) {
        const std::string motd = writeFile(folder, "motd", c.text);
        ClientProcess server(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--motd", motd}});
        EXPECT_EQ(server.waitForExit(), 1) << c.why;
        EXPECT_NE(server.errorOutput().find("gocl-server: cannot load the MOTD " + motd + ": " + c.why + "\n"),
                  std::string::npos)
            << server.errorOutput();
        EXPECT_EQ(server.output(), "") << "it never listened";
    }
    // A file that is not there fails the start in the same way. Only the path is checked, since
    // the reason after it is the system's.
    ClientProcess missing(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--motd", folder.path() + "/none"}});
    EXPECT_EQ(missing.waitForExit(), 1);
    EXPECT_NE(missing.errorOutput().find("gocl-server: cannot load the MOTD " + folder.path() + "/none: "),
              std::string::npos)
        << missing.errorOutput();
}

TEST(ServerMotd, AHangUpReadsItAgainWhileMembersChatAndAFileThatFailsKeepsTheOld) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    TemporaryFolder folder;
    const std::string motd = writeFile(folder, "motd", "first\n");
    ServerProcess server({"--motd", motd});
    // Joins room 'h', checks the roster line, and returns the open peer with the remaining
    // greeting lines. `lines` must match the message the server holds at that moment, because
    // exactly that many are read after the roster.
    const auto newcomer = [&](const std::string& name, const std::string& roster, std::size_t lines) {
        Peer peer = connectTo(server.address());
        peer.send(std::string(128, 'h'));
        // "c" is one byte and "j2" is two, so the roster expected decides how much to read. Two
        // bytes are enough only while the room has fewer than ten members.
        EXPECT_EQ(peer.expectBytes(roster.starts_with("* nobody") ? 1 : 2).substr(0, 1),
                  roster.starts_with("* nobody") ? "c" : "j");
        peer.send(name);
        EXPECT_EQ(peer.expectBytes(4), "okay");
        std::vector<std::string> greeting = greetingOf(peer, lines);
        EXPECT_EQ(greeting.front(), roster);
        greeting.erase(greeting.begin());
        return std::pair{std::move(peer), greeting};
    };
    auto [alice, aliceGreeting] = newcomer("alice", "* nobody else is here\n", 1);
    EXPECT_EQ(aliceGreeting, (std::vector<std::string>{"* first\n"}));
    auto [bob, bobGreeting] = newcomer("bob", "* here: alice\n", 1);
    EXPECT_EQ(bobGreeting, (std::vector<std::string>{"* first\n"}));
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n");

    // Lines on their way across the reload, every one of them heard in order.
    for (int i = 0; i < 100; ++i) alice.send("line " + std::to_string(i) + "\n");
    // The new text must be on disk before the signal, because the hang-up is what makes the server
    // read it.
    writeFile(folder, "motd", "second\nand more\n");
    ::kill(server.pid(), SIGHUP);
    for (int i = 100; i < 200; ++i) alice.send("line " + std::to_string(i) + "\n");
    for (int i = 0; i < 200; ++i) ASSERT_EQ(expectLine(bob), "alice: line " + std::to_string(i) + "\n");
    // Carol may join only once this has been logged; any earlier and she could still be greeted
    // with the old text.
    ASSERT_TRUE(server.errorOutputHolds("MOTD loaded again from " + motd + ": 2 lines\n"));
    auto [carol, carolGreeting] = newcomer("carol", "* here: alice bob\n", 2);
    EXPECT_EQ(carolGreeting, (std::vector<std::string>{"* second\n", "* and more\n"}));
    EXPECT_EQ(expectLine(alice), "* carol joined the room\n") << "members in are not told it again";
    EXPECT_EQ(expectLine(bob), "* carol joined the room\n");

    // The first line is acceptable and the second is not. Dave must still be told the old two
    // lines, which shows that a bad file is refused whole.
    writeFile(folder, "motd", "third\n\x1b[2J\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("cannot load the MOTD " + motd +
                                        ": line 2: a control character (U+001B); newcomers are told the old one\n"));
    auto [dave, daveGreeting] = newcomer("dave", "* here: alice bob carol\n", 2);
    EXPECT_EQ(daveGreeting, (std::vector<std::string>{"* second\n", "* and more\n"}));
    bob.send("still here\n");
    for (Peer* member : {&alice, &carol, &dave}) {
        // Dave is not told of his own arrival, so the first line he reads after his greeting is
        // Bob's.
        if (member != &dave) {
            EXPECT_EQ(expectLine(*member), "* dave joined the room\n");
        }
        EXPECT_EQ(expectLine(*member), "bob: still here\n");
    }
    EXPECT_EQ(server.rawErrorOutput().find("no TLS files"), std::string::npos) << "the MOTD was loaded";
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST(ServiceStatus, TellsHowManyItServesAsTheyComeAndGoThenThatItDrains) {
    if (!nativeServer()) GTEST_SKIP() << "the Windows server has no service manager's socket";
    TemporaryFolder folder;
    // The manager is set up before the server so that it is there to receive READY=1, which is
    // sent at the start.
    ServiceManager manager(folder);
    ServerProcess server;
    ASSERT_TRUE(manager.waitFor("READY=1"));
    ASSERT_TRUE(manager.waitFor("STATUS=serving 0 members"));
    // This connection stays open to the end, and every count below must leave it out: with Alice
    // in, two are connected but one member is served.
    Peer joining = connectTo(server.address());  // no room nor name yet: not a member
    Peer alice = memberAt(server.address(), 's', "c", "alice");
    ASSERT_TRUE(manager.waitFor("STATUS=serving 1 member"));
    Peer bob = memberAt(server.address(), 's', "j1", "bob");
    ASSERT_TRUE(manager.waitFor("STATUS=serving 2 members"));
    alice.close();
    ASSERT_TRUE(manager.waitFor("STATUS=serving 1 member"));

    // A crowd joining at once moves the line a few times, not once for each.
    const auto crowdStart = std::chrono::steady_clock::now();
    const std::size_t toldBefore = manager.statuses().size();
    std::vector<Peer> crowd;
    // The first of the crowd finds the room empty and the others find 1 to 29 there. With Bob, who
    // is still in his own room, that makes 31 members.
    for (int i = 0; i < 30; ++i)
        crowd.push_back(
            memberAt(server.address(), 'c', i == 0 ? "c" : "j" + std::to_string(i), "m" + std::to_string(i)));
    ASSERT_TRUE(manager.waitFor("STATUS=serving 31 members"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - crowdStart);
    // This allows about one status a second. A crowd that took 2.7 seconds counts as 2 whole
    // seconds and may cause 4 updates, far fewer than one for each of the 30 who joined.
    EXPECT_LE(manager.statuses().size() - toldBefore, static_cast<std::size_t>(seconds.count()) + 2)
        << testing::PrintToString(manager.statuses());

    ::kill(server.pid(), SIGTERM);
    ASSERT_TRUE(manager.waitFor("STOPPING=1"));
    ASSERT_TRUE(manager.waitFor("STATUS=draining 31 members")) << "at once, whatever was told just before";
    // The test sent the signal itself, so it only waits for the exit here. All 31 members are
    // still connected, and the server must end with status 0 all the same.
    EXPECT_EQ(server.awaitExit([](const std::string&) {}), 0);
}

// The settings file, read again on a hang-up while members chat.
TEST(ServerConfigFile, AHangUpTakesOnNewLimitsAndRatesWithNobodyDropped) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    TemporaryFolder folder;
    const std::string path = writeFile(folder, "gocl-server.conf",
                                       "# as the package ships it, with two changes\n\n"
                                       "max-per-address = 4\n"
                                       "talk-rate = 8\n");
    ServerProcess server({"--config", path});
    // All from 127.0.0.1: three of the four places.
    Peer alice = rawMember(server, 'r', "c", "alice");
    Peer bob = rawMember(server, 'r', "j1", "bob");
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n");
    Peer carol = rawMember(server, 'r', "j2", "carol");
    EXPECT_EQ(expectLine(alice), "* carol joined the room\n");
    EXPECT_EQ(expectLine(bob), "* carol joined the room\n");

    // At 8 bytes a second what they say would take minutes to be read, cut
    // into pieces where each read ends; the new rate lets it through at once.
    const std::string longLine(3000, 'x');
    // At 8 bytes a second these 3001 bytes would take over six minutes, so they can arrive within
    // the time allowed below only if the new rate also applies to connections already open.
    alice.send(longLine + "\n");
    std::string bobSays;
    for (int i = 0; i < 20; ++i) {
        bob.send("before " + std::to_string(i) + "\n");
        // The newlines are left out because the server may cut a line anywhere; only the joined
        // text can be compared.
        bobSays += "before " + std::to_string(i);
    }
    writeFile(folder, "gocl-server.conf", "max-per-address = 2\ntalk-rate = 1000000\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("setting max-per-address: 4 -> 2\n"));
    // A rate written as one number is reported as a pair with that number on both sides.
    ASSERT_TRUE(server.errorOutputHolds("setting talk-rate: 8:8 -> 1000000:1000000\n"));
    // The clock starts only after the server has logged the new rate, so the 30 seconds do not
    // include the reload.
    const auto reloaded = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        bob.send("after " + std::to_string(i) + "\n");
        bobSays += "after " + std::to_string(i);
    }
    // Everything each talker said, in order, whatever pieces it came in.
    const auto hearAll = [&](Peer& listener, const std::map<std::string, std::string>& said) {
        std::map<std::string, std::string> heard;
        const auto done = [&] {
            // Only lengths are compared here, to know when to stop reading. The comparison after
            // the loop checks the text itself and catches anything extra.
            return std::ranges::all_of(
                said, [&](const auto& entry) { return heard[entry.first].size() >= entry.second.size(); });
        };
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now() - reloaded, 30s) << "still read at the old rate";
            const std::string line = expectLine(listener);
            ASSERT_TRUE(line.ends_with('\n')) << "dropped";
            const std::size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            ASSERT_TRUE(said.contains(line.substr(0, colon))) << line;
            // In "bob: after 0\n" the colon is at 3 and the size is 13, so this takes 7 characters
            // from 5, "after 0", without the newline.
            heard[line.substr(0, colon)] += line.substr(colon + 2, line.size() - colon - 3);
        }
        EXPECT_EQ(heard, said);
    };
    // A talker does not hear its own lines, so Alice and Bob each wait for the other alone, while
    // Carol hears both.
    hearAll(carol, {{"alice", longLine}, {"bob", bobSays}});
    hearAll(alice, {{"bob", bobSays}});
    hearAll(bob, {{"alice", longLine}});

    // Three are in at a limit of two: nobody is closed, and nobody more let in.
    Peer dave = connectTo(server.address());
    EXPECT_EQ(dave.readUntilClosed(), "") << "past the new limit";
    ASSERT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.1: it holds 2 already (--max-per-address)"));
    carol.send("still here\n");
    EXPECT_EQ(expectLine(alice), "carol: still here\n");
    EXPECT_EQ(expectLine(bob), "carol: still here\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST(ServerConfigFile, AFileWithAnErrorChangesNothing) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    TemporaryFolder folder;
    const std::string path = writeFile(folder, "gocl-server.conf", "max-per-address = 3\n");
    ServerProcess server({"--config", path});
    Peer alice = rawMember(server, 'b', "c", "alice");
    // The first line is valid by itself, so this shows that one bad line holds back the whole
    // file.
    writeFile(folder, "gocl-server.conf", "max-per-address = 1\nlog-level = loud\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("not reloaded: " + path + ":2: bad value for --log-level: loud\n"));
    // The absence means something only because the wait above has already seen this reload end.
    EXPECT_EQ(server.rawErrorOutput().find("setting max-per-address"), std::string::npos);
    // Still three places: two more are served.
    Peer bob = rawMember(server, 'b', "j1", "bob");
    Peer carol = rawMember(server, 'b', "j2", "carol");
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n");
    EXPECT_EQ(expectLine(alice), "* carol joined the room\n");
    EXPECT_EQ(server.stop("gocl-server: not reloaded: " + path + ":2: bad value for --log-level: loud\n"), 0);

    // The same file at the start ends it, naming the line, without the usage.
    ClientProcess refused(ClientProcess::Command{{GOCL_SERVER_PATH, "--config", path}});
    // A bad setting ends the start with status 2, where an address or a message of the day that
    // cannot be used gives 1.
    EXPECT_EQ(refused.waitForExit(), 2);
    EXPECT_EQ(refused.errorOutput(), "gocl-server: " + path + ":2: bad value for --log-level: loud\n");
    writeFile(folder, "gocl-server.conf", "\nmax-per-adress = 1\n");
    ClientProcess misspelt(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--config", path}});
    EXPECT_EQ(misspelt.waitForExit(), 2);
    EXPECT_EQ(misspelt.errorOutput(), "gocl-server: " + path + ":2: unknown setting: max-per-adress\n");
}

TEST(ServerConfigFile, AnotherAddressToListenOnWaitsForARestart) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    TemporaryFolder folder;
    const std::string path = writeFile(folder, "gocl-server.conf", "listen = 127.77.0.4:0\n");
    // The address comes from the file here, so the third argument, which gives the address in
    // other tests, is left empty.
    ServerProcess server({"--config", path}, {}, "");
    ASSERT_TRUE(server.address().starts_with("127.77.0.4:")) << server.output();
    Peer alice = rawMember(server, 'l', "c", "alice");
    // One file changes a setting that needs a restart and one that does not. The second must take
    // effect even though the first is kept as it was.
    writeFile(folder, "gocl-server.conf", "listen = 127.77.0.5:0\nstall-ms = 20000\n");
    ::kill(server.pid(), SIGHUP);
    // The kept value is reported as the file had it, with port 0, and not as the port the server
    // really got.
    ASSERT_TRUE(server.errorOutputHolds("setting listen needs a restart: kept 127.77.0.4:0\n"));
    // The first file never named this setting, so 10000 is the value the server was using without
    // it.
    ASSERT_TRUE(server.errorOutputHolds("setting stall-ms: 10000 -> 20000\n"));
    Peer bob = rawMember(server, 'l', "j1", "bob");
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n") << "the old address still served";
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerConfigFile, AShorterTimeLimitHoldsForConnectionsAlreadyOpen) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    TemporaryFolder folder;
    // That is 3600 seconds, so the old limit cannot be what closes the silent connection during
    // the test.
    const std::string path = writeFile(folder, "gocl-server.conf", "handshake-ms = 3600000\n");
    ServerProcess server({"--config", path});
    Peer alice = rawMember(server, 'h', "c", "alice");
    Peer silent = connectTo(server.address());
    // It names its room and stops there, which leaves it in the handshake when the limit changes.
    silent.send(std::string(128, 'h'));
    EXPECT_EQ(silent.expectBytes(2), "j1") << "at the name prompt, timed for an hour";
    writeFile(folder, "gocl-server.conf", "handshake-ms = 300\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("setting handshake-ms: 3600000 -> 300\n"));
    silent.readUntilClosed();  // fails the test when it is still open long after
    // Bob gets "j1" just as the silent connection did, and Alice's next line is about Bob, so a
    // connection that never gave a name was neither counted nor announced.
    Peer bob = rawMember(server, 'h', "j1", "bob");
    EXPECT_EQ(expectLine(alice), "* bob joined the room\n") << "a member in is no longer timed";
    bob.send("hi\n");
    EXPECT_EQ(expectLine(alice), "bob: hi\n");
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace e2e

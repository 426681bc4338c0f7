// The client's ending against the real server: whatever the room and the
// server do after the input ends, every typed byte arrives, or the client
// says how many did not and exits with status 1.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "certificates.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// What the server does once the client's input has ended.
enum class ServerCourse {
    reading,             // takes everything at once
    heldBySilentMember,  // paces the room for a member that reads nothing, until its stall limit drops it
    pausedThenResumed,   // stopped for 5 s, well past the client's short goodbye wait
    stoppedForGood,      // never reads again
};

struct EndingCase {
    const char* name;
    bool roomTalking;  // a roommate floods the room all along
    ServerCourse course;
    bool secured = false;  // the client talks to the TLS listener
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

// `lines` of 100 bytes each. A stopped server gets about 2 MB, less than the
// system buffers of a loopback connection hold, so that the input always
// ends; a room held back gets about 7 MB, more than those buffers and the
// server's own queue for the silent member hold, so that the room is held
// while the client ends.
std::string typedLines(int lines, std::string& said) {
    std::string typed;
    for (int i = 0; i < lines; ++i) {
        const std::string line = std::to_string(i) + std::string(95, static_cast<char>('a' + i % 26));
        typed += line + "\n";
        said += line;
    }
    return typed;
}

// Longer than the client waits for a goodbye once the server has taken
// everything, so that a held room lets go only after the client has left.
const std::string serverStallLimit = "6000";
// The client's own limit is shortened, still above the server's, unless the
// run asks for the real one (GOCL_TESTS_REAL_TIMINGS set).
const std::chrono::seconds clientStallLimit = std::getenv("GOCL_TESTS_REAL_TIMINGS") != nullptr ? 30s : 9s;
const std::string clientStallSetting = "GOCL_SEND_STALL_S=" + std::to_string(clientStallLimit.count());
const std::string stalledWords =
    "the server took nothing for " + std::to_string(clientStallLimit.count()) + " seconds, ";
const std::string stalledPrefix = "Exiting: EOF\nError while delivering the last messages: " + stalledWords;
const std::string stalledSuffix = " bytes were not delivered\n";

// What Z said as `reader` heard it, once `expected` bytes have come.
std::string relayedFromZ(Listener& reader, std::size_t expected) {
    const auto deadline = Clock::now() + waitLimit;
    for (;;) {
        std::string relayed = whatEachSaid(reader.heard())['Z'];
        if (relayed.size() >= expected || Clock::now() >= deadline) return relayed;
        std::this_thread::sleep_for(100ms);
    }
}

// The client's command for the server's plain or TLS listener; a secured one
// trusts the test authority and keeps its pins in `configuration`.
std::vector<std::string> clientFor(const ServerProcess& server, bool secured, const TestCertificates& certificates,
                                   const TemporaryFolder& configuration) {
    std::vector<std::string> command = clientCommandWords();
    if (secured) {
        command.insert(command.begin(),
                       {"SSL_CERT_FILE=" + certificates.certificate("ca"), "XDG_CONFIG_HOME=" + configuration.path()});
    }
    command.insert(command.begin(), {"/usr/bin/env", clientStallSetting});
    command.push_back(secured ? "tls://" + server.tlsAddress() : server.address());
    return command;
}

class ServerOfTheEnding {
protected:
    void pauseServer() { ::kill(server.pid(), SIGSTOP); }
    void resumeServer() { ::kill(server.pid(), SIGCONT); }
    std::vector<std::string> clientCommand(bool secured) const {
        return clientFor(server, secured, certificates, configuration);
    }

    TestCertificates certificates;
    TemporaryFolder configuration;
    ServerProcess server{[this] {
        // The Windows build serves plain connections only.
        std::vector<std::string> options =
            nativeServer() ? certificates.serverOptions("server") : std::vector<std::string>{};
        options.insert(options.end(), {"--stall-ms", serverStallLimit});
        return options;
    }()};
};

class ClientEnding : public ServerOfTheEnding, public testing::TestWithParam<EndingCase> {};

TEST_P(ClientEnding, EveryTypedByteArrivesOrTheStatusSaysHowManyDidNot) {
    const ServerCourse course = GetParam().course;
    const bool signalsServer = course == ServerCourse::pausedThenResumed || course == ServerCourse::stoppedForGood;
    if (signalsServer && !nativeServer()) GTEST_SKIP() << "stops the server's own process";
    if (GetParam().secured && (!nativeServer() || !nativeClient()))
        GTEST_SKIP() << "the native TLS listener and client";

    Listener reader(rawMember(server, 'e', "c", "reader"));
    std::optional<Listener> talker;
    std::string members = "j1";
    if (GetParam().roomTalking) {
        talker.emplace(rawMember(server, 'e', members, "T"));
        members = "j2";
    }
    Peer silent;
    if (course == ServerCourse::heldBySilentMember) {
        silent = rawMember(server, 'e', members, "silent", 4096);
    }
    std::atomic<bool> talking = GetParam().roomTalking;
    std::thread chatter([&] {
        while (talking) {
            talker->say(std::string(1024, 't'));
            std::this_thread::sleep_for(1ms);
        }
    });

    std::string said;
    const std::string typed = typedLines(course == ServerCourse::heldBySilentMember ? 70000 : 20000, said);
    ClientProcess client(ClientProcess::Command{clientCommand(GetParam().secured)}, roomAnswer('e') + "Z\n", false);
    client.waitForOutput("Success! Claimed username Z\n");
    if (signalsServer) pauseServer();
    client.type(typed);
    client.endInput();
    client.waitForOutput("Exiting: EOF\n");
    if (course == ServerCourse::pausedThenResumed) {
        std::this_thread::sleep_for(5s);
        resumeServer();
    }

    const int status = client.waitForExit(clientStallLimit + 15s);
    const std::string output = client.output();
    if (course == ServerCourse::stoppedForGood) resumeServer();  // the talker may be blocked on it
    talking = false;
    chatter.join();
    EXPECT_EQ(output.find("Roommate: ", output.find("Exiting: EOF\n")), std::string::npos)
        << "a message was shown after the last line";
    if (course != ServerCourse::stoppedForGood) {
        EXPECT_EQ(status, 0) << outputTail(output);
        EXPECT_TRUE(output.ends_with("\nExiting: EOF\n")) << outputTail(output);
        const std::string relayed = relayedFromZ(reader, said.size());
        EXPECT_EQ(relayed.size(), said.size());
        EXPECT_TRUE(relayed == said) << "the typed lines arrived altered or incomplete";
        if (course == ServerCourse::heldBySilentMember) {
            EXPECT_EQ(silent.readUntilClosed().empty(), false) << "the room was never held";
        }
        EXPECT_EQ(server.stop(), 0);
        return;
    }

    EXPECT_EQ(status, 1);
    const std::size_t at = output.rfind(stalledPrefix);
    ASSERT_NE(at, std::string::npos) << outputTail(output);
    ASSERT_TRUE(output.ends_with(stalledSuffix)) << outputTail(output);
    const std::string count =
        output.substr(at + stalledPrefix.size(), output.size() - at - stalledPrefix.size() - stalledSuffix.size());
    const std::size_t notDelivered = std::stoul(count);
    EXPECT_GT(notDelivered, 0u);
    EXPECT_LE(notDelivered, said.size());
    // Once the server runs again, it relays at most what the client says it took.
    std::this_thread::sleep_for(1s);
    const std::string relayed = relayedFromZ(reader, 0);
    EXPECT_LE(relayed.size(), said.size() - notDelivered);
    EXPECT_TRUE(said.starts_with(relayed)) << "what arrived was altered";
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientEnding,
    testing::Values(EndingCase{"quiet_room_server_reading", false, ServerCourse::reading},
                    EndingCase{"talking_room_server_reading", true, ServerCourse::reading},
                    EndingCase{"quiet_room_held_by_a_silent_member", false, ServerCourse::heldBySilentMember},
                    EndingCase{"talking_room_held_by_a_silent_member", true, ServerCourse::heldBySilentMember},
                    EndingCase{"quiet_room_server_paused", false, ServerCourse::pausedThenResumed},
                    EndingCase{"talking_room_server_paused", true, ServerCourse::pausedThenResumed},
                    EndingCase{"quiet_room_server_stopped_for_good", false, ServerCourse::stoppedForGood},
                    EndingCase{"talking_room_server_stopped_for_good", true, ServerCourse::stoppedForGood},
                    EndingCase{"secured_server_paused", true, ServerCourse::pausedThenResumed, true},
                    EndingCase{"secured_server_stopped_for_good", true, ServerCourse::stoppedForGood, true}),
    [](const testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

// A server that stops reading in the middle of the chat, while the input
// goes on: the client must neither block in a send forever nor say that
// more arrived than did.
class StuckServer : public ServerOfTheEnding, public testing::TestWithParam<bool> {};

TEST_P(StuckServer, EndsTheChatSayingHowManyBytesWereNotDelivered) {
    const bool secured = GetParam();
    if (!nativeServer() || (secured && !nativeClient())) GTEST_SKIP() << "stops the native server's process";
    Listener reader(rawMember(server, 's', "c", "reader"));
    std::string said;
    const std::string typed = typedLines(60000, said);  // more than the buffers on the way hold
    ClientProcess client(ClientProcess::Command{clientCommand(secured)}, roomAnswer('s') + "Z\n", false);
    client.waitForOutput("Success! Claimed username Z\n");
    pauseServer();
    client.type(typed);  // the input never ends

    const auto started = Clock::now();
    const int status = client.waitForExit(clientStallLimit + 20s);
    const auto waited = Clock::now() - started;
    resumeServer();
    const std::string output = client.output();
    EXPECT_EQ(status, 1) << outputTail(output);
    EXPECT_GE(waited, clientStallLimit);
    const std::string prefix = "Message wasn't sent: write tcp ";
    const std::string middle = ": " + stalledWords;
    const std::size_t at = output.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << outputTail(output);
    ASSERT_TRUE(output.ends_with(stalledSuffix)) << outputTail(output);
    const std::size_t countAt = output.find(middle, at);
    ASSERT_NE(countAt, std::string::npos) << outputTail(output);
    const std::size_t notDelivered = std::stoul(output.substr(countAt + middle.size()));
    EXPECT_GT(notDelivered, 0u);
    EXPECT_LE(notDelivered, said.size()) << "counted more than was typed";
    // Once the server runs again, it relays at most what the client says it took.
    std::this_thread::sleep_for(1s);
    const std::string relayed = relayedFromZ(reader, 0);
    EXPECT_TRUE(said.starts_with(relayed)) << "what arrived was altered";
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckServer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "secured" : "plain");
                         });

}  // namespace
}  // namespace e2e

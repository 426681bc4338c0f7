// The server as an operator runs it: stopping without losing what is queued,
// its metrics and health.
#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "certificates.hpp"
#include "exposition.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string shutdownNotice = "* the server is shutting down\n";

// What follows `label` on the server's banner line, such as its metrics address.
std::string bannerValue(const ServerProcess& server, const std::string& label) {
    const std::string output = server.output();
    const std::size_t at = output.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = at + label.size();
    return output.substr(start, output.find('\n', start) - start);
}

struct HttpAnswer {
    std::string status;  // "200 OK"
    std::string headers;
    std::string body;
};

HttpAnswer ask(const std::string& address, const std::string& request) {
    Peer peer = connectTo(address);
    peer.send(request);
    const std::string answer = peer.readUntilClosed();
    const std::size_t lineEnd = answer.find("\r\n"), headEnd = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) {
        ADD_FAILURE() << "not an HTTP answer: " << answer;
        return {};
    }
    return {answer.substr(9, lineEnd - 9), answer.substr(lineEnd + 2, headEnd - lineEnd), answer.substr(headEnd + 4)};
}

HttpAnswer get(const std::string& address, const std::string& path) {
    return ask(address, "GET " + path + " HTTP/1.1\r\nHost: metrics\r\n\r\n");
}

// The server's metrics, read strictly; a malformed text fails the test.
std::map<std::string, double> scrape(const std::string& address) {
    const HttpAnswer answer = get(address, "/metrics");
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_NE(answer.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer.headers;
    const Exposition read = readExposition(answer.body);
    EXPECT_EQ(read.error, "") << answer.body;
    for (const auto& [family, type] : read.types) EXPECT_TRUE(family.starts_with("gocl_")) << family;
    return read.samples;
}

// "0000001\n0000002\n..." up to `size` bytes: a stream whose every gap or
// repetition shows.
std::string numberedLines(std::size_t size) {
    std::string text;
    for (int line = 1; text.size() < size; ++line) {
        const std::string number = std::to_string(line);
        text += std::string(7 - number.size(), '0') + number + "\n";
    }
    text.resize(size);
    return text;
}

TEST(Operations, AStopDeliversWhatIsQueuedThenSaysSo) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    ServerProcess server;
    Peer talker = rawMember(server, 'q', "c", "T");
    Peer reader = rawMember(server, 'q', "j1", "R", 4096);
    auto carol = joinAs(server, 'q', "carol");
    EXPECT_EQ(expectLine(talker), "* R joined the room\n");
    // More than a paced room lets pile up for a member who does not read.
    const std::string said = numberedLines(2 << 20);
    std::thread talking([&] {
        talker.send(said);
        talker.readUntilClosed();
        talker.close();
    });
    carol->waitForOutput("0001000\n");
    std::this_thread::sleep_for(500ms);  // the reader's queue fills up meanwhile

    const auto signalled = Clock::now();
    ::kill(server.pid(), SIGTERM);
    const std::string heard = reader.readUntilClosed();
    reader.close();
    const int status = server.awaitExit([](const std::string& errors) { EXPECT_EQ(errors, ""); });
    const auto took = Clock::now() - signalled;
    talking.join();

    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 4s) << "everyone read, so nobody waited for the drain limit";
    ASSERT_TRUE(heard.ends_with(shutdownNotice)) << outputTail(heard);
    const std::string beforeNotice = heard.substr(0, heard.size() - shutdownNotice.size());
    const std::string relayed = whatEachSaid(beforeNotice)['T'];
    EXPECT_GT(relayed.size(), 256u << 10) << "nothing was queued when the signal came";
    EXPECT_TRUE(relayed == withoutLineFeeds(said).substr(0, relayed.size())) << "what was queued arrived with a gap";
    EXPECT_TRUE(roomBytes(carol->output()).ends_with(shutdownNotice)) << outputTail(carol->output());
}

struct DrainBound {
    const char* name;
    std::vector<std::string> options;
    bool secondSignal;
    std::chrono::milliseconds atLeast, below;
    std::string errors;  // a pattern for all of standard error
    int status;
};

void PrintTo(const DrainBound& c, std::ostream* out) { *out << c.name; }

class Drain : public testing::TestWithParam<DrainBound> {};

// Whether nothing listens on `address` ("127.0.0.1:PORT") any more.
bool refusesConnections(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// A member that takes nothing holds the drain, but only as long as allowed.
TEST_P(Drain, EndsWithinItsBound) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    const DrainBound& c = GetParam();
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--metrics", "127.0.0.1:0"});
    ServerProcess server(options);
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    Peer talker = rawMember(server, 'l', "c", "talker");
    Peer deaf = rawMember(server, 'l', "j1", "deaf", 4096);
    talker.send(std::string(300 << 10, 'x'));  // more than the deaf member's buffers take
    EXPECT_EQ(get(metrics, "/healthz").status, "200 OK");

    const auto signalled = Clock::now();
    ::kill(server.pid(), SIGTERM);
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        if (get(metrics, "/healthz").status != "200 OK") break;
    }
    EXPECT_EQ(get(metrics, "/healthz").status, "503 Service Unavailable") << "a stopping server takes no joins";
    EXPECT_EQ(scrape(metrics)["gocl_draining"], 1);
    EXPECT_TRUE(refusesConnections(server.address())) << "still accepting";
    if (c.secondSignal) ::kill(server.pid(), SIGTERM);
    const int status = server.awaitExit(
        [&](const std::string& errors) { EXPECT_TRUE(std::regex_match(errors, std::regex(c.errors))) << errors; });
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(status, c.status);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Drain,
    testing::Values(
        DrainBound{"drain_limit",
                   {"--drain-ms", "1500"},
                   false,
                   1500ms,
                   4000ms,
                   "gocl-server: 1 connection had not taken everything after 1500 ms \\(--drain-ms\\) and is closed\n",
                   0},
        // Cut short, which is said and shows in the status: the deaf member,
        // and the talker if it is still being let go.
        DrainBound{"second_signal",
                   {},
                   true,
                   0ms,
                   3000ms,
                   "gocl-server: (1 connection|2 connections) had not taken everything at a second stop signal and "
                   "(is|are) closed\n",
                   1}),
    [](const testing::TestParamInfo<DrainBound>& param) { return std::string(param.param.name); });

// A member behind when the stop comes, who types a line during the drain,
// then reads: plain or secured, it gets every byte that was queued for it,
// then the notice, then a clean end of the stream.
class DrainedMember : public testing::TestWithParam<bool> {
protected:
    // The member of drain_member.py in `room` as M, over TLS or not as the
    // case says, once it has joined; it types `line` when told to read.
    std::unique_ptr<ClientProcess> member(const ServerProcess& server, char room, const std::string& line) const {
        const std::string address = GetParam() ? server.tlsAddress() : server.address();
        const std::size_t colon = address.rfind(':');
        const std::string script = std::filesystem::path(__FILE__).parent_path() / "drain_member.py";
        auto process = std::make_unique<ClientProcess>(ClientProcess::Command{
            {"python3", script, address.substr(0, colon), address.substr(colon + 1),
             GetParam() ? certificates.certificate("ca") : "-", std::string(1, room), "M", line}});
        EXPECT_TRUE(process->waitForOutput("joined\n")) << process->errorOutput();
        return process;
    }

    TestCertificates certificates;
};

TEST_P(DrainedMember, BehindAndTypingGetsItsWholeBacklogThenTheNotice) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    ServerProcess server(certificates.serverOptions("server"));
    const auto reader = member(server, 'g', "typed during the drain");
    if (testing::Test::HasFailure()) return;
    Peer talker = rawMember(server, 'g', "j1", "T");
    const std::string said = numberedLines(2 << 20);
    std::thread talking([&] {
        talker.send(said);
        talker.readUntilClosed();
        talker.close();
    });
    std::this_thread::sleep_for(800ms);  // the member's queue fills up meanwhile

    ::kill(server.pid(), SIGTERM);
    // No return before the join: a thread left joinable would end the whole
    // binary, and with it every process the harness would have ended.
    EXPECT_TRUE(server.errorOutputHolds("gocl-server: stopping: "));
    reader->type("read\n");
    EXPECT_EQ(reader->waitForExit(), 0) << reader->errorOutput();
    const int status = server.awaitExit([](const std::string& errors) { EXPECT_EQ(errors, ""); });
    talking.join();
    EXPECT_EQ(status, 0);

    const std::string output = reader->output();
    const std::size_t start = output.find("ended: ");
    ASSERT_NE(start, std::string::npos) << outputTail(output);
    const std::size_t bytes = output.find('\n', start) + 1;
    EXPECT_EQ(output.substr(start, bytes - start), "ended: goodbye\n");
    const std::string heard = output.substr(bytes);
    ASSERT_TRUE(heard.ends_with(shutdownNotice)) << outputTail(heard);
    const std::string relayed = whatEachSaid(heard.substr(0, heard.size() - shutdownNotice.size()))['T'];
    EXPECT_GT(relayed.size(), 128u << 10) << "nothing was queued when the signal came";
    EXPECT_TRUE(relayed == withoutLineFeeds(said).substr(0, relayed.size())) << "what was queued arrived with a gap";
}

// One that reads nothing holds the drain to its bound, and is counted.
TEST_P(DrainedMember, NotReadingHoldsTheDrainToItsBoundAndIsCounted) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    std::vector<std::string> options = certificates.serverOptions("server");
    options.insert(options.end(), {"--drain-ms", "1500"});
    ServerProcess server(options);
    const auto deaf = member(server, 'h', "-");
    if (testing::Test::HasFailure()) return;
    Peer talker = rawMember(server, 'h', "j1", "T");
    // Little enough for the systems' buffers to take at once: the member
    // has it only once it has read it.
    talker.send(numberedLines(8 << 10));
    std::this_thread::sleep_for(500ms);

    const auto signalled = Clock::now();
    ::kill(server.pid(), SIGTERM);
    const int status = server.awaitExit([](const std::string& errors) {
        EXPECT_EQ(errors,
                  "gocl-server: 1 connection had not taken everything after 1500 ms (--drain-ms) and is "
                  "closed\n");
    });
    EXPECT_EQ(status, 0);
    EXPECT_GE(Clock::now() - signalled, 1500ms);
    deaf->killWith(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Streams, DrainedMember, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "secured" : "plain");
                         });

// An impatient operator, or a service manager, repeating the stop signal
// until the server is gone: the repeats that come as it finishes are no cause
// of death, and it ends with its own status: 1, having cut off a member that
// had not taken everything.
TEST(Operations, StopSignalsRepeatedUntilTheEndLeaveTheExitStatusClean) {
    if (!nativeServer()) GTEST_SKIP() << "signals the server's own process";
    for (int round = 0; round < 5; ++round) {
        ServerProcess server({"--drain-ms", "200"});
        Peer talker = rawMember(server, 'r', "c", "talker");
        Peer deaf = rawMember(server, 'r', "j1", "deaf", 4096);
        talker.send(std::string(300 << 10, 'x'));  // holds the drain to its bound
        const pid_t pid = server.pid();
        // Until it has exited, not yet reaped, so that no signal can reach a
        // process that took its number afterwards.
        const auto exited = [pid] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        };
        for (const auto deadline = Clock::now() + 10s; !exited() && Clock::now() < deadline;) {
            ::kill(pid, SIGTERM);
            std::this_thread::sleep_for(100us);
        }
        const int status = server.awaitExit([](const std::string& errors) {
            EXPECT_NE(errors.find(" had not taken everything at a second stop signal and "), std::string::npos)
                << errors;
        });
        EXPECT_EQ(status, 1) << "round " << round;
    }
}

TEST(Operations, MetricsFollowTheChatAndNameNobody) {
    ServerProcess server({"--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    ASSERT_FALSE(metrics.empty()) << server.output();
    auto before = scrape(metrics);
    for (const char* name : {"gocl_members", "gocl_rooms", "gocl_messages_relayed_total", "gocl_deliveries_total",
                             "gocl_delivered_bytes_total", "gocl_pending_handshakes", "gocl_held_talkers",
                             "gocl_connections_refused_total", "gocl_connections_ended_total{reason=\"stalled\"}",
                             "gocl_connections_ended_total{reason=\"output_limit\"}"}) {
        EXPECT_TRUE(before.contains(name)) << name;
    }
    EXPECT_EQ(before["gocl_members"], 0);

    auto alice = joinAs(server, 'm', "alice");
    auto bob = joinAs(server, 'm', "bob");
    Peer undecided = connectTo(server.address());
    for (const std::string& line : {std::string("one"), std::string("two"), std::string("three")}) {
        alice->type(line + "\n");
        waitToHear(*bob, "alice: " + line);
    }
    auto during = scrape(metrics);
    EXPECT_EQ(during["gocl_members"], 2);
    EXPECT_EQ(during["gocl_rooms"], 1);
    EXPECT_EQ(during["gocl_pending_handshakes"], 1);
    EXPECT_EQ(during["gocl_messages_relayed_total"], 3);
    EXPECT_EQ(during["gocl_deliveries_total"], 4) << "three lines and bob's arrival, each to one member";
    EXPECT_EQ(during["gocl_received_bytes_total"], std::string("onetwothree").size());
    const std::string text = get(metrics, "/metrics").body;
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find(std::string(16, 'm')), std::string::npos);

    bob->endInput();
    EXPECT_EQ(bob->waitForExit(), 0);
    alice->endInput();
    EXPECT_EQ(alice->waitForExit(), 0);
    undecided.close();
    server.errorOutputHolds("connection 3 from 127.0.0.1:");
    const auto after = [&] {
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            auto now = scrape(metrics);
            if (now["gocl_connections"] == 0) return now;
        }
        return scrape(metrics);
    }();
    EXPECT_EQ(after.at("gocl_members"), 0);
    EXPECT_EQ(after.at("gocl_connections_ended_total{reason=\"left\"}"), 3);
    EXPECT_EQ(after.at("gocl_connections_accepted_total"), 3);
    EXPECT_EQ(server.stop(), 0);
}

// The value `name` settles at, waiting a while for it to reach `expected`.
double settledGauge(const std::string& metrics, const std::string& name, double expected) {
    double value = scrape(metrics)[name];
    for (auto deadline = Clock::now() + 10s; value != expected && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        value = scrape(metrics)[name];
    }
    return value;
}

// The gauges are kept as members change, not counted at each scrape: after
// each step they settle at what the connections are, through a removal, a
// closed room and leaves.
TEST(Operations, TheGaugesFollowJoinsRemovalsClosedRoomsAndLeaves) {
    if (!nativeServer()) GTEST_SKIP() << "Unix sockets of the native server";
    std::string folder = (std::filesystem::temp_directory_path() / "gocl-gauges-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr) << std::strerror(errno);
    const std::string control = folder + "/control";
    ServerProcess server({"--metrics", "127.0.0.1:0", "--control", control});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    ASSERT_FALSE(metrics.empty()) << server.output();
    const auto ctl = [&](const std::vector<std::string>& words) {
        const CtlRun run = runCtl(control, words);
        EXPECT_EQ(run.status, 0) << run.errors;
    };
    // Connections 1 to 4, in this order.
    std::optional<Peer> ann(rawMember(server, 'r', "c", "ann"));
    std::optional<Peer> bob(rawMember(server, 'r', "j1", "bob"));
    std::optional<Peer> cat(rawMember(server, 's', "c", "cat"));
    std::optional<Peer> undecided(connectTo(server.address()));
    undecided->send(std::string(128, 't'));
    EXPECT_EQ(undecided->expectBytes(1), "c");

    struct Step {
        const char* what;
        std::function<void()> act;
        double members, handshakes, rooms;
    };
    const std::vector<Step> steps = {
        {"three joined, one at the name prompt", [] {}, 3, 1, 3},
        {"bob removed by the operator",
         [&] {
             ctl({"kick", "2"});
         },
         2, 1, 3},
        {"the one at the prompt gone", [&] { undecided.reset(); }, 2, 0, 2},
        {"cat's room closed",
         [&] {
             ctl({"close-room", std::string(128, 's')});
         },
         1, 0, 1},
        {"ann gone", [&] { ann.reset(); }, 0, 0, 0},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(settledGauge(metrics, "gocl_members", step.members), step.members) << step.what;
        EXPECT_EQ(settledGauge(metrics, "gocl_pending_handshakes", step.handshakes), step.handshakes) << step.what;
        EXPECT_EQ(settledGauge(metrics, "gocl_rooms", step.rooms), step.rooms) << step.what;
    }
    EXPECT_EQ(server.stop(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Only connections with a deadline have one timed: those still at the
// prompts, and a member whose output waits untaken; members chatting with
// nothing stuck have none, however many there are.
TEST(Operations, OnlyConnectionsWithADeadlineHaveOneTimed) {
    ServerProcess server({"--metrics", "127.0.0.1:0", "--stall-ms", "60000"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    ASSERT_FALSE(metrics.empty()) << server.output();
    std::vector<std::unique_ptr<Listener>> chatting;
    for (int i = 0; i < 4; ++i) {
        const std::string reply = i == 0 ? "c" : "j" + std::to_string(i);
        chatting.push_back(std::make_unique<Listener>(rawMember(server, 'd', reply, "m" + std::to_string(i))));
    }
    Peer atRoomPrompt = connectTo(server.address());
    Peer atNamePrompt = connectTo(server.address());
    atNamePrompt.send(std::string(128, 'd'));
    EXPECT_EQ(atNamePrompt.expectBytes(2), "j4");
    EXPECT_EQ(settledGauge(metrics, "gocl_pending_handshakes", 2), 2);
    EXPECT_EQ(scrape(metrics)["gocl_deadlines_armed"], 2);

    atNamePrompt.send("m4");
    EXPECT_EQ(atNamePrompt.expectBytes(4), "okay");
    atRoomPrompt.send(std::string(128, 'd'));
    EXPECT_EQ(atRoomPrompt.expectBytes(2), "j5");
    atRoomPrompt.send("m5");
    EXPECT_EQ(atRoomPrompt.expectBytes(4), "okay");
    chatting[0]->say("hello\n");
    chatting[3]->waitToHear("m0: hello");
    EXPECT_EQ(settledGauge(metrics, "gocl_members", 6), 6);
    EXPECT_EQ(scrape(metrics)["gocl_deadlines_armed"], 0) << "a member that has joined still has a deadline";

    // One that takes nothing, in a room of its own with a talker: its output
    // waits, and is watched, until it goes.
    Peer stuck = rawMember(server, 'e', "c", "stuck", 4096);
    Peer flooder = rawMember(server, 'e', "j1", "flooder");
    std::thread flood([&flooder] { flooder.floodUntilClosed(std::string(4095, 'z') + "\n"); });
    EXPECT_EQ(settledGauge(metrics, "gocl_deadlines_armed", 1), 1);
    flooder.closeWrite();
    flood.join();
    EXPECT_EQ(scrape(metrics)["gocl_deadlines_armed"], 1) << "output waiting untaken is watched no more";
    stuck.reset();
    EXPECT_EQ(settledGauge(metrics, "gocl_deadlines_armed", 0), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST(Operations, TheLogSaysWhoCameAndWhyTheyWentButNeverWhatOrWhere) {
    ServerProcess server({"--handshake-ms", "300"});
    Peer silent = connectTo(server.address());
    {
        Peer member = rawMember(server, 'g', "c", "gina");
        member.send("a secret line");
    }
    EXPECT_TRUE(server.errorOutputHolds("connection 1 from 127.0.0.1:"));
    EXPECT_TRUE(server.errorOutputHolds(" dropped: handshake_limit\n"));
    const std::string log = server.rawErrorOutput();
    const std::string timed = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info gocl-server: )";
    for (const std::string line :
         {"connection 1 from 127\\.0\\.0\\.1:\\d+ accepted", "connection 2 from 127\\.0\\.0\\.1:\\d+ accepted",
          "connection 2 from 127\\.0\\.0\\.1:\\d+ left",
          "connection 1 from 127\\.0\\.0\\.1:\\d+ dropped: handshake_limit"}) {
        EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + timed + line + "\n"))) << line << " in:\n" << log;
    }
    for (const std::string& secret : {std::string("gina"), std::string("a secret line"), std::string(16, 'g')}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(server.stop(), 0);
}

// A talker past its rate is read more slowly; nothing it says is lost, and
// the room goes on meanwhile.
TEST(Operations, ATalkRateSlowsATalkerAndLosesNothing) {
    ServerProcess server({"--talk-rate", "20000:10000"});
    Peer talker = rawMember(server, 't', "c", "T");
    Listener listener(rawMember(server, 't', "j1", "L"));
    Listener other(rawMember(server, 't', "j2", "O"));
    EXPECT_EQ(expectLine(talker), "* L joined the room\n");
    EXPECT_EQ(expectLine(talker), "* O joined the room\n");
    const std::string said = numberedLines(60000);
    const auto start = Clock::now();
    talker.send(said);
    other.say("meanwhile");
    EXPECT_TRUE(listener.waitToHear("O: meanwhile"));
    const auto talkerSaid = [&listener] { return whatEachSaid(listener.heard())['T']; };
    const std::string expected = withoutLineFeeds(said);
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && talkerSaid().size() < expected.size();) {
        std::this_thread::sleep_for(50ms);
    }
    // 10,000 at once, then 50,000 at 20,000 a second.
    EXPECT_GE(Clock::now() - start, 2s) << "the rate was not kept";
    EXPECT_TRUE(talkerSaid() == expected)
        << "what the talker said arrived changed: " << talkerSaid().size() << " bytes";
    EXPECT_EQ(server.stop(), 0);
}

TEST(Operations, TheMetricsPortAnswersOnlyWhatItServes) {
    ServerProcess server({"--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    struct Case {
        std::string request, status, body;
    };
    for (const Case& c : {
             Case{"GET /healthz HTTP/1.1\r\n\r\n", "200 OK", "ok\n"},
             Case{"GET /healthz?verbose HTTP/1.0\r\nHost: x\r\n\r\n", "200 OK", "ok\n"},
             Case{"HEAD /healthz HTTP/1.1\r\n\r\n", "200 OK", ""},
             Case{"GET / HTTP/1.1\r\n\r\n", "404 Not Found", "not found\n"},
             Case{"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed",
                  "GET or HEAD only\n"},
             Case{"hello\r\n\r\n", "400 Bad Request", "bad request\n"},
             Case{"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x'), "431 Request Header Fields Too Large", ""},
         }) {
        const HttpAnswer answer = ask(metrics, c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.substr(0, 40);
        EXPECT_EQ(answer.body, c.body) << c.request.substr(0, 40);
    }
    // One that never finishes its request does not hold the others.
    Peer silent = connectTo(metrics);
    silent.send("GET /metr");
    EXPECT_EQ(get(metrics, "/healthz").status, "200 OK");
    EXPECT_EQ(server.stop(), 0);
}

// A descriptor closed when it goes.
struct Descriptor {
    explicit Descriptor(int open = -1) : fd(open) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

// A connection to `address` ("127.0.0.1:PORT") from `source`, another
// address of loopback, begun and not waited for: the descriptor does not
// block. Not open when the system refused it at once.
Descriptor connectWithoutWaiting(const std::string& source, const std::string& address) {
    const auto [from, to] = loopbackRoute(source, address);
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The port is picked at the connect, against this destination alone,
    // so that many short connections do not use the ports up.
    const int late = 1;
    ::setsockopt(socket.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        socket.reset();
    }
    return socket;
}

// The status line of the answer to GET /healthz asked from 127.0.0.1, or
// what came instead of one within `bound`.
std::string healthWithin(const std::string& address, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    const auto await = [&](int fd, short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd one{fd, events, 0};
        return left > 0 && ::poll(&one, 1, static_cast<int>(left)) == 1;
    };
    Descriptor socket = connectWithoutWaiting("127.0.0.1", address);
    if (socket.fd < 0) return std::string("no connection: ") + std::strerror(errno);
    if (!await(socket.fd, POLLOUT)) return "not connected in time";
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: metrics\r\n\r\n";
    if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::string("not sent: ") + std::strerror(errno);
    }
    std::string answer;
    while (answer.find("\r\n") == std::string::npos) {
        if (!await(socket.fd, POLLIN)) return "no answer in time: " + answer;
        char buffer[512];
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got == 0) return "closed with no answer: " + answer;
        if (got < 0 && errno != EAGAIN) return std::string("failed: ") + std::strerror(errno);
        if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    answer.resize(answer.find("\r\n"));
    return answer.starts_with("HTTP/1.1 ") ? answer.substr(9) : answer;
}

// Sockets from each of `sources`, `perSource` of them, that each send the
// start of a request head and then a byte every so often, never finishing
// it, and connect again as soon as the server closes them: idle clients
// that would keep every place of a metrics port taken.
class SlowHeads {
public:
    SlowHeads(std::string address, const std::vector<std::string>& sources, std::size_t perSource)
        : address_(std::move(address)) {
        for (const std::string& source : sources) {
            for (std::size_t i = 0; i < perSource; ++i) slots_.push_back(Slot{source, Descriptor(), false, {}});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SlowHeads() {
        stop_ = true;
        thread_.join();
    }
    SlowHeads(const SlowHeads&) = delete;
    SlowHeads& operator=(const SlowHeads&) = delete;

    // Connections made so far.
    std::uint64_t opened() const { return opened_; }

private:
    struct Slot {
        std::string source;
        Descriptor socket;
        bool connected = false;
        Clock::time_point next{};  // to connect again, or to send a byte
    };
    // A renewal this long after the close, so that the crowd knocks hard
    // without spinning.
    static constexpr auto renewPause = 20ms;
    static constexpr auto trickle = 300ms;
    static constexpr std::string_view headStart = "GET /metrics HTTP/1.1\r\nHost: metrics\r\nX-Slow: ";

    void run() {
        while (!stop_) {
            const auto now = Clock::now();
            std::vector<pollfd> watched;
            std::vector<Slot*> whose;
            for (Slot& slot : slots_) {
                if (slot.socket.fd < 0 && now >= slot.next) {
                    slot.socket = connectWithoutWaiting(slot.source, address_);
                    slot.connected = false;
                    slot.next = now + renewPause;
                    if (slot.socket.fd >= 0) ++opened_;
                }
                if (slot.connected && now >= slot.next) {
                    const std::string_view bytes = slot.next == Clock::time_point{} ? headStart : "x";
                    if (::send(slot.socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) close(slot, now);
                    slot.next = now + trickle;
                }
                if (slot.socket.fd < 0) continue;
                watched.push_back(
                    pollfd{slot.socket.fd, static_cast<short>(POLLIN | (slot.connected ? 0 : POLLOUT)), 0});
                whose.push_back(&slot);
            }
            ::poll(watched.data(), watched.size(), 10);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                Slot& slot = *whose[i];
                if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[512];
                    const ssize_t got = ::recv(slot.socket.fd, buffer, sizeof buffer, 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN)) {
                        close(slot, Clock::now());
                        continue;
                    }
                }
                if (!slot.connected && (watched[i].revents & POLLOUT)) {
                    slot.connected = true;
                    slot.next = Clock::time_point{};  // the head's start, at once
                }
            }
        }
    }
    static void close(Slot& slot, Clock::time_point now) {
        slot.socket.reset();
        slot.next = now + renewPause;
    }

    const std::string address_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> opened_ = 0;
    std::thread thread_;  // last: it starts once the rest is ready
};

// Many more idle sockets than the metrics port has places, from one address
// or from a few, renewed as soon as they are closed: the health check asked
// from another address is answered every time, at once.
struct IdleCrowd {
    const char* name;
    std::size_t addresses;  // 127.0.0.2 and on
    std::size_t perAddress;
};

void PrintTo(const IdleCrowd& crowd, std::ostream* out) { *out << crowd.name; }

class MetricsPortUnderIdleSockets : public testing::TestWithParam<IdleCrowd> {};

TEST_P(MetricsPortUnderIdleSockets, AnswersEveryHealthCheck) {
    const IdleCrowd& crowd = GetParam();
    ServerProcess server({"--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    ASSERT_FALSE(metrics.empty()) << server.output();
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < crowd.addresses; ++i) sources.push_back("127.0.0." + std::to_string(2 + i));
    const std::size_t sockets = crowd.addresses * crowd.perAddress;
    std::map<std::string, double> read;
    {
        SlowHeads idle(metrics, sources, crowd.perAddress);
        // Each socket has knocked, and every place has been taken.
        for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline && idle.opened() < 2 * sockets;) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(idle.opened(), 2 * sockets) << "the crowd never renewed";
        // Asked one after the other for longer than a head may take, so that
        // the crowd is closed and renews its sockets meanwhile.
        constexpr int asks = 40;
        int answered = 0;
        std::string failures;
        for (int ask = 0; ask < asks; ++ask) {
            const std::string status = healthWithin(metrics, 2s);
            if (status == "200 OK") {
                ++answered;
            } else {
                failures += "\n" + status;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(answered, asks) << failures;
        EXPECT_GT(idle.opened(), 4 * sockets) << "the crowd was not renewing";
    }
    read = scrape(metrics);
    EXPECT_GT(read["gocl_metrics_connections_cut_total{reason=\"share\"}"], 0);
    if (crowd.addresses > 1) {
        EXPECT_GT(read["gocl_metrics_connections_cut_total{reason=\"crowded_out\"}"], 0);
    }
    EXPECT_EQ(server.stop([](const std::string& errors) {
        // Thousands refused within seconds, said once; nothing else said.
        const std::string refused = "gocl-server: the metrics port refused a connection from 127.0.0.";
        EXPECT_NE(errors.find(refused), std::string::npos) << errors;
        EXPECT_EQ(errors.find(refused), errors.rfind(refused)) << errors;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            // An emulator writes lines of its own there.
            if (!line.starts_with("gocl-server: ")) continue;
            EXPECT_TRUE(line.starts_with("gocl-server: the metrics port ")) << line;
        }
    }),
              0);
}

INSTANTIATE_TEST_SUITE_P(Crowds, MetricsPortUnderIdleSockets,
                         testing::Values(IdleCrowd{"one_address", 1, 64}, IdleCrowd{"eight_addresses", 8, 8}),
                         [](const testing::TestParamInfo<IdleCrowd>& param) { return std::string(param.param.name); });

// A request head that is not whole within 2 s of its accept (the default
// limit) is closed then, whether its client keeps silent or sends a line at
// a time; one that comes whole just inside it is answered.
TEST(Operations, AMetricsRequestHeadMustComeWholeWithinItsLimit) {
    ServerProcess server({"--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    ASSERT_FALSE(metrics.empty()) << server.output();
    constexpr auto headLimit = 2s;
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> linesEvery;  // none: silent after the first line
        std::optional<std::chrono::milliseconds> endsAfter;   // the empty line that ends the head
    };
    for (const Case& c : {Case{"silent", std::nullopt, std::nullopt}, Case{"a line at a time", 200ms, std::nullopt},
                          Case{"whole just in time", 200ms, 1500ms}}) {
        const auto started = Clock::now();
        Descriptor socket = connectWithoutWaiting("127.0.0.1", metrics);
        ASSERT_GE(socket.fd, 0) << std::strerror(errno);
        pollfd one{socket.fd, POLLOUT, 0};
        ASSERT_EQ(::poll(&one, 1, 5000), 1);
        const auto sendText = [&](std::string_view text) { ::send(socket.fd, text.data(), text.size(), MSG_NOSIGNAL); };
        sendText("GET /healthz HTTP/1.1\r\n");
        auto nextLine = started + c.linesEvery.value_or(1h);
        bool ended = false;
        std::string answer;
        for (;;) {
            const auto now = Clock::now();
            ASSERT_LT(now - started, waitLimit) << c.name << ": never closed";
            if (c.endsAfter && !ended && now - started >= *c.endsAfter) {
                sendText("\r\n");
                ended = true;
            } else if (now >= nextLine) {
                sendText("X-Slow: x\r\n");
                nextLine = now + *c.linesEvery;
            }
            one = pollfd{socket.fd, POLLIN, 0};
            if (::poll(&one, 1, 20) != 1) continue;
            char buffer[512];
            const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        const auto took = Clock::now() - started;
        if (c.endsAfter) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << answer;
            continue;
        }
        EXPECT_EQ(answer, "") << c.name;
        EXPECT_GE(took, headLimit) << c.name;
        EXPECT_LT(took, headLimit + 1500ms) << c.name << ": closed long after the limit";
    }
    EXPECT_EQ(scrape(metrics)["gocl_metrics_connections_cut_total{reason=\"head_limit\"}"], 2);
    EXPECT_EQ(server.stop(), 0);
}

// Under the journal, a line that ends the server carries the "err" priority,
// so that `journalctl -p err` shows why it ended. A JOURNAL_STREAM that names
// another stream (inherited by a server whose standard error went to a file)
// is not the journal: the line stays as it is elsewhere.
TEST(Operations, AFatalLineHasTheJournalsErrorPriorityOnlyUnderTheJournal) {
    if (!nativeServer()) GTEST_SKIP() << "sets the native server's environment";
    const std::string missing = "/nonexistent/gocl-redis-password";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    for (const Case& c : {Case{{"::1:0"}, 2, "gocl-server: bad address to listen on: ::1:0\n"},
                          Case{{"127.0.0.1:0", "--redis", "127.0.0.1:6379", "--redis-password-file", missing},
                               1,
                               "gocl-server: cannot read the Redis password file " + missing + ": "}}) {
        // The shell that becomes the server finds its standard error's numbers.
        for (const std::string stream : {"$(stat -L -c %d:%i /proc/self/fd/2)", "1:1", "x"}) {
            std::vector<std::string> command{"/bin/sh", "-c", "export JOURNAL_STREAM=" + stream + "; exec \"$@\"",
                                             "server", GOCL_SERVER_PATH};
            command.insert(command.end(), c.arguments.begin(), c.arguments.end());
            ClientProcess server(ClientProcess::Command{command});
            EXPECT_EQ(server.waitForExit(), c.status) << c.line;
            const std::string expected = (stream.starts_with("$") ? "<3>" : "") + c.line;
            EXPECT_TRUE(server.errorOutput().starts_with(expected)) << stream << "\n" << server.errorOutput();
        }
    }
}

// A flood of connections costs the log a few lines a second and a count of
// the rest, so that the journal's own limit never drops what matters; what
// is said and what is counted add up to every connection's two lines.
TEST(Operations, AConnectionFloodWritesAFewLinesASecondAndCountsTheRest) {
    ServerProcess server({"--max-per-address", "0", "--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    constexpr int visitors = 600;
    const auto started = Clock::now();
    for (int i = 0; i < visitors; ++i) connectTo(server.address());
    for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        auto now = scrape(metrics);
        if (now["gocl_connections_accepted_total"] >= visitors && now["gocl_connections"] == 0) break;
    }
    std::size_t said = 0, counts = 0, leftOut = 0;
    std::string log;
    const std::regex count(
        R"(^gocl-server: \((\d+) lines? about single connections left out: at most 5 a second are logged\)$)");
    // The count still owed is said within a second or so.
    for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        said = counts = leftOut = 0;
        log = logText(server.rawErrorOutput(), true);
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, count)) {
                ++counts;
                leftOut += std::stoul(match[1].str());
            } else if (line.starts_with("gocl-server: connection ")) {
                ++said;
            }
        }
        if (said + leftOut >= 2u * visitors) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(said + leftOut, 2u * visitors) << log;
    EXPECT_LE(static_cast<double>(said), 20 + 5 * seconds) << "more than the burst and the rate";
    EXPECT_GE(counts, 1u);
    EXPECT_LE(static_cast<double>(counts), seconds + 1) << "the count is said at most once a second";
    EXPECT_EQ(server.stop(), 0);
}

// An operator who keeps clients' addresses out of the log: every line says
// who by connection number alone, refusals too.
TEST(Operations, TheLogNamesClientsAddressesUnlessToldNotTo) {
    for (const bool named : {true, false}) {
        std::vector<std::string> options{"--max-per-address", "1"};
        if (!named) options.push_back("--no-log-addresses");
        ServerProcess server(options);
        {
            Peer member = rawMember(server, 'n', "c", "amy");
            Peer refused = connectTo(server.address());
            EXPECT_EQ(refused.receiveSome(), "") << "a second connection from the address was kept";
            ASSERT_TRUE(server.errorOutputHolds("(--max-per-address)"));
        }
        ASSERT_TRUE(server.errorOutputHolds(" left\n"));
        const std::string log = logText(server.rawErrorOutput(), true);
        EXPECT_EQ(server.stop([](const std::string&) {}), 0);
        EXPECT_EQ(log.find("127.0.0.1") != std::string::npos, named) << log;
        EXPECT_NE(
            log.find(named ? "gocl-server: connection 1 from 127.0.0.1:" : "gocl-server: connection 1 accepted\n"),
            std::string::npos)
            << log;
        EXPECT_NE(log.find(named ? "refused a connection from 127.0.0.1: it holds 1 already"
                                 : "refused a connection from an address: it holds 1 already"),
                  std::string::npos)
            << log;
    }
}

// Clients that take every place: whoever is one too many is closed at once
// and counted, the warning counts clients, the health check still answers,
// and a newcomer is served once someone leaves. By the option, or by what the
// descriptor limit leaves once the server's own reserve is kept.
TEST(Operations, ConnectionsPastTheLimitAreClosedAndTheHealthCheckStillAnswers) {
    if (!nativeServer()) GTEST_SKIP() << "limits the native server's descriptors";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::optional<int> descriptors;
        std::size_t limit;
    };
    for (const Case& c : {Case{"by the option", {"--max-connections", "5"}, std::nullopt, 5},
                          Case{"by the descriptor limit", {}, 100, 75}}) {
        // A sanitizer's runtime needs descriptors of its own.
        if (c.descriptors && GOCL_SERVER_SANITIZED) continue;
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--max-per-address", "0", "--metrics", "127.0.0.1:0"});
        ServerProcess server(options, c.descriptors);
        const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
        constexpr std::size_t tooMany = 10;
        std::vector<Peer> crowd;
        for (std::size_t i = 0; i < c.limit + tooMany; ++i) crowd.push_back(connectTo(server.address()));
        std::map<std::string, double> now;
        for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            now = scrape(metrics);
            if (now["gocl_connections_refused_total"] >= tooMany) break;
        }
        EXPECT_EQ(now["gocl_connections"], static_cast<double>(c.limit));
        EXPECT_EQ(now["gocl_connections_refused_total"], static_cast<double>(tooMany));
        EXPECT_EQ(get(metrics, "/healthz").status, "200 OK");
        EXPECT_TRUE(server.errorOutputHolds("gocl-server: refused a connection: " + std::to_string(c.limit) +
                                            " are open already (--max-connections)"));

        crowd.front().close();
        // Once the server has seen it go.
        for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (scrape(metrics)["gocl_connections"] < static_cast<double>(c.limit)) break;
        }
        ClientProcess newcomer(std::vector<std::string>{server.address()}, "n\nlate\n", true);
        EXPECT_EQ(newcomer.waitForExit(), 0);
        EXPECT_NE(newcomer.output().find("Success! Claimed username late\n"), std::string::npos) << newcomer.output();
        crowd.clear();
        EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    }
}

// The server takes every descriptor its hard limit allows, whatever the soft
// one it was started with, and says at the start how many it can hold.
TEST(Operations, TheStartRaisesTheDescriptorLimitAndSaysHowManyItHolds) {
    if (!nativeServer()) GTEST_SKIP() << "limits the native server's descriptors";
    struct Case {
        const char* what;
        std::string limits;  // for the shell that starts it
        std::vector<std::string> options;
        std::string said;
    };
    for (const Case& c : {
             Case{"a soft limit below the hard one",
                  "ulimit -S -n 100 && ulimit -H -n 400",
                  {},
                  "holds at most 336 connections (400 descriptors, less a reserve for its own use)"},
             Case{"a small hard limit",
                  "ulimit -n 100",
                  {},
                  "holds at most 75 connections (100 descriptors, less a reserve for its own use)"},
             Case{"the operator's limit",
                  "ulimit -n 400",
                  {"--max-connections", "5"},
                  "holds at most 5 connections (--max-connections; 400 descriptors)"},
             Case{"no limit",
                  "ulimit -n 400",
                  {"--max-connections", "0"},
                  "holds connections without a limit (--max-connections 0; 400 descriptors)"},
         }) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> command{"/bin/sh",        "-c",         c.limits + " && exec \"$@\"", "server",
                                         GOCL_SERVER_PATH, "127.0.0.1:0"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        ClientProcess server(ClientProcess::Command{command});
        const std::string line = "info gocl-server: " + c.said + "\n";
        for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (server.errorOutput().find(line) != std::string::npos) break;
        }
        server.killWith(SIGTERM);
        EXPECT_NE(server.errorOutput().find(line), std::string::npos) << server.errorOutput();
    }
}

// One address opening connections faster than its allowance: the burst is
// served, the rest are closed at once and counted, the warning is said once,
// and once the allowance has refilled a person from that address is served.
TEST(Operations, AnAddressConnectingTooFastIsClosedPastItsBurst) {
    ServerProcess server({"--connect-rate", "5:10", "--max-per-address", "0", "--metrics", "127.0.0.1:0"});
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    constexpr std::size_t flood = 40;
    const auto started = Clock::now();
    std::vector<Peer> crowd;
    for (std::size_t i = 0; i < flood; ++i) crowd.push_back(connectTo(server.address()));
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::map<std::string, double> now;
    for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        now = scrape(metrics);
        if (now["gocl_connections"] + now["gocl_connections_refused_total"] >= flood) break;
    }
    // The burst, and what the allowance regained while they came.
    EXPECT_GE(now["gocl_connections"], 10);
    EXPECT_LE(now["gocl_connections"], 10 + std::ceil(5 * took)) << took << " s";
    EXPECT_EQ(now["gocl_connections"] + now["gocl_connections_refused_total"], flood);
    EXPECT_TRUE(server.errorOutputHolds(
        "gocl-server: refused a connection from 127.0.0.1: it connects faster than 5 a second (--connect-rate)"));

    std::this_thread::sleep_for(1s);
    ClientProcess newcomer(std::vector<std::string>{server.address()}, "n\nlate\n", true);
    EXPECT_EQ(newcomer.waitForExit(), 0);
    EXPECT_NE(newcomer.output().find("Success! Claimed username late\n"), std::string::npos) << newcomer.output();
    crowd.clear();
    EXPECT_EQ(server.stop([](const std::string& errors) {
        // At most one warning every 10 s, however many were refused.
        EXPECT_EQ(errors.find("(--connect-rate)"), errors.rfind("(--connect-rate)")) << errors;
    }),
              0);
}

// What the process is and holds, for an operator's alerts: its build, when
// it started, its descriptors against their limit and the connection limit,
// its certificate's expiry and whether the last reload took.
TEST(Operations, MetricsTellTheProcessItsLimitsAndItsCertificate) {
    if (!nativeServer()) GTEST_SKIP() << "the native server's TLS listener and descriptors";
    TestCertificates certificates;
    const std::string key = testing::TempDir() + "gocl-metrics-key-" + std::to_string(::getpid()) + ".pem";
    std::filesystem::copy_file(certificates.key("server"), key, std::filesystem::copy_options::overwrite_existing);
    ServerProcess server({"--tls", "127.0.0.1:0", "--tls-cert", certificates.certificate("server"), "--tls-key", key,
                          "--metrics", "127.0.0.1:0", "--max-connections", "500"},
                         200);
    const std::string metrics = bannerValue(server, "gocl-server serving metrics on ");
    const double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto read = scrape(metrics);
    bool built = false;
    for (const auto& [sample, value] : read) {
        if (sample.starts_with("gocl_build_info{version=\"" GOCL_VERSION "\",names=\"ICU ") && value == 1) built = true;
    }
    EXPECT_TRUE(built) << get(metrics, "/metrics").body;
    EXPECT_LE(read["gocl_start_time_seconds"], now);
    EXPECT_GT(read["gocl_start_time_seconds"], now - 60);
    EXPECT_EQ(read["gocl_max_connections"], 500);
    EXPECT_EQ(read["gocl_max_descriptors"], 200);
    EXPECT_GT(read["gocl_open_descriptors"], 3);
    EXPECT_LT(read["gocl_open_descriptors"], 50);
    // The test's certificates last 30 days.
    EXPECT_NEAR(read["gocl_tls_certificate_expiry_seconds"], now + 30 * 86400, 2 * 86400);
    EXPECT_EQ(read["gocl_tls_last_reload_success"], 1);

    std::ofstream(key) << "not a key\n";
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key not loaded again"));
    EXPECT_EQ(scrape(metrics)["gocl_tls_last_reload_success"], 0);
    std::filesystem::copy_file(certificates.key("server"), key, std::filesystem::copy_options::overwrite_existing);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded again"));
    EXPECT_EQ(scrape(metrics)["gocl_tls_last_reload_success"], 1);
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    std::filesystem::remove(key);
}

// A terminal paused with Ctrl-S, or a log reader that is stuck: the server's
// standard error on a pipe that nobody reads until the test says so.
TEST(Operations, AStandardErrorNobodyReadsHoldsNobodyUp) {
    if (!nativeServer()) GTEST_SKIP() << "puts the native server's standard error on a pipe of the test's";
    int log[2];
    ASSERT_EQ(::pipe(log), 0) << std::strerror(errno);
    ::fcntl(log[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(log[1], F_SETPIPE_SZ, 4096);  // the smallest, so that it is full at once
    const std::string logFd = std::to_string(log[1]);
    ClientProcess process(ClientProcess::Command{
        {"/bin/sh", "-c", "exec \"$@\" 2>&" + logFd + " " + logFd + ">&-", "server", GOCL_SERVER_PATH, "127.0.0.1:0",
         "--metrics", "127.0.0.1:0", "--max-per-address", "0", "--connect-rate", "0", "--log-level", "debug"}});
    ::close(log[1]);
    const std::string listening = "gocl-server listening on ", serving = "gocl-server serving metrics on ";
    ASSERT_TRUE(process.waitUntil(
        [&](const std::string& output) { return output.find(serving) != std::string::npos && output.back() == '\n'; },
        "the server's banner"));
    const auto after = [&](const std::string& label) {
        const std::string output = process.output();
        const std::size_t start = output.find(label) + label.size();
        return output.substr(start, output.find('\n', start) - start);
    };
    const std::string address = after(listening), metrics = after(serving);

    // Two lines each at the debug level, which bounds no line about
    // connections, about 200 bytes: far more than the pipe and the server's
    // queue for its log hold.
    constexpr int visitors = 1000;
    for (int i = 0; i < visitors; ++i) connectTo(address);
    for (auto deadline = Clock::now() + waitLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        auto now = scrape(metrics);
        if (now["gocl_connections_accepted_total"] >= visitors && now["gocl_connections"] == 0) break;
    }
    ClientProcess alice(std::vector<std::string>{address}, roomAnswer('q') + "alice\n");
    alice.waitForOutput(chatReady);
    ClientProcess bob(std::vector<std::string>{address}, roomAnswer('q') + "bob\n");
    bob.waitForOutput(chatReady);
    alice.type("while the log waits\n");
    waitToHear(bob, "alice: while the log waits");
    EXPECT_EQ(get(metrics, "/healthz").status, "200 OK");
    const double droppedWhileStuck = scrape(metrics)["gocl_log_lines_dropped_total"];
    EXPECT_GT(droppedWhileStuck, 0);

    // Once the log is read again, how many lines went missing is said.
    std::mutex lock;
    std::string read;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t got; (got = ::read(log[0], buffer, sizeof buffer)) > 0;) {
            std::lock_guard guard(lock);
            read.append(buffer, static_cast<std::size_t>(got));
        }
    });
    const std::regex notice(R"(\((\d+) log lines? dropped: standard error was not taking them\))");
    const auto readSoFar = [&] {
        std::lock_guard guard(lock);
        return read;
    };
    for (auto deadline = Clock::now() + waitLimit;
         Clock::now() < deadline && !std::regex_search(readSoFar(), notice);) {
        std::this_thread::sleep_for(20ms);
    }
    const double dropped = scrape(metrics)["gocl_log_lines_dropped_total"];
    EXPECT_GE(dropped, droppedWhileStuck);
    alice.endInput();
    EXPECT_EQ(alice.waitForExit(), 0);
    bob.endInput();
    EXPECT_EQ(bob.waitForExit(), 0);
    ::kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.waitForExit(), 0);
    EXPECT_NE(process.output().find("gocl-server stopped\n"), std::string::npos) << process.output();
    reader.join();
    ::close(log[0]);

    // Every line whole and in order, and the missing ones counted where they went.
    const std::string text = readSoFar();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warn) gocl-server: (.*))");
    const std::regex accepted(R"(connection (\d+) from 127\.0\.0\.1:\d+ accepted)");
    double said = 0;
    long lastAccepted = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string one = text.substr(at, end - at);
        at = end + 1;
        std::smatch parts, inner;
        ASSERT_TRUE(std::regex_match(one, parts, line)) << one;
        const std::string message = parts[2].str();
        if (std::regex_match(message, inner, notice)) said += std::stod(inner[1].str());
        if (std::regex_match(message, inner, accepted)) {
            EXPECT_GT(std::stol(inner[1].str()), lastAccepted) << one;
            lastAccepted = std::stol(inner[1].str());
        }
    }
    EXPECT_EQ(said, dropped) << "dropped lines said in the log, against the metric";
}

}  // namespace
}  // namespace e2e

// Nodes on a Redis that sentinels fail over: what members say while the
// primary is replaced arrives once and in order, newcomers are served again
// within seconds, and the room's rules hold on the promoted replica.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "redis_server.hpp"
#include "numbered_talk.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// What a node may say when its primary is replaced, and nothing else.
void expectOnlyFailoverNotices(const std::string& errors) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        const bool lost = line.starts_with("gocl-server: lost Redis (") &&
                          line.ends_with("; new connections are refused until it is back");
        const bool back = line == "gocl-server: reached Redis again (commands)" ||
                          line == "gocl-server: reached Redis again (subscriptions)";
        const bool moved = line.starts_with("gocl-server: the sentinels name a new primary: 127.0.0.1:");
        EXPECT_TRUE(lost || back || moved) << line;
    }
}

class Failover : public testing::Test {
protected:
    void SetUp() override {
        GOCL_REQUIRE_REDIS();
        group_ = std::make_unique<SentinelGroup>();
    }

    std::unique_ptr<ServerProcess> node() {
        return std::make_unique<ServerProcess>(std::vector<std::string>{"--redis", group_->redisOption()});
    }

    std::unique_ptr<SentinelGroup> group_;
};

// How the primary is lost: killed, or paused until the replica has taken
// over and then let go on, when it finds itself demoted.
class PrimaryLost : public Failover, public testing::WithParamInterface<int> {};

TEST_P(PrimaryLost, UnderChatNoLineIsLostAndTheRoomKeepsItsRules) {
    const int signal = GetParam();
    auto a = node();
    auto b = node();
    Listener amy(rawMember(*a, 'f', "c", "amy"));
    Listener bo(rawMember(*b, 'f', "j1", "bo"));
    amy.say("before;");
    ASSERT_TRUE(bo.waitToHear("amy: before;"));

    // amy talks throughout: before, during and after the failover.
    constexpr int count = 400;
    NumberedTalker talker(amy, count);
    ASSERT_TRUE(talker.waitUntilSaid(40));
    const std::string oldPrimary = group_->primary().port();
    ::kill(group_->primary().pid(), signal);
    const auto killed = Clock::now();

    Peer newcomer;
    const auto [answer, servedAfter] = firstServedNewcomer(*b, 'f', newcomer, killed);
    EXPECT_EQ(answer, "j2") << "the newcomer must be told both members";
    EXPECT_LT(servedAfter, 15s);
    std::cout << "newcomers served again " << std::chrono::duration_cast<std::chrono::milliseconds>(servedAfter).count()
              << " ms after the primary was killed\n";
    // The name is still amy's on the promoted replica.
    newcomer.send("amy");
    EXPECT_EQ(newcomer.expectBytes(1), "e");
    EXPECT_TRUE(group_->waitForPrimary(group_->replica().port(), 10s));
    if (signal == SIGSTOP) {
        // What the nodes left queued for it runs now, on a primary that no
        // longer counts.
        ::kill(group_->primary().pid(), SIGCONT);
        const auto deadline = Clock::now() + 20s;
        while (askRedis(oldPrimary, {"ROLE"}).find("slave") == std::string::npos && Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(askRedis(oldPrimary, {"ROLE"}).find("slave"), std::string::npos) << "never demoted";
    }

    expectEveryLineOnceInOrder(talker, amy, bo, count);
    bo.say("back;");
    EXPECT_TRUE(amy.waitToHear("bo: back;"));
    EXPECT_EQ(a->stop(expectOnlyFailoverNotices), 0);
    EXPECT_EQ(b->stop(expectOnlyFailoverNotices), 0);
}

INSTANTIATE_TEST_SUITE_P(Failover, PrimaryLost, testing::Values(SIGKILL, SIGSTOP),
                         [](const testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGKILL ? "killed" : "paused");
                         });

// The primary stays up, demoted to a replica: only the sentinels' word
// moves the nodes, and what a demoted primary refuses is sent again.
TEST_F(Failover, ASentinelKilledChangesNothingAndAPlannedFailoverLosesNoLine) {
    auto a = node();
    auto b = node();
    Listener amy(rawMember(*a, 'g', "c", "amy"));
    Listener bo(rawMember(*b, 'g', "j1", "bo"));
    // The first sentinel is the one each node asked and listened to.
    ::kill(group_->sentinelPid(0), SIGKILL);
    std::this_thread::sleep_for(1500ms);
    amy.say("still here;");
    EXPECT_TRUE(bo.waitToHear("amy: still here;"));
    EXPECT_EQ(a->errorOutput(), "");
    EXPECT_EQ(b->errorOutput(), "");

    constexpr int count = 200;
    NumberedTalker talker(amy, count);
    ASSERT_TRUE(talker.waitUntilSaid(20));
    EXPECT_EQ(askRedis(group_->sentinelPort(1), {"SENTINEL", "FAILOVER", "gocl"}), "OK\n");
    EXPECT_TRUE(group_->waitForPrimary(group_->replica().port(), 20s));
    EXPECT_TRUE(a->errorOutputHolds("the sentinels name a new primary: " + group_->replica().address()));
    talker.finish();
    amy.say("moved;");
    EXPECT_TRUE(bo.waitToHear("amy: moved;"));
    Peer newcomer;
    EXPECT_EQ(firstServedNewcomer(*b, 'g', newcomer, Clock::now()).first, "j2");
    const std::string heard = bo.heard();
    EXPECT_EQ(numbersHeard(heard), oneTo(count)) << heard;
    EXPECT_EQ(heard.find("never arrived"), std::string::npos) << heard;
    EXPECT_EQ(a->stop(expectOnlyFailoverNotices), 0);
    EXPECT_EQ(b->stop(expectOnlyFailoverNotices), 0);
}

// At start: what answers in a sentinel's place must be one that names the
// primary, or the node ends with status 1 and says why; sentinels that do
// not answer yet are waited for.
TEST(SentinelStart, AWrongSentinelOrPrimaryNameEndsTheNodeAndSaysWhy) {
    GOCL_REQUIRE_REDIS();
    RedisServer plain;
    const std::string sentinelPort = freePort();
    const std::string config = testing::TempDir() + "gocl-lone-sentinel-" + sentinelPort + ".conf";
    auto sentinel = startSentinel(sentinelPort, plain.port(), config);
    struct Case {
        std::string address;
        std::string reason;
    };
    for (const Case& c : {
             Case{"sentinel://" + plain.address() + "/gocl",
                  "the sentinel at " + plain.address() + " refused: ERR unknown command 'SENTINEL'"},
             Case{"sentinel://127.0.0.1:" + sentinelPort + "/other",
                  "the sentinel at 127.0.0.1:" + sentinelPort + " knows no primary named other"},
         }) {
        ClientProcess server(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", c.address}});
        EXPECT_EQ(server.waitForExit(), 1) << c.address;
        const std::string where = c.address.substr(std::string("sentinel://").size());
        const std::string sentinels = where.substr(0, where.find('/'));
        const std::string error = server.errorOutput();
        EXPECT_TRUE(error.starts_with("gocl-server: cannot reach Redis through the sentinels at " + sentinels +
                                      " (primary " + where.substr(where.find('/') + 1) + "): " + c.reason))
            << error;
        EXPECT_EQ(server.output(), "");
    }
    std::filesystem::remove(config);
}

// Sentinels with a password of their own are asked with it, kept apart
// from the primary's; without it, or with a wrong one, the node ends and says
// why.
TEST(SentinelStart, ASentinelsOwnPasswordIsGivenFromItsFile) {
    GOCL_REQUIRE_REDIS();
    RedisServer primary;
    const std::string sentinelPort = freePort();
    const std::string config = testing::TempDir() + "gocl-guarded-sentinel-" + sentinelPort + ".conf";
    auto sentinel = startSentinel(sentinelPort, primary.port(), config, {"--requirepass", "sentinel-secret"});
    const std::string right = testing::TempDir() + "gocl-sentinel-password-" + sentinelPort;
    const std::string wrong = right + "-wrong";
    std::ofstream(right) << "sentinel-secret\n";
    std::ofstream(wrong) << "guess\n";
    const std::string address = "sentinel://127.0.0.1:" + sentinelPort + "/gocl";

    auto a = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--redis", address, "--redis-sentinel-password-file", right});
    auto b = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--redis", address, "--redis-sentinel-password-file", right});
    Listener amy(rawMember(*a, 'p', "c", "amy"));
    Listener bo(rawMember(*b, 'p', "j1", "bo"));
    amy.say("guarded;");
    EXPECT_TRUE(bo.waitToHear("amy: guarded;"));
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);

    const std::string start = "gocl-server: cannot reach Redis through the sentinels at 127.0.0.1:" + sentinelPort +
                              " (primary gocl): no sentinel answers (";
    for (const auto& [options, reason] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "127.0.0.1:" + sentinelPort + ": refused: NOAUTH Authentication required."},
             {{"--redis-sentinel-password-file", wrong},
              "127.0.0.1:" + sentinelPort + ": the password was refused: WRONGPASS"},
         }) {
        std::vector<std::string> command{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", address};
        command.insert(command.end(), options.begin(), options.end());
        ClientProcess refused{ClientProcess::Command{command}};
        EXPECT_EQ(refused.waitForExit(), 1) << reason;
        EXPECT_TRUE(refused.errorOutput().starts_with(start + reason)) << refused.errorOutput();
    }
    for (const std::string& file : {config, right, wrong}) std::filesystem::remove(file);
}

TEST(SentinelStart, SentinelsNotThereYetAreWaitedFor) {
    const std::string first = freePort(), second = freePort();
    ServerProcess node({"--redis", "sentinel://127.0.0.1:" + first + ",127.0.0.1:" + second + "/gocl"});
    EXPECT_TRUE(node.errorOutputHolds(
        "gocl-server: cannot reach Redis through the sentinels at 127.0.0.1:" + first + ", 127.0.0.1:" + second +
        " (primary gocl) yet: no sentinel answers (127.0.0.1:" + first + ": Connection refused; 127.0.0.1:" + second +
        ": Connection refused); trying again, and refusing joins until it answers"));
    EXPECT_EQ(node.stop([](const std::string&) {}), 0);
}

}  // namespace
}  // namespace e2e

/*
 * Runs real Redis processes on loopback for the tests: single servers, a primary with a replica
 * and three sentinels, and a cluster of six nodes. Each server or sentinel is a ClientProcess that
 * counts as started once a known line shows in its output; after that its state is read by running
 * redis-cli through askRedis and polled with waitUntil. The group constructors go in order:
 * servers first, then whatever watches or joins them, then the waits for agreement. Trouble on the
 * way is recorded as a non-fatal test failure, so a constructor still runs to its end. The group
 * destructors drop the processes before they delete the configuration files.
 */
#include "redis_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace e2e {
namespace {

constexpr const char* redisServerPath = "/usr/bin/redis-server";

}  // namespace

// Below the system's range for outgoing connections (32768 and up), so that
// no connection another test opens meanwhile can take the port before the
// server that is given it binds it; one that binds now is free.
std::string freePort() {
    // Seeded once per process, so that later calls carry on one sequence while separate test
    // processes draw different ports.
    static std::mt19937 draws{std::random_device{}()};
    std::uniform_int_distribution<int> ports(20000, 32767);
    for (int tries = 0; tries < 200; ++tries) {
        const int port = ports(draws);
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        if (probe < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The probe only binds and never listens, so closing it releases the port at once. Nothing
        // reserves the port afterwards, so the caller should start its server soon.
        const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (bound) return std::to_string(port);
    }
    // Reached after 200 taken ports, or at once when no socket can be made. The test is marked as
    // failed, but the caller still gets a port number: the digits after the last colon of the
    // scripted server's address.
    ADD_FAILURE() << "no free port below 32768";
    ScriptedServer fallback;
    return fallback.address().substr(fallback.address().rfind(':') + 1);
}

bool redisServerInstalled() { return ::access(redisServerPath, X_OK) == 0; }

bool runningInCi() {
    // Only the exact value "true" counts; "1" or "TRUE" does not. The null check has to come
    // first, as a string_view must not be built from a null pointer.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

RedisServer::RedisServer(const std::string& port, const std::vector<std::string>& options)
    : port_(port.empty() ? freePort() : port) {
    // Without daemonizing, the server stays the very process that was started, so pid() and the
    // SIGTERM in stop() reach it. The empty save rule and the disabled append-only file keep the
    // data off the disk. The ready line waited for below is logged at the notice level, so a
    // quieter log level would make every start look failed.
    std::vector<std::string> command{redisServerPath, "--port", port_,         "--bind", "127.0.0.1",  "--save", "",
                                     "--appendonly",  "no",     "--daemonize", "no",     "--loglevel", "notice"};
    command.insert(command.end(), options.begin(), options.end());
    process_ = std::make_unique<ClientProcess>(ClientProcess::Command{command});
    if (!process_->waitForOutput("Ready to accept connections")) {
        ADD_FAILURE() << "redis-server did not start: " << process_->output() << process_->errorOutput();
    }
}

RedisServer::~RedisServer() { stop(); }

// Can be called repeatedly: once process_ is empty the call does nothing, and the destructor
// relies on that after a test has stopped the server itself. From then on pid() gives -1, while
// port() keeps its value.
void RedisServer::stop() {
    if (!process_) return;
    process_->killWith(SIGTERM);
    process_.reset();
}

// Asks at least once, even with a limit of zero. The deadline is looked at only after a failed
// try, so a slow `ready` can make the whole wait longer than the limit.
bool waitUntil(const std::function<bool()>& ready, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The exit status is not looked at. Callers search the text for a word they expect, so a server
// that cannot be reached simply reads as not ready yet.
std::string askRedis(const std::string& port, const std::vector<std::string>& words) {
    std::vector<std::string> command{redisCliPath, "-h", "127.0.0.1", "-p", port};
    command.insert(command.end(), words.begin(), words.end());
    ClientProcess cli{ClientProcess::Command{command}};
    cli.waitForExit(std::chrono::seconds(5));
    return cli.output();
}

std::unique_ptr<ClientProcess> startSentinel(const std::string& port, const std::string& primaryPort,
                                             const std::string& configFile, const std::vector<std::string>& options) {
    // The stream is a temporary that is closed at the end of this statement, so the whole file is
    // on hand before the sentinel reads it. The final 2 on the monitor line is the quorum: two of
    // the three sentinels must agree that the primary is down.
    std::ofstream(configFile) << "port " << port << "\nbind 127.0.0.1\n"
                              << "sentinel monitor gocl 127.0.0.1 " << primaryPort << " 2\n"
                              << "sentinel down-after-milliseconds gocl 1000\n"
                              << "sentinel failover-timeout gocl 5000\n";
    std::vector<std::string> command{redisServerPath, configFile, "--sentinel"};
    command.insert(command.end(), options.begin(), options.end());
    auto sentinel = std::make_unique<ClientProcess>(ClientProcess::Command{command});
    if (!sentinel->waitForOutput("+monitor master")) ADD_FAILURE() << "a sentinel did not start";
    return sentinel;
}

SentinelGroup::SentinelGroup() {
    primary_ = std::make_unique<RedisServer>();
    // What the replica takes from the primary never touches the disk.
    replica_ = std::make_unique<RedisServer>("", std::vector<std::string>{"--replicaof", "127.0.0.1", primary_->port(),
                                                                          "--repl-diskless-load", "on-empty-db"});
    // A replica's ROLE names the state of its link; "connect" and "connecting" do not contain
    // "connected", so only an established link matches.
    const bool synced =
        waitUntil([&] { return askRedis(replica_->port(), {"ROLE"}).find("connected") != std::string::npos; },
                  std::chrono::seconds(20));
    EXPECT_TRUE(synced) << "the replica never synchronised";
    for (int which = 0; which < 3; ++which) {
        const std::string port = freePort();
        // The process id and the port keep the files of test processes that run side by side
        // apart.
        const std::string config =
            testing::TempDir() + "gocl-sentinel-" + std::to_string(::getpid()) + "-" + port + ".conf";
        auto sentinel = startSentinel(port, primary_->port(), config);
        // Ports and processes are added together, so one index means the same sentinel in both
        // lists; waitForPrimary depends on this.
        sentinelPorts_.push_back(port);
        sentinels_.push_back(std::move(sentinel));
        configFiles_.push_back(config);
    }
    // A failover needs sentinels that know each other and the replica.
    for (const std::string& port : sentinelPorts_) {
        const bool aware = waitUntil(
            [&] {
                // The quorum check counts the asked sentinel too, so "3 usable" means that it
                // knows both others.
                return askRedis(port, {"SENTINEL", "ckquorum", "gocl"}).find("3 usable") != std::string::npos &&
                       askRedis(port, {"SENTINEL", "replicas", "gocl"}).find(replica_->port()) != std::string::npos;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(aware) << "sentinel " << port << " never saw the others and the replica";
    }
}

SentinelGroup::~SentinelGroup() {
    // All sentinels are told to stop before the first is destroyed. The primary and the replica
    // are members and go only after this body, so no sentinel is left to see them vanish. The
    // files go last because a running sentinel rewrites its own.
    for (auto& sentinel : sentinels_) {
        if (sentinel) sentinel->killWith(SIGTERM);
    }
    sentinels_.clear();
    for (const std::string& config : configFiles_) std::filesystem::remove(config);
}

std::string SentinelGroup::redisOption() const {
    std::string option = "sentinel://";
    for (const std::string& port : sentinelPorts_) {
        if (port != sentinelPorts_.front()) option += ',';
        option += "127.0.0.1:";
        option += port;
    }
    option += "/gocl";
    return option;
}

pid_t SentinelGroup::sentinelPid(std::size_t which) const { return sentinels_.at(which)->pid(); }

RedisClusterGroup::RedisClusterGroup() {
    // With one replica for each primary, six nodes make 6 / (1 + 1) = 3 shards.
    constexpr int nodeCount = 6;
    std::vector<std::string> create{redisCliPath, "--cluster", "create"};
    for (int which = 0; which < nodeCount; ++which) {
        const std::string port = freePort();
        const std::string config =
            testing::TempDir() + "gocl-cluster-" + std::to_string(::getpid()) + "-" + port + ".conf";
        configFiles_.push_back(config);
        // The bus port is drawn separately because the default is the port plus 10000: for 25000
        // that is 35000, inside the range for outgoing connections that freePort avoids.
        nodes_.push_back(std::make_unique<RedisServer>(
            port, std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", config,
                                           "--cluster-port", freePort(), "--cluster-node-timeout", "1000",
                                           "--repl-diskless-load", "on-empty-db"}));
        create.push_back("127.0.0.1:" + port);
    }
    // Accepts the proposed layout in advance; otherwise redis-cli would stop and ask for
    // confirmation.
    create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
    ClientProcess cli{ClientProcess::Command{create}};
    cli.waitForExit(std::chrono::seconds(30));
    EXPECT_NE(cli.output().find("All 16384 slots covered"), std::string::npos) << cli.output() << cli.errorOutput();
    // Having the slots assigned is not enough: each node must itself have learned that the cluster
    // is in order.
    EXPECT_TRUE(waitUntilWhole(std::chrono::seconds(30))) << "the cluster never became whole";
    const bool synced = waitUntil(
        [&] {
            for (const auto& node : nodes_) {
                const std::string role = askRedis(node->port(), {"ROLE"});
                // Primaries pass at once; a replica holds the wait up until its link is
                // established.
                if (role.starts_with("slave") && role.find("connected") == std::string::npos) return false;
            }
            return true;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(synced) << "a replica never synchronised";
}

RedisClusterGroup::~RedisClusterGroup() {
    // The nodes write to their configuration files while they run, so they have to go before the
    // files do.
    nodes_.clear();
    for (const std::string& config : configFiles_) std::filesystem::remove(config);
}

std::string RedisClusterGroup::redisOption() const {
    std::string option = "cluster://";
    for (const std::string& port : primaryPorts()) {
        // Right after the scheme the last character is a slash, so the first port gets no comma;
        // after that it is a digit and the comma is added.
        if (option.back() != '/') option += ',';
        option += "127.0.0.1:" + port;
    }
    return option;
}

std::vector<std::string> RedisClusterGroup::primaryPorts() const {
    std::vector<std::string> ports;
    for (const auto& node : nodes_) {
        // Asked afresh on each call, so the list follows a failover. A stopped node gives no role
        // and is left out.
        if (askRedis(node->port(), {"ROLE"}).starts_with("master")) ports.push_back(node->port());
    }
    return ports;
}

bool RedisClusterGroup::waitUntilWhole(Clock::duration limit) const {
    return waitUntil(
        [&] {
            for (const auto& node : nodes_) {
                // Nodes ended through stop() have no process and are passed over, so the rest can
                // be whole without them.
                if (node->pid() < 0) continue;
                if (askRedis(node->port(), {"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        limit);
}

bool SentinelGroup::waitForPrimary(const std::string& port, Clock::duration limit) {
    return waitUntil(
        [&] {
            for (std::size_t which = 0; which < sentinels_.size(); ++which) {
                // An exited sentinel cannot answer and would otherwise keep this from ever
                // becoming true.
                if (sentinels_[which]->hasExited()) continue;
                const std::string named =
                    askRedis(sentinelPorts_[which], {"SENTINEL", "get-master-addr-by-name", "gocl"});
                if (named.find(port) == std::string::npos) return false;
            }
            return true;
        },
        limit);
}

}  // namespace e2e

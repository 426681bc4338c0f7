#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

// A real Redis for the cluster's nodes, on a loopback port of its own, kept
// in memory only; stopped at the end.
class RedisServer {
public:
    // On `port`, or a free one when empty; `options` are passed on.
    explicit RedisServer(const std::string& port = {}, const std::vector<std::string>& options = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    const std::string& port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    void stop();

private:
    std::string port_;
    std::unique_ptr<ClientProcess> process_;
};

// A sentinel on `port` watching the primary on `primaryPort` as "gocl", which
// it takes for down after a second of silence; its configuration is written
// to `configFile`, which it keeps rewriting; `options` are passed on.
std::unique_ptr<ClientProcess> startSentinel(const std::string& port, const std::string& primaryPort,
                                             const std::string& configFile,
                                             const std::vector<std::string>& options = {});

// A primary, its replica, and three sentinels that watch them as "gocl" and
// fail over to the replica a second after the primary stops answering; all
// ready (the replica in sync, every sentinel aware of the others and of the
// replica) when constructed.
class SentinelGroup {
public:
    SentinelGroup();
    ~SentinelGroup();
    SentinelGroup(const SentinelGroup&) = delete;
    SentinelGroup& operator=(const SentinelGroup&) = delete;

    // What a node is given: sentinel://S1,S2,S3/gocl.
    std::string redisOption() const;
    RedisServer& primary() { return *primary_; }
    RedisServer& replica() { return *replica_; }
    std::size_t sentinelCount() const { return sentinels_.size(); }
    pid_t sentinelPid(std::size_t which) const;
    const std::string& sentinelPort(std::size_t which) const { return sentinelPorts_.at(which); }
    // Whether every sentinel still running names `port` as the primary
    // before `limit` has passed.
    bool waitForPrimary(const std::string& port, Clock::duration limit);

private:
    std::unique_ptr<RedisServer> primary_;
    std::unique_ptr<RedisServer> replica_;
    std::vector<std::string> sentinelPorts_;
    std::vector<std::unique_ptr<ClientProcess>> sentinels_;
    std::vector<std::string> configFiles_;
};

// A Redis Cluster of three shards on loopback, each a primary with one
// replica, that promotes a replica a second after its primary goes silent;
// ready (every slot served, every replica in sync) when constructed. Each
// node keeps its cluster configuration in a file of its own, removed at the end.
class RedisClusterGroup {
public:
    RedisClusterGroup();
    ~RedisClusterGroup();
    RedisClusterGroup(const RedisClusterGroup&) = delete;
    RedisClusterGroup& operator=(const RedisClusterGroup&) = delete;

    // What a node is given: cluster://P1,P2,P3, the primaries now.
    std::string redisOption() const;
    std::size_t size() const { return nodes_.size(); }
    RedisServer& node(std::size_t which) { return *nodes_.at(which); }
    // The ports of the nodes that are primaries now.
    std::vector<std::string> primaryPorts() const;
    // Whether every running node says the cluster is whole before `limit`.
    bool waitUntilWhole(Clock::duration limit) const;

private:
    std::vector<std::unique_ptr<RedisServer>> nodes_;
    std::vector<std::string> configFiles_;
};

inline constexpr const char* redisCliPath = "/usr/bin/redis-cli";

// Whether `ready` holds before `limit`, asked every 50 ms.
bool waitUntil(const std::function<bool()>& ready, Clock::duration limit);

// What redis-cli prints for `words` sent to the Redis or sentinel on `port`.
std::string askRedis(const std::string& port, const std::vector<std::string>& words);

// Whether redis-server is installed.
bool redisServerInstalled();
bool runningInCi();

// A test that needs redis-server fails without it in CI, where the project
// installs it, and is skipped elsewhere.
#define GOCL_REQUIRE_REDIS()                                                                       \
    do {                                                                                           \
        if (!e2e::redisServerInstalled()) {                                                        \
            if (e2e::runningInCi()) FAIL() << "redis-server is not installed";                     \
            GTEST_SKIP() << "redis-server is not installed (scripts/ensure_tools.sh installs it)"; \
        }                                                                                          \
    } while (false)

// A loopback port nobody listens on right now.
std::string freePort();

}  // namespace e2e

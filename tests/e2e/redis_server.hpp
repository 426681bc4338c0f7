#pragma once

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

// Whether redis-server is installed; a test that needs it fails without it in
// CI, where the project installs it, and is skipped elsewhere.
bool redisServerInstalled();

// A loopback port nobody listens on right now.
std::string freePort();

}  // namespace e2e

#include "redis_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace e2e {
namespace {

constexpr const char* redisServerPath = "/usr/bin/redis-server";

}  // namespace

std::string freePort() {
    ScriptedServer probe;
    const std::string& address = probe.address();
    return address.substr(address.rfind(':') + 1);
}

bool redisServerInstalled() { return ::access(redisServerPath, X_OK) == 0; }

RedisServer::RedisServer(const std::string& port, const std::vector<std::string>& options)
    : port_(port.empty() ? freePort() : port) {
    std::vector<std::string> command{redisServerPath, "--port", port_,         "--bind", "127.0.0.1",  "--save", "",
                                     "--appendonly",  "no",     "--daemonize", "no",     "--loglevel", "notice"};
    command.insert(command.end(), options.begin(), options.end());
    process_ = std::make_unique<ClientProcess>(ClientProcess::Command{command});
    if (!process_->waitForOutput("Ready to accept connections")) {
        ADD_FAILURE() << "redis-server did not start: " << process_->output() << process_->errorOutput();
    }
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
    if (!process_) return;
    process_->killWith(SIGTERM);
    process_.reset();
}

}  // namespace e2e

// A node's link to a real Redis: what it gathers before writing, and what
// counts as waiting on Redis.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <csignal>
#include <string>
#include <vector>

#include "cluster/redis_link.hpp"
#include "redis_server.hpp"

namespace e2e {
namespace {

using gocl::server::cluster::RedisLink;
using gocl::server::cluster::RedisTarget;
using namespace std::chrono_literals;

// Runs the loop until `done` holds, for at most `limit`.
template <class Done>
bool runUntil(asio::io_context& loop, Done done, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        loop.restart();
        loop.run_for(10ms);
    }
    return done();
}

struct Burst {
    const char* step;
    // Paused, Redis takes nothing: what waits is behind a write under way.
    bool redisPaused;
};

class RedisLinkWrites : public testing::TestWithParam<Burst> {};

TEST_P(RedisLinkWrites, WhatWaitsForTheGatheringGoesOutInOrderAndOnlyAStalledWriteIsABacklog) {
    const Burst& burst = GetParam();
    RedisServer redis;
    asio::io_context loop;
    RedisTarget target;
    target.host = "127.0.0.1";
    target.port = redis.port();
    RedisLink link(loop, target);
    link.start();
    ASSERT_TRUE(runUntil(
        loop, [&] { return link.isUp(); }, 10s));

    // A command answered first, so that the burst comes within the
    // gathering time of a write.
    bool answered = false;
    link.send({"PING"}, [&](const redisReply*) { answered = true; });
    ASSERT_TRUE(runUntil(
        loop, [&] { return answered; }, 10s));

    if (burst.redisPaused) ::kill(redis.pid(), SIGSTOP);
    // Far more than the loopback connection holds when nobody reads it.
    const std::string value(64 << 10, 'v');
    const std::size_t commands = burst.redisPaused ? 256 : 32;
    std::vector<long long> lengths;
    for (std::size_t i = 0; i < commands; ++i) {
        link.send({"APPEND", "k", value}, [&](const redisReply* reply) {
            lengths.push_back(reply != nullptr && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1);
        });
    }
    EXPECT_GT(link.backlog(), std::size_t{1} << 20) << burst.step;
    EXPECT_EQ(link.backlogBehindWrite(), 0u) << burst.step << ": nothing is being written yet";

    if (burst.redisPaused) {
        EXPECT_TRUE(runUntil(
            loop, [&] { return link.backlogBehindWrite() > (1u << 20); }, 10s))
            << burst.step;
        EXPECT_TRUE(lengths.empty()) << burst.step;
        ::kill(redis.pid(), SIGCONT);
    }
    ASSERT_TRUE(runUntil(
        loop, [&] { return lengths.size() == commands; }, 30s))
        << burst.step;
    // Each went out once, in the order given.
    for (std::size_t i = 0; i < commands; ++i) {
        EXPECT_EQ(lengths[i], static_cast<long long>((i + 1) * value.size())) << burst.step << " #" << i;
    }
    EXPECT_EQ(link.backlogBehindWrite(), 0u) << burst.step;
    EXPECT_EQ(link.backlog(), 0u) << burst.step;
    link.stop();
}

INSTANTIATE_TEST_SUITE_P(Bursts, RedisLinkWrites,
                         testing::Values(Burst{"Redis answering", false}, Burst{"Redis paused", true}),
                         [](const testing::TestParamInfo<Burst>& param) {
                             return param.param.redisPaused ? "paused" : "answering";
                         });

}  // namespace
}  // namespace e2e

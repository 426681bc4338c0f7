#pragma once

// A plain, blocking connection to one Redis on loopback, for tests that
// look at what the nodes left in it.

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

class RedisConnection {
public:
    explicit RedisConnection(const std::string& port) : context_(redisConnect("127.0.0.1", std::stoi(port))) {
        const timeval limit{5, 0};
        redisSetTimeout(context_, limit);
    }
    ~RedisConnection() { redisFree(context_); }
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // The reply; null when none comes in time.
    Reply ask(const std::vector<std::string>& words) {
        std::vector<const char*> arguments;
        std::vector<std::size_t> lengths;
        for (const std::string& word : words) {
            arguments.push_back(word.data());
            lengths.push_back(word.size());
        }
        void* reply = redisCommandArgv(context_, static_cast<int>(words.size()), arguments.data(), lengths.data());
        return {static_cast<redisReply*>(reply), freeReplyObject};
    }
    // The next push on a subscribed connection; null when none comes in time.
    Reply next() {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK) reply = nullptr;
        return {static_cast<redisReply*>(reply), freeReplyObject};
    }

private:
    redisContext* context_;
};

}  // namespace e2e

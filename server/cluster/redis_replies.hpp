#pragma once

#include <hiredis/hiredis.h>

#include <optional>
#include <string>
#include <string_view>

// Readings of what Redis answered, shared by the parts of the directory.
namespace gocl::server::cluster {

inline std::string_view textOf(const redisReply& reply) { return {reply.str, reply.len}; }

inline bool isText(const redisReply* reply) {
    return reply != nullptr && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS);
}

inline std::optional<long long> integerOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return reply->integer;
}

// The error a fenced script answers with starts with this word.
inline bool isRefusal(const redisReply* reply, std::string_view word) {
    return reply != nullptr && reply->type == REDIS_REPLY_ERROR && textOf(*reply).starts_with(word);
}

// What a reply that is not the expected one says, for the log.
inline std::string describe(const redisReply* reply) {
    if (reply == nullptr) return "no reply";
    if (reply->type == REDIS_REPLY_ERROR) return "error " + std::string(textOf(*reply).substr(0, 200));
    return "a reply of type " + std::to_string(reply->type);
}

// The same, with what an operator can do about a refusal by the ACL user's
// key patterns: this node's keys and channels all start with its namespace.
inline std::string describe(const redisReply* reply, std::string_view keyNamespace) {
    std::string said = describe(reply);
    if (isRefusal(reply, "NOPERM")) {
        said += " (every key and channel of this node starts with \"" + std::string(keyNamespace) +
                ":\"; the ACL user's patterns must allow them, or --redis-namespace must match its patterns)";
    }
    return said;
}

}  // namespace gocl::server::cluster

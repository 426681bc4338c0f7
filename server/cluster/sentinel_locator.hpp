#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "redis_link.hpp"
#include "settings.hpp"

struct redisReply;

namespace gocl::server::cluster {

// Where the primary that sentinels watch is now. One connection asks them,
// one sentinel at a time, going on to the next when one fails; another
// listens for them moving the primary.
class SentinelLocator {
public:
    // The sentinels, the primary's name, the sentinels' password and TLS
    // (as for Redis itself) are the node's target's.
    SentinelLocator(asio::io_context& loop, const RedisTarget& target);

    void start();
    void stop();
    // Answers where the primary is; an error once every sentinel failed to
    // say, or at once when one says it knows no such primary.
    void ask(std::function<void(const RedisLink::Location&)> answer);
    // "the sentinels at A, B (primary NAME)", for messages.
    std::string describe() const;

    // A sentinel says the primary is at this address now; also said after
    // the watch was lost a while, when the primary may have moved unheard.
    std::function<void(const std::string& address)> onMoved;

private:
    using Answer = std::function<void(const RedisLink::Location&)>;

    void next(std::size_t& turn, const Answer& go) const;
    void askNow(Answer answer);
    void onAskingDown(const std::string& why);
    void answerAll(const RedisLink::Location& where);
    void onWatching();
    void onWatched(const redisReply& reply);
    void tryNextSoon(RedisLink& link, std::size_t& failures);

    asio::io_context& loop_;
    std::vector<RedisAddress> sentinels_;
    std::string primaryName_;
    RedisLink asking_;
    RedisLink watching_;
    std::size_t askTurn_ = 0;
    std::size_t watchTurn_ = 0;
    // Failures in a row, with why: after one per sentinel, the askers hear.
    std::size_t askFailures_ = 0;
    std::size_t watchFailures_ = 0;
    std::string failures_;
    std::vector<Answer> waiting_;
    bool watchedBefore_ = false;
    // A sentinel was reached and answered once: failures since are silences,
    // not a refusal (a failed certificate check, say).
    bool askedBefore_ = false;
};

}  // namespace gocl::server::cluster

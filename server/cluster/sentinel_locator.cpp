/*
 * Asks Redis Sentinel where the named primary is and reports when it moves. Two links walk the
 * same list of sentinels, each with its own turn. Questions go out on asking_ or wait in waiting_
 * until that link is up; once as many failures in a row as there are sentinels have come, all who
 * wait get an error. The other link, watching_, subscribes to the switch channel and passes new
 * addresses to onMoved, asking again after a gap in the watch.
 */
#include "sentinel_locator.hpp"

#include <asio/post.hpp>

#include <hiredis/hiredis.h>

#include <utility>

#include "redis_replies.hpp"

namespace gocl::server::cluster {
namespace {

// Sentinels publish here when a failover has changed a primary's address.
constexpr std::string_view switchChannel = "+switch-master";

// The sentinels' own password takes the place of the node's. No address is set, as locate supplies
// one.
RedisTarget sentinelTarget(const RedisTarget& node) {
    RedisTarget target;
    target.tls = node.tls;
    target.password = node.sentinelPassword;
    target.timings = node.timings;
    return target;
}

}  // namespace

SentinelLocator::SentinelLocator(asio::io_context& loop, const RedisTarget& target)
    : loop_(loop),
      sentinels_(target.sentinels),
      primaryName_(target.primaryName),
      asking_(loop, sentinelTarget(target)),
      watching_(loop, sentinelTarget(target)) {
    asking_.locate = [this](const Answer& go) { next(askTurn_, go); };
    watching_.locate = [this](const Answer& go) { next(watchTurn_, go); };
    asking_.onUp = [this] {
        askedBefore_ = true;
        askFailures_ = 0;
        failures_.clear();
        std::vector<Answer> waiting;
        // askNow may put an answer back in waiting_ if the link goes, so the list walked here must
        // be a separate one.
        waiting.swap(waiting_);
        for (Answer& answer : waiting) askNow(std::move(answer));
    };
    asking_.onDown = [this](const std::string& why) { onAskingDown(why); };
    watching_.onUp = [this] { onWatching(); };
    watching_.onDown = [this](const std::string&) {
        // Only onWatching resets this count. With three sentinels, failures 1 and 2 move on at
        // once; from the third on, the link's back-off sets the pace until a watch is up.
        ++watchFailures_;
        tryNextSoon(watching_, watchFailures_);
    };
    watching_.onPush = [this](const redisReply& reply) { onWatched(reply); };
    // A subscribed connection answers PING with a push.
    watching_.onProbe = [this] { watching_.sendExpectingPush({"PING"}); };
}

void SentinelLocator::start() {
    asking_.start();
    watching_.start();
}

void SentinelLocator::stop() {
    asking_.stop();
    watching_.stop();
    // Whoever still waits gets an error rather than no answer at all.
    answerAll(RedisLink::Location::nowhere("stopping"));
}

std::string SentinelLocator::describe() const {
    std::string text = "the sentinels at ";
    for (const RedisAddress& sentinel : sentinels_) {
        if (&sentinel != &sentinels_.front()) text += ", ";
        text += joinHostPort(sentinel.host, sentinel.port);
    }
    return text + " (primary " + primaryName_ + ")";
}

void SentinelLocator::next(std::size_t& turn, const Answer& go) const {
    // With three sentinels, turns 0, 1 and 2 take each once and turn 3 the first again. The list
    // must not be empty.
    const RedisAddress& sentinel = sentinels_[turn++ % sentinels_.size()];
    go(RedisLink::Location::at(sentinel.host, sentinel.port));
}

void SentinelLocator::ask(Answer answer) {
    if (asking_.isUp()) return askNow(std::move(answer));
    waiting_.push_back(std::move(answer));
}

void SentinelLocator::askNow(Answer answer) {
    asking_.send({"SENTINEL", "get-master-addr-by-name", primaryName_}, [this, answer = std::move(answer)](
                                                                            const redisReply* reply) {
        if (reply == nullptr) return ask(answer);  // the sentinel went; the next one is asked
        // The expected answer is two texts, the host and then the port.
        const bool named = reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 && isText(reply->element[0]) &&
                           isText(reply->element[1]);
        if (named) {
            return answer(RedisLink::Location::at(std::string(textOf(*reply->element[0])),
                                                  std::string(textOf(*reply->element[1]))));
        }
        const std::string sentinel = asking_.address();
        // A nil reply means this sentinel does not watch that name. The true marks a refusal, as
        // `refused` does in onAskingDown; an answer of an unexpected shape goes without it.
        if (reply->type == REDIS_REPLY_NIL) {
            return answer(RedisLink::Location::nowhere(
                "the sentinel at " + sentinel + " knows no primary named " + primaryName_, true));
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            return answer(RedisLink::Location::nowhere(
                "the sentinel at " + sentinel + " refused: " + std::string(textOf(*reply)), true));
        }
        answer(RedisLink::Location::nowhere("the sentinel at " + sentinel + " answered " + cluster::describe(reply)));
    });
}

void SentinelLocator::onAskingDown(const std::string& why) {
    // Builds up one text for the round, such as "A: why; B: why", which the final error quotes.
    failures_ += (failures_.empty() ? "" : "; ") + asking_.address() + ": " + why;
    // Those asking hear only once every sentinel has been tried.
    if (++askFailures_ >= sentinels_.size()) {
        // Reached but never answering (TLS refused, say) is a refusal.
        const bool refused = asking_.everConnected() && !askedBefore_;
        // Must come before the clearing below, as the message is made from failures_.
        answerAll(RedisLink::Location::nowhere("no sentinel answers (" + failures_ + ")", refused));
        askFailures_ = 0;
        failures_.clear();
        // No quick retry here: the link's own back-off spaces this round from the next.
        return;
    }
    tryNextSoon(asking_, askFailures_);
}

void SentinelLocator::answerAll(const RedisLink::Location& where) {
    std::vector<Answer> waiting;
    // An answer that asks again at once joins a fresh list and waits for the next round, instead
    // of changing the one being walked.
    waiting.swap(waiting_);
    for (const Answer& answer : waiting) answer(where);
}

void SentinelLocator::tryNextSoon(RedisLink& link, std::size_t& failures) {
    // The next sentinel is tried at once, until each has failed once; then
    // the link's own back-off paces the round.
    if (failures == 0 || failures >= sentinels_.size()) return;
    // Posted, so that the link is reconnected from the loop and not from inside its own onDown.
    // The link is a member, so this object must outlive the posted call.
    asio::post(loop_, [&link] { link.reconnectNow("trying the next sentinel"); });
}

void SentinelLocator::onWatching() {
    watchFailures_ = 0;
    // A subscription ends with its connection, so it is made anew each time the link comes up.
    watching_.sendExpectingPush({"SUBSCRIBE", switchChannel});
    if (!watchedBefore_) {
        // On the first watch there is no gap to make up for, so nothing is asked.
        watchedBefore_ = true;
        return;
    }
    // Unheard while the watch was down, the primary may have moved.
    ask([this](const RedisLink::Location& where) {
        // This may report the address already known, since the primary need not have moved. A
        // failed answer is dropped.
        if (where.error.empty() && onMoved) onMoved(joinHostPort(where.host, where.port));
    });
}

// "+switch-master" says: NAME OLD-IP OLD-PORT NEW-IP NEW-PORT.
void SentinelLocator::onWatched(const redisReply& reply) {
    // A published message is three parts: the word "message", the channel and the text. The
    // channel is not checked, as only one is subscribed to.
    const bool message = reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isText(reply.element[0]) &&
                         textOf(*reply.element[0]) == "message" && isText(reply.element[2]);
    if (!message) return;  // a confirmation, or the answer to a probe
    std::vector<std::string> words;
    std::string_view text = textOf(*reply.element[2]);
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        // Without a further space, substr takes the rest and the loop ends. Two spaces in a row
        // would give an empty word and so spoil the count of five.
        words.emplace_back(text.substr(0, space));
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    }
    // Sentinels may watch several primaries and announce them all on this channel, so other names
    // are passed over. For "NAME h1 1 h2 2", words 3 and 4 are "h2" and "2", the new address.
    if (words.size() != 5 || words[0] != primaryName_ || !onMoved) return;
    onMoved(joinHostPort(words[3], words[4]));
}

}  // namespace gocl::server::cluster

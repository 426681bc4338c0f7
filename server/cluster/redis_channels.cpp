// The rooms' channels: subscribing, and what arrives on them.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <optional>
#include <utility>

#include "envelope.hpp"
#include "redis_replies.hpp"

namespace gocl::server::cluster {

namespace {

// PING's answer on a subscription connection: "pong" in a list when it has
// channels, PONG on its own when it has none.
bool isPong(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STATUS) return textOf(reply) == "PONG";
    return reply.type == REDIS_REPLY_ARRAY && reply.elements >= 1 && isText(reply.element[0]) &&
           textOf(*reply.element[0]) == "pong";
}

}  // namespace

void RedisDirectory::joinChannel(const std::string& roomId) {
    Subscription& channel = channels_[roomId];
    if (channel.connections++ > 0 || !subscriptions_.isUp()) return;
    ++channel.subscribesUnconfirmed;
    subscriptions_.sendExpectingPush({"SUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
}

void RedisDirectory::leaveChannel(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return;
    if (--found->second.connections > 0) return;
    if (subscriptions_.isUp()) {
        ++found->second.unsubscribesUnconfirmed;
        subscriptions_.sendExpectingPush({"UNSUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
    }
    dropSubscriptionIfIdle(roomId);
}

void RedisDirectory::whenSubscribed(const std::string& roomId, std::function<void(bool)> then) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || !subscriptions_.isUp()) return then(false);
    if (found->second.subscribesUnconfirmed == 0) return then(true);
    found->second.waiting.push_back(std::move(then));
}

void RedisDirectory::dropSubscriptionIfIdle(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    const Subscription& channel = found->second;
    if (channel.connections == 0 && channel.subscribesUnconfirmed == 0 && channel.unsubscribesUnconfirmed == 0 &&
        channel.waiting.empty()) {
        channels_.erase(found);
        sequences_.erase(roomId);
        lossCounter_.forget(roomId);
    }
}

void RedisDirectory::onPush(const redisReply& reply) {
    if (isPong(reply)) return;  // the answer to a probe: the link is alive
    const bool shaped = reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isText(reply.element[0]) &&
                        isText(reply.element[1]) && textOf(*reply.element[1]).starts_with(channelPrefix_);
    if (!shaped) return badData_.raise("skipped a message from Redis of unknown shape: " + describe(&reply));
    const std::string_view kind = textOf(*reply.element[0]);
    const std::string roomId(textOf(*reply.element[1]).substr(channelPrefix_.size()));
    if (kind == "subscribe") return confirm(roomId, true);
    if (kind == "unsubscribe") return confirm(roomId, false);
    if (kind != "message" || !isText(reply.element[2])) {
        return badData_.raise("skipped a message from Redis of unknown kind");
    }
    const std::optional<Envelope> envelope = openEnvelope(textOf(*reply.element[2]));
    if (!envelope) return badData_.raise("skipped a message without its node and count");
    const std::string_view node = envelope->node;
    if (node == nodeId_) return;  // said here, and heard here already
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return;
    if (envelope->sequence) {
        const LossCounter::Noted noted = lossCounter_.note(roomId, node, *envelope->sequence);
        if (noted.repeated) return;  // sent again after a lost link, and heard already
        noteLosses(roomId, noted.lost);
    }
    const std::string_view message = envelope->message;
    if (!message.empty() && message.front() == paceMark) return onPaceMessage(roomId, node, message.substr(1));
    if (hooks_.heard) hooks_.heard(roomId, message);
}

void RedisDirectory::noteLosses(const std::string& roomId, std::uint64_t lost) {
    if (lost == 0) return;
    // Those who would have heard them are told, in one line.
    if (hooks_.heard) {
        hooks_.heard(roomId, "* " + std::to_string(lost) + (lost == 1 ? " message" : " messages") +
                                 " from members on other servers never arrived here");
    }
    lostMessages_ += lost;
    roomsWithLosses_.insert(roomId);
    // Room identifiers are the rooms' keys: they are counted, never shown.
    lossWarning_.raise(std::to_string(lostMessages_) + " messages from other nodes, in " +
                       std::to_string(roomsWithLosses_.size()) +
                       " rooms, never reached this node; Redis dropped them on the way");
}

void RedisDirectory::confirm(const std::string& roomId, bool subscribed) {
    const auto found = channels_.find(roomId);
    std::size_t* unconfirmed = found == channels_.end() ? nullptr
                               : subscribed             ? &found->second.subscribesUnconfirmed
                                                        : &found->second.unsubscribesUnconfirmed;
    if (unconfirmed == nullptr || *unconfirmed == 0) {
        return badData_.raise("skipped a confirmation from Redis for a channel not asked for");
    }
    --*unconfirmed;
    if (subscribed && *unconfirmed == 0) {
        std::vector<std::function<void(bool)>> waiting;
        waiting.swap(found->second.waiting);
        for (const auto& then : waiting) then(true);
    }
    dropSubscriptionIfIdle(roomId);
    if (subscribed) sayIfHearingAgain();
}

void RedisDirectory::onSubscriptionsDown() {
    std::vector<std::function<void(bool)>> waiting;
    for (auto& [roomId, channel] : channels_) {
        channel.subscribesUnconfirmed = 0;
        channel.unsubscribesUnconfirmed = 0;
        for (auto& then : channel.waiting) waiting.push_back(std::move(then));
        channel.waiting.clear();
    }
    // A channel given up goes with its counts: the room's next messages
    // start them afresh, rather than looking like the ones in between were lost.
    std::erase_if(channels_, [this](const auto& entry) {
        if (entry.second.connections > 0) return false;
        sequences_.erase(entry.first);
        lossCounter_.forget(entry.first);
        return true;
    });
    for (const auto& then : waiting) then(false);
}

void RedisDirectory::onSubscriptionsUp() {
    for (auto& [roomId, channel] : channels_) {
        ++channel.subscribesUnconfirmed;
        subscriptions_.sendExpectingPush({"SUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
    }
    sayIfHearingAgain();
}

// The link is back only once every room's messages reach this node again;
// what is said before that is lost, so saying so earlier would be untrue.
void RedisDirectory::sayIfHearingAgain() {
    if (!lostLinks_.contains("subscriptions") || !subscriptions_.isUp()) return;
    for (const auto& [roomId, channel] : channels_) {
        if (channel.subscribesUnconfirmed > 0) return;
    }
    lostLinks_.erase("subscriptions");
    ++reconnects_;
    warn("reached Redis again (subscriptions)");
}

}  // namespace gocl::server::cluster

// The rooms' channels: subscribing, and what arrives on them.
#include "redis_directory.hpp"

#include <asio/post.hpp>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "envelope.hpp"
#include "event.hpp"
#include "key_slot.hpp"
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
    ++channel.connections;
    RedisShard& shard = shardOfRoom(roomId);
    if (channel.on == 0 && shard.subscriptions.isUp()) subscribe(shard, roomId, channel);
}

void RedisDirectory::subscribe(RedisShard& shard, const std::string& roomId, Subscription& channel) {
    ++channel.subscribesUnconfirmed;
    channel.on = shard.id;
    shard.subscriptions.sendExpectingPush({subscribeCommand_, roomKey(keyNamespace_, roomId, "chat")});
}

void RedisDirectory::leaveChannel(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return;
    Subscription& channel = found->second;
    if (--channel.connections > 0) return;
    RedisShard* shard = channel.on == 0 ? nullptr : &routing_.shardNumbered(channel.on);
    if (shard != nullptr && shard->subscriptions.isUp()) {
        ++channel.unsubscribesUnconfirmed;
        shard->subscriptions.sendExpectingPush({unsubscribeCommand_, roomKey(keyNamespace_, roomId, "chat")});
    }
    channel.on = 0;
    dropSubscriptionIfIdle(roomId);
}

void RedisDirectory::whenSubscribed(const std::string& roomId, std::function<void(bool)> then) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || !shardOfRoom(roomId).subscriptions.isUp()) return then(false);
    if (found->second.on != 0 && found->second.subscribesUnconfirmed == 0) return then(true);
    // Subscribing, or to be subscribed where the room's slot went.
    found->second.waiting.push_back(std::move(then));
}

void RedisDirectory::dropSubscriptionIfIdle(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    const Subscription& channel = found->second;
    if (channel.connections == 0 && channel.subscribesUnconfirmed == 0 && channel.unsubscribesUnconfirmed == 0 &&
        channel.waiting.empty()) {
        channels_.erase(found);
        outbox_.forgetRoom(roomId);
        lossCounter_.forget(roomId);
    }
}

void RedisDirectory::onPush(RedisShard& shard, const redisReply& reply) {
    if (isPong(reply)) return;  // the answer to a probe: the link is alive
    if (routing_.clustered() && reply.type == REDIS_REPLY_ERROR) return onSubscriptionRefused(shard, reply);
    const bool shaped =
        reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isText(reply.element[0]) && isText(reply.element[1]);
    const std::optional<std::string> room = shaped ? roomOfChannel(textOf(*reply.element[1])) : std::nullopt;
    if (!room) return badData_.raise("skipped a message from Redis of unknown shape: " + describe(&reply));
    std::string_view kind = textOf(*reply.element[0]);
    // A cluster's channels are sharded: "ssubscribe", "smessage"...
    if (routing_.clustered() && kind.starts_with('s')) kind.remove_prefix(1);
    const std::string& roomId = *room;
    if (kind == "subscribe") return confirm(shard, roomId, true);
    if (kind == "unsubscribe") {
        const auto found = channels_.find(roomId);
        const bool asked = found != channels_.end() && found->second.unsubscribesUnconfirmed > 0;
        if (routing_.clustered() && !asked) return onChannelMoved(shard, roomId);
        return confirm(shard, roomId, false);
    }
    if (kind != "message" || !isText(reply.element[2])) {
        return badData_.raise("skipped a message from Redis of unknown kind");
    }
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    if (found->second.catchingUp) {
        found->second.heldPushes.emplace_back(textOf(*reply.element[2]));
        return;
    }
    take(roomId, found->second, textOf(*reply.element[2]));
}

void RedisDirectory::take(const std::string& roomId, const Subscription& channel, std::string_view payload) {
    const std::optional<Envelope> envelope = openEnvelope(payload);
    if (!envelope) return badData_.raise("skipped a message without its node and count");
    const std::string_view node = envelope->node;
    if (node == nodeId_) return;  // said here, and heard here already
    if (channel.connections == 0) return;
    if (envelope->sequence) {
        const LossCounter::Noted noted = lossCounter_.note(roomId, node, *envelope->sequence);
        if (noted.repeated) return;  // sent again after a lost link, and heard already
        noteLosses(roomId, noted.lost);
    }
    const std::string_view message = envelope->message;
    // A node of an earlier version sends the words its members read.
    if (!isEvent(message)) return deliver(roomId, Event::olderText(message));
    const std::optional<Event> event = decodeEvent(message);
    if (!event) return badData_.raise("skipped an event cut short or of unknown kind");
    if (event->kind == Event::Kind::hold || event->kind == Event::Kind::go) {
        return onPaceMessage(roomId, node, event->kind == Event::Kind::hold);
    }
    deliver(roomId, *event);
}

void RedisDirectory::deliver(const std::string& roomId, const Event& event) {
    const auto found = channels_.find(roomId);
    if (found != channels_.end() && found->second.registering > 0) {
        found->second.undelivered.emplace_back(event);
        return;
    }
    if (hooks_.heard) hooks_.heard(roomId, event);
}

void RedisDirectory::registered(const std::string& roomId) {
    // After the leaves of the members it evicted, which the hub tells
    // their roommates on the loop's next turn.
    asio::post(loop_, [this, roomId] {
        const auto found = channels_.find(roomId);
        if (found == channels_.end() || found->second.registering == 0) return;
        if (--found->second.registering > 0) return;
        std::vector<KeptEvent> held;
        held.swap(found->second.undelivered);
        for (const KeptEvent& event : held) {
            if (hooks_.heard) hooks_.heard(roomId, event.view());
        }
    });
}

void RedisDirectory::catchUp(const std::string& roomId) {
    Subscription& channel = channels_.at(roomId);
    if (!channel.mark) return learnMark(roomId);
    // Cut again while reading: what was missed since is read next, before
    // anything held is let through.
    if (channel.catchingUp) {
        channel.readAgain = true;
        return;
    }
    channel.catchingUp = true;
    readBacklog(roomId);
}

void RedisDirectory::readBacklog(const std::string& roomId) {
    const Subscription& channel = channels_.at(roomId);
    static const std::string most = std::to_string(backlogLength);
    // The newest first: past a long outage, the oldest missed are the ones to give up.
    const std::string key = roomKey(keyNamespace_, roomId, "backlog");
    const std::string after = "(" + *channel.mark;
    sendToRoom(roomId, {"XREVRANGE", key, "+", after, "COUNT", most},
               [this, roomId](const redisReply* entries) { caughtUp(roomId, entries); });
}

void RedisDirectory::learnMark(const std::string& roomId) {
    const std::string key = roomKey(keyNamespace_, roomId, "backlog");
    sendToRoom(roomId, {"XREVRANGE", key, "+", "-", "COUNT", "1"}, [this, roomId](const redisReply* last) {
        const auto found = channels_.find(roomId);
        if (found == channels_.end() || last == nullptr || last->type != REDIS_REPLY_ARRAY) return;
        const bool empty = last->elements == 0;
        const redisReply* entry = empty ? nullptr : last->element[0];
        if (empty) {
            found->second.mark = "0-0";
        } else if (entry->type == REDIS_REPLY_ARRAY && entry->elements == 2 && isText(entry->element[0])) {
            found->second.mark = std::string(textOf(*entry->element[0]));
        }
    });
}

void RedisDirectory::caughtUp(const std::string& roomId, const redisReply* entries) {
    if (!channels_.contains(roomId)) return;
    if (entries != nullptr && entries->type == REDIS_REPLY_ERROR) {
        badData_.raise("cannot read a room's backlog: " + describe(entries) + "; what it missed is counted as lost");
    }
    if (entries != nullptr && entries->type == REDIS_REPLY_ARRAY) {
        // Each entry: its id, then its fields, "m" and the message.
        for (std::size_t at = entries->elements; at-- > 0;) {
            const redisReply* entry = entries->element[at];
            const bool shaped = entry->type == REDIS_REPLY_ARRAY && entry->elements == 2 && isText(entry->element[0]) &&
                                entry->element[1]->type == REDIS_REPLY_ARRAY && entry->element[1]->elements == 2 &&
                                isText(entry->element[1]->element[1]);
            if (!shaped) {
                badData_.raise("skipped a backlog entry of unknown shape: " + describe(entry));
                continue;
            }
            // Taking one may have ended the room here.
            const auto found = channels_.find(roomId);
            if (found == channels_.end()) return;
            found->second.mark = std::string(textOf(*entry->element[0]));
            take(roomId, found->second, textOf(*entry->element[1]->element[1]));
        }
    }
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    if (found->second.readAgain) {
        found->second.readAgain = false;
        return readBacklog(roomId);
    }
    found->second.catchingUp = false;
    std::vector<std::string> held;
    held.swap(found->second.heldPushes);
    for (const std::string& payload : held) {
        const auto still = channels_.find(roomId);
        if (still == channels_.end()) return;
        take(roomId, still->second, payload);
    }
}

void RedisDirectory::noteLosses(const std::string& roomId, std::uint64_t lost) {
    if (lost == 0) return;
    // Those who would have heard them are told, in one line.
    deliver(roomId, Event::counted(Event::Kind::lost, lost));
    lostMessages_ += lost;
    roomsWithLosses_.insert(roomId);
    // Room identifiers are the rooms' keys: they are counted, never shown.
    lossWarning_.raise(std::to_string(lostMessages_) + " messages from other nodes, in " +
                       std::to_string(roomsWithLosses_.size()) +
                       " rooms, never reached this node; Redis dropped them on the way");
}

void RedisDirectory::onSubscriptionRefused(RedisShard& shard, const redisReply& reply) {
    // "MOVED SLOT HOST:PORT": a channel of that slot, subscribed here while
    // its slot moved, is subscribed where the map says once it is read again.
    std::uint16_t slot = 0;
    const std::string_view text = textOf(reply);
    const bool moved = text.starts_with("MOVED ") &&
                       std::from_chars(text.data() + 6, text.data() + text.size(), slot).ec == std::errc{};
    const auto refused = std::ranges::find_if(channels_, [&](const auto& entry) {
        return entry.second.on == shard.id && entry.second.subscribesUnconfirmed > 0 && roomSlot(entry.first) == slot;
    });
    if (!moved || refused == channels_.end()) {
        // Which channel was refused is unknown: all of them there are
        // subscribed again.
        shard.subscriptions.fail("the shard refused a subscription: " + describe(&reply));
        return routing_.reroute();
    }
    if (--refused->second.subscribesUnconfirmed == 0) refused->second.on = 0;
    routing_.reroute();
}

void RedisDirectory::onChannelMoved(RedisShard& shard, const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.on != shard.id) return;
    // Subscribed again where the map says, once it is read again; what was
    // said meanwhile is read from the backlog, which moved with the slot.
    found->second.on = 0;
    found->second.subscribesUnconfirmed = 0;
    routing_.reroute();
}

void RedisDirectory::confirm(RedisShard& shard, const std::string& roomId, bool subscribed) {
    const auto found = channels_.find(roomId);
    std::size_t* unconfirmed = found == channels_.end() ? nullptr
                               : subscribed             ? &found->second.subscribesUnconfirmed
                                                        : &found->second.unsubscribesUnconfirmed;
    if (unconfirmed == nullptr || *unconfirmed == 0) {
        return badData_.raise("skipped a confirmation from Redis for a channel not asked for");
    }
    --*unconfirmed;
    const bool settled = subscribed && *unconfirmed == 0;
    if (settled) {
        std::vector<std::function<void(bool)>> waiting;
        waiting.swap(found->second.waiting);
        for (const auto& then : waiting) then(true);
    }
    dropSubscriptionIfIdle(roomId);
    if (settled && channels_.contains(roomId)) catchUp(roomId);
    if (subscribed) sayIfHearingAgain(shard);
}

void RedisDirectory::onSubscriptionsDown(RedisShard& shard) {
    std::vector<std::function<void(bool)>> waiting;
    std::vector<std::string> cut;
    for (auto& [roomId, channel] : channels_) {
        // Its own channels, those waiting to be subscribed there, and those
        // given up and waiting for their end.
        const bool here =
            channel.on == shard.id || (channel.on == 0 && (channel.connections == 0 || &shardOfRoom(roomId) == &shard));
        if (!here) continue;
        channel.on = 0;
        channel.subscribesUnconfirmed = 0;
        channel.unsubscribesUnconfirmed = 0;
        for (auto& then : channel.waiting) waiting.push_back(std::move(then));
        channel.waiting.clear();
        if (channel.connections == 0) cut.push_back(roomId);
    }
    // A channel given up goes with its counts: the room's next messages
    // start them afresh, rather than looking like the ones in between were lost.
    for (const std::string& roomId : cut) {
        channels_.erase(roomId);
        outbox_.forgetRoom(roomId);
        lossCounter_.forget(roomId);
    }
    for (const auto& then : waiting) then(false);
}

void RedisDirectory::onSubscriptionsUp(RedisShard& shard) {
    for (auto& [roomId, channel] : channels_) {
        if (channel.on == 0 && &shardOfRoom(roomId) == &shard) subscribe(shard, roomId, channel);
    }
    sayIfHearingAgain(shard);
}

// The link is back only once every room's messages reach this node again;
// what is said before that is lost, so saying so earlier would be untrue.
void RedisDirectory::sayIfHearingAgain(RedisShard& shard) {
    const std::string name = linkName(shard, "subscriptions");
    if (!lostLinks_.contains(name) || !shard.subscriptions.isUp()) return;
    for (const auto& [roomId, channel] : channels_) {
        if (channel.on == shard.id && channel.subscribesUnconfirmed > 0) return;
    }
    lostLinks_.erase(name);
    ++reconnects_;
    warn("reached Redis again (" + name + ")");
}

}  // namespace gocl::server::cluster

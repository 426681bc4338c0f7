// The rooms' channels: subscribing, and what arrives on them.
#include "redis_directory.hpp"

#include <asio/post.hpp>

#include <hiredis/hiredis.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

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
    RedisShard& shard = shardOfRoom(roomId);
    if (channels_.join(roomId) && shard.subscriptions.isUp()) subscribe(shard, roomId);
}

void RedisDirectory::subscribe(RedisShard& shard, const std::string& roomId) {
    channels_.subscribing(roomId, shard.id);
    shard.subscriptions.sendExpectingPush({subscribeCommand_, roomKey(keyNamespace_, roomId, "chat")});
}

void RedisDirectory::leaveChannel(const std::string& roomId) {
    const std::optional<std::uint64_t> on = channels_.leave(roomId);
    if (!on) return;
    RedisShard* shard = *on == 0 ? nullptr : &routing_.shardNumbered(*on);
    if (shard != nullptr && shard->subscriptions.isUp()) {
        channels_.unsubscribing(roomId);
        shard->subscriptions.sendExpectingPush({unsubscribeCommand_, roomKey(keyNamespace_, roomId, "chat")});
    }
    dropSubscriptionIfIdle(roomId);
}

void RedisDirectory::whenSubscribed(const std::string& roomId, std::function<void(bool)> then) {
    channels_.whenSubscribed(roomId, shardOfRoom(roomId).subscriptions.isUp(), std::move(then));
}

void RedisDirectory::dropSubscriptionIfIdle(const std::string& roomId) {
    if (channels_.dropIfIdle(roomId)) forgetChannel(roomId);
}

void RedisDirectory::forgetChannel(const std::string& roomId) {
    outbox_.forgetRoom(roomId);
    roomKeys_.erase(roomId);
}

void RedisDirectory::onPush(RedisShard& shard, const redisReply& reply) {
    if (isPong(reply)) return;  // the answer to a probe: the link is alive
    if (routing_.clustered() && reply.type == REDIS_REPLY_ERROR) return onSubscriptionRefused(shard, reply);
    if (reply.type == REDIS_REPLY_ERROR) {
        return badData_.raise("Redis refused a subscription: " + describe(&reply, keyNamespace_));
    }
    const bool shaped =
        reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isText(reply.element[0]) && isText(reply.element[1]);
    if (shaped && textOf(*reply.element[1]) == announceChannel_) {
        std::string_view kind = textOf(*reply.element[0]);
        if (routing_.clustered() && kind.starts_with('s')) kind.remove_prefix(1);
        return onAnnouncementPush(shard, kind, *reply.element[2]);
    }
    const std::optional<std::string> room = shaped ? roomOfChannel(textOf(*reply.element[1])) : std::nullopt;
    if (!room) return badData_.raise("skipped a message from Redis of unknown shape: " + describe(&reply));
    std::string_view kind = textOf(*reply.element[0]);
    // A cluster's channels are sharded: "ssubscribe", "smessage"...
    if (routing_.clustered() && kind.starts_with('s')) kind.remove_prefix(1);
    const std::string& roomId = *room;
    if (kind == "subscribe") return confirm(shard, roomId, true);
    if (kind == "unsubscribe") {
        if (routing_.clustered() && !channels_.unsubscribeAsked(roomId)) return onChannelMoved(shard, roomId);
        return confirm(shard, roomId, false);
    }
    if (kind != "message" || !isText(reply.element[2])) {
        return badData_.raise("skipped a message from Redis of unknown kind");
    }
    channels_.pushed(roomId, textOf(*reply.element[2]));
}

void RedisDirectory::registered(const std::string& roomId) {
    // After the leaves of the members it evicted, which the hub tells
    // their roommates on the loop's next turn.
    asio::post(loop_, [this, roomId] { channels_.registered(roomId); });
}

void RedisDirectory::catchUp(const std::string& roomId) {
    switch (channels_.catchUp(roomId)) {
        case RoomChannels::CatchUp::learnMark:
            return learnMark(roomId);
        case RoomChannels::CatchUp::readBacklog:
            return readBacklog(roomId);
        case RoomChannels::CatchUp::nothing:
            return;
    }
}

void RedisDirectory::readBacklog(const std::string& roomId) {
    static const std::string most = std::to_string(backlogLength);
    // The newest first: past a long outage, the oldest missed are the ones to give up.
    const std::string key = roomKey(keyNamespace_, roomId, "backlog");
    const std::string after = "(" + channels_.mark(roomId).value();
    sendToRoom(roomId, {"XREVRANGE", key, "+", after, "COUNT", most},
               [this, roomId](const redisReply* entries) { caughtUp(roomId, entries); });
}

void RedisDirectory::learnMark(const std::string& roomId) {
    const std::string key = roomKey(keyNamespace_, roomId, "backlog");
    sendToRoom(roomId, {"XREVRANGE", key, "+", "-", "COUNT", "1"}, [this, roomId](const redisReply* last) {
        if (!channels_.holds(roomId) || last == nullptr || last->type != REDIS_REPLY_ARRAY) return;
        const bool empty = last->elements == 0;
        const redisReply* entry = empty ? nullptr : last->element[0];
        if (empty) {
            channels_.learnt(roomId, "0-0");
        } else if (entry->type == REDIS_REPLY_ARRAY && entry->elements == 2 && isText(entry->element[0])) {
            channels_.learnt(roomId, std::string(textOf(*entry->element[0])));
        }
    });
}

void RedisDirectory::caughtUp(const std::string& roomId, const redisReply* entries) {
    if (!channels_.holds(roomId)) return;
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
            if (!channels_.fromBacklog(roomId, std::string(textOf(*entry->element[0])),
                                       textOf(*entry->element[1]->element[1]))) {
                return;
            }
        }
    }
    if (channels_.backlogRead(roomId) == RoomChannels::AfterBacklog::readAgain) readBacklog(roomId);
}

void RedisDirectory::onSubscriptionRefused(RedisShard& shard, const redisReply& reply) {
    // "MOVED SLOT HOST:PORT": a channel of that slot, subscribed here while
    // its slot moved, is subscribed where the map says once it is read again.
    std::uint16_t slot = 0;
    const std::string_view text = textOf(reply);
    const bool moved = text.starts_with("MOVED ") &&
                       std::from_chars(text.data() + 6, text.data() + text.size(), slot).ec == std::errc{};
    if (!moved || !channels_.refused(shard.id, [&](const std::string& roomId) { return roomSlot(roomId) == slot; })) {
        // Which channel was refused is unknown: all of them there are
        // subscribed again.
        shard.subscriptions.fail("the shard refused a subscription: " + describe(&reply));
        return routing_.reroute();
    }
    routing_.reroute();
}

void RedisDirectory::onChannelMoved(RedisShard& shard, const std::string& roomId) {
    // Subscribed again where the map says, once it is read again; what was
    // said meanwhile is read from the backlog, which moved with the slot.
    if (channels_.moved(roomId, shard.id)) routing_.reroute();
}

void RedisDirectory::confirm(RedisShard& shard, const std::string& roomId, bool subscribed) {
    const RoomChannels::Confirmed confirmed = channels_.confirm(roomId, subscribed);
    if (!confirmed.asked) return badData_.raise("skipped a confirmation from Redis for a channel not asked for");
    for (const auto& then : confirmed.waiting) then(true);
    dropSubscriptionIfIdle(roomId);
    if (confirmed.settled && channels_.holds(roomId)) catchUp(roomId);
    if (subscribed) sayIfHearingAgain(shard);
}

void RedisDirectory::onSubscriptionsDown(RedisShard& shard) {
    const RoomChannels::Cut cut =
        channels_.cut(shard.id, [&](const std::string& roomId) { return &shardOfRoom(roomId) == &shard; });
    for (const std::string& roomId : cut.dropped) forgetChannel(roomId);
    for (const auto& then : cut.waiting) then(false);
    if (announcesOn_ == shard.id) {
        announcesOn_ = 0;
        announcesHeard_ = false;
    }
}

void RedisDirectory::onSubscriptionsUp(RedisShard& shard) {
    const auto servedThere = [&](const std::string& roomId) { return &shardOfRoom(roomId) == &shard; };
    for (const std::string& roomId : channels_.offShard(servedThere)) subscribe(shard, roomId);
    if (&shard == &nodesShard()) subscribeAnnouncements(shard);
    sayIfHearingAgain(shard);
}

// The link is back only once every room's messages reach this node again;
// what is said before that is lost, so saying so earlier would be untrue.
void RedisDirectory::sayIfHearingAgain(RedisShard& shard) {
    const std::string name = linkName(shard, "subscriptions");
    if (!lostLinks_.contains(name) || !shard.subscriptions.isUp()) return;
    if (channels_.confirming(shard.id)) return;
    lostLinks_.erase(name);
    ++reconnects_;
    warn("reached Redis again (" + name + ")");
}

}  // namespace gocl::server::cluster

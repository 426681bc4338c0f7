// What members here say, on its way to the other nodes; and the pace the
// nodes hold each other's talkers to.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "envelope.hpp"
#include "event.hpp"
#include "redis_replies.hpp"
#include "key_slot.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

void RedisDirectory::publish(const std::string& roomId, const Event& event, std::optional<ClientId> speaker) {
    if (stopping_) return;
    const std::string message = encodeEvent(event);
    const std::uint64_t accepted = outbox_.accept();
    // What Redis cannot take now waits, in order, up to a bound, and goes
    // out once the link is back.
    if (shardOfRoom(roomId).commands.isUp() && !fenced()) return sendPublish(roomId, message, speaker, accepted);
    if (!outbox_.hold(roomId, message, speaker, accepted)) {
        overloaded_.raise("Redis is not keeping up; messages for other nodes are dropped");
    }
}

bool RedisDirectory::congested() const {
    return std::ranges::any_of(routing_.shards(), [](const auto& shard) {
        return shard->serving && shard->commands.isUp() && shard->commands.backlogBehindWrite() > congestionMark;
    });
}

bool RedisDirectory::fenced() const {
    // Publishes sent where a slot is no longer served go out again first.
    return !lease_.holds(std::chrono::steady_clock::now()) || registration_.pending() || routing_.resendPending();
}

bool RedisDirectory::gated() const {
    // Until every room is registered again, a member here may yet be found
    // to have lost its name.
    return lease_.mayHaveLapsed(std::chrono::steady_clock::now()) || registration_.pending();
}

void RedisDirectory::releaseHeldBack() {
    if (outbox_.holdsAny() && !fenced()) {
        // A room's messages keep their order: each room is on one shard, and
        // what waits for a shard that is away goes on waiting, in order.
        outbox_.release([this](Outbox::Message& held) {
            if (!shardOfRoom(held.roomId).commands.isUp()) return false;
            sendPublish(held.roomId, held.text, held.speaker, held.accepted, held.sequence);
            return true;
        });
    }
    // After what the outbox held, so that what waited at the gate follows it.
    if (stopping_ || !hooks_.ungated || gated()) return;
    const bool waited = hooks_.waitsAtGate && hooks_.waitsAtGate();
    hooks_.ungated();
    // A settle under way waits for those lines as well.
    if (waited && settled_) outbox_.settleFromHere();
}

void RedisDirectory::sendEvent(const std::string& roomId, const Event& event) {
    sendPublish(roomId, encodeEvent(event), std::nullopt, outbox_.accept());
}

void RedisDirectory::sendPublish(const std::string& roomId, std::string_view message, std::optional<ClientId> speaker,
                                 std::uint64_t accepted, std::optional<std::uint64_t> sequence) {
    RedisLink& commands = shardOfRoom(roomId).commands;
    if (commands.backlog() > publishBacklogLimit) {
        overloaded_.raise("Redis is not keeping up; messages for other nodes are dropped");
        if (!sequence) outbox_.skip(roomId);
        return;
    }
    const std::uint64_t number = sequence ? *sequence : outbox_.nextSequence(roomId);
    // Redis drops it when this node's token is no longer current; it is
    // then sent again under the next one.
    static const std::string length = std::to_string(backlogLength);
    static const std::string bytes = std::to_string(backlogBytes);
    const std::string lifetime = std::to_string(timings_.backlogLifetime.count());
    std::optional<RoomKeys> named;
    const RoomKeys* kept = nullptr;
    if (channels_.holds(roomId)) {
        // Named once per room, not once per message.
        auto found = roomKeys_.find(roomId);
        if (found == roomKeys_.end()) found = roomKeys_.emplace(roomId, keysOf(roomId)).first;
        kept = &found->second;
    } else {
        named = keysOf(roomId);
    }
    const RoomKeys& keys = kept != nullptr ? *kept : *named;
    const std::string head = envelopeHead(nodeId_, number);
    // clang-format off
    const std::initializer_list<RedisLink::Word> words{
        "EVAL", sharded::publish, "4", keys.tokens, keys.backlog, keys.backlogBytes, keys.connections,
        nodeId_, lease_.token(), keys.channel, RedisLink::Word(head, message), length, bytes, lifetime, publishCommand_};
    // clang-format on
    const std::uint64_t index = outbox_.sent(roomId, message, speaker, number, accepted);
    // On one Redis a heartbeat answered after it shows it carried out; a
    // cluster's shards each answer their own, or say where its slot went.
    if (!routing_.clustered()) return commands.sendUnanswered(words);
    commands.send(words, [this, index](const redisReply* reply) { onPublished(index, reply); });
}

void RedisDirectory::onPublished(std::uint64_t index, const redisReply* reply) {
    // Without a reply the link went: what it carried goes again once the
    // shard, or the one serving its slots now, is back.
    if (reply == nullptr) return;
    if (routing_.misrouted(reply)) return routing_.resendAfterReroute();
    if (isRefusal(reply, "FENCED")) return renew();
    if (reply->type == REDIS_REPLY_ERROR) {
        // Taken as carried out: the other nodes count it lost.
        badData_.raise("Redis refused a message for other nodes: " + describe(reply));
    }
    outbox_.carriedOut(index);
}

void RedisDirectory::holdRoom(const std::string& roomId, bool hold) {
    if (!pace_.holdHere(roomId, hold)) return;
    publish(roomId, Event::pace(hold), std::nullopt);
}

void RedisDirectory::onPaceMessage(const std::string& roomId, std::string_view node, bool hold) {
    const std::optional<bool> held = pace_.heard(roomId, node, hold, std::chrono::steady_clock::now());
    if (held && hooks_.heldElsewhere) hooks_.heldElsewhere(roomId, *held);
}

void RedisDirectory::keepPace() {
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& roomId : pace_.renewalsDue(now)) {
        publish(roomId, Event::pace(true), std::nullopt);
    }
    for (const std::string& roomId : pace_.expire(now)) {
        if (hooks_.heldElsewhere) hooks_.heldElsewhere(roomId, false);
    }
}

}  // namespace gocl::server::cluster

// Keeping this node known: heartbeats, and registering again under a new
// token after a lost link, a purge, or a Redis that forgot everything.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "envelope.hpp"
#include "event.hpp"
#include "names.hpp"
#include "redis_replies.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

namespace {

// The texts of a reply's elements from `first` on.
std::vector<std::string> textsOf(const redisReply& reply, std::size_t first) {
    std::vector<std::string> texts;
    for (std::size_t i = first; i < reply.elements; ++i) {
        if (isText(reply.element[i])) texts.emplace_back(textOf(*reply.element[i]));
    }
    return texts;
}

// {status, ...}: the status, when the reply has that shape.
std::optional<long long> statusOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return std::nullopt;
    return integerOf(reply->element[0]);
}

}  // namespace

void RedisDirectory::onDown(RedisShard& shard, const char* link, const std::string& why) {
    if (!shard.serving) return;
    // A failover, or a shard gone for good, shows in the cluster's map.
    if (routing_.clustered()) routing_.reroute();
    if (starting_) {
        if (startError_.empty()) startError_ = why;
        return;
    }
    // Said once per loss, not at every attempt to reconnect.
    const std::string name = linkName(shard, link);
    if (lostLinks_.insert(name).second) {
        warn("lost Redis (" + name + "): " + why + "; new connections " +
             (routing_.clustered() ? "to its rooms " : "") + "are refused until it is back");
    }
}

void RedisDirectory::onCommandsUp(RedisShard& shard) {
    const std::string name = linkName(shard, "commands");
    if (lostLinks_.erase(name) > 0) {
        ++reconnects_;
        warn("reached Redis again (" + name + ")");
    }
    if (&shard == &nodesShard()) lease_.beatLost();
    // A shard back, or a replica promoted in its place, may have missed the
    // last writes: everything this node holds is registered again.
    renew();
}

void RedisDirectory::renew() {
    if (lease_.renewing() || stopping_ || !nodesShard().commands.isUp()) return;
    // What members say waits until the new token is current, after what
    // may not have been carried out under the last one.
    const std::string token = *lease_.renew();
    outbox_.sendAgain();
    const auto sent = std::chrono::steady_clock::now();
    sendToNodes(sharded::reset,
                {nodeId_, lease_.token(), token, std::to_string(timings_.nodeLifetime.count()),
                 std::to_string(timings_.otherNodesBackWithin.count())},
                [this, token, sent](const redisReply* reply) {
                    lease_.renewAnswered();
                    const auto purged = statusOf(reply);
                    if (!purged) {
                        // Without a reply the link is gone, and this is asked again when it is back.
                        if (reply == nullptr) return;
                        // At the start the line that ends the node says it once.
                        if (starting_) {
                            startError_ = "cannot register: " + describe(reply, keyNamespace_);
                            return;
                        }
                        badData_.raise("unexpected answer to registering: " + describe(reply, keyNamespace_));
                        return;
                    }
                    lease_.registered(token, sent);
                    subscribeAnnouncementsWhereServed();
                    reconcile(*purged == 1, textsOf(*reply, 1));
                    releaseHeldBack();
                });
}

void RedisDirectory::reconcile(bool purged, const std::vector<std::string>& noted) {
    if (purged) {
        warn(
            "the other nodes took this node for gone; its members rejoin their rooms, "
            "and those whose names were taken meanwhile are disconnected");
    }
    registerAgain(purged, noted);
    if (!registration_.leavesToTell(purged)) return;
    // Redis keeps no message for a node not yet subscribed again, so the
    // leaves wait until every node has had time to come back.
    announceTimer_.expires_after(timings_.otherNodesBackWithin);
    announceTimer_.async_wait([this](const std::error_code& error) {
        if (error || stopping_) return;
        for (const auto& [roomId, owner, name] : registration_.takeUnheardLeaves()) {
            // Uncounted: Redis may rightly leave it out.
            const RoomKeys keys = keysOf(roomId);
            const std::string head = nodeId_ + std::string(uncounted);
            const std::string left = encodeEvent(Event::left(owner, name));
            sendToRoom(roomId,
                       {"EVAL", sharded::lateLeave, "3", keys.names, keys.tokens, keys.connections, nodeId_,
                        lease_.token(), name, keys.channel, RedisLink::Word(head, left), publishCommand_},
                       [](const redisReply*) {});
        }
    });
}

void RedisDirectory::registerAgain(bool purged, const std::vector<std::string>& noted) {
    auto rooms = std::make_shared<std::vector<RoomState>>();
    if (hooks_.localRooms) *rooms = hooks_.localRooms();
    std::vector<std::string> held;
    static const std::string keyCount = std::to_string(sharded::nodeKeyCount);
    std::vector<RedisLink::Word> words{"EVAL", sharded::noteRooms, keyCount};
    words.insert(words.end(), nodeKeys_.begin(), nodeKeys_.end());
    words.insert(words.end(), {nodeId_, lease_.token()});
    for (const RoomState& room : *rooms) {
        held.push_back(room.roomId);
        words.emplace_back(room.roomId);
        channels_.registering(room.roomId);
    }
    // Rooms this node let go of while Redis could not hear it: its part
    // there is cleared, and they are no longer noted.
    for (const std::string& roomId : registration_.registerAgain(held, noted)) clearRoom(roomId);
    registration_.asked();
    sendToNodes(words, [this, purged, rooms](const redisReply* reply) {
        registration_.answered();
        const bool accepted = integerOf(reply).has_value();
        if (!accepted) {
            for (const RoomState& room : *rooms) registered(room.roomId);
        }
        if (reply == nullptr) return;  // the link went again; registered when it is back
        if (isRefusal(reply, "FENCED")) return renew();
        if (!accepted) return badData_.raise("unexpected answer to noting rooms: " + describe(reply));
        for (RoomState& room : *rooms) registerRoom(std::move(room), purged);
        releaseHeldBack();
    });
}

void RedisDirectory::clearRoom(const std::string& roomId) {
    const RoomKeys keys = keysOf(roomId);
    sendToRoom(roomId,
               {"EVAL", sharded::registerRoom, "6", keys.connections, keys.names, keys.tokens, keys.backlog,
                keys.backlogBytes, keys.looks, nodeId_, lease_.token(), "0"},
               [this, roomId](const redisReply* reply) {
                   if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) return;
                   if (channels_.connections(roomId) > 0) return;
                   sendToNodes(sharded::forgetRoom, {nodeId_, roomId}, [](const redisReply*) {});
               });
}

void RedisDirectory::registerRoom(RoomState room, bool purged) {
    const std::string connections = std::to_string(room.connections);
    std::vector<std::string> owners;
    owners.reserve(room.members.size());
    const RoomKeys keys = keysOf(room.roomId);
    std::vector<RedisLink::Word> words{
        "EVAL",       sharded::registerRoom, "6",        keys.connections, keys.names,     keys.tokens,
        keys.backlog, keys.backlogBytes,     keys.looks, nodeId_,          lease_.token(), connections};
    // Words view their texts, so the looks are kept whole until sent.
    std::vector<std::string> looks;
    looks.reserve(room.members.size());
    for (const auto& [client, name] : room.members) {
        owners.push_back(ownerOf(client));
        looks.push_back(lookOf(name));
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        words.emplace_back(owners[i]);
        words.emplace_back(room.members[i].second);
        words.emplace_back(looks[i]);
    }
    registration_.asked();
    const std::string roomId = room.roomId;
    sendToRoom(roomId, words, [this, room = std::move(room), owners, purged](const redisReply* reply) {
        registration_.answered();
        settleRegistration(room, owners, purged, reply);
        // Posted after the evictions' leaves, so heard after them.
        registered(room.roomId);
        releaseHeldBack();
    });
}

void RedisDirectory::settleRegistration(const RoomState& room, const std::vector<std::string>& owners, bool purged,
                                        const redisReply* reply) {
    if (reply == nullptr) return;  // the link went again; registered when it is back
    if (isRefusal(reply, "FENCED")) return renew();
    if (reply->type != REDIS_REPLY_ARRAY) {
        return badData_.raise("unexpected answer to registering a room: " + describe(reply));
    }
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < reply->elements; ++i) {
        if (isText(reply->element[i])) taken.emplace(textOf(*reply->element[i]));
    }
    const std::vector<Registration::Fate> fates = Registration::settle(owners, taken, purged);
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto& [client, name] = room.members[i];
        switch (fates[i]) {
            case Registration::Fate::stays:
                break;
            case Registration::Fate::rejoins:
                // Ahead of anything the member said meanwhile.
                sendEvent(room.roomId, Event::joined(owners[i], name));
                break;
            case Registration::Fate::evictedAndGone:
                outbox_.dropHeld(room.roomId, client);
                sendEvent(room.roomId, Event::left(owners[i], name));
                if (hooks_.evict) hooks_.evict(client);
                break;
            case Registration::Fate::evicted:
                outbox_.dropHeld(room.roomId, client);
                if (hooks_.evict) hooks_.evict(client);
                break;
        }
    }
}

void RedisDirectory::beat() {
    RedisLink& commands = nodesShard().commands;
    if (!commands.isUp()) return;
    const Lease::Beat due = lease_.beat(std::chrono::steady_clock::now());
    // An answer waiting on the socket is an answer: only this node was too
    // busy to read it.
    if (due.silent && !commands.hasUnreadInput()) commands.fail("Redis does not answer");
    if (!due.send) return;
    sendToNodes(sharded::heartbeat,
                {nodeId_, lease_.token(), std::to_string(timings_.nodeLifetime.count()), due.mayPurge ? "1" : "0"},
                [this, published = outbox_.published()](const redisReply* reply) { onBeatAnswered(reply, published); });
}

void RedisDirectory::onBeatAnswered(const redisReply* reply, std::uint64_t published) {
    if (reply == nullptr) {
        // Its link went: the next beat goes on the next link to the nodes' keys.
        return lease_.beatLost();
    }
    lease_.beatAnswered(std::chrono::steady_clock::now());
    const auto lost = statusOf(reply);
    if (!lost) return badData_.raise("unexpected answer to a heartbeat: " + describe(reply));
    // Redis forgot this node (it restarted, or the node was silent too long),
    // or the others purged it: it registers again under a new generation,
    // and what the others were told while it was away is set right.
    if (*lost != 0) return renew();
    // On one Redis, everything published before this beat ran under the
    // current generation; a cluster's shards answer each publish.
    if (!routing_.clustered()) outbox_.confirmedUpTo(published);
    lease_.beatConfirmed();
    releaseHeldBack();
    purge(*reply);
}

// After the status: each node whose rooms are still to be cleared, its
// generation, how many rooms, the rooms.
void RedisDirectory::purge(const redisReply& pending) {
    for (std::size_t at = 1; at + 2 < pending.elements;) {
        const redisReply* const* entry = pending.element + at;
        const auto count = integerOf(entry[2]);
        if (!isText(entry[0]) || !isText(entry[1]) || !count || *count < 0 ||
            static_cast<std::size_t>(*count) > pending.elements - at - 3) {
            return badData_.raise("unexpected list of nodes to purge: " + describe(&pending));
        }
        const std::string node(textOf(*entry[0]));
        std::vector<std::string> rooms;
        for (std::size_t i = 0; i < static_cast<std::size_t>(*count); ++i) {
            if (isText(entry[3 + i])) rooms.emplace_back(textOf(*entry[3 + i]));
        }
        at += 3 + static_cast<std::size_t>(*count);
        if (node == nodeId_ || !registration_.startPurge(node)) continue;  // under way already
        purgeNode(node, std::string(textOf(*entry[1])), rooms, [this, node] { registration_.purgeDone(node); });
    }
}

void RedisDirectory::purgeNode(const std::string& node, const std::string& generation,
                               const std::vector<std::string>& rooms, std::function<void()> done) {
    struct Progress {
        std::size_t left;
        bool complete = true;
    };
    auto progress = std::make_shared<Progress>(Progress{rooms.size()});
    auto finish = [this, node, generation, progress, done = std::move(done)] {
        // A room not cleared leaves the purge pending, for the next beat.
        if (!progress->complete) return done();
        sendToNodes(sharded::finishPurge, {node, generation}, [done](const redisReply*) { done(); });
    };
    if (rooms.empty()) return finish();
    for (const std::string& roomId : rooms) {
        const RoomKeys keys = keysOf(roomId);
        sendToRoom(roomId,
                   {"EVAL", sharded::purgeRoom, "6", keys.connections, keys.names, keys.tokens, keys.backlog,
                    keys.backlogBytes, keys.looks, node, generation, keys.channel, publishCommand_},
                   [progress, finish](const redisReply* reply) {
                       if (!integerOf(reply)) progress->complete = false;
                       if (--progress->left == 0) finish();
                   });
    }
}

}  // namespace gocl::server::cluster

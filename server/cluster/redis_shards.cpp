// What the shards' links and the cluster's slot map mean to this node: a
// shard back is registered with again, one retired takes its channels
// elsewhere, and what went where its slot was not served goes out again.
#include <hiredis/hiredis.h>

#include <utility>

#include "key_slot.hpp"
#include "redis_directory.hpp"
#include "redis_replies.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

// The hooks capture `this`, so they may run only while the directory lives. Between them they turn
// each change in routing into work here: wiring a new shard's links, forgetting a retired shard's
// losses, placing rooms after a new map, and sending again what was misrouted.
void RedisDirectory::followRouting() {
    routing_.setHooks({
        .added = [this](RedisShard& shard) { wire(shard); },
        .retired =
            [this](RedisShard& shard) {
                warn(shard.commands.address() + " is no longer a primary of the cluster; others serve its slots");
                // A retired shard's links leave the list of lost ones without counting as a
                // reconnect, unlike the slot map below; left in, they would stand as lost though
                // nothing is to bring them back.
                lostLinks_.erase(linkName(shard, "commands"));
                lostLinks_.erase(linkName(shard, "subscriptions"));
            },
        .mapUsed =
            [this] {
                // `erase` tells whether the map had been noted as lost: the first map read at
                // start, or a routine refresh, erases nothing and so counts no reconnect.
                if (lostLinks_.erase("slot map") > 0) {
                    ++reconnects_;
                    warn("reached the Redis Cluster again (slot map)");
                }
                // Done for each map used, not only after a loss, since a new map can give a served
                // slot to rooms that were on no shard.
                subscribeWhereServed();
            },
        .mapUnreadable =
            [this](const std::string& why) {
                // While starting, the reason is kept as the start's error and nothing is logged as
                // bad data; afterwards it is only raised, and the node goes on.
                if (starting_) {
                    startError_ = routing_.mapLink().address() + " gives no map of a Redis Cluster's slots: " + why;
                    return;
                }
                badData_.raise("cannot read the cluster's slot map: " + why);
            },
        .mapLinkDown =
            [this](const std::string& problem) {
                // A node that answered and then failed (its certificate, say) is a
                // refusal, not a cluster that is not there yet.
                if (starting_ && routing_.mapLink().everConnected() && startError_.empty()) startError_ = problem;
            },
        .rerouted =
            [this](bool resend) {
                // What had already gone out is sent again before what was held back is released,
                // and the release happens whether or not a resend is asked.
                if (resend) outbox_.sendAgain();
                releaseHeldBack();
            },
    });
}

// The callbacks hold the shard by reference, so it must keep its address for as long as its links
// can call them.
void RedisDirectory::wire(RedisShard& shard) {
    shard.commands.onUp = [this, &shard] { onCommandsUp(shard); };
    shard.subscriptions.onUp = [this, &shard] { onSubscriptionsUp(shard); };
    shard.commands.onDown = [this, &shard](const std::string& why) { onDown(shard, "commands", why); };
    shard.subscriptions.onDown = [this, &shard](const std::string& why) {
        // Both links report their loss under their own name, the one the retired hook erases by;
        // only this one also carries the rooms' channels, which then have to be cut.
        onDown(shard, "subscriptions", why);
        onSubscriptionsDown(shard);
    };
    shard.commands.onDrained = [this] {
        if (hooks_.uncongested) hooks_.uncongested();
    };
    shard.subscriptions.onPush = [this, &shard](const redisReply& reply) { onPush(shard, reply); };
    // A subscribed connection takes only a few commands; PING is one of them.
    shard.subscriptions.onProbe = [&shard] { shard.subscriptions.sendExpectingPush({"PING"}); };
    shard.commands.onPush = [this](const redisReply& reply) {
        badData_.raise("skipped a reply from Redis that nothing asked for: " + describe(&reply));
    };
}

void RedisDirectory::sendToNodes(const std::string& script, std::initializer_list<RedisLink::Word> arguments,
                                 RedisLink::OnReply onReply) {
    static const std::string keyCount = std::to_string(sharded::nodeKeyCount);
    std::vector<RedisLink::Word> words{"EVAL", script, keyCount};
    // EVAL takes the number of keys, then the keys, then the arguments, so `nodeKeys_` must hold
    // exactly `nodeKeyCount` entries. With a count of 2 and three keys, the third would reach the
    // script as its first argument.
    words.insert(words.end(), nodeKeys_.begin(), nodeKeys_.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    sendToNodes(words, std::move(onReply));
}

void RedisDirectory::sendToNodes(const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply) {
    // The slot is fixed, so the keys named in the words must lie in it: a Redis Cluster refuses a
    // command whose keys span slots.
    routing_.send(nodesSlot_, words, std::move(onReply));
}

void RedisDirectory::sendToRoom(const std::string& roomId, std::initializer_list<RedisLink::Word> words,
                                RedisLink::OnReply onReply) {
    routing_.send(roomSlot(roomId), words, std::move(onReply));
}

void RedisDirectory::sendToRoom(const std::string& roomId, const std::vector<RedisLink::Word>& words,
                                RedisLink::OnReply onReply) {
    routing_.send(roomSlot(roomId), words, std::move(onReply));
}

void RedisDirectory::subscribeWhereServed() {
    // `toPlace` returns copies of the identifiers, so subscribing may change the channels during
    // the loop. A room whose shard's link is down is passed over and stays on no shard, where a
    // later call finds it again.
    for (const std::string& roomId : channels_.toPlace()) {
        RedisShard& shard = shardOfRoom(roomId);
        if (shard.subscriptions.isUp()) subscribe(shard, roomId);
    }
    subscribeAnnouncementsWhereServed();
}

}  // namespace gocl::server::cluster

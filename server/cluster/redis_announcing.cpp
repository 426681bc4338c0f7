// The operator's announcements to every node: one channel for the nodes,
// in their keys' slot, to which each node listens wherever that slot is
// served; the rooms' channels know nothing of it.
#include <hiredis/hiredis.h>

#include <utility>

#include "envelope.hpp"
#include "redis_directory.hpp"
#include "redis_replies.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

void RedisDirectory::announceToAll(const Event& event, const AnnouncedDone& done) {
    const auto refuse = [&done](std::string problem) {
        done({.sent = false, .others = 0, .problem = std::move(problem)});
    };
    if (stopping_) return refuse("the server is stopping");
    if (!nodesShard().commands.isUp()) return refuse("Redis cannot be reached now; nobody was told");
    // Whatever the script would check, a node that may have been taken for
    // gone says nothing until it holds its place again.
    if (fenced()) return refuse("this node is registering with Redis again; nobody was told");
    const std::string head = nodeId_ + std::string(uncounted);
    sendToNodes(sharded::announce,
                {nodeId_, lease_.token(), announceChannel_, RedisLink::Word(head, encodeEvent(event)), publishCommand_},
                [this, done](const redisReply* reply) {
                    const auto refused = [&done](std::string problem) {
                        done({.sent = false, .others = 0, .problem = std::move(problem)});
                    };
                    // It may have gone out before the link did: the operator
                    // hears that nobody knows, not that nobody was told.
                    if (reply == nullptr) {
                        return refused(
                            "the link to Redis went before Redis answered: the other nodes may or "
                            "may not have been told; nobody here was");
                    }
                    if (isRefusal(reply, "FENCED")) {
                        renew();
                        return refused(
                            "Redis no longer takes this node's registration; it registers again. "
                            "Nobody was told");
                    }
                    const std::optional<long long> taken = integerOf(reply);
                    if (!taken || *taken < 0) {
                        return refused("Redis answered " + describe(reply) + "; nobody here was told");
                    }
                    // This node's own subscription is among those Redis counts.
                    const auto subscribers = static_cast<std::size_t>(*taken);
                    const std::size_t own = announcesHeard_ && subscribers > 0 ? 1 : 0;
                    done({.sent = true, .others = subscribers - own, .problem = {}});
                });
}

void RedisDirectory::subscribeAnnouncements(RedisShard& shard) {
    // Only a node Redis knows hears the others; at the start, a refusal to
    // register is what ends it, said once.
    if (lease_.token().empty()) return;
    announcesOn_ = shard.id;
    announcesHeard_ = false;
    shard.subscriptions.sendExpectingPush({subscribeCommand_, announceChannel_});
}

void RedisDirectory::onAnnouncementPush(RedisShard& shard, std::string_view kind, const redisReply& payload) {
    if (kind == "subscribe") {
        announcesHeard_ = announcesOn_ == shard.id;
        return;
    }
    if (kind == "unsubscribe") {
        // Never asked: on a cluster, the nodes' slot moved to another shard.
        if (announcesOn_ != shard.id) return;
        announcesOn_ = 0;
        announcesHeard_ = false;
        if (routing_.clustered()) routing_.reroute();
        return;
    }
    if (kind != "message" || !isText(&payload)) return badData_.raise("skipped a message from Redis of unknown kind");
    const std::optional<Envelope> envelope = openEnvelope(textOf(payload));
    if (!envelope) return badData_.raise("skipped an announcement without its node");
    // Its own members were told by the node that announced, once sent.
    if (envelope->node == nodeId_) return;
    const std::optional<Event> event = decodeEvent(envelope->message);
    if (!event || event->kind != Event::Kind::announced) {
        return badData_.raise("skipped a message on the nodes' channel that is no announcement");
    }
    if (hooks_.announced) hooks_.announced(*event);
}

void RedisDirectory::subscribeAnnouncementsWhereServed() {
    if (announcesOn_ != 0) return;
    RedisShard& shard = nodesShard();
    if (shard.subscriptions.isUp()) subscribeAnnouncements(shard);
}

}  // namespace gocl::server::cluster

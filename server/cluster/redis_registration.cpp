// Keeping this node known: heartbeats, and registering again under a new
// token after a lost link, a purge, or a Redis that forgot everything.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "envelope.hpp"
#include "redis_replies.hpp"

namespace gocl::server::cluster {

namespace {

std::string lifetimeText() { return std::to_string(nodeLifetime.count()); }

}  // namespace

void RedisDirectory::onDown(const std::string& link, const std::string& why) {
    if (starting_) {
        if (startError_.empty()) startError_ = why;
        return;
    }
    // Said once per loss, not at every attempt to reconnect.
    if (lostLinks_.insert(link).second) {
        warn("lost Redis (" + link + "): " + why + "; new connections are refused until it is back");
    }
}

void RedisDirectory::onCommandsUp() {
    if (lostLinks_.erase("commands") > 0) {
        ++reconnects_;
        warn("reached Redis again (commands)");
    }
    beatUnanswered_ = false;
    freshSince_.reset();
    renew();
}

void RedisDirectory::renew() {
    if (renewing_ || stopping_ || !commands_.isUp()) return;
    renewing_ = true;
    // What members say waits until the new token is current, after what
    // may not have been carried out under the last one.
    leaseUntil_.reset();
    sendAgainWhatIsUnconfirmed();
    const std::string token = randomId();
    const auto sent = std::chrono::steady_clock::now();
    commands_.send({"EVAL", scripts_.reset, "0", nodeId_, token_, token, lifetimeText(),
                    std::to_string(otherNodesBackWithin.count())},
                   [this, token, sent](const redisReply* reply) {
                       renewing_ = false;
                       const auto purged = integerOf(reply);
                       if (!purged) {
                           // Without a reply the link is gone, and this is asked again when it is back.
                           if (reply == nullptr) return;
                           if (starting_) startError_ = "cannot register: " + describe(reply);
                           badData_.raise("unexpected answer to registering: " + describe(reply));
                           return;
                       }
                       token_ = token;
                       leaseUntil_ = sent + nodeLifetime;
                       reconcile(*purged == 1);
                       releaseHeldBack();
                   });
}

void RedisDirectory::reconcile(bool purged) {
    if (purged) {
        warn(
            "the other nodes took this node for gone; its members rejoin their rooms, "
            "and those whose names were taken meanwhile are disconnected");
    }
    registerAgain(purged);
    // A purge announced every member this node had then, these included.
    if (purged) unannouncedLeaves_.clear();
    if (unannouncedLeaves_.empty()) return;
    // Redis keeps no message for a node not yet subscribed again, so the
    // notices wait until every node has had time to come back.
    announceTimer_.expires_after(otherNodesBackWithin);
    announceTimer_.async_wait([this](const std::error_code& error) {
        if (error || stopping_ || !commands_.isUp()) return;
        std::vector<std::pair<std::string, std::string>> leaves;
        leaves.swap(unannouncedLeaves_);
        for (const auto& [roomId, name] : leaves) {
            // Uncounted: Redis may rightly leave it out.
            commands_.sendUnanswered(
                {"EVAL", scripts_.lateLeave, "0", nodeId_, token_, roomId, name,
                 RedisLink::Word(nodeId_ + std::string(uncounted), "* " + name + " left the room")});
        }
    });
}

void RedisDirectory::registerAgain(bool purged) {
    if (!hooks_.localRooms) return;
    for (RoomState& room : hooks_.localRooms()) {
        const std::string connections = std::to_string(room.connections);
        std::vector<std::string> owners;
        owners.reserve(room.members.size());
        std::vector<RedisLink::Word> words{"EVAL", scripts_.registerRoom, "0",        nodeId_,
                                           token_, room.roomId,           connections};
        for (const auto& [client, name] : room.members) owners.push_back(ownerOf(client));
        for (std::size_t i = 0; i < owners.size(); ++i) {
            words.emplace_back(owners[i]);
            words.emplace_back(room.members[i].second);
        }
        ++registrationsPending_;
        commands_.send(words, [this, room = std::move(room), owners, purged](const redisReply* reply) {
            --registrationsPending_;
            if (reply == nullptr) return;  // the link went again; registered when it is back
            if (isRefusal(reply, "FENCED")) return renew();
            if (reply->type != REDIS_REPLY_ARRAY) {
                return badData_.raise("unexpected answer to registering a room: " + describe(reply));
            }
            std::unordered_set<std::string> taken;
            for (std::size_t i = 0; i < reply->elements; ++i) {
                if (isText(reply->element[i])) taken.emplace(textOf(*reply->element[i]));
            }
            for (std::size_t i = 0; i < owners.size(); ++i) {
                const auto& [client, name] = room.members[i];
                if (taken.contains(owners[i])) {
                    dropHeldBack(room.roomId, name);
                    // A purge told the other nodes already; after Redis
                    // forgot this node, they are told here.
                    if (!purged) sendPublish(room.roomId, "* " + name + " left the room");
                    if (hooks_.evict) hooks_.evict(client);
                } else if (purged) {
                    // Ahead of anything the member said meanwhile.
                    sendPublish(room.roomId, "* " + name + " joined the room");
                }
            }
            releaseHeldBack();
        });
    }
}

void RedisDirectory::beat() {
    if (!commands_.isUp()) return;
    if (beatUnanswered_) {
        freshSince_.reset();
        // An answer waiting on the socket is an answer: only this node was
        // too busy to read it.
        if (std::chrono::steady_clock::now() - beatSent_ > redisSilenceLimit && !commands_.hasUnreadInput()) {
            commands_.fail("Redis does not answer");
        }
        return;
    }
    beatUnanswered_ = true;
    const auto now = std::chrono::steady_clock::now();
    beatSent_ = now;
    const bool mayPurge = freshSince_ && now - *freshSince_ >= freshViewBeforePurging;
    commands_.send({"EVAL", scripts_.heartbeat, "0", nodeId_, token_, lifetimeText(), mayPurge ? "1" : "0"},
                   [this, published = published_](const redisReply* reply) { onBeatAnswered(reply, published); });
}

void RedisDirectory::onBeatAnswered(const redisReply* reply, std::uint64_t published) {
    if (reply == nullptr) {
        freshSince_.reset();
        return;
    }
    beatUnanswered_ = false;
    const bool onTime = std::chrono::steady_clock::now() - beatSent_ <= heartbeatInterval;
    if (!onTime) {
        freshSince_.reset();
    } else if (!freshSince_) {
        freshSince_ = beatSent_;
    }
    const auto lost = integerOf(reply);
    if (!lost) return badData_.raise("unexpected answer to a heartbeat: " + describe(reply));
    // Redis forgot this node (it restarted, or the node was silent too long),
    // or the others purged it: it registers again under a new token, and
    // what the others were told while it was away is set right.
    if (*lost != 0) return renew();
    // Everything published before this beat ran under the current token.
    confirmPublishedUpTo(published);
    leaseUntil_ = beatSent_ + nodeLifetime;
    releaseHeldBack();
}

}  // namespace gocl::server::cluster

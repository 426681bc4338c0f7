// The shards a node keeps links to; on a Redis Cluster, which one serves
// each room, read from the cluster and read again whenever it changes.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "key_slot.hpp"
#include "redis_directory.hpp"
#include "redis_replies.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

namespace {

// A command sent where its slot is not served is sent again a few times, as
// a slot moves or a shard fails over.
constexpr int rerouteTries = 20;

}  // namespace

RedisShard& RedisDirectory::addShard(const std::string& host, const std::string& port) {
    RedisTarget target = target_;
    target.host = host;
    target.port = port;
    const std::uint64_t id = shards_.size() + 1;
    RedisShard& shard = *shards_.emplace_back(std::make_unique<RedisShard>(loop_, target, id));
    shard.commands.onUp = [this, &shard] { onCommandsUp(shard); };
    shard.subscriptions.onUp = [this, &shard] { onSubscriptionsUp(shard); };
    shard.commands.onDown = [this, &shard](const std::string& why) { onDown(shard, "commands", why); };
    shard.subscriptions.onDown = [this, &shard](const std::string& why) {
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
    // A replica, or a primary being demoted, is never written to.
    shard.commands.primaryOnly = clustered_;
    shard.subscriptions.primaryOnly = clustered_;
    return shard;
}

RedisShard& RedisDirectory::shardOfSlot(std::uint16_t slot) {
    if (!clustered_) return *shards_.front();
    const std::optional<std::size_t> primary = slots_ ? slots_->shardOf(slot) : std::nullopt;
    return primary ? *shardOfPrimary_[*primary] : nowhere_;
}

RedisShard& RedisDirectory::shardOfRoom(const std::string& roomId) {
    return clustered_ ? shardOfSlot(roomSlot(roomId)) : *shards_.front();
}

RedisShard& RedisDirectory::nodesShard() { return shardOfSlot(nodesSlot_); }

bool RedisDirectory::allUp() const {
    if (clustered_ && (!slots_ || slots_->uncoveredSlots() > 0)) return false;
    return std::ranges::all_of(shards_, [](const auto& shard) { return !shard->serving || shard->isUp(); });
}

std::string RedisDirectory::linkName(const RedisShard& shard, const char* link) const {
    return clustered_ ? std::string(link) + " on " + shard.commands.address() : std::string(link);
}

bool RedisDirectory::misrouted(const redisReply* reply) const {
    return clustered_ && (isRefusal(reply, "MOVED") || isRefusal(reply, "ASK") || isRefusal(reply, "TRYAGAIN") ||
                          isRefusal(reply, "CLUSTERDOWN"));
}

void RedisDirectory::sendToNodes(const std::string& script, std::initializer_list<RedisLink::Word> arguments,
                                 RedisLink::OnReply onReply) {
    static const std::string keyCount = std::to_string(sharded::nodeKeyCount);
    std::vector<RedisLink::Word> words{"EVAL", script, keyCount};
    words.insert(words.end(), nodeKeys_.begin(), nodeKeys_.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    sendToNodes(words, std::move(onReply));
}

namespace {

std::shared_ptr<const std::vector<std::string>> copyOf(const RedisLink::Word* words, std::size_t count) {
    auto copy = std::make_shared<std::vector<std::string>>();
    copy->reserve(count);
    for (const RedisLink::Word* word = words; word != words + count; ++word) {
        copy->emplace_back(word->head).append(word->tail);
    }
    return copy;
}

}  // namespace

void RedisDirectory::sendToNodes(const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply) {
    if (!clustered_) return shards_.front()->commands.send(words, std::move(onReply));
    sendToSlot(nodesSlot_, copyOf(words.data(), words.size()), std::move(onReply), rerouteTries);
}

void RedisDirectory::sendToRoom(const std::string& roomId, std::initializer_list<RedisLink::Word> words,
                                RedisLink::OnReply onReply) {
    if (!clustered_) return shards_.front()->commands.send(words, std::move(onReply));
    sendToSlot(roomSlot(roomId), copyOf(words.begin(), words.size()), std::move(onReply), rerouteTries);
}

void RedisDirectory::sendToRoom(const std::string& roomId, const std::vector<RedisLink::Word>& words,
                                RedisLink::OnReply onReply) {
    if (!clustered_) return shards_.front()->commands.send(words, std::move(onReply));
    sendToSlot(roomSlot(roomId), copyOf(words.data(), words.size()), std::move(onReply), rerouteTries);
}

void RedisDirectory::sendToSlot(std::uint16_t slot, const std::shared_ptr<const std::vector<std::string>>& words,
                                RedisLink::OnReply onReply, int triesLeft) {
    const std::vector<RedisLink::Word> view(words->begin(), words->end());
    shardOfSlot(slot).commands.send(
        view, [this, slot, words, triesLeft, onReply = std::move(onReply)](const redisReply* reply) mutable {
            if (!misrouted(reply) || triesLeft <= 1 || stopping_) return onReply(reply);
            reroute([this, slot, words, triesLeft, onReply = std::move(onReply)]() mutable {
                sendToSlot(slot, words, std::move(onReply), triesLeft - 1);
            });
        });
}

void RedisDirectory::followMap() {
    // The seeds first, then the primaries last read: any node answers.
    mapLink_.locate = [this](const std::function<void(const RedisLink::Location&)>& go) {
        std::vector<RedisAddress> nodes = target_.clusterSeeds;
        if (slots_) nodes.insert(nodes.end(), slots_->primaries().begin(), slots_->primaries().end());
        const RedisAddress& next = nodes[mapTurn_++ % nodes.size()];
        go(RedisLink::Location::at(next.host, next.port));
    };
    mapLink_.onUp = [this] {
        if (mapAsked_) readMap();
    };
    mapLink_.onDown = [this](const std::string& why) {
        mapProblem_ = mapLink_.address() + ": " + why;
        // A node that answered and then failed (its certificate, say) is a
        // refusal, not a cluster that is not there yet.
        if (starting_ && mapLink_.everConnected() && startError_.empty()) startError_ = mapProblem_;
        if (mapAsked_) onMapRead(nullptr);
    };
}

void RedisDirectory::reroute(std::function<void()> then, std::optional<std::chrono::milliseconds> delay) {
    if (then) afterReroute_.push_back(std::move(then));
    if (rerouting_ || stopping_) return;
    rerouting_ = true;
    mapTimer_.expires_after(delay.value_or(timings_.rerouteDelay));
    mapTimer_.async_wait([this](const std::error_code& error) {
        if (!error) readMap();
    });
}

void RedisDirectory::readMap() {
    mapAsked_ = true;
    if (!mapLink_.isUp()) {
        // Asked again at once when it is back; a link waiting to try again
        // tries the next node now.
        if (mapLink_.isDown()) mapLink_.reconnectNow("the slot map is needed");
        return;
    }
    mapAsked_ = false;
    mapLink_.send({"CLUSTER", "SLOTS"}, [this](const redisReply* reply) { onMapRead(reply); });
}

void RedisDirectory::onMapRead(const redisReply* reply) {
    mapAsked_ = false;
    rerouting_ = false;
    if (stopping_) return;
    std::string error;
    std::optional<SlotMap> map = reply != nullptr ? SlotMap::read(reply, error) : std::nullopt;
    if (map) {
        useMap(std::move(*map));
    } else if (reply != nullptr && starting_) {
        startError_ = mapLink_.address() + " gives no map of a Redis Cluster's slots: " + error;
    } else if (reply != nullptr) {
        badData_.raise("cannot read the cluster's slot map: " + error);
    }
    std::vector<std::function<void()>> waiting;
    waiting.swap(afterReroute_);
    for (const auto& then : waiting) then();
    if (resendAfterReroute_ && map) {
        resendAfterReroute_ = false;
        outbox_.sendAgain();
    }
    releaseHeldBack();
    if (!allUp() || !afterReroute_.empty()) reroute({}, timings_.mapRetry);
}

void RedisDirectory::useMap(SlotMap map) {
    std::vector<RedisShard*> byPrimary;
    for (const RedisAddress& primary : map.primaries()) {
        const std::string address = joinHostPort(primary.host, primary.port);
        const auto known =
            std::ranges::find_if(shards_, [&](const auto& shard) { return shard->commands.address() == address; });
        byPrimary.push_back(known != shards_.end() ? known->get() : &addShard(primary.host, primary.port));
    }
    slots_ = std::move(map);
    shardOfPrimary_ = byPrimary;
    for (const auto& shard : shards_) {
        const bool serves = std::ranges::find(byPrimary, shard.get()) != byPrimary.end();
        if (shard->serving && !serves) {
            retire(*shard);
        } else if (!shard->serving && serves) {
            shard->serving = true;
            shard->commands.start();
            shard->subscriptions.start();
        }
    }
    if (lostLinks_.erase("slot map") > 0) {
        ++reconnects_;
        warn("reached the Redis Cluster again (slot map)");
    }
    subscribeWhereServed();
}

void RedisDirectory::retire(RedisShard& shard) {
    shard.serving = false;
    warn(shard.commands.address() + " is no longer a primary of the cluster; others serve its slots");
    lostLinks_.erase(linkName(shard, "commands"));
    lostLinks_.erase(linkName(shard, "subscriptions"));
    // What waits there is answered as lost, and its channels go elsewhere.
    shard.commands.fail("no longer a primary of the cluster");
    shard.subscriptions.fail("no longer a primary of the cluster");
    shard.commands.stop();
    shard.subscriptions.stop();
}

void RedisDirectory::subscribeWhereServed() {
    for (auto& [roomId, channel] : channels_) {
        if (channel.on != 0 || (channel.connections == 0 && channel.waiting.empty())) continue;
        RedisShard& shard = shardOfRoom(roomId);
        if (shard.subscriptions.isUp()) subscribe(shard, roomId, channel);
    }
}

}  // namespace gocl::server::cluster

/*
 * Finds the shard that serves a command's slot and sends the command there; a reply saying the
 * slot is not served there has the slot map read and the command sent again. The path is send,
 * sendToSlot, reroute, the timer, readMap, onMapRead, use, then the callbacks held in
 * afterReroute_. One reading at a time serves all who wait, which rerouting_ keeps. On one Redis
 * none of that runs: everything goes to the first shard, so addShard must come before any send.
 */
#include "routing.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <utility>

#include "address.hpp"
#include "key_slot.hpp"
#include "redis_replies.hpp"

namespace gocl::server::cluster {

namespace {

// A command sent where its slot is not served is sent again a few times, as
// a slot moves or a shard fails over.
constexpr int rerouteTries = 20;

// Each word's head and tail are joined into one owned string, so later tries do not lean on the
// caller's buffers.
std::shared_ptr<const std::vector<std::string>> copyOf(const RedisLink::Word* words, std::size_t count) {
    auto copy = std::make_shared<std::vector<std::string>>();
    copy->reserve(count);
    for (const RedisLink::Word* word = words; word != words + count; ++word) {
        copy->emplace_back(word->head).append(word->tail);
    }
    return copy;
}

}  // namespace

Routing::Routing(asio::io_context& loop, const RedisTarget& target)
    : loop_(loop),
      target_(target),
      timings_(target.timings),
      clustered_(!target.clusterSeeds.empty()),
      nowhere_(loop, target, 0),
      mapLink_(loop, target),
      mapTimer_(loop) {
    if (clustered_) followMap();
}

RedisShard& Routing::addShard(const std::string& host, const std::string& port) {
    RedisTarget target = target_;
    target.host = host;
    target.port = port;
    // The id is the position plus one, as shardNumbered expects: the third shard is id 3 at index
    // 2. This holds because no shard is ever removed or reordered.
    const std::uint64_t id = shards_.size() + 1;
    RedisShard& shard = *shards_.emplace_back(std::make_unique<RedisShard>(loop_, target, id));
    // A replica, or a primary being demoted, is never written to.
    shard.commands.primaryOnly = clustered_;
    shard.subscriptions.primaryOnly = clustered_;
    if (hooks_.added) hooks_.added(shard);
    return shard;
}

void Routing::start() {
    if (!clustered_) return;
    mapLink_.start();
    // The link is rarely up yet when the timer fires; readMap then leaves mapAsked_ set, and onUp
    // sends the question.
    reroute({}, std::chrono::milliseconds(0));
}

void Routing::finish() {
    mapTimer_.cancel();
    mapLink_.stop();
}

RedisShard& Routing::shardOfSlot(std::uint16_t slot) {
    if (!clustered_) return *shards_.front();
    // shardOf gives an index into the map's primaries, and shardOfPrimary_ follows the same order.
    // Before the first map, every slot leads to nowhere_.
    const std::optional<std::size_t> primary = slots_ ? slots_->shardOf(slot) : std::nullopt;
    return primary ? *shardOfPrimary_[*primary] : nowhere_;
}

RedisShard& Routing::shardOfRoom(const std::string& roomId) {
    return clustered_ ? shardOfSlot(roomSlot(roomId)) : *shards_.front();
}

bool Routing::allUp() const {
    if (clustered_ && (!slots_ || slots_->uncoveredSlots() > 0)) return false;
    // A retired shard is passed over, so its ended links do not keep this false.
    return std::ranges::all_of(shards_, [](const auto& shard) { return !shard->serving || shard->isUp(); });
}

std::string Routing::linkName(const RedisShard& shard, const char* link) const {
    return clustered_ ? std::string(link) + " on " + shard.commands.address() : std::string(link);
}

bool Routing::misrouted(const redisReply* reply) const {
    // The address a MOVED or ASK carries is not used; the new map decides where the next try goes.
    return clustered_ && (isRefusal(reply, "MOVED") || isRefusal(reply, "ASK") || isRefusal(reply, "TRYAGAIN") ||
                          isRefusal(reply, "CLUSTERDOWN"));
}

void Routing::send(std::uint16_t slot, std::initializer_list<RedisLink::Word> words, RedisLink::OnReply onReply) {
    if (!clustered_) return shards_.front()->commands.send(words, std::move(onReply));
    sendToSlot(slot, copyOf(words.begin(), words.size()), std::move(onReply), rerouteTries);
}

void Routing::send(std::uint16_t slot, const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply) {
    if (!clustered_) return shards_.front()->commands.send(words, std::move(onReply));
    sendToSlot(slot, copyOf(words.data(), words.size()), std::move(onReply), rerouteTries);
}

void Routing::sendToSlot(std::uint16_t slot, const std::shared_ptr<const std::vector<std::string>>& words,
                         RedisLink::OnReply onReply, int triesLeft) {
    // The view lasts for this call only; the lambda holds the strings themselves for a further
    // try.
    const std::vector<RedisLink::Word> view(words->begin(), words->end());
    shardOfSlot(slot).commands.send(
        view, [this, slot, words, triesLeft, onReply = std::move(onReply)](const redisReply* reply) mutable {
            // triesLeft counts this try too: from 20 down to 1 makes at most 20 sends, and the
            // last refusal goes to the caller as it is.
            if (!misrouted(reply) || triesLeft <= 1 || stopping_) return onReply(reply);
            reroute([this, slot, words, triesLeft, onReply = std::move(onReply)]() mutable {
                // The slot is looked up afresh here, so this try follows whatever map is in use by
                // now.
                sendToSlot(slot, words, std::move(onReply), triesLeft - 1);
            });
        });
}

void Routing::followMap() {
    // The seeds first, then the primaries last read: any node answers.
    mapLink_.locate = [this](const std::function<void(const RedisLink::Location&)>& go) {
        // With two seeds and three primaries, turns 0 and 1 take the seeds, 2 to 4 the primaries,
        // and 5 the first seed again. The list is never empty, as a cluster has at least one seed.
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
        if (hooks_.mapLinkDown) hooks_.mapLinkDown(mapProblem_);
        // A reading still waiting for the link ends as failed, so those queued behind it are run.
        // One already sent has mapAsked_ cleared and is left to its own reply.
        if (mapAsked_) onMapRead(nullptr);
    };
}

void Routing::reroute(std::function<void()> then, std::optional<std::chrono::milliseconds> delay) {
    if (then) afterReroute_.push_back(std::move(then));
    // A reading already on its way serves this caller too, and the delay asked for here is then
    // ignored.
    if (rerouting_ || stopping_) return;
    rerouting_ = true;
    mapTimer_.expires_after(delay.value_or(timings_.rerouteDelay));
    mapTimer_.async_wait([this](const std::error_code& error) {
        if (!error) readMap();
    });
}

void Routing::resendAfterReroute() {
    // Set before the call, so that a reading already under way counts for it as well.
    resendAfterReroute_ = true;
    reroute();
}

void Routing::readMap() {
    mapAsked_ = true;
    if (!mapLink_.isUp()) {
        // Asked again at once when it is back; a link waiting to try again
        // tries the next node now.
        if (mapLink_.isDown()) mapLink_.reconnectNow("the slot map is needed");
        // mapAsked_ stays set: onUp sends the question, or onDown ends the reading.
        return;
    }
    mapAsked_ = false;
    mapLink_.send({"CLUSTER", "SLOTS"}, [this](const redisReply* reply) { onMapRead(reply); });
}

void Routing::onMapRead(const redisReply* reply) {
    mapAsked_ = false;
    // Cleared before the callbacks below, so that one of them calling reroute() can start a new
    // reading.
    rerouting_ = false;
    if (stopping_) return;
    std::string error;
    std::optional<SlotMap> map = reply != nullptr ? SlotMap::read(reply, error) : std::nullopt;
    if (map) {
        use(std::move(*map));
    } else if (reply != nullptr && hooks_.mapUnreadable) {
        hooks_.mapUnreadable(error);
    }
    std::vector<std::function<void()>> waiting;
    // A callback may queue itself again; the swap keeps the list being walked unchanged and leaves
    // the newcomer for the next reading.
    waiting.swap(afterReroute_);
    for (const auto& then : waiting) then();
    // Moving the map out leaves the optional engaged, so this still tells whether one was read.
    // After a failed reading the flag stays set for the next.
    const bool resend = resendAfterReroute_ && map;
    if (resend) resendAfterReroute_ = false;
    if (hooks_.rerouted) hooks_.rerouted(resend);
    // Reading goes on until the map is whole and its links are up. If a callback has already
    // started a reading, this call changes nothing.
    if (!allUp() || !afterReroute_.empty()) reroute({}, timings_.mapRetry);
}

void Routing::use(SlotMap map) {
    std::vector<RedisShard*> byPrimary;
    for (const RedisAddress& primary : map.primaries()) {
        const std::string address = joinHostPort(primary.host, primary.port);
        // Retired shards are searched too, so a primary that comes back keeps its shard and id.
        const auto known =
            std::ranges::find_if(shards_, [&](const auto& shard) { return shard->commands.address() == address; });
        byPrimary.push_back(known != shards_.end() ? known->get() : &addShard(primary.host, primary.port));
    }
    // Replaced together with shardOfPrimary_, since the indexes of one point into the other. Both
    // are in place before any shard is retired, so commands failed there and sent again find the
    // new shards.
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
    if (hooks_.mapUsed) hooks_.mapUsed();
}

void Routing::retire(RedisShard& shard) {
    shard.serving = false;
    // serving is already false here, so the hook sees a shard that allUp() no longer counts. The
    // shard itself stays in shards_.
    if (hooks_.retired) hooks_.retired(shard);
    // What waits there is answered as lost.
    shard.commands.fail("no longer a primary of the cluster");
    shard.subscriptions.fail("no longer a primary of the cluster");
    shard.commands.stop();
    shard.subscriptions.stop();
}

}  // namespace gocl::server::cluster

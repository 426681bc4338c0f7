// Entering, naming and leaving: what a connection asks of the whole room.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "envelope.hpp"
#include "key_slot.hpp"
#include "names.hpp"
#include "notices.hpp"  // rosterLimit
#include "redis_replies.hpp"
#include "sharded_scripts.hpp"

namespace gocl::server::cluster {

namespace {

// How many times a newcomer's entry is asked again while the nodes register
// again.
constexpr int entryTries = 40;

// Refused while this node, or every node, registers again: asked again later.
bool isNotYet(const redisReply* reply) { return isRefusal(reply, "SETTLING") || isRefusal(reply, "FENCED"); }

std::optional<Directory::Entry> entryOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return std::nullopt;
    const auto created = integerOf(reply->element[0]);
    const auto members = integerOf(reply->element[1]);
    if (!created || !members || *members < 0) return std::nullopt;
    return Directory::Entry{*created == 1, static_cast<std::size_t>(*members)};
}

// A won name: the count of the others, then some of their names.
std::optional<Directory::Claimed> claimedOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return std::nullopt;
    const auto count = integerOf(reply->element[0]);
    if (!count || *count < 0 || reply->elements - 1 > rosterLimit) return std::nullopt;
    Directory::Claimed claimed{.won = true, .others = {.names = {}, .count = static_cast<std::size_t>(*count)}};
    for (std::size_t i = 1; i < reply->elements; ++i) {
        if (!isText(reply->element[i])) return std::nullopt;
        claimed.others.names.emplace_back(textOf(*reply->element[i]));
    }
    return claimed;
}

}  // namespace

RedisDirectory::RedisDirectory(asio::io_context& loop, const RedisTarget& target, const std::string& keyNamespace)
    : loop_(loop),
      nodeId_(randomId()),
      keyNamespace_(keyNamespace),
      target_(target),
      timings_(target.timings),
      routing_(loop, target),
      channels_(nodeId_, {.heard =
                              [this](const std::string& roomId, const Event& event) {
                                  if (hooks_.heard) hooks_.heard(roomId, event);
                              },
                          .pace = [this](const std::string& roomId, std::string_view node,
                                         bool hold) { onPaceMessage(roomId, node, hold); },
                          .badData = [this](const std::string& text) { badData_.raise(text); },
                          .lost = [this](const std::string& text) { lossWarning_.raise(text); }}),
      heartbeat_(loop),
      stopTimer_(loop),
      announceTimer_(loop),
      paceTimer_(loop),
      settleTimer_(loop) {
    for (const char* what : {"alive", "tokens", "rooms", "purged", "purged-at", "purging", "settling"}) {
        nodeKeys_.push_back(keyNamespace + ":{nodes}:" + what);
    }
    nodesSlot_ = keySlot(nodeKeys_.front());
    announceChannel_ = keyNamespace + ":{nodes}:announce";
    followRouting();
    if (routing_.clustered()) {
        publishCommand_ = "SPUBLISH";
        subscribeCommand_ = "SSUBSCRIBE";
        unsubscribeCommand_ = "SUNSUBSCRIBE";
        return;
    }
    routing_.addShard(target.host, target.port).serving = true;
    if (!target.sentinels.empty()) followSentinels(target);
}

RedisDirectory::RoomKeys RedisDirectory::keysOf(const std::string& roomId) const {
    return {roomKey(keyNamespace_, roomId, "connections"),   roomKey(keyNamespace_, roomId, "names"),
            roomKey(keyNamespace_, roomId, "tokens"),        roomKey(keyNamespace_, roomId, "backlog"),
            roomKey(keyNamespace_, roomId, "backlog-bytes"), roomKey(keyNamespace_, roomId, "chat"),
            roomKey(keyNamespace_, roomId, "looks")};
}

std::optional<std::string> RedisDirectory::roomOfChannel(std::string_view channel) const {
    constexpr std::string_view open = ":{r", close = "}:chat";
    if (channel.size() < keyNamespace_.size() + open.size() + close.size() || !channel.starts_with(keyNamespace_) ||
        channel.substr(keyNamespace_.size()).substr(0, open.size()) != open || !channel.ends_with(close)) {
        return std::nullopt;
    }
    const std::size_t start = keyNamespace_.size() + open.size();
    return std::string(channel.substr(start, channel.size() - start - close.size()));
}

void RedisDirectory::followSentinels(const RedisTarget& target) {
    sentinels_ = std::make_unique<SentinelLocator>(loop_, target);
    RedisShard& shard = *routing_.shards().front();
    for (RedisLink* link : {&shard.commands, &shard.subscriptions}) {
        link->locate = [this](const std::function<void(const RedisLink::Location&)>& go) { sentinels_->ask(go); };
        link->primaryOnly = true;
    }
    sentinels_->onMoved = [this](const std::string& address) { onPrimaryMoved(address); };
}

// Both links go to the new primary at once, and the node registers again
// there: a promoted replica may have missed the last writes.
void RedisDirectory::onPrimaryMoved(const std::string& address) {
    bool moved = false;
    RedisShard& shard = *routing_.shards().front();
    for (RedisLink* link : {&shard.commands, &shard.subscriptions}) {
        if (link->address() == address && !link->isDown()) continue;
        moved = true;
        link->reconnectNow("the sentinels moved the primary to " + address);
    }
    if (moved) warn("the sentinels name a new primary: " + address);
}

std::string RedisDirectory::whereRedisIs() const {
    if (sentinels_) return "through " + sentinels_->describe();
    if (!routing_.clustered()) return "at " + routing_.shards().front()->commands.address();
    std::string seeds;
    for (const RedisAddress& seed : target_.clusterSeeds) {
        seeds += (seeds.empty() ? "" : ", ") + joinHostPort(seed.host, seed.port);
    }
    return "in the cluster at " + seeds;
}

bool RedisDirectory::connectAtStart(std::string& error, std::string& notYet) {
    if (sentinels_) sentinels_->start();
    routing_.start();
    for (const auto& shard : routing_.shards()) {
        shard->commands.start();
        shard->subscriptions.start();
    }
    const auto deadline = std::chrono::steady_clock::now() + timings_.start;
    // Registered too, so that the first newcomer is answered at once.
    while (startError_.empty() && !(allUp() && !lease_.token().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        if (loop_.stopped()) loop_.restart();
        loop_.run_one_until(deadline);
    }
    starting_ = false;
    const bool absent = routing_.clustered()
                            ? !routing_.mapLink().everConnected()
                            : std::ranges::none_of(routing_.shards(), [](const auto& shard) {
                                  return shard->commands.everConnected() || shard->subscriptions.everConnected();
                              });
    if (absent && !allUp()) {
        // A reboot may start this node before Redis: wait for it, as for a
        // Redis lost later.
        notYet = !startError_.empty()   ? startError_
                 : routing_.clustered() ? "no node answers (" + routing_.mapProblem() + ")"
                                        : "no connection yet";
        lostLinks_ = routing_.clustered() ? std::set<std::string>{"slot map"}
                                          : std::set<std::string>{"commands", "subscriptions"};
        startError_.clear();
    } else if (startError_.empty() && !allUp()) {
        startError_ = startProblem();
    }
    if (!startError_.empty()) {
        error = startError_;
        finish();
        return false;
    }
    every(heartbeat_, timings_.heartbeat, &RedisDirectory::beat);
    every(paceTimer_, timings_.paceCheck, &RedisDirectory::keepPace);
    return true;
}

std::string RedisDirectory::startProblem() const {
    const std::optional<SlotMap>& slots = routing_.slots();
    if (!routing_.clustered() || !slots) return "Redis does not answer";
    if (slots->uncoveredSlots() == 0) return "a shard does not answer";
    return "the cluster serves " + std::to_string(slotCount - slots->uncoveredSlots()) + " of " +
           std::to_string(slotCount) + " slots";
}

std::string RedisDirectory::ownerOf(ClientId client) const { return nodeId_ + "/" + std::to_string(client); }

void RedisDirectory::enter(ClientId client, const std::string& roomId, Entry, EntryDone done) {
    // Without Redis nobody can say whether the room or a name is free.
    if (stopping_ || !shardOfRoom(roomId).isUp() || !nodesShard().commands.isUp()) return done(std::nullopt);
    joinChannel(roomId);
    noteRoom(client, roomId, std::move(done), entryTries);
}

void RedisDirectory::noteRoom(ClientId client, const std::string& roomId, EntryDone done, int triesLeft) {
    registration_.counting(client);
    // Noted before the entry counts: a node that dies between the two
    // leaves a room to clear that holds nothing of it, never the reverse.
    // Asked at every entry: it also says whether the nodes are registering
    // again, when no room may be told it is new.
    sendToNodes(sharded::noteRoom, {nodeId_, lease_.token(), roomId},
                [this, client, roomId, triesLeft, done = std::move(done)](const redisReply* reply) mutable {
                    if (retriedLater(reply, client, roomId, done, triesLeft)) return;
                    if (!integerOf(reply)) {
                        if (reply != nullptr && !isNotYet(reply))
                            badData_.raise("unexpected answer to noting a room: " + describe(reply));
                        return done(std::nullopt);
                    }
                    registration_.noted(roomId);
                    askToEnter(client, roomId, std::move(done), triesLeft);
                });
}

void RedisDirectory::askToEnter(ClientId client, const std::string& roomId, EntryDone done, int triesLeft) {
    const RoomKeys keys = keysOf(roomId);
    sendToRoom(
        roomId,
        {"EVAL", sharded::enter, "4", keys.connections, keys.names, keys.tokens, keys.looks, nodeId_, lease_.token()},
        [this, client, roomId, triesLeft, done = std::move(done)](const redisReply* reply) mutable {
            if (retriedLater(reply, client, roomId, done, triesLeft)) return;
            const auto entry = entryOf(reply);
            if (!entry) {
                if (reply != nullptr && !isNotYet(reply))
                    badData_.raise("unexpected answer to entering a room: " + describe(reply));
                return done(std::nullopt);
            }
            // Answered once the room's messages reach this node.
            whenSubscribed(roomId, [entry, done](bool subscribed) { done(subscribed ? entry : std::nullopt); });
        });
}

bool RedisDirectory::retriedLater(const redisReply* reply, ClientId client, const std::string& roomId, EntryDone& done,
                                  int triesLeft) {
    if (!isNotYet(reply) || triesLeft <= 1 || stopping_) return false;
    // The entry did not count: the newcomer waits while this node, or every
    // node, registers again.
    registration_.retrying(client);
    if (isRefusal(reply, "FENCED")) renew();
    retryEntry(client, roomId, std::move(done), triesLeft - 1);
    return true;
}

void RedisDirectory::retryEntry(ClientId client, const std::string& roomId, EntryDone done, int triesLeft) {
    auto timer = std::make_shared<asio::steady_timer>(loop_, timings_.entryRetry);
    timer->async_wait([this, timer, client, roomId, done = std::move(done), triesLeft](const std::error_code&) mutable {
        // Gone meanwhile: its leave took it off the channel already.
        if (!registration_.retryDue(client)) return done(std::nullopt);
        if (stopping_ || !shardOfRoom(roomId).commands.isUp()) {
            leaveChannel(roomId);
            return done(std::nullopt);
        }
        noteRoom(client, roomId, std::move(done), triesLeft);
    });
}

void RedisDirectory::claim(ClientId client, const std::string& roomId, const std::string& name, Roster,
                           ClaimDone done) {
    if (stopping_) return done(std::nullopt);
    // The others are named from the room's record in Redis, which holds
    // those of every node, this one's too.
    static const std::string most = std::to_string(rosterLimit);
    const RoomKeys keys = keysOf(roomId);
    sendToRoom(roomId,
               {"EVAL", sharded::claim, "3", keys.names, keys.tokens, keys.looks, nodeId_, lease_.token(), name,
                ownerOf(client), most, lookOf(name)},
               [this, done = std::move(done)](const redisReply* reply) {
                   if (integerOf(reply) == 0) return done(Claimed{});
                   const auto claimed = claimedOf(reply);
                   if (!claimed) {
                       if (isRefusal(reply, "FENCED")) {
                           renew();
                       } else if (reply != nullptr) {
                           badData_.raise("unexpected answer to claiming a name: " + describe(reply));
                       }
                       return done(std::nullopt);
                   }
                   done(claimed);
               });
}

void RedisDirectory::leave(ClientId client, const std::string& roomId, const std::string& name) {
    switch (registration_.leave(client)) {
        case Registration::Leave::nothing:
            return;  // refused before Redis heard of it
        case Registration::Leave::channel:
            return leaveChannel(roomId);  // its entry never counted
        case Registration::Leave::counted:
            break;
    }
    leaveChannel(roomId);
    if (stopping_) return;
    // While Redis is away the node registers what it has when it is back,
    // and only then can the other nodes hear that this member left.
    if (!shardOfRoom(roomId).commands.isUp()) {
        if (!name.empty()) registration_.leftUnheard({roomId, ownerOf(client), name});
        return;
    }
    // Refused only when this node must register again, which it then does
    // from what it has: without this connection.
    const RoomKeys keys = keysOf(roomId);
    sendToRoom(roomId,
               {"EVAL", sharded::leave, "6", keys.connections, keys.names, keys.tokens, keys.backlog, keys.backlogBytes,
                keys.looks, nodeId_, lease_.token(), ownerOf(client), name, name.empty() ? "" : lookOf(name)},
               [this, roomId](const redisReply* reply) {
                   if (isRefusal(reply, "FENCED")) return renew();
                   if (integerOf(reply) == 0) forgetRoom(roomId);
               });
}

void RedisDirectory::forgetRoom(const std::string& roomId) {
    // A connection here since is noted already, or will be after this.
    if (stopping_ || channels_.connections(roomId) > 0 || !registration_.forget(roomId)) return;
    sendToNodes(sharded::forgetRoom, {nodeId_, roomId}, [](const redisReply*) {});
}

Directory::Status RedisDirectory::status() const {
    Status status{.answers = !stopping_ && lostLinks_.empty() && allUp(),
                  .reconnects = reconnects_,
                  .messagesLost = channels_.lostMessages(),
                  .problem = {}};
    if (status.answers) return status;
    if (stopping_) {
        status.problem = "stopping";
    } else if (!lostLinks_.empty()) {
        status.problem = "no link for";
        for (const std::string& link : lostLinks_) status.problem += (link == *lostLinks_.begin() ? " " : ", ") + link;
    } else {
        status.problem = startProblem();
    }
    return status;
}

void RedisDirectory::every(asio::steady_timer& timer, std::chrono::milliseconds interval,
                           void (RedisDirectory::*step)()) {
    timer.expires_after(interval);
    timer.async_wait([this, &timer, interval, step](const std::error_code& error) {
        if (error || stopping_) return;
        (this->*step)();
        every(timer, interval, step);
    });
}

void RedisDirectory::settle(std::chrono::milliseconds limit, const std::function<void()>& done) {
    outbox_.settleFromHere();
    settleBy_ = std::chrono::steady_clock::now() + limit;
    settled_ = done;
    checkSettled();
}

void RedisDirectory::checkSettled() {
    if (!settled_) return;
    const auto [held, unconfirmed] = outbox_.waiting();
    const auto now = std::chrono::steady_clock::now();
    // What members said while the node may have been taken for gone waits
    // for it to register again, which Redis back in time allows.
    const bool atGate = gated() && hooks_.waitsAtGate && hooks_.waitsAtGate();
    if ((held || unconfirmed || atGate) && now < settleBy_) {
        // A Redis back meanwhile is reached now, not at the link's next
        // try, which may be seconds away.
        for (const auto& shard : routing_.shards()) {
            if (!shard->serving) continue;
            if (shard->commands.isDown()) shard->commands.reconnectNow("stopping");
            if (shard->subscriptions.isDown()) shard->subscriptions.reconnectNow("stopping");
        }
        // On one Redis a heartbeat shows what it carried out: one now,
        // rather than at the next second.
        if (!held && unconfirmed && !routing_.clustered()) beat();
        settleTimer_.expires_after(std::min<std::chrono::steady_clock::duration>(settleCheck, settleBy_ - now));
        settleTimer_.async_wait([this](const std::error_code& error) {
            if (!error) checkSettled();
        });
        return;
    }
    // What waits for a shard that is away goes nowhere once the node
    // stops, whenever it was said.
    if (held || unconfirmed || outbox_.holdsAny()) tellUnsent(held || unconfirmed);
    std::function<void()> done;
    done.swap(settled_);
    done();
}

void RedisDirectory::tellUnsent(bool withUnconfirmed) {
    const std::map<std::string, std::size_t> lines = outbox_.unsent(withUnconfirmed);
    std::size_t total = 0;
    for (const auto& [roomId, count] : lines) {
        total += count;
        if (hooks_.heard) hooks_.heard(roomId, Event::counted(Event::Kind::unsent, count));
    }
    if (total == 0) return;
    // Room identifiers are the rooms' keys: they are counted, never shown.
    warn("stopping: " + std::to_string(total) + (total == 1 ? " line" : " lines") + " said here, in " +
         std::to_string(lines.size()) + (lines.size() == 1 ? " room" : " rooms") +
         ", may not have reached the other nodes: Redis did not take " + (total == 1 ? "it" : "them") + " in time");
}

void RedisDirectory::stop() {
    if (stopping_) return;
    stopping_ = true;
    routing_.stop();
    settleTimer_.cancel();
    heartbeat_.cancel();
    announceTimer_.cancel();
    paceTimer_.cancel();
    // The node's names come free at once rather than when it expires, and
    // its rooms hear its members leave; what it cannot clear in time, the
    // other nodes do.
    sendToNodes(sharded::reset, {nodeId_, lease_.token(), "", "0", "0"}, [this](const redisReply* reply) {
        if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return finish();
        std::vector<std::string> rooms;
        for (std::size_t i = 1; i < reply->elements; ++i) {
            if (isText(reply->element[i])) rooms.emplace_back(textOf(*reply->element[i]));
        }
        purgeNode(nodeId_, lease_.token(), rooms, [this] { finish(); });
    });
    stopTimer_.expires_after(timings_.farewell);
    stopTimer_.async_wait([this](const std::error_code&) { finish(); });
}

void RedisDirectory::finish() {
    stopTimer_.cancel();
    routing_.finish();
    for (const auto& shard : routing_.shards()) {
        shard->commands.stop();
        shard->subscriptions.stop();
    }
    if (sentinels_) sentinels_->stop();
}

}  // namespace gocl::server::cluster

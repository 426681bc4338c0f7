#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <optional>
#include <random>
#include <utility>

#include "envelope.hpp"
#include "redis_scripts.hpp"

namespace gocl::server::cluster {
namespace {

// Marks a message about the room's pace; names never hold control
// characters and notices start with '*', so no chat message starts so.
constexpr char paceMark = '\x01';
constexpr auto paceCheckInterval = std::chrono::milliseconds(250);
// How long a stopping node waits for Redis to take its leave.
constexpr auto farewellLimit = std::chrono::milliseconds(1000);
constexpr auto startLimit = std::chrono::seconds(5);

// Names a node, and each of its registrations: 64 random bits.
std::string randomId() {
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (std::size_t i = 0; i < nodeIdLength; ++i) id.push_back("0123456789abcdef"[digit(source)]);
    return id;
}

std::string lifetimeText() { return std::to_string(nodeLifetime.count()); }

// The error a fenced script answers with starts with this word.
bool isRefusal(const redisReply* reply, std::string_view word) {
    return reply != nullptr && reply->type == REDIS_REPLY_ERROR &&
           std::string_view(reply->str, reply->len).starts_with(word);
}

// How often, and how many times, a newcomer's entry is asked again while the
// nodes register again.
constexpr auto entryRetryInterval = std::chrono::milliseconds(250);
constexpr int entryTries = 40;

std::string_view textOf(const redisReply& reply) { return {reply.str, reply.len}; }

bool isText(const redisReply* reply) {
    return reply != nullptr && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS);
}

std::optional<long long> integerOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return reply->integer;
}

std::optional<Directory::Entry> entryOf(const redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return std::nullopt;
    const auto created = integerOf(reply->element[0]);
    const auto members = integerOf(reply->element[1]);
    if (!created || !members || *members < 0) return std::nullopt;
    return Directory::Entry{*created == 1, static_cast<std::size_t>(*members)};
}

// PING's answer on a subscription connection: "pong" in a list when it has
// channels, PONG on its own when it has none.
bool isPong(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STATUS) return textOf(reply) == "PONG";
    return reply.type == REDIS_REPLY_ARRAY && reply.elements >= 1 && isText(reply.element[0]) &&
           textOf(*reply.element[0]) == "pong";
}

// What a reply that is not the expected one says, for the log.
std::string describe(const redisReply* reply) {
    if (reply == nullptr) return "no reply";
    if (reply->type == REDIS_REPLY_ERROR) return "error " + std::string(textOf(*reply).substr(0, 200));
    return "a reply of type " + std::to_string(reply->type);
}

}  // namespace

RedisDirectory::RedisDirectory(asio::io_context& loop, const RedisTarget& target, const std::string& keyNamespace)
    : loop_(loop),
      nodeId_(randomId()),
      scripts_(keyNamespace),
      channelPrefix_(keyNamespace + ":chat:"),
      namesPrefix_(keyNamespace + ":names:"),
      commands_(loop, target),
      subscriptions_(loop, target),
      heartbeat_(loop),
      stopTimer_(loop),
      announceTimer_(loop),
      paceTimer_(loop) {
    commands_.onUp = [this] { onCommandsUp(); };
    subscriptions_.onUp = [this] { onSubscriptionsUp(); };
    commands_.onDown = [this](const std::string& why) { onDown("commands", why); };
    subscriptions_.onDown = [this](const std::string& why) {
        onDown("subscriptions", why);
        onSubscriptionsDown();
    };
    commands_.onDrained = [this] {
        if (hooks_.uncongested) hooks_.uncongested();
    };
    subscriptions_.onPush = [this](const redisReply& reply) { onPush(reply); };
    // A subscribed connection takes only a few commands; PING is one of them.
    subscriptions_.onProbe = [this] { subscriptions_.sendExpectingPush({"PING"}); };
    commands_.onPush = [this](const redisReply& reply) {
        badData_.raise("skipped a reply from Redis that nothing asked for: " + describe(&reply));
    };
}

bool RedisDirectory::connectAtStart(std::string& error, std::string& notYet) {
    commands_.start();
    subscriptions_.start();
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (startError_.empty() && !(commands_.isUp() && subscriptions_.isUp()) &&
           std::chrono::steady_clock::now() < deadline) {
        if (loop_.stopped()) loop_.restart();
        loop_.run_one_until(deadline);
    }
    starting_ = false;
    const bool absent = !commands_.everConnected() && !subscriptions_.everConnected();
    if (absent && !(commands_.isUp() && subscriptions_.isUp())) {
        // A reboot may start this node before Redis: wait for it, as for a
        // Redis lost later.
        notYet = startError_.empty() ? "no connection yet" : startError_;
        lostLinks_ = {"commands", "subscriptions"};
        startError_.clear();
    } else if (startError_.empty() && !(commands_.isUp() && subscriptions_.isUp())) {
        startError_ = "Redis does not answer";
    }
    if (!startError_.empty()) {
        error = startError_;
        commands_.stop();
        subscriptions_.stop();
        return false;
    }
    every(heartbeat_, heartbeatInterval, &RedisDirectory::beat);
    every(paceTimer_, paceCheckInterval, &RedisDirectory::keepPace);
    return true;
}

std::string RedisDirectory::ownerOf(ClientId client) const { return nodeId_ + "/" + std::to_string(client); }

void RedisDirectory::enter(ClientId client, const std::string& roomId, Entry, EntryDone done) {
    // Without Redis nobody can say whether the room or a name is free.
    if (stopping_ || !commands_.isUp() || !subscriptions_.isUp()) return done(std::nullopt);
    joinChannel(roomId);
    askToEnter(client, roomId, std::move(done), entryTries);
}

void RedisDirectory::askToEnter(ClientId client, const std::string& roomId, EntryDone done, int triesLeft) {
    counted_.insert(client);
    commands_.send({"EVAL", scripts_.enter, "0", nodeId_, token_, roomId},
                   [this, client, roomId, triesLeft, done = std::move(done)](const redisReply* reply) mutable {
                       const bool notYet = isRefusal(reply, "SETTLING") || isRefusal(reply, "FENCED");
                       if (notYet && triesLeft > 1 && !stopping_) {
                           // The entry did not count: the newcomer waits while this node,
                           // or every node, registers again.
                           counted_.erase(client);
                           retryingEntries_.insert(client);
                           if (isRefusal(reply, "FENCED")) renew();
                           return retryEntry(client, roomId, std::move(done), triesLeft - 1);
                       }
                       const auto entry = entryOf(reply);
                       if (!entry) {
                           if (reply != nullptr && !notYet)
                               badData_.raise("unexpected answer to entering a room: " + describe(reply));
                           return done(std::nullopt);
                       }
                       // Answered once the room's messages reach this node.
                       whenSubscribed(roomId,
                                      [entry, done](bool subscribed) { done(subscribed ? entry : std::nullopt); });
                   });
}

void RedisDirectory::retryEntry(ClientId client, const std::string& roomId, EntryDone done, int triesLeft) {
    auto timer = std::make_shared<asio::steady_timer>(loop_, entryRetryInterval);
    timer->async_wait([this, timer, client, roomId, done = std::move(done), triesLeft](const std::error_code&) mutable {
        // Gone meanwhile: its leave took it off the channel already.
        if (retryingEntries_.erase(client) == 0) return done(std::nullopt);
        if (stopping_ || !commands_.isUp()) {
            leaveChannel(roomId);
            return done(std::nullopt);
        }
        askToEnter(client, roomId, std::move(done), triesLeft);
    });
}

void RedisDirectory::claim(ClientId client, const std::string& roomId, const std::string& name, ClaimDone done) {
    if (stopping_) return done(std::nullopt);
    commands_.send({"EVAL", scripts_.claim, "0", nodeId_, token_, roomId, name, ownerOf(client)},
                   [this, done = std::move(done)](const redisReply* reply) {
                       const auto won = integerOf(reply);
                       if (!won) {
                           if (isRefusal(reply, "FENCED")) {
                               renew();
                           } else if (reply != nullptr) {
                               badData_.raise("unexpected answer to claiming a name: " + describe(reply));
                           }
                           return done(std::nullopt);
                       }
                       done(*won == 1);
                   });
}

void RedisDirectory::leave(ClientId client, const std::string& roomId, const std::string& name) {
    if (retryingEntries_.erase(client) > 0) return leaveChannel(roomId);  // its entry never counted
    if (counted_.erase(client) == 0) return;                              // refused before Redis heard of it
    leaveChannel(roomId);
    if (stopping_) return;
    // While Redis is away the node registers what it has when it is back,
    // and only then can the other nodes hear that this member left.
    if (!commands_.isUp()) {
        if (!name.empty()) unannouncedLeaves_.emplace_back(roomId, name);
        return;
    }
    // Refused only when this node must register again, which it then does
    // from what it has: without this connection.
    commands_.send({"EVAL", scripts_.leave, "0", nodeId_, token_, roomId, ownerOf(client), name},
                   [this](const redisReply* reply) {
                       if (isRefusal(reply, "FENCED")) renew();
                   });
}

void RedisDirectory::publish(const std::string& roomId, std::string_view message) {
    if (stopping_) return;
    // What Redis cannot take now waits here, in order, up to a bound, and
    // goes out once the link is back.
    if (!commands_.isUp() || fenced()) return holdBack(roomId, message);
    sendPublish(roomId, message);
}

bool RedisDirectory::congested() const { return commands_.isUp() && commands_.backlog() > congestionMark; }

bool RedisDirectory::fenced() const {
    return !leaseUntil_ || std::chrono::steady_clock::now() > *leaseUntil_ - leaseMargin || registrationsPending_ > 0;
}

void RedisDirectory::holdBack(const std::string& roomId, std::string_view message) {
    if (heldBackBytes_ + message.size() > publishBacklogLimit) {
        overloaded_.raise("Redis is not keeping up; messages for other nodes are dropped");
        // Its number goes unused, so that the other nodes count it lost.
        ++sequences_[roomId];
        return;
    }
    heldBackBytes_ += message.size();
    heldBack_.emplace_back(roomId, message);
}

void RedisDirectory::releaseHeldBack() {
    if (heldBack_.empty() || fenced() || !commands_.isUp()) return;
    std::vector<std::pair<std::string, std::string>> held;
    held.swap(heldBack_);
    heldBackBytes_ = 0;
    for (const auto& [roomId, message] : held) sendPublish(roomId, message);
}

void RedisDirectory::dropHeldBack(const std::string& roomId, const std::string& name) {
    const std::string speech = name + ": ";
    std::erase_if(heldBack_, [&](const auto& held) {
        const bool drop = held.first == roomId && held.second.starts_with(speech);
        if (drop) heldBackBytes_ -= held.second.size();
        return drop;
    });
}

void RedisDirectory::sendPublish(const std::string& roomId, std::string_view message) {
    if (commands_.backlog() > publishBacklogLimit) {
        overloaded_.raise("Redis is not keeping up; messages for other nodes are dropped");
        ++sequences_[roomId];
        return;
    }
    // Redis drops it when this node's token is no longer current; its count
    // then goes unused and the other nodes tell their members it was lost.
    std::uint64_t& sequence = sequences_[roomId];
    commands_.sendUnanswered({"EVAL", scripts_.publish, "0", nodeId_, token_, roomId,
                              RedisLink::Word(envelopeHead(nodeId_, sequence), message)});
    ++sequence;
}

void RedisDirectory::holdRoom(const std::string& roomId, bool hold) {
    if (hold ? !heldHere_.insert(roomId).second : heldHere_.erase(roomId) == 0) return;
    publish(roomId, std::string(1, paceMark) + (hold ? "hold" : "go"));
}

void RedisDirectory::onPaceMessage(const std::string& roomId, std::string_view node, std::string_view what) {
    auto& holders = heldFrom_[roomId];
    const bool wasHeld = !holders.empty();
    if (what == "hold") {
        holders[std::string(node)] = std::chrono::steady_clock::now() + holdLease;
    } else if (what == "go") {
        holders.erase(std::string(node));
    } else {
        badData_.raise("skipped a pace message of unknown kind");
    }
    const bool held = !holders.empty();
    if (!held) heldFrom_.erase(roomId);
    if (held != wasHeld && hooks_.heldElsewhere) hooks_.heldElsewhere(roomId, held);
}

void RedisDirectory::keepPace() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRenewal_ >= holdRenewal) {
        lastRenewal_ = now;
        for (const std::string& roomId : heldHere_) publish(roomId, std::string(1, paceMark) + "hold");
    }
    std::vector<std::string> released;
    for (auto& [roomId, holders] : heldFrom_) {
        std::erase_if(holders, [now](const auto& holder) { return holder.second <= now; });
        if (holders.empty()) released.push_back(roomId);
    }
    for (const std::string& roomId : released) {
        heldFrom_.erase(roomId);
        if (hooks_.heldElsewhere) hooks_.heldElsewhere(roomId, false);
    }
}

void RedisDirectory::joinChannel(const std::string& roomId) {
    Subscription& channel = channels_[roomId];
    if (channel.connections++ > 0 || !subscriptions_.isUp()) return;
    ++channel.subscribesUnconfirmed;
    subscriptions_.sendExpectingPush({"SUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
}

void RedisDirectory::leaveChannel(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return;
    if (--found->second.connections > 0) return;
    if (subscriptions_.isUp()) {
        ++found->second.unsubscribesUnconfirmed;
        subscriptions_.sendExpectingPush({"UNSUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
    }
    dropSubscriptionIfIdle(roomId);
}

void RedisDirectory::whenSubscribed(const std::string& roomId, std::function<void(bool)> then) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || !subscriptions_.isUp()) return then(false);
    if (found->second.subscribesUnconfirmed == 0) return then(true);
    found->second.waiting.push_back(std::move(then));
}

void RedisDirectory::dropSubscriptionIfIdle(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    const Subscription& channel = found->second;
    if (channel.connections == 0 && channel.subscribesUnconfirmed == 0 && channel.unsubscribesUnconfirmed == 0 &&
        channel.waiting.empty()) {
        channels_.erase(found);
        sequences_.erase(roomId);
        lossCounter_.forget(roomId);
    }
}

void RedisDirectory::onPush(const redisReply& reply) {
    if (isPong(reply)) return;  // the answer to a probe: the link is alive
    const bool shaped = reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && isText(reply.element[0]) &&
                        isText(reply.element[1]) && textOf(*reply.element[1]).starts_with(channelPrefix_);
    if (!shaped) return badData_.raise("skipped a message from Redis of unknown shape: " + describe(&reply));
    const std::string_view kind = textOf(*reply.element[0]);
    const std::string roomId(textOf(*reply.element[1]).substr(channelPrefix_.size()));
    if (kind == "subscribe") return confirm(roomId, true);
    if (kind == "unsubscribe") return confirm(roomId, false);
    if (kind != "message" || !isText(reply.element[2])) {
        return badData_.raise("skipped a message from Redis of unknown kind");
    }
    const std::optional<Envelope> envelope = openEnvelope(textOf(*reply.element[2]));
    if (!envelope) return badData_.raise("skipped a message without its node and count");
    const std::string_view node = envelope->node;
    if (node == nodeId_) return;  // said here, and heard here already
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return;
    if (envelope->sequence) noteLosses(roomId, lossCounter_.note(roomId, node, *envelope->sequence));
    const std::string_view message = envelope->message;
    if (!message.empty() && message.front() == paceMark) return onPaceMessage(roomId, node, message.substr(1));
    if (hooks_.heard) hooks_.heard(roomId, message);
}

void RedisDirectory::noteLosses(const std::string& roomId, std::uint64_t lost) {
    if (lost == 0) return;
    // Those who would have heard them are told, in one line.
    if (hooks_.heard) {
        hooks_.heard(roomId, "* " + std::to_string(lost) + (lost == 1 ? " message" : " messages") +
                                 " from members on other servers never arrived here");
    }
    lostMessages_ += lost;
    roomsWithLosses_.insert(roomId);
    // Room identifiers are the rooms' keys: they are counted, never shown.
    lossWarning_.raise(std::to_string(lostMessages_) + " messages from other nodes, in " +
                       std::to_string(roomsWithLosses_.size()) +
                       " rooms, never reached this node; Redis dropped them on the way");
}

void RedisDirectory::confirm(const std::string& roomId, bool subscribed) {
    const auto found = channels_.find(roomId);
    std::size_t* unconfirmed = found == channels_.end() ? nullptr
                               : subscribed             ? &found->second.subscribesUnconfirmed
                                                        : &found->second.unsubscribesUnconfirmed;
    if (unconfirmed == nullptr || *unconfirmed == 0) {
        return badData_.raise("skipped a confirmation from Redis for a channel not asked for");
    }
    --*unconfirmed;
    if (subscribed && *unconfirmed == 0) {
        std::vector<std::function<void(bool)>> waiting;
        waiting.swap(found->second.waiting);
        for (const auto& then : waiting) then(true);
    }
    dropSubscriptionIfIdle(roomId);
    if (subscribed) sayIfHearingAgain();
}

Directory::Status RedisDirectory::status() const {
    return {.answers = !stopping_ && lostLinks_.empty() && commands_.isUp() && subscriptions_.isUp(),
            .reconnects = reconnects_,
            .messagesLost = lostMessages_};
}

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

void RedisDirectory::onSubscriptionsDown() {
    std::vector<std::function<void(bool)>> waiting;
    for (auto& [roomId, channel] : channels_) {
        channel.subscribesUnconfirmed = 0;
        channel.unsubscribesUnconfirmed = 0;
        for (auto& then : channel.waiting) waiting.push_back(std::move(then));
        channel.waiting.clear();
    }
    // A channel given up goes with its counts: the room's next messages
    // start them afresh, rather than looking like the ones in between were lost.
    std::erase_if(channels_, [this](const auto& entry) {
        if (entry.second.connections > 0) return false;
        sequences_.erase(entry.first);
        lossCounter_.forget(entry.first);
        return true;
    });
    for (const auto& then : waiting) then(false);
}

void RedisDirectory::onSubscriptionsUp() {
    for (auto& [roomId, channel] : channels_) {
        ++channel.subscribesUnconfirmed;
        subscriptions_.sendExpectingPush({"SUBSCRIBE", RedisLink::Word(channelPrefix_, roomId)});
    }
    sayIfHearingAgain();
}

// The link is back only once every room's messages reach this node again;
// what is said before that is lost, so saying so earlier would be untrue.
void RedisDirectory::sayIfHearingAgain() {
    if (!lostLinks_.contains("subscriptions") || !subscriptions_.isUp()) return;
    for (const auto& [roomId, channel] : channels_) {
        if (channel.subscribesUnconfirmed > 0) return;
    }
    lostLinks_.erase("subscriptions");
    ++reconnects_;
    warn("reached Redis again (subscriptions)");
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
    // What members say waits until the new token is current.
    leaseUntil_.reset();
    const std::string token = randomId();
    const auto sent = std::chrono::steady_clock::now();
    commands_.send({"EVAL", scripts_.reset, "0", nodeId_, token_, token, lifetimeText(),
                    std::to_string(otherNodesBackWithin.count())},
                   [this, token, sent](const redisReply* reply) {
                       renewing_ = false;
                       const auto purged = integerOf(reply);
                       if (!purged) {
                           // Without a reply the link is gone, and this is asked again when it is back.
                           if (reply != nullptr) badData_.raise("unexpected answer to registering: " + describe(reply));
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

void RedisDirectory::every(asio::steady_timer& timer, std::chrono::milliseconds interval,
                           void (RedisDirectory::*step)()) {
    timer.expires_after(interval);
    timer.async_wait([this, &timer, interval, step](const std::error_code& error) {
        if (error || stopping_) return;
        (this->*step)();
        every(timer, interval, step);
    });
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
                   [this](const redisReply* reply) { onBeatAnswered(reply); });
}

void RedisDirectory::onBeatAnswered(const redisReply* reply) {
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
    leaseUntil_ = beatSent_ + nodeLifetime;
    releaseHeldBack();
}

void RedisDirectory::stop() {
    if (stopping_) return;
    stopping_ = true;
    heartbeat_.cancel();
    announceTimer_.cancel();
    paceTimer_.cancel();
    // The node's names come free at once rather than when it expires.
    commands_.send({"EVAL", scripts_.reset, "0", nodeId_, token_, "", "0", "0"},
                   [this](const redisReply*) { finish(); });
    stopTimer_.expires_after(farewellLimit);
    stopTimer_.async_wait([this](const std::error_code&) { finish(); });
}

void RedisDirectory::finish() {
    stopTimer_.cancel();
    commands_.stop();
    subscriptions_.stop();
}

}  // namespace gocl::server::cluster

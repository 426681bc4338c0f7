// What members here say, on its way to the other nodes; and the pace the
// nodes hold each other's talkers to.
#include "redis_directory.hpp"

#include <hiredis/hiredis.h>

#include <utility>

#include "envelope.hpp"

namespace gocl::server::cluster {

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

}  // namespace gocl::server::cluster

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rooms.hpp"

namespace gocl::server::cluster {

// Messages for other nodes are dropped while this much waits for Redis.
inline constexpr std::size_t publishBacklogLimit = 8 << 20;

// What this node has to say to the other nodes, from the moment a member
// says it until Redis is shown to have carried it out: held while the node
// may not publish, then unconfirmed once sent, and sent again, under its
// own count, when the link it went on was lost. It does no I/O: the
// directory sends what it gives out and tells it what Redis answered.
class Outbox {
public:
    struct Message {
        std::string roomId;
        std::string text;
        // The connection that said it; none for a join, a leave or a pace message.
        std::optional<ClientId> speaker;
        // Its count in the room, once it has gone out.
        std::optional<std::uint64_t> sequence;
        std::uint64_t index = 0;     // among every publish of this node
        bool carriedOut = false;     // answered so, on a cluster
        std::uint64_t accepted = 0;  // among every message given to publish
    };
    // What a settle waits for: what was given to publish before it began.
    struct Waiting {
        bool held = false;
        bool unconfirmed = false;
    };

    // `limit` bounds the bytes held and the bytes unconfirmed, each.
    explicit Outbox(std::size_t limit = publishBacklogLimit) : limit_(limit) {}

    // Counts a message given to publish: its number among them.
    std::uint64_t accept() { return ++accepted_; }
    // Keeps it, in order, until `release`; false when it would cross the
    // bound: it is dropped, and its room's count skips a number, so that the
    // other nodes count it lost.
    bool hold(const std::string& roomId, std::string_view text, std::optional<ClientId> speaker,
              std::uint64_t accepted);
    // Offers what is held to `send`, oldest first; what it refuses stays
    // held, in order.
    void release(const std::function<bool(Message&)>& send);
    bool holdsAny() const { return !held_.empty(); }

    // The room's next count, in a new run when the room is new to this node.
    std::uint64_t nextSequence(const std::string& roomId);
    // A message that will never go out: its number goes unused.
    void skip(const std::string& roomId) { (void)nextSequence(roomId); }
    // The node no longer hears the room: its counts start afresh.
    void forgetRoom(const std::string& roomId) { sequences_.erase(roomId); }

    // Kept until shown carried out: its index among every publish. Past
    // the bound the oldest are taken as carried out.
    std::uint64_t sent(const std::string& roomId, std::string_view text, std::optional<ClientId> speaker,
                       std::uint64_t sequence, std::uint64_t accepted);
    std::uint64_t published() const { return published_; }
    // What went out up to `index` is carried out (a heartbeat answered after it).
    void confirmedUpTo(std::uint64_t index);
    // One publish is carried out (a shard's own answer).
    void carriedOut(std::uint64_t index);
    // The link is lost, or the token may be void: what is unconfirmed is
    // held again, ahead of what was held, under its own count.
    void sendAgain();

    // Drops what `speaker` said in `roomId` that is still held: its name is
    // another member's now.
    void dropHeld(const std::string& roomId, ClientId speaker);

    // A settle waits for what was given to publish up to now.
    void settleFromHere() { settleUpTo_ = accepted_; }
    Waiting waiting() const;
    // For each room, how many lines its members said that may never have
    // gone out: those held and, with `withUnconfirmed`, those unconfirmed.
    std::map<std::string, std::size_t> unsent(bool withUnconfirmed) const;

    std::size_t heldBytes() const { return heldBytes_; }
    std::size_t unconfirmedBytes() const { return unconfirmedBytes_; }

private:
    std::size_t limit_;
    std::deque<Message> held_;
    std::size_t heldBytes_ = 0;
    std::deque<Message> unconfirmed_;
    std::size_t unconfirmedBytes_ = 0;
    std::uint64_t published_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t settleUpTo_ = 0;
    // What this node has published to each room it is in, counted.
    std::unordered_map<std::string, std::uint64_t> sequences_;
    // Each room's counts start a new run here.
    std::uint64_t runs_ = 0;
};

}  // namespace gocl::server::cluster

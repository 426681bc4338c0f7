#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "envelope.hpp"
#include "event.hpp"

namespace gocl::server::cluster {

// This node's hold on each room's channel, and what arrives on it: which
// shard it is subscribed on, what is unconfirmed, the backlog's mark, what
// waits while the backlog is read or the room registers again, and the
// messages other nodes sent that never arrived. It does no I/O: the
// directory subscribes, reads and sends as it says, and tells it what came.
class RoomChannels {
public:
    using Waiter = std::function<void(bool)>;
    // Where what it lets through goes.
    struct Sink {
        std::function<void(const std::string& roomId, const Event& event)> heard;
        // Another node holds the room's talkers, or lets them go.
        std::function<void(const std::string& roomId, std::string_view node, bool hold)> pace;
        // What was skipped, and why, in words for the log.
        std::function<void(const std::string& text)> badData;
        // Losses were noted: the totals, in words for the log.
        std::function<void(const std::string& text)> lost;
    };
    // What a confirmation settled.
    struct Confirmed {
        bool asked = false;    // false: nothing of the kind was unconfirmed
        bool settled = false;  // subscribed, with nothing more unconfirmed
        std::vector<Waiter> waiting;
    };
    // What a subscribed channel reads next.
    enum class CatchUp { nothing, learnMark, readBacklog };
    // After a read of the backlog.
    enum class AfterBacklog { gone, readAgain, done };
    // What a lost subscription link leaves.
    struct Cut {
        std::vector<Waiter> waiting;
        std::vector<std::string> dropped;  // rooms given up, gone with their counts
    };

    RoomChannels(std::string nodeId, Sink sink) : nodeId_(std::move(nodeId)), sink_(std::move(sink)) {}

    bool holds(const std::string& roomId) const { return channels_.contains(roomId); }
    std::size_t connections(const std::string& roomId) const;

    // A connection of this node enters the room: true when the channel is
    // on no shard and is to be subscribed where the room is served.
    bool join(const std::string& roomId);
    // A subscription is asked on `shard`.
    void subscribing(const std::string& roomId, std::uint64_t shard);
    // A connection leaves: when it was the last, the shard the channel was
    // on (to unsubscribe there when its link is up); it is then on none.
    std::optional<std::uint64_t> leave(const std::string& roomId);
    void unsubscribing(const std::string& roomId);
    // Drops the room's record once nothing holds or waits on it; true when
    // dropped: its counts start afresh.
    bool dropIfIdle(const std::string& roomId);
    // `then(true)` once the channel is confirmed, at once when it is;
    // `then(false)` at once when the room is unknown or its shard is down.
    void whenSubscribed(const std::string& roomId, bool shardUp, Waiter then);

    // Redis confirmed a subscribe or an unsubscribe, in the order asked.
    Confirmed confirm(const std::string& roomId, bool subscribed);
    bool unsubscribeAsked(const std::string& roomId) const;
    // The shard ended the channel unasked (its slot moved): true when it
    // was on that shard; it is then on none.
    bool moved(const std::string& roomId, std::uint64_t shard);
    // The shard refused a subscription of a room matching `refused`: true
    // when one was unconfirmed there; it is then on none if nothing else is.
    bool refused(std::uint64_t shard, const std::function<bool(const std::string&)>& refusedRoom);
    // Whether a subscribe on `shard` is still unconfirmed.
    bool confirming(std::uint64_t shard) const;
    // The shard's subscription link is lost: what is on it, or waits for
    // it (`servedThere`), is on none, and rooms nobody holds are dropped.
    Cut cut(std::uint64_t shard, const std::function<bool(const std::string&)>& servedThere);
    // Rooms on no shard that `servedThere` serves, to subscribe there.
    std::vector<std::string> offShard(const std::function<bool(const std::string&)>& servedThere) const;
    // Rooms on no shard that something holds or waits on.
    std::vector<std::string> toPlace() const;

    // Subscribed: the first time its mark is learnt; later, the backlog
    // past the mark is read, and what arrives meanwhile waits.
    CatchUp catchUp(const std::string& roomId);
    std::optional<std::string> mark(const std::string& roomId) const;
    void learnt(const std::string& roomId, std::string mark);
    // A push on the room's channel.
    void pushed(const std::string& roomId, std::string_view payload);
    // An entry of the backlog, oldest first; false when the room is gone.
    bool fromBacklog(const std::string& roomId, std::string id, std::string_view payload);
    // The backlog was read: again when cut meanwhile, else what waited goes.
    AfterBacklog backlogRead(const std::string& roomId);

    // The room registers again: what it hears waits until it is answered.
    void registering(const std::string& roomId);
    void registered(const std::string& roomId);

    std::uint64_t lostMessages() const { return lostMessages_; }

private:
    // Subscribing and unsubscribing are confirmed in the order they were asked.
    struct Subscription {
        std::size_t connections = 0;
        std::size_t subscribesUnconfirmed = 0;
        std::size_t unsubscribesUnconfirmed = 0;
        std::vector<Waiter> waiting;  // for the channel to be confirmed
        // The room's backlog up to here is accounted for: after a cut
        // subscription, what came later is taken from it. None until learnt.
        std::optional<std::string> mark;
        // While the backlog is read, what arrives waits, so order holds.
        bool catchingUp = false;
        bool readAgain = false;  // the subscription was cut again meanwhile
        std::vector<std::string> heldPushes;
        // The shard asked to subscribe it; 0 while on none.
        std::uint64_t on = 0;
        // While this node registers the room again, what it hears waits: a
        // member whose name was taken meanwhile is evicted, and its leave
        // told here, before the newcomer who took the name is heard.
        std::size_t registering = 0;
        std::vector<KeptEvent> undelivered;
    };

    void take(const std::string& roomId, const Subscription& channel, std::string_view payload);
    void deliver(const std::string& roomId, const Event& event);
    void noteLosses(const std::string& roomId, std::uint64_t lost);
    void bad(const std::string& text) const {
        if (sink_.badData) sink_.badData(text);
    }

    std::string nodeId_;
    Sink sink_;
    std::unordered_map<std::string, Subscription> channels_;
    LossCounter lossCounter_;
    std::uint64_t lostMessages_ = 0;
    std::unordered_set<std::string> roomsWithLosses_;
};

}  // namespace gocl::server::cluster

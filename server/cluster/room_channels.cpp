/*
 * Keeps one record per room of where its channel is subscribed, and filters what arrives on it
 * before the sink hears it. A join creates the record, subscribing and confirming settle it, and
 * it is erased only when nothing holds or waits on it, or when its link is cut. A push goes
 * through `take`, which drops repeats and notes losses, then `deliver`, unless a backlog read or a
 * registration holds it back. The sink's callbacks may change the records, so rooms are looked up
 * again after calling out.
 */
#include "room_channels.hpp"

#include <algorithm>

namespace gocl::server::cluster {

std::size_t RoomChannels::connections(const std::string& roomId) const {
    const auto found = channels_.find(roomId);
    return found == channels_.end() ? 0 : found->second.connections;
}

bool RoomChannels::join(const std::string& roomId) {
    // Creates the record for a room not seen before. The answer stays true for further joins until
    // `subscribing` names a shard, so a second connection can also find the channel on none.
    Subscription& channel = channels_[roomId];
    ++channel.connections;
    return channel.on == 0;
}

void RoomChannels::subscribing(const std::string& roomId, std::uint64_t shard) {
    // `at` throws for an unknown room, so a join has to come first. The shard is set when the
    // subscribe is asked, not when it is confirmed; being subscribed also takes an unconfirmed
    // count of zero.
    Subscription& channel = channels_.at(roomId);
    ++channel.subscribesUnconfirmed;
    channel.on = shard;
}

std::optional<std::uint64_t> RoomChannels::leave(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.connections == 0) return std::nullopt;
    Subscription& channel = found->second;
    if (--channel.connections > 0) return std::nullopt;
    // No value means others are still in the room or it was not held; a value of 0 means the last
    // one left while the channel was on no shard, so there is nothing to unsubscribe. The record
    // itself stays until `dropIfIdle` or `cut`.
    const std::uint64_t on = channel.on;
    channel.on = 0;
    return on;
}

void RoomChannels::unsubscribing(const std::string& roomId) { ++channels_.at(roomId).unsubscribesUnconfirmed; }

bool RoomChannels::dropIfIdle(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return false;
    const Subscription& channel = found->second;
    // An unconfirmed count keeps the record alive: were it dropped early, a late confirmation
    // would be matched against the fresh record of a room joined again.
    if (channel.connections > 0 || channel.subscribesUnconfirmed > 0 || channel.unsubscribesUnconfirmed > 0 ||
        !channel.waiting.empty()) {
        return false;
    }
    channels_.erase(found);
    lossCounter_.forget(roomId);
    return true;
}

void RoomChannels::whenSubscribed(const std::string& roomId, bool shardUp, Waiter then) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || !shardUp) return then(false);
    // Being on a shard is not enough, since the subscribe may still be unanswered; both conditions
    // together mean confirmed.
    if (found->second.on != 0 && found->second.subscribesUnconfirmed == 0) return then(true);
    // Subscribing, or to be subscribed where the room's slot went.
    found->second.waiting.push_back(std::move(then));
}

RoomChannels::Confirmed RoomChannels::confirm(const std::string& roomId, bool subscribed) {
    Confirmed confirmed;
    const auto found = channels_.find(roomId);
    std::size_t* unconfirmed = found == channels_.end() ? nullptr
                               : subscribed             ? &found->second.subscribesUnconfirmed
                                                        : &found->second.unsubscribesUnconfirmed;
    // A confirmation that matches no request changes nothing and returns with `asked` false.
    if (unconfirmed == nullptr || *unconfirmed == 0) return confirmed;
    confirmed.asked = true;
    --*unconfirmed;
    // After a join, a leave and another join, two subscribes may be unconfirmed: the first
    // confirmation brings the count to 1 and settles nothing, the second brings it to 0 and hands
    // over the waiters. An unsubscribe's confirmation never settles.
    confirmed.settled = subscribed && *unconfirmed == 0;
    if (confirmed.settled) confirmed.waiting.swap(found->second.waiting);
    return confirmed;
}

bool RoomChannels::unsubscribeAsked(const std::string& roomId) const {
    const auto found = channels_.find(roomId);
    return found != channels_.end() && found->second.unsubscribesUnconfirmed > 0;
}

bool RoomChannels::moved(const std::string& roomId, std::uint64_t shard) {
    const auto found = channels_.find(roomId);
    // The shard is compared so that late word from a former shard leaves a newer subscription
    // elsewhere alone. Waiters stay in the record, which lets `toPlace` list the room even with no
    // connection left.
    if (found == channels_.end() || found->second.on != shard) return false;
    found->second.on = 0;
    found->second.subscribesUnconfirmed = 0;
    return true;
}

bool RoomChannels::refused(std::uint64_t shard, const std::function<bool(const std::string&)>& refusedRoom) {
    // One refusal is laid to one room, the first match in an unordered map, so with several
    // matching rooms which one is taken is not fixed.
    const auto found = std::ranges::find_if(channels_, [&](const auto& entry) {
        return entry.second.on == shard && entry.second.subscribesUnconfirmed > 0 && refusedRoom(entry.first);
    });
    if (found == channels_.end()) return false;
    // With another subscribe still unconfirmed the room stays on the shard; at zero it is on none
    // and can be placed again.
    if (--found->second.subscribesUnconfirmed == 0) found->second.on = 0;
    return true;
}

bool RoomChannels::confirming(std::uint64_t shard) const {
    return std::ranges::any_of(channels_, [shard](const auto& entry) {
        return entry.second.on == shard && entry.second.subscribesUnconfirmed > 0;
    });
}

RoomChannels::Cut RoomChannels::cut(std::uint64_t shard, const std::function<bool(const std::string&)>& servedThere) {
    Cut cut;
    for (auto& [roomId, channel] : channels_) {
        // Its own channels, those waiting to be subscribed there, and those
        // given up and waiting for their end.
        const bool here = channel.on == shard || (channel.on == 0 && (channel.connections == 0 || servedThere(roomId)));
        if (!here) continue;
        channel.on = 0;
        // Confirmations asked on the lost link will not come, so the counts are cleared; otherwise
        // the next subscription could never settle.
        channel.subscribesUnconfirmed = 0;
        channel.unsubscribesUnconfirmed = 0;
        // Waiters are handed back rather than called here, since one that touched the channels
        // would disturb the map being walked.
        for (auto& then : channel.waiting) cut.waiting.push_back(std::move(then));
        channel.waiting.clear();
        // Only noted for now: erasing the current entry would invalidate the iterator the loop
        // still needs.
        if (channel.connections == 0) cut.dropped.push_back(roomId);
    }
    // A channel given up goes with its counts: the room's next messages
    // start them afresh, rather than looking like the ones in between were lost.
    for (const std::string& roomId : cut.dropped) {
        channels_.erase(roomId);
        lossCounter_.forget(roomId);
    }
    return cut;
}

std::vector<std::string> RoomChannels::offShard(const std::function<bool(const std::string&)>& servedThere) const {
    std::vector<std::string> rooms;
    for (const auto& [roomId, channel] : channels_) {
        if (channel.on == 0 && servedThere(roomId)) rooms.push_back(roomId);
    }
    return rooms;
}

std::vector<std::string> RoomChannels::toPlace() const {
    std::vector<std::string> rooms;
    for (const auto& [roomId, channel] : channels_) {
        // A room with neither connections nor waiters, kept only for an unsubscribe's
        // confirmation, is not to be subscribed again.
        if (channel.on == 0 && (channel.connections > 0 || !channel.waiting.empty())) rooms.push_back(roomId);
    }
    return rooms;
}

RoomChannels::CatchUp RoomChannels::catchUp(const std::string& roomId) {
    Subscription& channel = channels_.at(roomId);
    // Without a mark there is no point to read the backlog from, so no catching up starts and
    // pushes go straight through.
    if (!channel.mark) return CatchUp::learnMark;
    // Cut again while reading: what was missed since is read next, before
    // anything held is let through.
    if (channel.catchingUp) {
        channel.readAgain = true;
        return CatchUp::nothing;
    }
    channel.catchingUp = true;
    return CatchUp::readBacklog;
}

std::optional<std::string> RoomChannels::mark(const std::string& roomId) const {
    const auto found = channels_.find(roomId);
    return found == channels_.end() ? std::nullopt : found->second.mark;
}

void RoomChannels::learnt(const std::string& roomId, std::string mark) {
    const auto found = channels_.find(roomId);
    if (found != channels_.end()) found->second.mark = std::move(mark);
}

void RoomChannels::pushed(const std::string& roomId, std::string_view payload) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return;
    if (found->second.catchingUp) {
        // Copied into a string of its own, since the payload is only a view that may not outlast
        // the push.
        found->second.heldPushes.emplace_back(payload);
        return;
    }
    take(roomId, found->second, payload);
}

bool RoomChannels::fromBacklog(const std::string& roomId, std::string id, std::string_view payload) {
    // Taking one may have ended the room here.
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return false;
    // The mark moves on before the message is taken, because taking it can erase the record. It
    // moves even for a message that is then skipped, so the same entry is not read again.
    found->second.mark = std::move(id);
    take(roomId, found->second, payload);
    return true;
}

RoomChannels::AfterBacklog RoomChannels::backlogRead(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end()) return AfterBacklog::gone;
    // The channel stays in catching up and the held pushes stay where they are, so the second read
    // still goes ahead of them.
    if (found->second.readAgain) {
        found->second.readAgain = false;
        return AfterBacklog::readAgain;
    }
    found->second.catchingUp = false;
    std::vector<std::string> held;
    // Moved to a local list, as the sink may drop the room midway; hence also the fresh lookup for
    // each payload. A message that was both read from the backlog and held here is dropped in
    // `take` when its count is found repeated.
    held.swap(found->second.heldPushes);
    for (const std::string& payload : held) {
        const auto still = channels_.find(roomId);
        if (still == channels_.end()) return AfterBacklog::gone;
        take(roomId, still->second, payload);
    }
    return AfterBacklog::done;
}

void RoomChannels::registering(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found != channels_.end()) ++found->second.registering;
}

void RoomChannels::registered(const std::string& roomId) {
    const auto found = channels_.find(roomId);
    if (found == channels_.end() || found->second.registering == 0) return;
    // Registrations can overlap: with two under way, the first answer leaves the events held and
    // the second releases them.
    if (--found->second.registering > 0) return;
    std::vector<KeptEvent> held;
    held.swap(found->second.undelivered);
    for (const KeptEvent& event : held) {
        // Goes to the sink directly: through `deliver`, a registration begun by one of these
        // events would hold the rest again.
        if (sink_.heard) sink_.heard(roomId, event.view());
    }
}

void RoomChannels::take(const std::string& roomId, const Subscription& channel, std::string_view payload) {
    const std::optional<Envelope> envelope = openEnvelope(payload);
    if (!envelope) return bad("skipped a message without its node and count");
    const std::string_view node = envelope->node;
    if (node == nodeId_) return;  // said here, and heard here already
    // The record can outlive its last connection while a confirmation is due; nobody is here to
    // hear the message, so it is not counted either.
    if (channel.connections == 0) return;
    if (envelope->sequence) {
        // Counted before the message is decoded, so one skipped below as unreadable is not later
        // taken for lost. Losses are told ahead of the message that revealed them.
        const LossCounter::Noted noted = lossCounter_.note(roomId, node, *envelope->sequence);
        if (noted.repeated) return;  // sent again after a lost link, and heard already
        noteLosses(roomId, noted.lost);
    }
    const std::string_view message = envelope->message;
    // A node of an earlier version sends the words its members read.
    if (!isEvent(message)) return deliver(roomId, Event::olderText(message));
    const std::optional<Event> event = decodeEvent(message);
    if (!event) return bad("skipped an event cut short or of unknown kind");
    // The operator's words to every node come on the nodes' channel alone.
    if (event->kind == Event::Kind::announced) return bad("skipped an announcement on a room's channel");
    if (event->kind == Event::Kind::hold || event->kind == Event::Kind::go) {
        // Pacing goes past `deliver`, so it takes effect even while the room is registering and
        // its events wait.
        if (sink_.pace) sink_.pace(roomId, node, event->kind == Event::Kind::hold);
        return;
    }
    deliver(roomId, *event);
}

void RoomChannels::deliver(const std::string& roomId, const Event& event) {
    const auto found = channels_.find(roomId);
    // A notice of losses comes this way too, so it keeps its place among the events held.
    if (found != channels_.end() && found->second.registering > 0) {
        found->second.undelivered.emplace_back(event);
        return;
    }
    if (sink_.heard) sink_.heard(roomId, event);
}

void RoomChannels::noteLosses(const std::string& roomId, std::uint64_t lost) {
    if (lost == 0) return;
    // Those who would have heard them are told, in one line.
    deliver(roomId, Event::counted(Event::Kind::lost, lost));
    // Both totals only grow: 3 lost in a room and later 2 more in the same one are reported as 5
    // messages in 1 rooms, and a room dropped since still counts.
    lostMessages_ += lost;
    roomsWithLosses_.insert(roomId);
    // Room identifiers are the rooms' keys: they are counted, never shown.
    if (sink_.lost) {
        sink_.lost(std::to_string(lostMessages_) + " messages from other nodes, in " +
                   std::to_string(roomsWithLosses_.size()) +
                   " rooms, never reached this node; Redis dropped them on the way");
    }
}

}  // namespace gocl::server::cluster

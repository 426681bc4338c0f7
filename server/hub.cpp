#include "hub.hpp"

#include <asio/post.hpp>

#include <algorithm>

#include "lines.hpp"
#include "log.hpp"
#include "notices.hpp"

namespace gocl::server {

Hub::Hub(asio::io_context& loop, Directory& directory)
    : loop_(loop), directory_(directory), deadlineTimer_(loop), holdTimer_(loop) {
    directory_.setHooks({
        .localRooms = [this] { return rooms_.states(); },
        .heard = [this](const std::string& roomId, const Event& event) { heard(roomId, event); },
        .evict = [this](ClientId client) { evict(client); },
        .heldElsewhere = [this](const std::string& roomId, bool held) { heldElsewhere(roomId, held); },
        .uncongested = [this] { resumeHeldForCongestion(); },
        .announced =
            [this](const Event& event) {
                const Reach reach = announce(event);
                inform("an announcement from another node told to " + std::to_string(reach.members) +
                       (reach.members == 1 ? " member" : " members"));
            },
        .ungated = [this] { releaseGated(); },
        .waitsAtGate = [this] { return !gated_.empty(); },
    });
}

void Hub::add(const std::shared_ptr<Member>& session) {
    members_.emplace(session->id(), session);
    joining_.insert(session->id());
    recount(*session);
}

void Hub::recount(Member& member, bool gone) {
    const Member::Counted now = gone                     ? Member::Counted::none
                                : member.isChatting()    ? Member::Counted::chatting
                                : member.isInHandshake() ? Member::Counted::handshake
                                                         : Member::Counted::none;
    if (now == member.counted_) return;
    if (member.counted_ == Member::Counted::chatting) --chatting_;
    if (member.counted_ == Member::Counted::handshake) --handshaking_;
    if (now == Member::Counted::chatting) ++chatting_;
    if (now == Member::Counted::handshake) ++handshaking_;
    member.counted_ = now;
}

// The pointer is borrowed from members_ and holds only until forget erases the client, so look it
// up again in each callback rather than keep it.
Member* Hub::find(ClientId client) {
    const auto found = members_.find(client);
    return found == members_.end() ? nullptr : found->second.get();
}

void Hub::enter(ClientId client, const std::string& roomId) {
    const Rooms::Entry here = rooms_.enter(client, roomId);
    const auto answer = [this, client](std::optional<Directory::Entry> entry) {
        Member* session = find(client);
        if (session == nullptr) return;
        if (!entry) return session->close(Ending::unavailable);
        session->answerRoom(entry->created ? "c" : "j" + std::to_string(entry->members));
        recount(*session);
    };
    directory_.enter(client, roomId, {here.created, here.members}, answer);
}

void Hub::claim(ClientId client, std::string_view name) {
    Member* session = find(client);
    const std::string* roomId = rooms_.roomOf(client);
    if (session == nullptr || roomId == nullptr) return;
    // Held while the directory is asked, so that nobody here claims it, or a
    // name that looks like it, meanwhile.
    if (rooms_.reserve(client, name) != Rooms::Claim::claimed) return session->answerName(false, {});
    // Kept until answered, so that a client leaving meanwhile releases it.
    pendingNames_[client] = name;
    const auto answer = [this, client](std::optional<Directory::Claimed> won) {
        const auto pending = pendingNames_.find(client);
        if (pending == pendingNames_.end()) return;  // it left; its leave released the name
        const std::string claimed = std::move(pending->second);
        pendingNames_.erase(pending);
        Member* asker = find(client);
        if (asker == nullptr) return;
        if (!won) return asker->close(Ending::unavailable);  // its leave releases the name
        if (!won->won || rooms_.claim(client, claimed) != Rooms::Claim::claimed) {
            rooms_.release(client);
            return asker->answerName(false, {});
        }
        // Ahead of anything said in the room from now on.
        asker->answerName(true, rosterNotice(std::move(won->others)));
        recount(*asker);
        for (const std::string& notice : greeting_) tell({client}, notice);
        joining_.erase(client);
        if (!gated_.empty()) joinedAtGate_[client] = ++gateJoins_;
        announceJoin(client);
        if (onJoined) onJoined(client);
    };
    directory_.claim(client, *roomId, std::string(name), rooms_.others(client, rosterLimit), answer);
}

void Hub::announceJoin(ClientId client) {
    const std::string& roomId = *rooms_.roomOf(client);
    const std::string& name = *rooms_.nameOf(client);
    const std::string who = directory_.identity(client);
    // The name's last holder was told present here: its leave first, told
    // only here, since every other node's roster sees the new identity.
    if (directory_.hearsOtherNodes() && roster_.joinedHere(roomId, who, name))
        tell(rooms_.roommates(client), leftNotice(name));
    tellRoom(roomId, rooms_.roommates(client), Event::joined(who, name));
}

void Hub::say(ClientId talker, std::string_view chunk) {
    const std::string* name = rooms_.nameOf(talker);
    // Only a member, named in its room, is heard.
    if (name == nullptr) return;
    counters().bytesReceived += chunk.size();
    const std::string& roomId = *rooms_.roomOf(talker);
    const std::vector<ClientId> others = rooms_.roommates(talker);
    // The other nodes may have given its name to someone else: nobody, here
    // or there, hears it until this node is registered again.
    if (directory_.gated()) {
        forEachLine(chunk, [&](std::string_view line) {
            const std::size_t cost = gatedCost(roomId, line);
            if (gatedBytes_ + cost > gatedBytesLimit) {
                ++droppedAtGate_[talker];
                return;
            }
            gatedBytes_ += cost;
            gated_.push_back({talker, roomId, std::string(line), gateJoins_});
        });
        return;
    }
    // What waited comes first.
    if (!gated_.empty() || !droppedAtGate_.empty()) releaseGated();
    const std::string who = directory_.identity(talker);
    forEachLine(chunk, [&](std::string_view line) {
        ++counters().messagesRelayed;
        tellRoom(roomId, others, Event::said(who, *name, line), talker);
    });
}

void Hub::releaseGated() {
    std::deque<GatedLine> lines;
    lines.swap(gated_);
    gatedBytes_ = 0;
    std::unordered_map<ClientId, std::uint64_t> joined;
    joined.swap(joinedAtGate_);
    for (const GatedLine& waited : lines) {
        const std::string* name = rooms_.nameOf(waited.talker);
        const std::string* roomId = rooms_.roomOf(waited.talker);
        // One gone meanwhile had its leave told: nothing it said comes after.
        if (name == nullptr || roomId == nullptr || *roomId != waited.roomId) continue;
        std::vector<ClientId> hearers = rooms_.roommates(waited.talker);
        // A newcomer was not in the room when this was said.
        std::erase_if(hearers, [&](ClientId hearer) {
            const auto at = joined.find(hearer);
            return at != joined.end() && at->second > waited.joinsBefore;
        });
        ++counters().messagesRelayed;
        tellRoom(waited.roomId, hearers, Event::said(directory_.identity(waited.talker), *name, waited.line),
                 waited.talker);
    }
    std::unordered_map<ClientId, std::size_t> dropped;
    dropped.swap(droppedAtGate_);
    for (const auto& [talker, count] : dropped) {
        if (rooms_.nameOf(talker) != nullptr) tell({talker}, unsentNotice(count));
    }
}

std::size_t Hub::dropGated(ClientId client) {
    std::size_t count = 0;
    std::erase_if(gated_, [&](const GatedLine& waited) {
        if (waited.talker != client) return false;
        gatedBytes_ -= gatedCost(waited.roomId, waited.line);
        ++count;
        return true;
    });
    if (const auto dropped = droppedAtGate_.find(client); dropped != droppedAtGate_.end()) {
        count += dropped->second;
        droppedAtGate_.erase(dropped);
    }
    return count;
}

void Hub::tellRoom(const std::string& roomId, const std::vector<ClientId>& membersHere, const Event& event,
                   std::optional<ClientId> speaker) {
    tell(membersHere, told(event));
    directory_.publish(roomId, event, speaker);
}

void Hub::tell(const std::vector<ClientId>& members, std::string_view message, bool fromElsewhere) {
    // Only the call that finds flushDue_ empty posts a flush; later calls add to the same list
    // until flushQueued swaps it out. Posting on each call would undo the batching.
    const bool batchStarts = flushDue_.empty();
    for (const ClientId member : members) {
        const auto found = members_.find(member);
        if (found == members_.end()) continue;
        ++counters().deliveries;
        counters().bytesDelivered += message.size() + 1;  // its line feed
        if (found->second->deliverLater(message, fromElsewhere)) flushDue_.push_back(found->second);
    }
    // Runs after the handlers already waiting, the rest of the batch among them.
    if (batchStarts && !flushDue_.empty()) asio::post(loop_, [this] { flushQueued(); });
}

void Hub::heard(const std::string& roomId, const Event& arrived) {
    if (arrived.kind == Event::Kind::hold || arrived.kind == Event::Kind::go) return;  // the directory's own
    const std::vector<ClientId> members = rooms_.membersOf(roomId);
    if (members.empty()) return;
    const Event event = arrived.kind == Event::Kind::text ? readOlderText(arrived.line) : arrived;
    // Told only as far as it is true to what the members here were told.
    const RoomRoster::Relayed relayed = roster_.relay(roomId, event);
    if (relayed.leaveFirst) tell(members, leftNotice(event.name), true);
    if (relayed.joinFirst) tell(members, joinedNotice(event.name), true);
    if (relayed.deliver) tell(members, told(event), true);
}

void Hub::flushQueued() {
    std::vector<std::weak_ptr<Member>> due;
    // Swapped out before sending, so that anything queued meanwhile finds an empty list and posts
    // its own flush. The weak pointers let a session forgotten since then be skipped.
    due.swap(flushDue_);
    for (const auto& member : due) {
        if (const auto session = member.lock()) session->flushQueued();
    }
}

// A false answer also files the talker for resuming, so the caller must stop reading until
// resumeReading. Congestion is checked first and goes in its own list, because it concerns all
// rooms and ends through a different hook. A client not in a room is not held, or it could never
// finish its handshake.
bool Hub::mayTalk(ClientId talker) {
    const std::string* roomId = rooms_.roomOf(talker);
    if (roomId == nullptr) return true;
    if (directory_.congested()) {
        heldForCongestion_.push_back(talker);
        return false;
    }
    const auto pace = paces_.find(*roomId);
    if (pace == paces_.end() || !pace->second.isHeld()) return true;
    pace->second.heldTalkers.push_back(talker);
    return false;
}

void Hub::memberFellBehind(ClientId member) {
    const std::string* roomId = rooms_.roomOf(member);
    if (roomId == nullptr) return;
    // The room's talkers on other nodes wait for this member too.
    if (paces_[*roomId].membersBehind++ == 0) directory_.holdRoom(*roomId, true);
}

void Hub::memberCaughtUp(ClientId member) {
    const std::string* roomId = rooms_.roomOf(member);
    if (roomId == nullptr) return;
    const auto pace = paces_.find(*roomId);
    if (pace == paces_.end() || pace->second.membersBehind == 0) return;
    if (--pace->second.membersBehind > 0) return;
    directory_.holdRoom(*roomId, false);
    // The room may still be held by a member on another node; resumeIfFree then leaves the talkers
    // waiting until heldElsewhere reports false.
    resumeIfFree(*roomId);
}

void Hub::heldElsewhere(const std::string& roomId, bool held) {
    if (held) {
        paces_[roomId].heldElsewhere = true;
        return;
    }
    const auto pace = paces_.find(roomId);
    if (pace == paces_.end()) return;
    pace->second.heldElsewhere = false;
    resumeIfFree(roomId);
}

void Hub::resumeHeldForCongestion() {
    std::vector<ClientId> held;
    // Emptied before resuming, since a resumed talker may ask mayTalk again and be put back in the
    // list.
    held.swap(heldForCongestion_);
    resume(held);
}

void Hub::resumeIfFree(const std::string& roomId) {
    const auto pace = paces_.find(roomId);
    if (pace == paces_.end() || pace->second.isHeld()) return;
    // Only this room talks again; every other room keeps its own pace.
    std::vector<ClientId> held;
    // The talkers are moved out and the entry erased before anyone is resumed: resuming may hold
    // the room again, which then starts a new entry instead of changing this one.
    held.swap(pace->second.heldTalkers);
    paces_.erase(pace);
    resume(held);
}

void Hub::resume(const std::vector<ClientId>& talkers) {
    for (const ClientId talker : talkers) {
        const auto found = members_.find(talker);
        if (found != members_.end()) found->second->resumeReading();
    }
}

void Hub::evict(ClientId client) {
    Member* session = find(client);
    if (session == nullptr) return;
    leavesHeardElsewhere_.insert(client);
    const std::size_t unsent = dropGated(client);
    if (unsent == 0) return session->close(Ending::evicted);
    // Out of its room at once, as a closed one would be, but told first
    // what it said that nobody heard.
    leaveRoom(client, *session);
    session->dismiss(unsentNotice(unsent), Ending::evicted);
    recount(*session);
}

void Hub::forgetLater(ClientId client) {
    if (Member* closed = find(client)) recount(*closed);
    asio::post(loop_, [this, client] { forget(client); });
}

void Hub::forget(ClientId client) {
    const auto found = members_.find(client);
    if (found == members_.end()) return;
    const std::shared_ptr<Member> session = found->second;
    members_.erase(found);
    recount(*session, true);
    leaveRoom(client, *session);
    leavesHeardElsewhere_.erase(client);
    stopLooking(client);
    removedByOperator_.erase(client);
    pendingNames_.erase(client);
    joining_.erase(client);
    if (onConnectionGone) onConnectionGone(client);
}

void Hub::leaveRoom(ClientId client, const Member& session) {
    const std::string* roomId = rooms_.roomOf(client);
    if (roomId == nullptr) return;
    const auto pace = paces_.find(*roomId);
    if (pace != paces_.end()) std::erase(pace->second.heldTalkers, client);
    if (session.isOverHighWater()) memberCaughtUp(client);  // it holds its room back no more
    // What it said at the gate is never heard after its leave.
    (void)dropGated(client);
    const auto pending = pendingNames_.find(client);
    std::string heldName;
    if (const std::string* name = rooms_.nameOf(client)) {
        heldName = *name;
    } else if (pending != pendingNames_.end()) {
        heldName = pending->second;  // asked for and not yet answered
    }
    const std::string room = *roomId;
    const bool wasMember = rooms_.nameOf(client) != nullptr;
    const std::vector<ClientId> others = rooms_.roommates(client);
    rooms_.leave(client);
    directory_.leave(client, room, heldName);
    const std::string who = directory_.identity(client);
    const Event left = Event::left(who, heldName);
    if (directory_.hearsOtherNodes() && (wasMember || leavesHeardElsewhere_.contains(client))) {
        roster_.leftHere(room, who, heldName);
    }
    if (removedByOperator_.contains(client)) {
        // Its room heard of its removal, which is its leave.
    } else if (leavesHeardElsewhere_.contains(client)) {
        tell(others, told(left));
    } else if (wasMember) {
        tellRoom(room, others, left);
    }
    if (!rooms_.hasMembers(room)) roster_.forgetRoom(room);
}

void Hub::lookAt(ClientId client, Member::Clock::time_point when) {
    deadlines_.arm(client, when);
    setDeadlineTimer();
}

void Hub::lookBy(ClientId client, Member::Clock::time_point when) {
    deadlines_.armBy(client, when);
    setDeadlineTimer();
}

void Hub::stopLooking(ClientId client) {
    deadlines_.disarm(client);
    // A timer left set would hold the loop, and the server, until it fired.
    if (deadlines_.armed() == 0 && deadlineTimerFor_) {
        deadlineTimerFor_.reset();
        deadlineTimer_.cancel();
    }
}

void Hub::flushBy(ClientId client, Member::Clock::time_point when) {
    holding_.push_back(client);
    // Set already for as soon: nothing to move.
    if (holdTimerFor_ && *holdTimerFor_ <= when) return;
    holdTimerFor_ = when;
    holdTimer_.expires_at(when);
    holdTimer_.async_wait([this](const std::error_code& error) {
        if (error) return;
        holdTimerFor_.reset();
        // Every member holding is asked, not only those due: one whose lines
        // have waited half the limit sends them now rather than waking the
        // loop again; the others hold on and ask again.
        std::vector<ClientId> held;
        held.swap(holding_);
        for (const ClientId heldClient : held) {
            const auto found = members_.find(heldClient);
            if (found == members_.end()) continue;
            const std::shared_ptr<Member> member = found->second;  // flushing may close it
            member->flushHeld();
        }
    });
}

void Hub::setDeadlineTimer() {
    const std::optional<Member::Clock::time_point> next = deadlines_.next();
    if (!next || (deadlineTimerFor_ && *deadlineTimerFor_ <= *next)) return;
    deadlineTimerFor_ = *next;
    // Setting it again ends the wait before with an error, which does nothing.
    deadlineTimer_.expires_at(*next);
    deadlineTimer_.async_wait([this](const std::error_code& error) {
        if (error) return;
        deadlineTimerFor_.reset();
        lookAtDue();
        setDeadlineTimer();
    });
}

void Hub::lookAtDue() {
    const Member::Clock::time_point now = Member::Clock::now();
    for (const ClientId client : deadlines_.takeDue(now)) {
        const auto found = members_.find(client);
        if (found == members_.end()) continue;
        // Held: closing it must not end it under this call.
        const std::shared_ptr<Member> member = found->second;
        if (const auto why = member->overdue(now)) member->close(*why);
    }
}

void Hub::lookAgainAtEveryone() {
    const Member::Clock::time_point now = Member::Clock::now();
    // One with nothing to time stops being looked at when it is asked.
    for (const auto& entry : members_) deadlines_.armBy(entry.first, now);
    setDeadlineTimer();
}

void Hub::closeAll() {
    deadlineTimerFor_.reset();
    deadlineTimer_.cancel();
    holding_.clear();
    holdTimerFor_.reset();
    holdTimer_.cancel();
    for (const auto& session : everyMember()) session->close(Ending::shutdown);
}

void Hub::drain(std::string_view notice) {
    // The node ends before it could register again: what waited at the gate
    // never reaches anyone, and each sender is told so before it goes.
    if (!directory_.gated()) {
        releaseGated();
    } else {
        std::vector<ClientId> talkers;
        for (const GatedLine& waited : gated_) talkers.push_back(waited.talker);
        for (const auto& [talker, count] : droppedAtGate_) talkers.push_back(talker);
        std::ranges::sort(talkers);
        talkers.erase(std::unique(talkers.begin(), talkers.end()), talkers.end());
        for (const ClientId talker : talkers) tell({talker}, unsentNotice(dropGated(talker)));
    }
    for (const auto& session : everyMember()) {
        session->drain(notice);
        recount(*session);
    }
}

std::vector<std::shared_ptr<Member>> Hub::everyMember() const {
    // A copy: closing one changes the map.
    std::vector<std::shared_ptr<Member>> all;
    all.reserve(members_.size());
    for (const auto& [id, session] : members_) all.push_back(session);
    return all;
}

std::vector<Hub::Connection> Hub::connections() const {
    std::vector<Connection> all;
    all.reserve(members_.size());
    for (const auto& [id, session] : members_) {
        all.push_back(
            Connection{.id = id, .look = session->look(), .roomId = rooms_.roomOf(id), .name = rooms_.nameOf(id)});
    }
    std::ranges::sort(all, {}, &Connection::id);
    return all;
}

Hub::Removal Hub::remove(ClientId client, std::string_view reason, std::string& name) {
    const auto found = members_.find(client);
    if (found == members_.end()) return Removal::noSuchConnection;
    const std::shared_ptr<Member> session = found->second;
    const std::string* held = rooms_.nameOf(client);
    if (held == nullptr) {
        session->close(Ending::removed);
        return Removal::closed;
    }
    name = *held;
    // Its notice, or the server's, is on its way to it already.
    if (!session->isChatting() || removedByOperator_.contains(client)) return Removal::leavingAlready;
    const std::string who = directory_.identity(client);  // the event views it
    const Event removed = Event::removed(who, name, reason);
    tellRoom(*rooms_.roomOf(client), rooms_.roommates(client), removed);
    removedByOperator_.insert(client);
    session->dismiss(told(removed), Ending::removed);
    recount(*session);
    return Removal::removed;
}

Hub::Reach Hub::announce(const Event& event) {
    std::vector<ClientId> chatting;
    std::unordered_set<const std::string*> rooms;
    for (const auto& [id, session] : members_) {
        if (!session->isChatting()) continue;
        chatting.push_back(id);
        if (const std::string* room = rooms_.roomOf(id)) rooms.insert(room);
    }
    tell(chatting, told(event));
    return {.members = chatting.size(), .rooms = rooms.size()};
}

void Hub::announceToAll(const Event& event, std::function<void(const Directory::Announced&, Reach)> done) {
    // The text is kept until Redis answers; the event only views it.
    auto text = std::make_shared<std::string>(event.line);
    directory_.announceToAll(event, [this, text, done = std::move(done)](const Directory::Announced& announced) {
        if (!announced.sent) return done(announced, {});
        done(announced, announce(Event::announced(*text)));
    });
}

std::size_t Hub::closeRoom(const std::string& roomId, std::string_view notice) {
    std::vector<std::shared_ptr<Member>> inRoom;
    for (const auto& [id, session] : members_) {
        const std::string* room = rooms_.roomOf(id);
        if (room == nullptr || *room != roomId) continue;
        // A member leaving already keeps its way out.
        if (rooms_.nameOf(id) != nullptr && !session->isChatting()) continue;
        inRoom.push_back(session);
    }
    // Their leaves still reach the room's members on other nodes; those here
    // are draining and take nothing more.
    for (const auto& session : inRoom) {
        session->dismiss(notice, Ending::removed);
        recount(*session);
    }
    return inRoom.size();
}

Hub::Gauges Hub::gauges() const {
    Gauges gauges;
    gauges.rooms = rooms_.roomCount();
    gauges.members = chatting_;
    gauges.handshakes = handshaking_;
    gauges.heldTalkers = heldForCongestion_.size();
    gauges.deadlines = deadlines_.armed();
    for (const auto& [roomId, pace] : paces_) gauges.heldTalkers += pace.heldTalkers.size();
    return gauges;
}

}  // namespace gocl::server

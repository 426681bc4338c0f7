#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asio_config.hpp"
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include "deadlines.hpp"
#include "directory.hpp"
#include "rooms.hpp"
#include "member.hpp"
#include "settings.hpp"
#include "room_roster.hpp"

namespace gocl::server {

// What members say while the node may have been taken for gone waits, up to
// this much memory in all, each line counted with what it costs to keep. It
// goes out in one turn when the gate opens, past the rooms' pace, so it is
// kept under what one listener may have waiting before its room is paced;
// what a flood says past it is dropped, and its talker told how many.
inline constexpr std::size_t gatedBytesLimit = 256 << 10;

// The rooms of this process and their members' sessions: what a session asks
// when it enters a room, claims a name, talks or leaves. The directory decides
// for the whole room, wherever its other members are connected. Each room is
// paced on its own: while any of its members, here or on another node, has
// too much waiting, its talkers here are not read; when all have caught up,
// that room talks again.
class Hub {
public:
    Hub(asio::io_context& loop, Directory& directory);

    void add(const std::shared_ptr<Member>& member);
    std::size_t connectionCount() const { return members_.size(); }
    // Connections that have not joined a room under a name yet.
    std::size_t joining() const { return joining_.size(); }

    // The room step: enters `roomId`; the session is answered "c" when the
    // room was created, else "j" and the number of named members, or closed
    // when the directory cannot answer.
    void enter(ClientId client, const std::string& roomId);

    // The name step: the session is answered whether `name` is now its own.
    void claim(ClientId client, std::string_view name);

    // The chat: each line of `chunk` reaches every other member as
    // "name: line".
    void say(ClientId talker, std::string_view chunk);

    // Whether `talker` may be read now; if not, it is resumed when its room
    // has caught up.
    bool mayTalk(ClientId talker);
    void memberFellBehind(ClientId member);
    void memberCaughtUp(ClientId member);

    // Forgets a closed session once the current handler is over, so that no
    // caller finds its room changed under it; its room hears that it left.
    void forgetLater(ClientId client);

    // A connection with a deadline asks to be looked at, at `when`, when it
    // is asked whether it is overdue; `lookBy` only moves its look sooner.
    // One without asks for none, and costs no timer work.
    void lookAt(ClientId client, Member::Clock::time_point when);
    void lookBy(ClientId client, Member::Clock::time_point when);
    void stopLooking(ClientId client);
    // A member holding its lines while what it was sent is in flight is
    // flushed again by `when`, once, through one timer for every such member.
    void flushBy(ClientId client, Member::Clock::time_point when);
    // Every connection is asked at once whether it is overdue, and when to
    // look next: its time limits have changed.
    void lookAgainAtEveryone();
    void closeAll();
    // Sends the line `notice` to every member after what is queued for it,
    // then ends each connection once it has everything; the rest close at
    // once.
    void drain(std::string_view notice);

    // What the control socket lists: every connection, with its room and
    // name once it has them.
    struct Connection {
        ClientId id = 0;
        Member::Look look;
        const std::string* roomId = nullptr;
        const std::string* name = nullptr;
    };
    std::vector<Connection> connections() const;
    // The operator removes a connection: a member's room hears
    // `removedNotice`, here and on the other nodes, and no leave after it;
    // the member gets it last and is closed once it has it. A connection
    // without a name yet is closed at once. A member already leaving (the
    // server's drain, or removed before) keeps its way out: nothing is cut.
    // `name` is the member's, empty for one still joining.
    enum class Removal { noSuchConnection, closed, removed, leavingAlready };
    Removal remove(ClientId client, std::string_view reason, std::string& name);
    // Tells every member here `event`, an announcement: how many members
    // were told, and in how many rooms.
    struct Reach {
        std::size_t members = 0;
        std::size_t rooms = 0;
    };
    Reach announce(const Event& event);
    // Asks every other node, through the directory, to tell its members
    // `event`; once that is done, tells those here. `done` hears what the
    // directory answered and, when it was sent, whom it reached here;
    // nobody here is told what was not sent.
    void announceToAll(const Event& event, std::function<void(const Directory::Announced&, Reach)> done);
    // Every connection in the room gets `notice` last and is closed once it
    // has it; how many there were.
    std::size_t closeRoom(const std::string& roomId, std::string_view notice);

    // What the metrics show, kept as members change so that a scrape walks
    // nobody: members with a name here, this node's rooms,
    // connections that have not chosen their room and name yet, and talkers
    // not read while their room catches up.
    struct Gauges {
        std::size_t members = 0;
        std::size_t rooms = 0;
        std::size_t handshakes = 0;
        std::size_t heldTalkers = 0;
        std::size_t deadlines = 0;  // connections with a deadline armed
    };
    Gauges gauges() const;

    // The lines each newcomer is told after who is there, before the chat;
    // members already in are not told them again.
    void setGreeting(std::vector<std::string> notices) { greeting_ = std::move(notices); }

    // Called after each connection is gone.
    std::function<void(ClientId)> onConnectionGone;
    // Called once a connection has joined its room under its name.
    std::function<void(ClientId)> onJoined;

private:
    struct Pace {
        std::size_t membersBehind = 0;  // here
        bool heldElsewhere = false;     // a member on another node is behind
        std::vector<ClientId> heldTalkers;
        bool isHeld() const { return membersBehind > 0 || heldElsewhere; }
    };

    Member* find(ClientId client);
    // Moves the member to the gauge its step counts in now; `gone`: in none.
    void recount(Member& member, bool gone = false);
    std::vector<std::shared_ptr<Member>> everyMember() const;
    void announceJoin(ClientId client);
    // Lines said while the directory was gated, in order: told and
    // published for the members that still hold their names; each sender
    // of lines that never reached its room is told how many.
    void releaseGated();
    // Takes the lines `client` said that wait at the gate, and those dropped
    // past its bound: how many never reach the room.
    std::size_t dropGated(ClientId client);
    // Its room hears that it left, here and, unless they heard it already,
    // on the other nodes; it holds the room's pace no more.
    void leaveRoom(ClientId client, const Member& session);
    // To the other members here, and through the directory to those
    // elsewhere; `speaker` for what a member said, none for a notice.
    void tellRoom(const std::string& roomId, const std::vector<ClientId>& membersHere, const Event& event,
                  std::optional<ClientId> speaker = std::nullopt);
    void forget(ClientId client);
    // Disconnects a member whose name another node holds now.
    void evict(ClientId client);
    // Queues `message` for each member and sends once the loop has run the
    // handlers already waiting: what talkers, or other nodes, said together
    // goes out to each member in one write.
    void tell(const std::vector<ClientId>& members, std::string_view message, bool fromElsewhere = false);
    // What another node said or told, as true to the members here as what
    // they were told before allows.
    void heard(const std::string& roomId, const Event& event);
    void flushQueued();
    // Sets the one timer for the earliest deadline, unless it is set for
    // sooner already.
    void setDeadlineTimer();
    // Asks each connection whose deadline has come whether it is overdue.
    void lookAtDue();
    void heldElsewhere(const std::string& roomId, bool held);
    void resumeHeldForCongestion();
    // Lets the room's held talkers talk again once nothing holds it.
    void resumeIfFree(const std::string& roomId);
    // Reads these talkers again, those still connected.
    void resume(const std::vector<ClientId>& talkers);

    asio::io_context& loop_;
    Directory& directory_;
    Rooms rooms_;
    std::vector<std::weak_ptr<Member>> flushDue_;
    // Names asked of the directory and not yet answered.
    std::unordered_map<ClientId, std::string> pendingNames_;
    // Evicted members, whose leave the other nodes have announced already.
    std::unordered_set<ClientId> leavesHeardElsewhere_;
    // Members the operator removed, whose rooms were told so instead.
    std::unordered_set<ClientId> removedByOperator_;
    std::unordered_map<ClientId, std::shared_ptr<Member>> members_;
    std::unordered_set<ClientId> joining_;
    // Only rooms with a member behind or a talker held have an entry.
    std::unordered_map<std::string, Pace> paces_;
    RoomRoster roster_;
    // Lines said while the directory was gated, oldest first.
    struct GatedLine {
        ClientId talker = 0;
        std::string roomId;
        std::string line;
        std::uint64_t joinsBefore = 0;  // `gateJoins_` when it was said
    };
    // What keeping `line` said in `roomId` costs, against the gate's bound.
    static std::size_t gatedCost(const std::string& roomId, std::string_view line) {
        return sizeof(GatedLine) + roomId.size() + line.size();
    }
    std::deque<GatedLine> gated_;
    std::size_t gatedBytes_ = 0;
    // Who joined while lines waited at the gate, in order, so that a
    // newcomer hears none said before its join.
    std::uint64_t gateJoins_ = 0;
    std::unordered_map<ClientId, std::uint64_t> joinedAtGate_;
    // Lines dropped past the gate's bound, by talker.
    std::unordered_map<ClientId, std::size_t> droppedAtGate_;
    // Talkers not read while what this node says waits on its way out.
    std::vector<ClientId> heldForCongestion_;
    std::vector<std::string> greeting_;
    Deadlines deadlines_;
    asio::steady_timer deadlineTimer_;
    std::optional<Member::Clock::time_point> deadlineTimerFor_;  // while its wait is pending
    // Kept as members change, not counted at each scrape.
    std::size_t chatting_ = 0;
    std::size_t handshaking_ = 0;
    // Members holding their lines, flushed again when the timer fires.
    std::vector<ClientId> holding_;
    asio::steady_timer holdTimer_;
    std::optional<Member::Clock::time_point> holdTimerFor_;  // while its wait is pending
};

}  // namespace gocl::server

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event.hpp"
#include "rooms.hpp"

namespace gocl::server {

// Where rooms are decided: in this process alone, or across every node of a
// cluster. The hub keeps this node's members and their sockets; the directory
// answers for the whole room, and carries what is said here to the members
// elsewhere. Answers come through callbacks, at once or later. What nodes
// exchange are events, never the words members read: the hub alone writes
// those.
class Directory {
public:
    struct Entry {
        bool created = false;     // nobody anywhere was in the room
        std::size_t members = 0;  // members with a name, everywhere
    };
    // No entry means the directory cannot answer now: the connection is refused.
    using EntryDone = std::function<void(std::optional<Entry>)>;
    struct Claimed {
        bool won = false;  // false: another holds the name
        Roster others;     // when won: who else is in the room, everywhere
    };
    // None: cannot answer now.
    using ClaimDone = std::function<void(std::optional<Claimed>)>;

    struct Hooks {
        // This node's rooms as they stand, for a directory that must register
        // them again.
        std::function<std::vector<RoomState>()> localRooms;
        // What happened on another node: a member said something, joined or
        // left; or what the directory itself tells the members here (lost,
        // unsent). The event's text lives only during the call.
        std::function<void(const std::string& roomId, const Event& event)> heard;
        // A member whose name another node took while this one was taken for
        // gone: it is disconnected, and only this node's members, who never
        // heard it leave, hear it now.
        std::function<void(ClientId client)> evict;
        // Whether a member of the room on another node is behind, so that
        // the room's talkers here wait for it too.
        std::function<void(const std::string& roomId, bool held)> heldElsewhere;
        // The other nodes can be reached again after the directory was
        // congested: talkers held for that may talk.
        std::function<void()> uncongested;
        // Another node's operator announced something to every member of
        // every node. The event's text lives only during the call.
        std::function<void(const Event& event)> announced;
        // This node is registered again after it may have been taken for
        // gone: what its members said meanwhile may be relayed now, those
        // whose names were taken having been evicted first.
        std::function<void()> ungated;
        // Whether members here said anything that waits for `ungated`: a
        // settle waits for it too.
        std::function<bool()> waitsAtGate;
    };

    // What an announcement to every node came to.
    struct Announced {
        bool sent = false;       // the other nodes were asked to tell their members
        std::size_t others = 0;  // how many other nodes Redis passed it to
        std::string problem;     // why not, when not sent
    };
    using AnnouncedDone = std::function<void(Announced)>;

    // How the directory stands, for the metrics and the health check.
    struct Status {
        bool answers = true;             // newcomers can be served now
        std::uint64_t reconnects = 0;    // links to Redis made again after a loss
        std::uint64_t messagesLost = 0;  // from other nodes, never received
        std::string problem;             // why it does not answer, when it does not
    };

    virtual ~Directory() = default;
    virtual void setHooks(Hooks hooks) = 0;
    virtual Status status() const { return {}; }

    // `here` is the room as this node alone sees it, the newcomer counted in.
    virtual void enter(ClientId client, const std::string& roomId, Entry here, EntryDone done) = 0;
    // Called only for a name that is acceptable and free on this node;
    // `here` is who else is in the room as this node alone sees it.
    virtual void claim(ClientId client, const std::string& roomId, const std::string& name, Roster here,
                       ClaimDone done) = 0;
    // `name` is the name it held or was claiming, or empty.
    virtual void leave(ClientId client, const std::string& roomId, const std::string& name) = 0;
    // The identity under which the other nodes know a connection here.
    virtual std::string identity(ClientId client) const { return std::to_string(client); }
    // Whether anything is heard from other nodes: a node alone need not
    // remember what its members were told of whom.
    virtual bool hearsOtherNodes() const { return true; }
    // Carries `event` to the room's members on other nodes. `speaker`: the
    // member here whose speech it is; none for a join or leave.
    virtual void publish(const std::string& roomId, const Event& event, std::optional<ClientId> speaker) = 0;
    // A member here is behind (or no member here is any more): the room's
    // talkers on other nodes are held (or let go).
    virtual void holdRoom(const std::string& roomId, bool hold) = 0;
    // Whether what this node says waits on its way to the other nodes, so
    // that no talker here should be read until `uncongested`.
    virtual bool congested() const = 0;
    // Whether what members here say must wait, even for the members here,
    // until `ungated`: the other nodes may have taken this node for gone and
    // given its members' names to others. One process alone never waits.
    virtual bool gated() const { return false; }
    // Before the members here are let go: `done` once what they have said so
    // far has surely reached the other nodes, or after `limit`, each room
    // here having been told how many of its lines may not have.
    virtual void settle(std::chrono::milliseconds limit, const std::function<void()>& done) {
        (void)limit;
        done();
    }
    virtual void stop() = 0;
    // Asks every other node to tell its members `event`, an announcement;
    // `done` once that is known to be so, or not. Members here are the
    // caller's to tell, once it is sent.
    virtual void announceToAll(const Event& event, const AnnouncedDone& done) {
        (void)event;
        done({.sent = false, .others = 0, .problem = "this server shares its rooms with no other (no --redis)"});
    }
};

// One process holds every room, so this node's view is the whole answer.
class LocalDirectory final : public Directory {
public:
    void setHooks(Hooks) override {}
    bool hearsOtherNodes() const override { return false; }
    void enter(ClientId, const std::string&, Entry here, EntryDone done) override { done(here); }
    void claim(ClientId, const std::string&, const std::string&, Roster here, ClaimDone done) override {
        done(Claimed{true, std::move(here)});
    }
    void leave(ClientId, const std::string&, const std::string&) override {}
    void publish(const std::string&, const Event&, std::optional<ClientId>) override {}
    void holdRoom(const std::string&, bool) override {}
    bool congested() const override { return false; }
    void stop() override {}
};

}  // namespace gocl::server

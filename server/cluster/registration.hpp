#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "rooms.hpp"

namespace gocl::server::cluster {

// What Redis holds of this node beyond its lease: the rooms noted there as
// holding something of it, the connections Redis counts in their rooms,
// the registrations asked for and not yet answered, the leaves that wait
// for Redis to come back, and the other nodes whose rooms it clears. Its
// rules say what each answer means for the members here. It does no I/O:
// the directory sends what it is asked to and tells it what came back.
class Registration {
public:
    // A connection's entry is asked of Redis: counted once it is answered.
    void counting(ClientId client);
    // Its entry was refused while the nodes register again, and is asked
    // again later.
    void retrying(ClientId client);
    // Its retry is due: false when it left meanwhile.
    bool retryDue(ClientId client) { return retrying_.erase(client) > 0; }

    // What a connection's leave asks of Redis.
    enum class Leave {
        nothing,  // Redis never heard of it
        channel,  // its entry was still waiting: it is off the room's channel only
        counted,  // its leave is told to Redis, which counted it
    };
    Leave leave(ClientId client);

    // Redis noted the room as holding something of this node.
    void noted(const std::string& roomId) { noted_.insert(roomId); }
    // The node's last connection in the room left: whether Redis is to
    // forget the room for it.
    bool forget(const std::string& roomId) { return noted_.erase(roomId) > 0; }

    // The node registers again with the rooms it holds now, after Redis
    // answered that it had noted `notedThere`: these alone are noted from
    // now on, and what Redis noted that the node no longer holds is to be
    // cleared there, in that order.
    std::vector<std::string> registerAgain(const std::vector<std::string>& held,
                                           const std::vector<std::string>& notedThere);
    bool isNoted(const std::string& roomId) const { return noted_.contains(roomId); }

    // A registration asked for, and answered: until each is answered, a
    // member here may yet be found to have lost its name.
    void asked() { ++pending_; }
    void answered() {
        if (pending_ > 0) --pending_;
    }
    bool pending() const { return pending_ > 0; }

    // A member left while Redis could not hear it: its leave is told once
    // the node is registered again and every node had time to come back.
    struct UnheardLeave {
        std::string roomId, owner, name;
        bool operator==(const UnheardLeave&) const = default;
    };
    void leftUnheard(UnheardLeave leave) { unheardLeaves_.push_back(std::move(leave)); }
    // Registered again: whether leaves are to be told later. A purge told
    // every member this node had then as gone, these included.
    bool leavesToTell(bool purged);
    std::vector<UnheardLeave> takeUnheardLeaves();

    // What a room's registration answer means for one of its members here.
    enum class Fate {
        stays,           // Redis kept its name
        rejoins,         // kept, after a purge told it gone: the others hear it join
        evicted,         // its name is another's: only the members here hear it leave
        evictedAndGone,  // as `evicted`, and the other nodes, never told, hear its leave
    };
    // One fate for each of `owners`, in order, given the owners whose names
    // Redis found taken and whether the others purged this node.
    static std::vector<Fate> settle(const std::vector<std::string>& owners,
                                    const std::unordered_set<std::string>& taken, bool purged);

    // Starts clearing the rooms of `node`, taken for gone: false when that
    // is under way already.
    bool startPurge(const std::string& node) { return purging_.insert(node).second; }
    void purgeDone(const std::string& node) { purging_.erase(node); }

private:
    // Connections whose entering Redis was asked to count.
    std::unordered_set<ClientId> counted_;
    // Connections whose entering waits to be asked again.
    std::unordered_set<ClientId> retrying_;
    // Rooms noted in Redis as holding something of this node.
    std::unordered_set<std::string> noted_;
    std::size_t pending_ = 0;
    std::vector<UnheardLeave> unheardLeaves_;
    // Nodes whose rooms this node is clearing.
    std::unordered_set<std::string> purging_;
};

}  // namespace gocl::server::cluster

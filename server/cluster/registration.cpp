/*
 * Tracks what Redis was asked to hold for this node and turns its answers into what is to be done,
 * without sending anything. A connection sits in at most one of two sets, counted or retrying, and
 * which one decides what its leave costs. After a reconnect the noted rooms are replaced and the
 * leftovers listed, then each member's fate follows from the names taken and whether a purge ran.
 */
#include "registration.hpp"

namespace gocl::server::cluster {

void Registration::counting(ClientId client) {
    retrying_.erase(client);
    counted_.insert(client);
}

void Registration::retrying(ClientId client) {
    counted_.erase(client);
    retrying_.insert(client);
}

Registration::Leave Registration::leave(ClientId client) {
    if (retrying_.erase(client) > 0) return Leave::channel;
    // Erasing makes the answer good once: a second leave of the same connection gives `nothing`.
    return counted_.erase(client) > 0 ? Leave::counted : Leave::nothing;
}

std::vector<std::string> Registration::registerAgain(const std::vector<std::string>& held,
                                                     const std::vector<std::string>& notedThere) {
    // Replaced before the loop, which compares against the new set: held {a, b} with noted there
    // {b, c, c} leaves {a, b} noted and returns {c}.
    noted_ = std::unordered_set<std::string>(held.begin(), held.end());
    // Rooms this node let go of while Redis could not hear it: its part
    // there is cleared.
    std::vector<std::string> toClear;
    std::unordered_set<std::string> seen;
    for (const std::string& roomId : notedThere) {
        if (!noted_.contains(roomId) && seen.insert(roomId).second) toClear.push_back(roomId);
    }
    return toClear;
}

bool Registration::leavesToTell(bool purged) {
    if (purged) unheardLeaves_.clear();
    return !unheardLeaves_.empty();
}

std::vector<Registration::UnheardLeave> Registration::takeUnheardLeaves() {
    std::vector<UnheardLeave> leaves;
    // Swapped out, so no leave is handed out twice.
    leaves.swap(unheardLeaves_);
    return leaves;
}

std::vector<Registration::Fate> Registration::settle(const std::vector<std::string>& owners,
                                                     const std::unordered_set<std::string>& taken, bool purged) {
    std::vector<Fate> fates;
    fates.reserve(owners.size());
    for (const std::string& owner : owners) {
        if (taken.contains(owner)) {
            // A purge told the other nodes already; after Redis forgot this
            // node, they are told by it.
            fates.push_back(purged ? Fate::evicted : Fate::evictedAndGone);
        } else {
            fates.push_back(purged ? Fate::rejoins : Fate::stays);
        }
    }
    return fates;
}

}  // namespace gocl::server::cluster

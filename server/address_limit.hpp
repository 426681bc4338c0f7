#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "asio_config.hpp"
#include <asio/ip/address.hpp>
#include "talk_rate.hpp"

namespace gocl::server {

// The group a client address is counted in: an IPv4 address on its own
// (an IPv4-mapped IPv6 address too), an IPv6 address by its /64, the block
// one household or host is usually given.
std::string addressGroup(const asio::ip::address& address);

// How many connections each address group holds, against one limit, so that
// no single address can take every connection the server can hold.
class AddressLimit {
public:
    // 0: no limit.
    explicit AddressLimit(std::size_t most) : most_(most) {}

    // Counts a new connection from `group` in; false, counting nothing, when
    // the group is at the limit already.
    bool admit(const std::string& group);
    void release(const std::string& group);

    std::size_t most() const { return most_; }
    // A new limit: what groups hold already stays held, and one over it
    // takes no newcomer until it is under again.
    void setMost(std::size_t most) { most_ = most; }

private:
    std::size_t most_;
    std::unordered_map<std::string, std::size_t> held_;  // only groups holding one or more
};

// How fast each address group may open connections: `perSecond` on average,
// up to `burst` at once, so that one address cannot spend the server's
// accepts, handshakes and log on a connection flood. Groups whose allowance
// is whole again are forgotten, so it holds only those connecting lately.
class ConnectRate {
public:
    using Clock = std::chrono::steady_clock;

    // 0 a second: no limit.
    ConnectRate(std::size_t perSecond, std::size_t burst) : perSecond_(perSecond), burst_(burst) {}

    // Counts a connection from `group` at `now`; false, counting nothing,
    // when the group connects faster than its allowance.
    bool admit(const std::string& group, Clock::time_point now);

    std::size_t perSecond() const { return perSecond_; }
    // A new rate; the allowances saved at the old one are let go, each
    // group starting again with a whole burst.
    void setRate(std::size_t perSecond, std::size_t burst) {
        if (perSecond == perSecond_ && burst == burst_) return;
        perSecond_ = perSecond;
        burst_ = burst;
        allowances_.clear();
    }
    // The groups whose allowance is not whole yet, at the last look.
    std::size_t groupsHeld() const { return allowances_.size(); }

private:
    void forgetRested(Clock::time_point now);

    std::size_t perSecond_;
    std::size_t burst_;
    std::unordered_map<std::string, TalkRate> allowances_;
    Clock::time_point lastSweep_{};
};

// A connection that holds a place a newcomer may need: one that has not
// joined a room under a name yet, or an exchange on the metrics port.
struct PendingConnection {
    std::string group;  // as `addressGroup` gives it
    std::chrono::steady_clock::time_point since;
};

// Which of `pending` goes when a newcomer finds every place for a pending
// connection taken: the oldest of the group holding the most of them, so
// that whoever floods from a few addresses crowds out their own first, and a
// person at a prompt, alone at their address, goes last. Between groups as
// large, the one whose oldest came first; between connections as old, the
// first listed. Nothing when `pending` is empty.
std::optional<std::size_t> whichToCrowdOut(const std::vector<PendingConnection>& pending);

// What becomes of a newcomer from `group` at a table of `most` places, at
// most `share` of them for one group (both 1 or more), that holds `open`.
struct Seating {
    bool served = false;
    bool atShare = false;                  // when not served: its group held its share; else every place was taken
    std::optional<std::size_t> closedFor;  // an index in `open`, closed to make room
};
// Its group at its share: not served. A place free: served. Every place
// taken: served in the place of `whichToCrowdOut`'s pick when that one's
// group holds more than the newcomer's, so that the idle sockets of a few
// addresses give way to anyone else, and two groups as large never take
// turns closing each other's; otherwise not served.
Seating seatNewcomer(const std::vector<PendingConnection>& open, const std::string& group, std::size_t most,
                     std::size_t share);

}  // namespace gocl::server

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
    // The groups whose allowance is not whole yet, at the last look.
    std::size_t groupsHeld() const { return allowances_.size(); }

private:
    void forgetRested(Clock::time_point now);

    std::size_t perSecond_;
    std::size_t burst_;
    std::unordered_map<std::string, TalkRate> allowances_;
    Clock::time_point lastSweep_{};
};

// A connection that has not joined a room under a name yet.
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

}  // namespace gocl::server

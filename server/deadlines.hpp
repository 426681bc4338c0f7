#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rooms.hpp"

namespace gocl::server {

// When each connection is next to be looked at, for those that have a
// deadline at all: a member chatting with nothing stuck on its way out has
// none, and costs nothing here while nobody talks. One entry a connection,
// ordered by time, so that one timer serves them all. Pure bookkeeping on the
// times it is given.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;

    // `client` is looked at at `when`, whatever it was armed for before.
    void arm(ClientId client, Clock::time_point when);
    // Only moves it sooner: a deadline armed already for earlier stays.
    void armBy(ClientId client, Clock::time_point when);
    void disarm(ClientId client);

    std::optional<Clock::time_point> armedFor(ClientId client) const;
    std::size_t armed() const { return byClient_.size(); }
    // The earliest time armed, if any.
    std::optional<Clock::time_point> next() const;

    // Those due by `now`, earliest first, disarmed: each fires once, and
    // whoever still has a deadline arms again.
    std::vector<ClientId> takeDue(Clock::time_point now);

private:
    std::set<std::pair<Clock::time_point, ClientId>> byTime_;
    std::unordered_map<ClientId, Clock::time_point> byClient_;
};

}  // namespace gocl::server

/*
 * Keeps each connection's deadline in two indexes, by time and by connection, that must always
 * agree, so whatever changes one changes the other. A caller can wait until next(), then collect
 * from takeDue() the connections whose time has come.
 */
#include "deadlines.hpp"

namespace gocl::server {

void Deadlines::arm(ClientId client, Clock::time_point when) {
    const auto [entry, added] = byClient_.try_emplace(client, when);
    if (!added) {
        if (entry->second == when) return;
        // The old pair is found by its old time, so it must go before that time is overwritten.
        byTime_.erase({entry->second, client});
        entry->second = when;
    }
    byTime_.emplace(when, client);
}

void Deadlines::armBy(ClientId client, Clock::time_point when) {
    const auto armed = byClient_.find(client);
    if (armed != byClient_.end() && armed->second <= when) return;
    arm(client, when);
}

void Deadlines::disarm(ClientId client) {
    const auto armed = byClient_.find(client);
    if (armed == byClient_.end()) return;
    byTime_.erase({armed->second, client});
    byClient_.erase(armed);
}

std::optional<Deadlines::Clock::time_point> Deadlines::armedFor(ClientId client) const {
    const auto armed = byClient_.find(client);
    if (armed == byClient_.end()) return std::nullopt;
    return armed->second;
}

std::optional<Deadlines::Clock::time_point> Deadlines::next() const {
    if (byTime_.empty()) return std::nullopt;
    return byTime_.begin()->first;
}

std::vector<ClientId> Deadlines::takeDue(Clock::time_point now) {
    std::vector<ClientId> due;
    // A deadline exactly at `now` is due. Equal times come out in ClientId order.
    while (!byTime_.empty() && byTime_.begin()->first <= now) {
        const ClientId client = byTime_.begin()->second;
        byTime_.erase(byTime_.begin());
        byClient_.erase(client);
        due.push_back(client);
    }
    return due;
}

}  // namespace gocl::server

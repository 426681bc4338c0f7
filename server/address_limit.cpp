/*
 * Decides whether a connection may come in and, when places run out, which waiting one makes way.
 * An address is first turned into a group string, and the held count, the connection rate and the
 * crowding out all work on that string. The held count falls only through release, so each
 * successful admit needs one release with the same group. The crowding functions keep no state:
 * they judge the list passed in and leave the closing to the caller.
 */
#include "address_limit.hpp"

#include <algorithm>
#include <string_view>

namespace gocl::server {

std::string addressGroup(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Bytes 8 to 15 are the lower 64 bits, so addresses that differ only there share a group.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool AddressLimit::admit(const std::string& group) {
    std::size_t& held = held_[group];  // a new group starts at 0, under any limit
    if (most_ != 0 && held >= most_) return false;
    ++held;
    return true;
}

void AddressLimit::release(const std::string& group) {
    const auto found = held_.find(group);
    if (found == held_.end()) return;
    if (--found->second == 0) held_.erase(found);
}

bool ConnectRate::admit(const std::string& group, Clock::time_point now) {
    if (perSecond_ == 0) return true;
    // At most one sweep a second, so that its cost stays a share of the
    // connections it judged.
    if (now - lastSweep_ >= std::chrono::seconds(1)) forgetRested(now);
    auto found = allowances_.find(group);
    if (found == allowances_.end()) found = allowances_.emplace(group, TalkRate(perSecond_, burst_, now)).first;
    if (found->second.allowance(now) < 1) return false;
    found->second.spend(1);
    return true;
}

void ConnectRate::forgetRested(Clock::time_point now) {
    lastSweep_ = now;
    // Forgetting a whole allowance loses nothing, since admit makes a fresh one when the group
    // returns.
    for (auto entry = allowances_.begin(); entry != allowances_.end();) {
        entry = entry->second.allowance(now) >= burst_ ? allowances_.erase(entry) : std::next(entry);
    }
}

std::optional<std::size_t> whichToCrowdOut(const std::vector<PendingConnection>& pending) {
    struct Group {
        std::size_t count = 0;
        std::size_t oldest = 0;  // its index in `pending`
    };
    std::unordered_map<std::string_view, Group> groups;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Group& group = groups[pending[i].group];
        // The count is tested first because a new group's index 0 may be another group's
        // connection.
        if (group.count == 0 || pending[i].since < pending[group.oldest].since) group.oldest = i;
        ++group.count;
    }
    std::optional<std::size_t> chosen;
    std::size_t chosenCount = 0;
    // The map has no fixed order, so ties go by time and then by index to keep the choice the
    // same.
    for (const auto& [name, group] : groups) {
        const bool larger = group.count > chosenCount;
        const bool asLarge = group.count == chosenCount && chosen;
        const bool older =
            asLarge && (pending[group.oldest].since < pending[*chosen].since ||
                        (pending[group.oldest].since == pending[*chosen].since && group.oldest < *chosen));
        if (!larger && !older) continue;
        chosen = group.oldest;
        chosenCount = group.count;
    }
    return chosen;
}

Seating seatNewcomer(const std::vector<PendingConnection>& open, const std::string& group, std::size_t most,
                     std::size_t share) {
    const auto holding = [&open](const std::string& whose) {
        return static_cast<std::size_t>(std::count_if(
            open.begin(), open.end(), [&whose](const PendingConnection& held) { return held.group == whose; }));
    };
    const std::size_t own = holding(group);
    // Tested before free places: with a share of 2, a group holding 2 is turned away even when
    // places are free.
    if (own >= share) return {.served = false, .atShare = true, .closedFor = std::nullopt};
    if (open.size() < most) return {.served = true, .closedFor = std::nullopt};
    const std::optional<std::size_t> chosen = whichToCrowdOut(open);
    // Against a largest group of 3, a newcomer whose group holds 2 is served and one whose group
    // holds 3 is not.
    if (!chosen || holding(open[*chosen].group) <= own) return {};
    return {.served = true, .closedFor = chosen};
}

}  // namespace gocl::server

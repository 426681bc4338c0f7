#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_prefix.hpp"

namespace gocl::server {

// The operator's bans on networks, each for good or until a time. Times are
// the wall clock's seconds since 1970, so that a ban kept in the state
// folder ends when it was meant to across a restart.
struct Ban {
    AddressPrefix network;
    std::optional<std::int64_t> until;  // none: for good
    std::string reason;                 // may be empty
    friend bool operator==(const Ban&, const Ban&) = default;
};

// Past this many, a new ban is refused: the file and each accept's look stay
// small.
inline constexpr std::size_t bansLimit = 10000;
// The longest a ban may last short of for good: ten years.
inline constexpr std::chrono::seconds longestBan{std::int64_t{3650} * 86400};

// Now, as bans count it.
std::int64_t banClockNow();

// `90s`, `30m`, `2h`, `7d`: a whole number of one unit, at least a second
// and at most `longestBan`; nothing and why otherwise.
std::optional<std::chrono::seconds> parseBanDuration(std::string_view text, std::string& error);
// What is left, as the two largest units it has: `2h 5m`, `59s`.
std::string banDurationText(std::int64_t seconds);

class Bans {
public:
    enum class Added { added, replaced, full };
    // A ban on a network already banned replaces it.
    Added add(Ban ban);
    bool remove(const AddressPrefix& network);
    // The first ban holding `address` still in force at `now`; those ended
    // are dropped on the way.
    const Ban* find(const asio::ip::address& address, std::int64_t now);
    // Those in force at `now`, in the order they were made.
    const std::vector<Ban>& all(std::int64_t now);
    // The table as it is, ended ones and all, for the file.
    const std::vector<Ban>& held() const { return bans_; }
    void replaceAll(std::vector<Ban> bans) { bans_ = std::move(bans); }

private:
    void dropEnded(std::int64_t now);
    std::vector<Ban> bans_;
};

// The state folder's file: a comment line, then one ban a line, as
// NETWORK TAB UNTIL TAB REASON, UNTIL being seconds since 1970 or `-` for good.
std::string bansFileText(const std::vector<Ban>& bans);
// Reads that text; bans ended by `now` are dropped. On a line that is not
// one, nothing and "LINE: why".
std::optional<std::vector<Ban>> readBansFileText(std::string_view text, std::int64_t now, std::string& error);

// The file at `path`; none there is no ban. On failure, nothing and
// "PATH[:LINE]: why".
std::optional<std::vector<Ban>> loadBansFile(const std::string& path, std::int64_t now, std::string& error);
// Replaces the file whole, so that a crash leaves the old one or the new one.
bool saveBansFile(const std::string& path, const std::vector<Ban>& bans, std::string& error);

}  // namespace gocl::server

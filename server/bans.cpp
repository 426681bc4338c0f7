/*
 * Keeps the banned networks in memory and carries them to and from a text file with one
 * tab-separated line for each ban. No timer prunes the list: looking up an address or listing the
 * bans first drops those that have ended. Changing the list does not touch the file, so the caller
 * has to save after a change and add what was loaded. Reading is strict, and one bad line fails
 * the whole file.
 */
#include "bans.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "control_protocol.hpp"
#include "platform/bounded_file.hpp"
#include "platform/process.hpp"

namespace gocl::server {
namespace {

// A file past this many bytes cannot be one this server wrote: each ban's
// line is bounded by a control request.
constexpr std::size_t bansFileLimit = bansLimit * (controlRequestLimit + 64);

// The leading # makes the reader skip this line, and the line feed at its end keeps the first ban
// from being skipped with it.
constexpr std::string_view bansFileHeading =
    "# gocl-server bans: NETWORK, TAB, until (seconds since 1970, or - for good), TAB, reason\n";

// The whole text must be a number that fits: 12x, an empty text and an overflow all give nothing.
// A minus sign is accepted, so callers rule out negatives themselves.
std::optional<std::int64_t> readNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The wall clock, not a steady one, because these times go into the file and must mean the same
// after a restart.
std::int64_t banClockNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::chrono::seconds> parseBanDuration(std::string_view text, std::string& error) {
    // Set before the checks so that each early return already carries a message.
    error = "not a duration: " + (holdsControls(text) ? std::string("that") : std::string(text)) +
            " (a number and s, m, h or d: 90s, 30m, 2h, 7d)";
    if (text.size() < 2) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    // readNumber would accept a minus sign, so -5m has to be stopped here.
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const std::optional<std::int64_t> count = readNumber(digits);
    if (!count || *count == 0) return std::nullopt;
    // Dividing the limit instead of multiplying the count keeps a huge count from overflowing.
    if (*count > longestBan.count() / unit) {
        error = "a duration of at most " + std::to_string(longestBan.count() / 86400) + "d";
        return std::nullopt;
    }
    error.clear();
    return std::chrono::seconds(*count * unit);
}

std::string banDurationText(std::int64_t seconds) {
    constexpr std::pair<std::int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    std::string text;
    int said = 0;
    // 93784 seconds give 1d 2h, dropping the 3m 4s left over; 86460 give just 1d, since the zero
    // hours end the text before the minute is reached.
    for (const auto& [size, letter] : units) {
        if (said == 2) break;
        const std::int64_t count = seconds / size;
        // Once the largest is said, the next is said even when zero would
        // read oddly, so stop there.
        if (count == 0 && said == 0) continue;
        if (count == 0) break;
        if (!text.empty()) text.push_back(' ');
        text += std::to_string(count) + letter;
        seconds -= count * size;
        ++said;
    }
    return text.empty() ? "0s" : text;
}

Bans::Added Bans::add(Ban ban) {
    const auto same = std::ranges::find_if(bans_, [&](const Ban& held) { return held.network == ban.network; });
    // Looked up before the limit is checked, so a full list can still have a ban replaced. Only an
    // equal network counts as the same; a narrower one inside it is added beside it.
    if (same != bans_.end()) {
        *same = std::move(ban);
        return Added::replaced;
    }
    if (bans_.size() >= bansLimit) return Added::full;
    bans_.push_back(std::move(ban));
    return Added::added;
}

bool Bans::remove(const AddressPrefix& network) {
    return std::erase_if(bans_, [&](const Ban& held) { return held.network == network; }) != 0;
}

void Bans::dropEnded(std::int64_t now) {
    std::erase_if(bans_, [now](const Ban& ban) { return ban.until && *ban.until <= now; });
}

// The pointer leads into the list itself, so it holds only until the list next changes, which a
// later lookup can also cause by dropping ended bans. Where bans overlap, the earliest in the list
// is returned.
const Ban* Bans::find(const asio::ip::address& address, std::int64_t now) {
    if (bans_.empty()) return nullptr;
    dropEnded(now);
    const auto found = std::ranges::find_if(bans_, [&](const Ban& ban) { return ban.network.contains(address); });
    return found == bans_.end() ? nullptr : &*found;
}

const std::vector<Ban>& Bans::all(std::int64_t now) {
    dropEnded(now);
    return bans_;
}

std::string bansFileText(const std::vector<Ban>& bans) {
    std::string text(bansFileHeading);
    for (const Ban& ban : bans) {
        // The reason is written as it stands, so a line feed in it would start a line the reader
        // takes for another entry.
        text += ban.network.text() + "\t" + (ban.until ? std::to_string(*ban.until) : std::string("-")) + "\t" +
                ban.reason + "\n";
    }
    return text;
}

std::optional<std::vector<Ban>> readBansFileText(std::string_view text, std::int64_t now, std::string& error) {
    std::vector<Ban> bans;
    std::size_t number = 0;
    while (!text.empty()) {
        // Comments and blank lines count too, so that the number in an error is the line's place
        // in the file.
        ++number;
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // Written whole or not at all: a last line without its line feed
            // is not one this server wrote.
            error = std::to_string(number) + ": the last line has no line feed";
            return std::nullopt;
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto fail = [&](const std::string& why) {
            error = std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
        if (second == std::string_view::npos) return fail("not NETWORK, TAB, UNTIL, TAB, REASON");
        const std::string_view network = line.substr(0, first);
        const std::string_view until = line.substr(first + 1, second - first - 1);
        const std::string_view reason = line.substr(second + 1);
        const std::optional<AddressPrefix> prefix = parseAddressPrefix(network);
        if (!prefix)
            return fail("not an address or network: " + std::string(holdsControls(network) ? "that" : network));
        Ban ban{*prefix, std::nullopt, std::string(reason)};
        if (until != "-") {
            ban.until = readNumber(until);
            if (!ban.until || *ban.until < 0)
                return fail("not a time: " + std::string(holdsControls(until) ? "that" : until));
        }
        if (holdsControls(reason)) return fail("the reason holds a control character");
        if (std::ranges::any_of(bans, [&](const Ban& held) { return held.network == ban.network; }))
            return fail("a second ban on " + ban.network.text());
        if (bans.size() >= bansLimit) return fail("more than " + std::to_string(bansLimit) + " bans");
        // Dropped only after the checks, so a malformed line fails the file even when its ban has
        // ended. An ended ban is not kept, so a later line for the same network is no duplicate.
        if (ban.until && *ban.until <= now) continue;
        bans.push_back(std::move(ban));
    }
    return bans;
}

std::optional<std::vector<Ban>> loadBansFile(const std::string& path, std::int64_t now, std::string& error) {
    const gocl::platform::BoundedRead read = gocl::platform::readBoundedFile(path, bansFileLimit);
    // An absent file means no bans yet; other refusals are errors, so that an unreadable file is
    // not taken for an empty list.
    if (read.refusal && read.refusal->kind == gocl::platform::FileRefusal::Kind::absent) return std::vector<Ban>();
    if (read.refusal) {
        error = path + ": " + read.refusal->text;
        return std::nullopt;
    }
    if (gocl::platform::passesLimit(read, bansFileLimit)) {
        error = path + ": longer than " + std::to_string(bansFileLimit) + " bytes";
        return std::nullopt;
    }
    auto bans = readBansFileText(read.text, now, error);
    // The reader's error begins with the line number, so the two join as path:3: and the reason.
    if (!bans) error = path + ":" + error;
    return bans;
}

bool saveBansFile(const std::string& path, const std::vector<Ban>& bans, std::string& error) {
    if (const auto failure = platform::replaceFileWhole(path, bansFileText(bans))) {
        error = path + ": " + *failure;
        return false;
    }
    return true;
}

}  // namespace gocl::server

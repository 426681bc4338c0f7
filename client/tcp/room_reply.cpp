/*
 * Sorts a server reply by its first letter and reads the member count that comes with a join. The
 * two steps are independent: classifyRoomReply does not look into the count, so a join with a bad
 * count is still a join, and only parseUserCount fails.
 */
#include "room_reply.hpp"

#include <charconv>

#include "quote.hpp"

namespace gocl {

RoomReply classifyRoomReply(std::string_view received) {
    const std::size_t first = received.find_first_not_of('\0');
    if (first == std::string_view::npos) return {};
    const std::size_t last = received.find_last_not_of('\0');
    const std::string_view reply = received.substr(first, last - first + 1);
    if (reply.front() == 'c') return {RoomReplyKind::created, {}};
    // countText points into the caller's bytes and is valid only as long as they are.
    if (reply.front() == 'j') return {RoomReplyKind::joined, reply.substr(1)};
    return {};
}

Result<std::int64_t> parseUserCount(std::string_view text) {
    const auto failed = [&](std::string_view reason) {
        return Result<std::int64_t>{0,
                                    Error{"parseUserCount: parsing " + quoteText(text) + ": " + std::string(reason)}};
    };
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // from_chars would stop at the first other character and still succeed, reading "12a" as 12,
    // so the whole text is checked beforehand.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return failed("invalid syntax");
    }
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    constexpr std::uint64_t largestPositive = INT64_MAX;
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and out of range without it.
    const std::uint64_t limit = negative ? largestPositive + 1 : largestPositive;
    if (ec != std::errc() || magnitude > limit) return failed("value out of range");
    if (!negative) return {static_cast<std::int64_t>(magnitude), std::nullopt};
    // This magnitude has no positive int64_t counterpart to negate, so it is answered directly.
    if (magnitude == largestPositive + 1) return {INT64_MIN, std::nullopt};
    return {-static_cast<std::int64_t>(magnitude), std::nullopt};
}

}  // namespace gocl

/*
 * Turns events, names and counts into the one-line texts members read, and turns some of those
 * texts back into events. `told` picks the builder by an event's kind; `readOlderText` goes the
 * other way, matching the same constants the builders append, so a changed wording changes both
 * directions. No state is kept: builders return fresh strings, while an event read back views the
 * message it came from.
 */
#include "notices.hpp"

#include <algorithm>

namespace gocl::server {
namespace {

constexpr std::string_view noticeStart = "* ";
constexpr std::string_view joinedEnd = " joined the room";
constexpr std::string_view leftEnd = " left the room";
constexpr std::string_view removedEnd = " was removed by the operator";
constexpr std::string_view reasonStart = ": ";

std::string notice(std::string_view name, std::string_view end) {
    std::string line;
    line.reserve(noticeStart.size() + name.size() + end.size());
    line.append(noticeStart).append(name).append(end);
    return line;
}

// The name in "* NAME<end>", or empty. Names hold no blank, so the first
// blank after the start ends it.
std::string_view noticeName(std::string_view message, std::string_view end) {
    if (!message.starts_with(noticeStart) || !message.ends_with(end)) return {};
    // In "* joined the room" the start and the end share a blank: 17 - 2 - 16 wraps round to the
    // largest size, `substr` then takes all the rest, "joined the room", and the blank in it makes
    // the result empty.
    const std::string_view name = message.substr(noticeStart.size(), message.size() - noticeStart.size() - end.size());
    return name.find(' ') == std::string_view::npos ? name : std::string_view{};
}

}  // namespace

std::string speech(std::string_view name, std::string_view line) {
    std::string message;
    message.reserve(name.size() + 2 + line.size());
    message.append(name).append(": ").append(line);
    return message;
}

std::string joinedNotice(std::string_view name) { return notice(name, joinedEnd); }

std::string leftNotice(std::string_view name) { return notice(name, leftEnd); }

std::string removedNotice(std::string_view name, std::string_view reason) {
    std::string line = notice(name, removedEnd);
    if (!reason.empty()) line.append(reasonStart).append(reason);
    return line;
}

std::string announcement(std::string_view text) { return std::string(noticeStart).append(text); }

std::string told(const Event& event) {
    // There is no default, so that a compiler that checks switches over enums can point at a kind
    // added later.
    switch (event.kind) {
        case Event::Kind::said:
            return speech(event.name, event.line);
        case Event::Kind::joined:
            return joinedNotice(event.name);
        case Event::Kind::left:
            return leftNotice(event.name);
        case Event::Kind::removed:
            return removedNotice(event.name, event.line);
        case Event::Kind::announced:
            return announcement(event.line);
        case Event::Kind::lost:
            return lostNotice(event.count);
        case Event::Kind::unsent:
            return unsentNotice(event.count);
        case Event::Kind::text:
            return std::string(event.line);
        case Event::Kind::hold:
        case Event::Kind::go:
            break;
    }
    // `hold` and `go` have no words for members, and come out as an empty string.
    return {};
}

Event readOlderText(std::string_view message) {
    const Event asItIs = Event::olderText(message);
    if (message.starts_with(noticeStart)) {
        if (const std::string_view name = noticeName(message, joinedEnd); !name.empty()) {
            return Event::joined({}, name);
        }
        if (const std::string_view name = noticeName(message, leftEnd); !name.empty()) {
            return Event::left({}, name);
        }
        // Only joins and leaves are matched, so "* alice was removed by the operator" ends here
        // and is passed on as text.
        return asItIs;
    }
    // "NAME: LINE": a name holds no blank, so the first ": " ends it.
    const std::size_t colon = message.find(": ");
    // A colon at 0 would leave an empty name before it.
    if (colon == std::string_view::npos || colon == 0) return asItIs;
    const std::string_view name = message.substr(0, colon);
    if (name.find(' ') != std::string_view::npos) return asItIs;
    // Only the first ": " splits: "alice: see: this" is the name "alice" and the line "see: this".
    return Event::said({}, name, message.substr(colon + 2));
}

std::string rosterNotice(Roster roster) {
    // The count may lag behind the names listed; raising it first keeps a room with names from
    // being called empty, and the subtraction below from going under zero.
    roster.count = std::max(roster.count, roster.names.size());
    if (roster.count == 0) return "* nobody else is here";
    // A directory may list them as it found them.
    std::ranges::sort(roster.names);
    // Cut only after the sort, so that the names kept are the first in byte order. With 53 names
    // and a count of 53, 50 are listed and "and 3 more" follows.
    if (roster.names.size() > rosterLimit) roster.names.resize(rosterLimit);
    std::string line = "* here:";
    for (const std::string& name : roster.names) line.append(" ").append(name);
    const std::size_t unnamed = roster.count > roster.names.size() ? roster.count - roster.names.size() : 0;
    if (unnamed > 0) line.append(" and ").append(std::to_string(unnamed)).append(" more");
    return line;
}

std::string unsentNotice(std::size_t lines) {
    return "* " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " said here may not have reached members on other servers";
}

std::string motdNotice(std::string_view line) {
    // This string hides the function `notice` within the body.
    std::string notice;
    notice.reserve(noticeStart.size() + line.size());
    notice.append(noticeStart).append(line);
    return notice;
}

std::string lostNotice(std::size_t messages) {
    return "* " + std::to_string(messages) + (messages == 1 ? " message" : " messages") +
           " from members on other servers never arrived here";
}

}  // namespace gocl::server

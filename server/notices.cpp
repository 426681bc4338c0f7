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
    const std::string_view name = message.substr(noticeStart.size(), message.size() - noticeStart.size() - end.size());
    return name.find(' ') == std::string_view::npos ? name : std::string_view{};
}

// The name in "* NAME was removed by the operator[: REASON]", or empty.
std::string_view removedName(std::string_view message) {
    if (!message.starts_with(noticeStart)) return {};
    const std::string_view rest = message.substr(noticeStart.size());
    const std::size_t blank = rest.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return {};
    const std::string_view tail = rest.substr(blank);
    if (!tail.starts_with(removedEnd)) return {};
    const std::string_view after = tail.substr(removedEnd.size());
    if (!after.empty() && !after.starts_with(reasonStart)) return {};
    return rest.substr(0, blank);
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

Notice readNotice(std::string_view message) {
    if (!message.starts_with(noticeStart)) return {};
    if (const std::string_view name = noticeName(message, joinedEnd); !name.empty()) return {Notice::joined, name};
    if (const std::string_view name = noticeName(message, leftEnd); !name.empty()) return {Notice::left, name};
    if (const std::string_view name = removedName(message); !name.empty()) return {Notice::left, name};
    return {};
}

std::string rosterNotice(Roster roster) {
    roster.count = std::max(roster.count, roster.names.size());
    if (roster.count == 0) return "* nobody else is here";
    // A directory may list them as it found them.
    std::ranges::sort(roster.names);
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

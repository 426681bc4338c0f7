#include "notices.hpp"

#include <algorithm>

namespace gocl::server {

std::string speech(std::string_view name, std::string_view line) {
    std::string message;
    message.reserve(name.size() + 2 + line.size());
    message.append(name).append(": ").append(line);
    return message;
}

std::string joinedNotice(std::string_view name) { return "* " + std::string(name) + " joined the room"; }

std::string leftNotice(std::string_view name) { return "* " + std::string(name) + " left the room"; }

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

std::string lostNotice(std::size_t messages) {
    return "* " + std::to_string(messages) + (messages == 1 ? " message" : " messages") +
           " from members on other servers never arrived here";
}

}  // namespace gocl::server

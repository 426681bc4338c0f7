#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "event.hpp"
#include "rooms.hpp"

// The words members read. Each is one line, given here without its line
// feed: the session ends every message it queues with one. Notices start
// with "* ", which no name can, so that they are told from what members say.
namespace gocl::server {

// At most this many names in the line that tells a newcomer who is there.
inline constexpr std::size_t rosterLimit = 50;

inline constexpr std::string_view shutdownNotice = "* the server is shutting down";

// "NAME: LINE"
std::string speech(std::string_view name, std::string_view line);
std::string joinedNotice(std::string_view name);
std::string leftNotice(std::string_view name);
// "* NAME was removed by the operator", then ": REASON" when one is given;
// it stands for the member's leave, so that no other leave is told after it.
std::string removedNotice(std::string_view name, std::string_view reason);
inline constexpr std::string_view roomClosedNotice = "* the room was closed by the operator";
// "* TEXT", the operator's words to every member.
std::string announcement(std::string_view text);

// What members here read of an event.
std::string told(const Event& event);
// What a message from a node of an earlier version, which sends these words
// rather than events, tells: speech, a join or a leave, known by name alone
// (no identity); anything else comes as `text`, to be passed on as it is.
// The event views `message`.
Event readOlderText(std::string_view message);
// "* here: alice bob", the names in byte order and "and N more" after the
// first `rosterLimit` of them; "* nobody else is here" for an empty room.
std::string rosterNotice(Roster roster);
// What members here said that may never have reached the other servers
// (the node stopped while Redis was away), and what other servers sent that
// never arrived here.
std::string unsentNotice(std::size_t lines);
// A line of the message of the day, as a newcomer reads it.
std::string motdNotice(std::string_view line);
std::string lostNotice(std::size_t messages);

}  // namespace gocl::server

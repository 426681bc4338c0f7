#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operator's message of the day: the lines of a file that each newcomer
// reads as notices after being told who is there.
namespace gocl::server {

// Enough for a community's rules; a bound on what every join costs.
inline constexpr std::size_t motdLineLimit = 64;
inline constexpr std::size_t motdByteLimit = 4096;

// The lines of `text`, cut at its line feeds (a last line feed ends the last
// line); none when a line holds a control character (C0 but the line feed,
// DEL, C1) or invalid UTF-8, or the text passes a bound, `error` then
// saying which line and why. Members' terminals show what the server sends,
// so nothing in it may move their cursor.
std::optional<std::vector<std::string>> parseMotd(std::string_view text, std::string& error);

// Reads and checks the file at `path`; `error` names the file and says why
// when it cannot be had.
std::optional<std::vector<std::string>> loadMotd(const std::string& path, std::string& error);

}  // namespace gocl::server

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The control socket's wire, between `gocl-server ctl` and the server.
//
// The ctl sends one request line and reads the answer until the server
// closes. A request is words joined by tabs and ended by a line feed:
//
//     FORM TAB VERB [TAB ARGUMENT]... LF
//
// FORM is "json" or "table", the answer's form; VERB and its arguments are
// those of the command line (`kick`, `3`, `spamming links`). No word holds a
// tab or a line feed; the whole line is at most `controlRequestLimit` bytes.
// The answer is either
//
//     "ok" LF BODY            the verb was done; BODY in the asked form, or
//     "error" TAB TEXT LF     refused or failed, and why.
//
// A JSON body is one object on one line; a table body is lines of columns.
namespace gocl::server {

inline constexpr std::size_t controlRequestLimit = 4096;

// Where ctl looks without --control: where the service unit's runtime
// folder puts the server's socket.
inline constexpr std::string_view defaultControlPath = "/run/gocl-server/control";
// The socket's name inside the service's runtime folder.
inline constexpr std::string_view controlSocketName = "control";

struct ControlRequest {
    bool json = false;
    std::string verb;
    std::vector<std::string> arguments;
};

// Reads a request line, its line feed taken off; nothing and why when it is
// not one.
std::optional<ControlRequest> parseControlRequest(std::string_view line, std::string& error);
std::string controlRequestLine(const ControlRequest& request);

std::string okAnswer(std::string_view body);
std::string errorAnswer(std::string_view text);
// Splits an answer: true with the body for "ok", false with the reason for
// an error; a malformed answer is an error of its own.
bool readAnswer(std::string_view answer, std::string& bodyOrReason);

// What `gocl-server ctl ...` asks, from the arguments after "ctl".
struct CtlLine {
    enum class Action { ask, help, usageError };
    Action action = Action::ask;
    std::string path;  // empty: the default
    ControlRequest request;
    std::string problem;
};
CtlLine parseCtlLine(const std::vector<std::string_view>& arguments);

// Whether `text` holds a control character (C0, DEL or C1) or is not UTF-8:
// what a notice members read must not hold.
bool holdsControls(std::string_view text);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// Columns padded to their widest cell, two blanks apart, the last unpadded;
// the header first.
std::string formatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// A few hex digits of a keyed hash of `roomId`: the same room shows the same
// digits within one process, and nothing outside it can tell which room.
std::string roomDigest(const std::array<std::uint64_t, 2>& key, std::string_view roomId);

}  // namespace gocl::server

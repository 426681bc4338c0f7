#include "event.hpp"

#include <charconv>

namespace gocl::server {
namespace {

constexpr char mark = '\x01';
constexpr std::string_view eventStart =
    "\x01"
    "e";
constexpr std::string_view holdPayload = "\x01hold";
constexpr std::string_view goPayload = "\x01go";
// Longer than any identity or name a node sends, so that a length is read
// in a few digits.
constexpr std::size_t longestField = 4096;

void appendField(std::string& out, std::string_view field) {
    out.append(std::to_string(field.size())).push_back(':');
    out.append(field);
}

// The field at the start of `rest`, which then starts after it.
std::optional<std::string_view> takeField(std::string_view& rest) {
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != ':' || length > longestField) {
        return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    if (rest.size() < length) return std::nullopt;
    const std::string_view field = rest.substr(0, length);
    rest.remove_prefix(length);
    return field;
}

}  // namespace

std::string encodeEvent(const Event& event) {
    if (event.kind == Event::Kind::hold) return std::string(holdPayload);
    if (event.kind == Event::Kind::go) return std::string(goPayload);
    std::string out;
    out.reserve(eventStart.size() + 12 + event.who.size() + event.name.size() + event.line.size());
    out.append(eventStart).push_back(static_cast<char>(event.kind));
    appendField(out, event.who);
    appendField(out, event.name);
    out.append(event.line);
    return out;
}

bool isEvent(std::string_view payload) { return !payload.empty() && payload.front() == mark; }

std::optional<Event> decodeEvent(std::string_view payload) {
    if (payload == holdPayload) return Event::pace(true);
    if (payload == goPayload) return Event::pace(false);
    if (!payload.starts_with(eventStart) || payload.size() == eventStart.size()) return std::nullopt;
    const char kind = payload[eventStart.size()];
    // Only what a node says travels; lost and unsent are told where they happen.
    if (kind != 's' && kind != 'j' && kind != 'l' && kind != 'r' && kind != 'a') return std::nullopt;
    std::string_view rest = payload.substr(eventStart.size() + 1);
    const auto who = takeField(rest);
    if (!who) return std::nullopt;
    const auto name = takeField(rest);
    if (!name) return std::nullopt;
    const Event::Kind read = static_cast<Event::Kind>(kind);
    // An announcement is nobody's: a text and nothing else. Every other
    // kind is a member's, by name.
    if (read == Event::Kind::announced) {
        if (!who->empty() || !name->empty() || rest.empty()) return std::nullopt;
        return Event::announced(rest);
    }
    if (name->empty()) return std::nullopt;
    // A join or leave has no line; speech and a removal's reason do.
    if ((read == Event::Kind::joined || read == Event::Kind::left) && !rest.empty()) return std::nullopt;
    return Event{read, *who, *name, rest, 0};
}

}  // namespace gocl::server

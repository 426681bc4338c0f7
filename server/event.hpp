#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What happened in a room, as nodes tell each other: who did it, by an
// identity that outlives a name (the owner Redis keeps for a name, "NODE/
// CONNECTION"), under which name, and for speech the line. Only the hub
// turns events into the words members read. The fields view text the
// caller keeps alive for as long as the event is used.
namespace gocl::server {

struct Event {
    enum class Kind : char {
        said = 's',
        joined = 'j',
        left = 'l',
        // Removed by the operator: a leave, told with its reason as the line.
        removed = 'r',
        // The operator's words to every member of every node: the line
        // alone, neither identity nor name. It travels on the nodes' own
        // channel, never a room's.
        announced = 'a',
        // A node's members are behind, or caught up: the room's talkers wait.
        hold = 'h',
        go = 'g',
        // Told by the directory to this node's members, never carried:
        // `count` messages from other nodes never arrived, or lines said
        // here may never have left.
        lost = 'x',
        unsent = 'u',
        // A message from a node of an earlier version, as it sent it.
        text = 't',
    };
    Kind kind = Kind::said;
    std::string_view who;  // empty: an older node's text, known by name alone
    std::string_view name;
    std::string_view line;
    std::uint64_t count = 0;

    static Event said(std::string_view who, std::string_view name, std::string_view line) {
        return {Kind::said, who, name, line, 0};
    }
    static Event joined(std::string_view who, std::string_view name) { return {Kind::joined, who, name, {}, 0}; }
    static Event left(std::string_view who, std::string_view name) { return {Kind::left, who, name, {}, 0}; }
    static Event removed(std::string_view who, std::string_view name, std::string_view reason) {
        return {Kind::removed, who, name, reason, 0};
    }
    static Event announced(std::string_view text) { return {Kind::announced, {}, {}, text, 0}; }
    static Event pace(bool hold) { return {hold ? Kind::hold : Kind::go, {}, {}, {}, 0}; }
    static Event counted(Kind kind, std::uint64_t count) { return {kind, {}, {}, {}, count}; }
    static Event olderText(std::string_view message) { return {Kind::text, {}, {}, message, 0}; }
};

// An event that owns its text, for one kept a while.
struct KeptEvent {
    Event::Kind kind = Event::Kind::said;
    std::string who, name, line;
    std::uint64_t count = 0;

    explicit KeptEvent(const Event& event)
        : kind(event.kind), who(event.who), name(event.name), line(event.line), count(event.count) {}
    Event view() const { return {kind, who, name, line, count}; }
};

// How an event travels inside a node's envelope: "\x01e", its kind, the
// identity and the name each after its length in decimal and a colon, then
// the line. The pace's two kinds keep the shorter "\x01hold" and "\x01go"
// that nodes have always sent. Names hold no control character and notices
// start with '*', so no text an older node sends starts with "\x01".
std::string encodeEvent(const Event& event);

// Whether `payload` is meant as an event, or is an older node's text.
bool isEvent(std::string_view payload);
// None when `payload` is not an event, or one cut short or malformed; the
// event views `payload`.
std::optional<Event> decodeEvent(std::string_view payload);

}  // namespace gocl::server

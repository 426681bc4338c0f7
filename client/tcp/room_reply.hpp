#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace gocl {

enum class RoomReplyKind { created, joined, malformed };

struct RoomReply {
    RoomReplyKind kind = RoomReplyKind::malformed;
    std::string_view countText;  // for a join: the bytes after the 'j'
};

// Reads the server's answer to a room identifier: zero bytes at both ends are
// padding; then 'c' means created, 'j' joined (the member count follows), and
// anything else, or nothing, is malformed.
RoomReply classifyRoomReply(std::string_view received);

// An optional sign and one or more ASCII digits, as a signed 64-bit number.
// Anything else fails with a text that quotes what was received.
Result<std::int64_t> parseUserCount(std::string_view text);

}  // namespace gocl

#pragma once

#include <string_view>

namespace gocl::server {

// Whether `name` may be claimed: 1 to 64 bytes of valid UTF-8 without C0 or
// C1 controls, DEL or blanks, so that the join and leave notices that carry
// it can never put a control sequence on another member's screen.
bool isAcceptableName(std::string_view name);

}  // namespace gocl::server

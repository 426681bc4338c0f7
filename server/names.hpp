#pragma once

#include <string>
#include <string_view>

namespace gocl::server {

// Whether `name` may be claimed: 1 to 64 bytes of valid UTF-8 in
// Normalization Form C, without controls, blanks, characters that show no
// glyph of their own or none anyone agreed on, and not starting with a
// combining mark; so that the join and leave notices that carry it can never
// put a control sequence on another member's screen, nor pass for another
// name by what cannot be seen.
bool isAcceptableName(std::string_view name);

// What an acceptable name looks like: two names that look alike ("alice"
// with a Cyrillic "а", or in full-width letters) look the same here, and
// cannot be held at once by members of one room, on one node or on many.
std::string lookOf(std::string_view name);

// Which Unicode rules names follow, for the operator.
std::string nameRulesVersion();

}  // namespace gocl::server

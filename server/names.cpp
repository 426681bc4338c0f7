#include "names.hpp"

#include "settings.hpp"
#include "unicode/unicode_rules.hpp"
#include "utf8.hpp"

namespace gocl::server {

bool isAcceptableName(std::string_view name) {
    if (name.empty() || name.size() > maxNameLength) return false;
    bool first = true;
    for (std::string_view rest = name; !rest.empty(); first = false) {
        const utf8::Decoded character = utf8::decodeFirst(rest);
        if (character.length == 0) return false;
        const char32_t c = character.codePoint;
        // A mark draws on the character before it: at the start of a name
        // it shows nothing of its own, or sits on whatever the screen had.
        if (unicode::isRefusedInName(c) || (first && unicode::isMark(c))) return false;
        rest.remove_prefix(character.length);
    }
    // One way of writing each name, so that two writings of "josé" are one.
    return unicode::isNormalized(name);
}

std::string lookOf(std::string_view name) { return unicode::skeleton(name); }

std::string nameRulesVersion() { return unicode::version(); }

}  // namespace gocl::server

#pragma once

#include <string>
#include <string_view>

// The Unicode rules names follow: the system's ICU where the server is
// built with it, else tables of our own from one Unicode version.
namespace gocl::server::unicode {

// Whether the code point has no place in a name: a control, a blank or line
// separator, a character that shows no glyph of its own (format characters
// and the other default-ignorable ones), or one that shows nothing anyone
// agreed on (unassigned, private use, noncharacters, surrogates).
bool isRefusedInName(char32_t c);
// Whether it is a combining mark, which draws on the character before it.
bool isMark(char32_t c);
// Whether valid UTF-8 `text` is in Normalization Form C, as every system
// writes a typed "é"; where the rules cannot tell, true.
bool isNormalized(std::string_view text);
// What valid UTF-8 `text` looks like (its confusable skeleton, UTS #39):
// names that look alike have one skeleton. Where the rules cannot tell, the
// text itself.
std::string skeleton(std::string_view text);
// "ICU 72.1, Unicode 15.0", or the tables' own version.
std::string version();

}  // namespace gocl::server::unicode

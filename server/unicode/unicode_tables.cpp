// Tables of our own, for a build without ICU (the Windows one): the names'
// characters are judged by them, and names are compared as they are.
#include <algorithm>
#include <iterator>

#include "unicode_rules.hpp"

namespace gocl::server::unicode {
namespace {

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Blanks and line separators: the space characters of Unicode, and the
// braille pattern with no dots, which is drawn as a blank too.
bool isBlank(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x2800 || c == 0x3000;
}

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Format characters (zero-width characters, bidirectional controls, the byte
// order mark, the soft hyphen, ...) and the other default-ignorable code
// points (the Hangul fillers, variation selectors, tags): none shows a glyph
// of its own, so a name holding one would look like another name.
constexpr CodePointRange invisibleRanges[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool isInvisible(char32_t c) {
    for (const CodePointRange& range : invisibleRanges) {
        if (c < range.first) return false;  // the ranges are in order
        if (c <= range.last) return true;
    }
    return false;
}

// Private use, and the noncharacters: the last two of every plane and
// U+FDD0 to U+FDEF.
bool isUnagreed(char32_t c) {
    return (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

constexpr CodePointRange markRanges[] = {
#include "combining_marks.inc"
};

}  // namespace

bool isRefusedInName(char32_t c) { return isControl(c) || isBlank(c) || isInvisible(c) || isUnagreed(c); }

bool isMark(char32_t c) {
    const auto after = std::upper_bound(std::begin(markRanges), std::end(markRanges), c,
                                        [](char32_t code, const CodePointRange& range) { return code < range.first; });
    return after != std::begin(markRanges) && c <= std::prev(after)->last;
}

bool isNormalized(std::string_view) { return true; }

std::string skeleton(std::string_view text) { return std::string(text); }

std::string version() { return "the server's own tables, Unicode 14.0"; }

}  // namespace gocl::server::unicode

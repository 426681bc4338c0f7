/*
 * Finds a character's terminal width by binary search in tables of code point ranges, with zero
 * width tested before double width. Decoding gives an invalid byte a length of 1, so a caller that
 * steps by the length still moves on.
 */
#include "display_width.hpp"

#include <algorithm>
#include <span>

#include "quote.hpp"
#include "utf8.hpp"

namespace gocl {
namespace {

struct WidthRange {
    char32_t first;
    char32_t last;
};

#include "width_table.inc"

bool within(std::span<const WidthRange> ranges, char32_t c) {
    // Picks the last range starting at or before `c`, the one candidate in a table that is sorted
    // and without overlaps. With ranges 5-7 and 10-12, 8 picks 5-7 and fails on its end.
    const auto found = std::upper_bound(ranges.begin(), ranges.end(), c,
                                        [](char32_t value, const WidthRange& range) { return value < range.first; });
    return found != ranges.begin() && c <= std::prev(found)->last;
}

}  // namespace

int columnsOf(char32_t codePoint) {
    if (codePoint < 0x300) return 1;  // the common case, before any mark
    if (within(zeroWidthRanges, codePoint)) return 0;
    if (within(wideRanges, codePoint)) return 2;
    return 1;
}

DecodedCharacter decodeCharacter(std::string_view bytes) {
    const std::size_t length = validSequenceLength(bytes);
    if (length == 0) return {1, utf8::replacementCharacter, false};
    return {length, utf8::decodeValid(reinterpret_cast<const unsigned char*>(bytes.data()), length), true};
}

}  // namespace gocl

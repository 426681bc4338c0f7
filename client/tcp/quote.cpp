/*
 * Turns any bytes into double-quoted text from which the same bytes can be recovered. quoteText
 * walks its input from the front: validSequenceLength decides whether a whole UTF-8 character
 * starts there, and that character is then copied, given a backslash or passed to
 * appendEscapedCharacter. A byte that starts no valid character goes to appendEscapedByte instead.
 * The helpers append to a string the caller owns and keep no state between calls.
 */
#include "quote.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "utf8.hpp"

namespace gocl {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// isPrintable searches this table by halving, so the ranges must stand in ascending order without
// overlapping. Both ends of a range belong to it.
constexpr CodePointRange printableRanges[] = {
#include "printable_table.inc"
};

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
    // Highest digit first: 0x1F with two digits gives '1' at shift 4, then 'f' at shift 0. Bits
    // above the asked digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// The control characters with an escape letter of their own.
constexpr std::pair<char32_t, std::string_view> namedEscapes[] = {
    {U'\a', "\\a"}, {U'\b', "\\b"}, {U'\f', "\\f"}, {U'\n', "\\n"}, {U'\r', "\\r"}, {U'\t', "\\t"}, {U'\v', "\\v"},
};

}  // namespace

void appendEscapedCharacter(std::string& out, char32_t c) {
    for (const auto& [character, escape] : namedEscapes) {
        if (c == character) {
            out.append(escape);
            return;
        }
    }
    if (c < 0x20 || c == 0x7F) {
        out.append("\\x");
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out.append("\\u");
        appendHex(out, c, 4);
    } else {
        out.append("\\U");
        appendHex(out, c, 8);
    }
}

void appendEscapedByte(std::string& out, unsigned char byte) {
    out.append("\\x");
    appendHex(out, byte, 2);
}

std::size_t validSequenceLength(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = utf8::sequenceLength(lead);
    // This must precede the loop, which indexes up to length - 1 and would otherwise read past a
    // sequence cut short by the end of the input.
    if (length == 0 || length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!utf8::continues(lead, i, static_cast<unsigned char>(bytes[i]))) return 0;
    }
    return length;
}

bool isPrintable(char32_t codePoint) {
    // Finds the first range that starts after the code point; only the range just before it can
    // contain the code point, and there is none when the search stops at the beginning.
    const auto* after = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), codePoint,
                                         [](char32_t c, const CodePointRange& range) { return c < range.first; });
    return after != std::begin(printableRanges) && codePoint <= std::prev(after)->last;
}

std::string quoteText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2 + 2);
    out.push_back('"');
    while (!bytes.empty()) {
        const std::size_t length = validSequenceLength(bytes);
        if (length == 0) {
            appendEscapedByte(out, static_cast<unsigned char>(bytes[0]));
            // Only one byte is skipped, so a valid character right after a stray byte is still
            // recognised.
            bytes.remove_prefix(1);
            continue;
        }
        const char32_t c = utf8::decodeValid(reinterpret_cast<const unsigned char*>(bytes.data()), length);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (isPrintable(c)) {
            out.append(bytes.data(), length);
        } else {
            appendEscapedCharacter(out, c);
        }
        bytes.remove_prefix(length);
    }
    out.push_back('"');
    return out;
}

}  // namespace gocl

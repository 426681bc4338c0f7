#include "quote.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "utf8.hpp"

namespace gocl {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange printableRanges[] = {
#include "printable_table.inc"
};

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

void appendEscaped(std::string& out, char32_t c) {
    switch (c) {
        case '\a':
            out.append("\\a");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '\v':
            out.append("\\v");
            return;
        default:
            break;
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

// The length of the valid encoding at the start of `bytes`, or 0.
std::size_t validSequenceLength(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = utf8::sequenceLength(lead);
    if (length == 0 || length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!utf8::continues(lead, i, static_cast<unsigned char>(bytes[i]))) return 0;
    }
    return length;
}

}  // namespace

bool isPrintable(char32_t codePoint) {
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
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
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
            appendEscaped(out, c);
        }
        bytes.remove_prefix(length);
    }
    out.push_back('"');
    return out;
}

}  // namespace gocl

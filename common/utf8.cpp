/*
 * Decodes and encodes UTF-8 one character at a time, and tells which characters are blanks.
 * Decoding has a fixed order: sequenceLength judges the lead byte, continues judges each byte
 * after it, and decodeValid only gathers bits, so it must come last. decodeFirst runs all three
 * over the start of a text.
 */
#include "utf8.hpp"

namespace gocl::utf8 {

std::size_t sequenceLength(unsigned char leadByte) {
    if (leadByte < 0x80) return 1;
    if (leadByte < 0xC2) return 0;  // continuation bytes and overlong two-byte leads
    if (leadByte < 0xE0) return 2;
    if (leadByte < 0xF0) return 3;
    if (leadByte < 0xF5) return 4;
    return 0;
}

bool continues(unsigned char leadByte, std::size_t index, unsigned char byte) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lead and second byte together settle the range of the value, so later bytes need only be 80
    // to BF. E0 9F BF would be 7FF, which fits in two bytes, and is stopped at 9F.
    if (index == 1) {
        if (leadByte == 0xE0) low = 0xA0;   // overlong
        if (leadByte == 0xED) high = 0x9F;  // surrogates
        if (leadByte == 0xF0) low = 0x90;   // overlong
        if (leadByte == 0xF4) high = 0x8F;  // past U+10FFFF
    }
    return byte >= low && byte <= high;
}

char32_t decodeValid(const unsigned char* bytes, std::size_t length) {
    // Indexed by length, which must be 1 to 4. E2 82 AC builds up as 2, 82, 20AC.
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t codePoint = bytes[0] & leadMask[length];
    for (std::size_t i = 1; i < length; ++i) codePoint = (codePoint << 6) | (bytes[i] & 0x3Fu);
    return codePoint;
}

Decoded decodeFirst(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = sequenceLength(data[0]);
    // Tested before the loop, so that a character cut short is not read past the end of the view.
    if (length == 0 || bytes.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (!continues(data[0], i, data[i])) return {};
    }
    return {decodeValid(data, length), length};
}

// The code point is taken as it is: E9 becomes C3 A9, but the surrogate D800 becomes ED A0 80,
// which decodeFirst refuses.
void append(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Takes a code point, not a byte: 85 and A0 also occur as continuation bytes, so text must be
// decoded first.
bool isWordSpace(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

}  // namespace gocl::utf8

/*
 * Converts text between UTF-8 and the UTF-16 of the Windows console, and shapes console input,
 * output and system messages around it. Both conversions go through whole code points and put
 * U+FFFD in place of malformed input, so they do not fail. Key presses end in utf16ToUtf8 unless
 * they map to a fixed sequence. The one state kept between calls is the pending high surrogate,
 * which the caller of consoleKeyBytes owns.
 */
#include "win32_text.hpp"

#include "utf8.hpp"

namespace gocl::platform::win32 {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    // Leaves 20 bits, ten for each half: U+1F600 becomes 0xF600 and then the pair D83D DE00.
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Enough for the worst case: a single unit takes at most three bytes, and a pair takes four
    // for its two units.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t codePoint = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
            codePoint = utf8::replacementCharacter;
        }
        utf8::append(out, codePoint);
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8::sequenceLength(bytes[i]);
        for (std::size_t k = 1; k < length; ++k) {
            // Setting the length to 0 also ends this loop. Only the lead byte is then replaced and
            // the next byte is tried afresh, so E2 82 41 gives U+FFFD twice and then "A".
            if (i + k >= text.size() || !utf8::continues(bytes[i], k, bytes[i + k])) length = 0;
        }
        if (length == 0) {
            out.push_back(static_cast<char16_t>(utf8::replacementCharacter));
            ++i;
            continue;
        }
        appendUtf16(out, utf8::decodeValid(bytes + i, length));
        i += length;
    }
    return out;
}

ConsoleChunk cutAtEndOfInputMark(std::u16string_view typed) {
    const std::size_t mark = typed.find(endOfInputMark);
    if (mark == std::u16string_view::npos) return {typed, false};
    return {typed.substr(0, mark), true};
}

std::string systemMessageText(std::optional<std::string> message, std::uint32_t code) {
    if (message) {
        while (!message->empty() && (message->back() == '\n' || message->back() == '\r')) message->pop_back();
    }
    if (!message || message->empty()) return "winapi error #" + std::to_string(code);
    return *message;
}

// When `text` is longer than `limit`, `limit` must be at least 1, since the unit before the cut is
// read. With a limit of 1 the result stays 1 even on a high surrogate, so a caller that loops
// still advances.
std::size_t consolePieceLength(std::u16string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    const char16_t last = text[limit - 1];
    const bool cutsAPair = last >= 0xD800 && last <= 0xDBFF && limit > 1;
    return cutsAPair ? limit - 1 : limit;
}

std::string consoleKeyBytes(std::uint16_t virtualKey, char16_t unit, char16_t& highSurrogate) {
    // The virtual-key codes of the keys that send no character.
    switch (virtualKey) {
        case 0x08:
            return "\x7f";  // Backspace
        case 0x0D:
            return "\r";  // Enter
        case 0x1B:
            return {};  // Escape does nothing here
        case 0x23:
            return "\x1b[F";  // End
        case 0x24:
            return "\x1b[H";  // Home
        case 0x25:
            return "\x1b[D";  // Left
        case 0x26:
            return "\x1b[A";  // Up
        case 0x27:
            return "\x1b[C";  // Right
        case 0x28:
            return "\x1b[B";  // Down
        case 0x2E:
            return "\x1b[3~";  // Delete
        default:
            break;
    }
    if (unit == 0) return {};
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Nothing is sent until the second half arrives in a later call, so the caller must pass
        // the same variable each time, starting at 0.
        highSurrogate = unit;
        return {};
    }
    if (unit == endOfInputMark) unit = u'\x04';
    std::u16string units;
    if (highSurrogate != 0 && unit >= 0xDC00 && unit <= 0xDFFF) units.push_back(highSurrogate);
    // Cleared whether or not it was used: a saved half followed by an ordinary character is
    // dropped, and a low half with none saved comes out as U+FFFD.
    highSurrogate = 0;
    units.push_back(unit);
    return utf16ToUtf8(units);
}

}  // namespace gocl::platform::win32

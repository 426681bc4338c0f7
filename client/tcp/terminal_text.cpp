/*
 * Turns received bytes into text that cannot steer the terminal, chunk by chunk. append joins the
 * bytes held back from the previous chunk to the new one, holds back a character cut at the new
 * end and passes the rest to appendComplete, which copies, escapes or indents. The held bytes are
 * the only state carried between calls, so one object must see the chunks of one stream in order,
 * with flush called when no more will come.
 */
#include "terminal_text.hpp"

#include <algorithm>

#include "quote.hpp"
#include "utf8.hpp"

namespace gocl {
namespace {

constexpr char32_t firstC1Control = 0x80;
constexpr char32_t lastC1Control = 0x9F;
constexpr unsigned char deleteByte = 0x7F;

// Embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to
// U+2069) reorder the text after them, up to the end of the line.
bool isBidirectionalControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool isEscapedCharacter(char32_t c) { return (c >= firstC1Control && c <= lastC1Control) || isBidirectionalControl(c); }

// A carriage return before a line feed or at the end is an ordinary line ending; elsewhere it
// would move the cursor back and let later text overwrite the line.
bool isShownAsItIs(unsigned char ascii, bool beforeLineFeedOrEnd) {
    if (ascii == '\t') return true;
    if (ascii == '\r') return beforeLineFeedOrEnd;
    return ascii >= 0x20 && ascii != deleteByte;
}

// How many bytes at the end of `bytes` begin a character that the next
// chunk may complete: 0 when the end is whole or plainly invalid.
std::size_t cutCharacterLength(std::string_view bytes) {
    // Three bytes are enough: a character takes at most four, and one with all four present is not
    // cut.
    const std::size_t longest = std::min<std::size_t>(bytes.size(), 3);
    for (std::size_t tail = 1; tail <= longest; ++tail) {
        const auto lead = static_cast<unsigned char>(bytes[bytes.size() - tail]);
        const std::size_t length = utf8::sequenceLength(lead);
        // Continuation bytes and ASCII cannot begin a longer character, so the search goes one
        // byte further back. For an end of E2 82, the 82 is skipped, E2 asks for three bytes with
        // two present, and the result is 2.
        if (length < 2) continue;
        if (length <= tail) return 0;
        for (std::size_t i = 1; i < tail; ++i) {
            if (!utf8::continues(lead, i, static_cast<unsigned char>(bytes[bytes.size() - tail + i]))) return 0;
        }
        return tail;
    }
    return 0;
}

}  // namespace

TerminalText::TerminalText(std::size_t indent) : lineBreak_("\n" + std::string(indent, ' ')) {}

void TerminalText::append(std::string& out, std::string_view chunk) {
    std::string joined;
    if (!heldBack_.empty()) {
        joined = std::move(heldBack_);
        joined.append(chunk);
        // A moved-from string has no guaranteed content, so it is emptied explicitly. `joined` is
        // declared outside the block because `chunk` now views it.
        heldBack_.clear();
        chunk = joined;
    }
    const std::size_t cut = cutCharacterLength(chunk);
    heldBack_.assign(chunk.substr(chunk.size() - cut));
    // With bytes held back, the complete part does not end the chunk: a line feed just before them
    // is still inside the message and gets the indent.
    appendComplete(out, chunk.substr(0, chunk.size() - cut), cut == 0);
}

void TerminalText::flush(std::string& out) {
    const std::string held = std::move(heldBack_);
    heldBack_.clear();
    appendComplete(out, held, true);
}

void TerminalText::appendComplete(std::string& out, std::string_view bytes, bool endsTheChunk) {
    out.reserve(out.size() + bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte == '\n') {
            const bool endsTheMessage = endsTheChunk && at + 1 == bytes.size();
            if (!endsTheMessage) out.append(lineBreak_);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            // In the last position the next byte is unknown, so `endsTheChunk` decides: a carriage
            // return followed by held-back bytes is escaped.
            const bool beforeLineFeedOrEnd = at + 1 < bytes.size() ? bytes[at + 1] == '\n' : endsTheChunk;
            if (isShownAsItIs(byte, beforeLineFeedOrEnd)) {
                out.push_back(static_cast<char>(byte));
            } else {
                appendEscapedCharacter(out, byte);
            }
            ++at;
            continue;
        }
        const std::size_t length = validSequenceLength(bytes.substr(at));
        if (length == 0) {
            // An invalid byte is handled alone and the scan resumes at the very next one, so a
            // broken character cannot swallow valid text behind it. For example, 9B is escaped
            // while a lone E9 passes unchanged.
            if (byte <= lastC1Control) {
                appendEscapedByte(out, byte);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        const char32_t c = utf8::decodeValid(reinterpret_cast<const unsigned char*>(bytes.data() + at), length);
        if (isEscapedCharacter(c)) {
            appendEscapedCharacter(out, c);
        } else {
            out.append(bytes.substr(at, length));
        }
        at += length;
    }
}

}  // namespace gocl

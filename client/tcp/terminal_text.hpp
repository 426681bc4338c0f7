#pragma once

#include <string>
#include <string_view>

namespace gocl {

// A roommate's bytes as shown on a terminal or console, where raw bytes
// would let any roommate clear the screen, retitle the window, reorder the
// text or fake a line of our own. Only the client starts a screen line: a
// line feed inside the chunk continues the message on a new line indented by
// `indent` blanks, past where the prefix ends (a line the client starts never
// begins with a blank), and a line break that ends the chunk is left to the
// message's own line feed. Control bytes are made visible in the escaped
// forms of quoting: C0 controls but tab and line feed, a carriage return
// unless it ends the chunk or stands before a line feed, DEL, the C1 controls
// U+0080 to U+009F, lone bytes 0x80 to 0x9F that an 8-bit terminal would take
// for C1 controls, and the bidirectional embedding, override and isolate
// controls. Every other byte passes unchanged.
class TerminalText {
public:
    explicit TerminalText(std::size_t indent);

    // Appends the shown form of `chunk` to `out`. A character cut at the end
    // of the chunk is held back and shown whole at the start of the next one.
    void append(std::string& out, std::string_view chunk);

    // Appends whatever is held back, as the lone bytes it now stays.
    void flush(std::string& out);

private:
    void appendComplete(std::string& out, std::string_view bytes, bool endsTheChunk);

    std::string lineBreak_;  // a line feed and the indent
    std::string heldBack_;   // the first bytes of a character cut by a read
};

}  // namespace gocl

#pragma once

#include <string>
#include <string_view>

namespace gocl {

// A roommate's bytes as shown on a terminal that acts on control sequences,
// where raw bytes would let any roommate clear the screen, retitle the
// window or fake our own prefix. Control bytes are made visible in the
// escaped forms of quoting: C0 controls but tab and line feed, a carriage
// return unless it ends the chunk or stands before a line feed, DEL, the C1
// controls U+0080 to U+009F, and lone bytes 0x80 to 0x9F that an 8-bit
// terminal would take for C1 controls. Every other byte passes unchanged.
class TerminalText {
public:
    // Appends the shown form of `chunk` to `out`. A character cut at the end
    // of the chunk is held back and shown whole at the start of the next one.
    void append(std::string& out, std::string_view chunk);

    // Appends whatever is held back, as the lone bytes it now stays.
    void flush(std::string& out);

private:
    void appendComplete(std::string& out, std::string_view bytes, bool endsTheChunk);

    std::string heldBack_;  // the first bytes of a character cut by a read
};

}  // namespace gocl

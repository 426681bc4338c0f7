#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gocl {

// Roommates' bytes as a terminal shows them: rows that only the client
// starts and ends. A roommate's message starts a row with the prefix only
// after a line feed from the server, never where a read happened to end; a
// row that is full goes on in a row indented under the text; tabs become
// blanks; controls, invalid UTF-8 and the bidirectional controls are shown
// in their escaped forms, so that no byte can move the cursor, begin a row of
// its own or reorder what follows. A carriage return before a line feed, or
// ending what came, is dropped.
// A row ends at this many bytes whatever its width, so that marks piled on
// one character cannot grow it for ever.
inline constexpr std::size_t rowByteLimit = 4096;

class RoommateRows {
public:
    explicit RoommateRows(std::string_view prefix);

    // Adds what one read brought; rows that are now complete are appended to
    // `done`. `columns` is the terminal's width as it is now.
    void append(std::string_view chunk, std::size_t columns, std::vector<std::string>& done);

    // The stream is over: what is held back is shown as it now stays, and the
    // row still growing is complete.
    void finish(std::vector<std::string>& done);

    // The row still growing (a message whose line feed has not come), empty
    // when there is none.
    const std::string& liveRow() const { return row_; }

private:
    void appendComplete(std::string_view bytes, bool endsTheChunk, std::size_t columns, std::vector<std::string>& done);
    void place(std::string_view shown, std::size_t width, std::size_t columns, std::vector<std::string>& done);
    void startMessage();

    std::string prefix_;
    std::size_t prefixColumns_;
    std::string row_;  // empty: no message open
    std::size_t rowColumns_ = 0;
    std::string heldBack_;  // the first bytes of a character cut by a read
};

// The rows at the bottom of the screen: the program's unfinished output (a
// prompt, or a message without its line feed) and after it the line being
// typed, with the cursor's place on the last row. The line scrolls sideways
// within the last row, so the bottom never takes more rows than the prompt
// needs, whatever the line's length.
struct BottomRows {
    std::vector<std::string> rows;  // at least one
    std::size_t cursorColumn = 0;   // on the last row
};

// `columns` is the terminal's width; rows keep clear of its last column, so
// that no terminal wraps one on its own. The work is bounded by the width,
// not by the line's length.
BottomRows drawBottomRows(std::string_view prompt, std::string_view line, std::size_t cursor, std::size_t columns);

// Typed text as the line being typed shows it: tabs as blanks, controls,
// invalid UTF-8 and the bidirectional controls escaped.
void appendShownTyped(std::string& out, std::string_view typed);

// How many screen rows `row`, shown, takes on a terminal `columns` wide.
std::size_t rowsTaken(std::string_view row, std::size_t columns);

}  // namespace gocl

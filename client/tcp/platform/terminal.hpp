#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "../error.hpp"

namespace gocl::platform {

// The terminal (or console) in key-by-key mode, for the line editor: no
// echo, no line discipline, no signals from keys. False when the standard
// streams are not both a terminal, or the mode cannot be set.
bool startKeyInput();

// Gives the terminal back as it was found. Safe to call again, and called on
// every way the process ends; `forGood`, as the process ends: it is never
// taken again.
void stopKeyInput(bool forGood = false);

struct KeyRead {
    std::size_t count = 0;  // bytes of keys, in the forms a terminal sends them
    bool redraw = false;    // the window changed size, or the program went on after a stop
    bool fresh = false;     // with `redraw`: what was drawn is no longer where it was
    std::optional<Error> error;
};

// Waits for keys. With `briefly`, gives up with nothing after a moment:
// long enough for the rest of an escape sequence, short for a person.
KeyRead readKeys(std::span<char> buffer, bool briefly);

// The terminal's width in columns now.
std::size_t terminalColumns();

// A change of the screen's bottom rows, the only ones drawn again: the
// `erasedRows` rows that end at the cursor's row are cleared, `text` is
// written from the first of them (line feeds start rows), and the cursor is
// put at `cursorColumn` of the row where the text ended.
struct ScreenUpdate {
    std::size_t erasedRows = 0;
    std::string_view text;
    std::size_t cursorColumn = 0;
};
void updateScreen(const ScreenUpdate& update);

// Ends the process as the interrupt key would have, the terminal given back.
[[noreturn]] void endAsInterrupted();

// Stops the process as the suspend key would have, the terminal given back;
// returns once it goes on, with keys taken again.
void suspendProcess();

}  // namespace gocl::platform

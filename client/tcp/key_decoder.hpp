#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gocl {

// What a key press, or a run of typed or pasted text, asks of the line
// editor.
enum class KeyAction {
    insert,         // `text` goes in at the cursor
    enter,          // the line is done
    backspace,      // the character before the cursor goes
    deleteForward,  // the character under the cursor goes
    left,
    right,
    home,
    end,
    historyBack,     // Up
    historyForward,  // Down
    killToStart,     // Ctrl-U
    killToEnd,       // Ctrl-K
    killWordBack,    // Ctrl-W
    controlC,
    controlD,
    suspend,  // Ctrl-Z
    redraw,   // Ctrl-L
};

struct Key {
    KeyAction action = KeyAction::insert;
    std::string text;  // for `insert`

    bool operator==(const Key&) const = default;
};

// Turns the bytes a terminal sends into keys: text, control keys, and the
// escape sequences of arrows and editing keys, in the forms xterm and its
// kin send (CSI and SS3). A sequence or a character cut between two reads is
// held until the rest comes. Text between the bracketed-paste marks is taken
// as text whatever it holds: its line ends become Enter, its tabs stay, and
// its other controls are dropped, so that a paste can never act as keys.
class KeyDecoder {
public:
    std::vector<Key> decode(std::string_view bytes);

    // A lone Escape stays held, waiting to see whether a sequence follows;
    // this gives it up (it does nothing) once no more bytes came.
    void dropHeldEscape();
    bool holdsEscape() const { return !held_.empty() && held_[0] == '\x1b'; }

private:
    // How many bytes of `bytes` the key at its start takes; 0 when more are
    // needed to tell.
    std::size_t decodeOne(std::string_view bytes, std::vector<Key>& keys);
    std::size_t decodeEscape(std::string_view bytes, std::vector<Key>& keys);
    // Inside a paste: its end mark, or an escape byte pasted, which is dropped.
    std::size_t decodePasteEnd(std::string_view bytes);

    std::string held_;
    bool pasting_ = false;
    bool afterCarriageReturn_ = false;  // a line feed right after it is the same Enter
};

}  // namespace gocl

/*
 * Turns the raw bytes of a terminal into editing keys. `decode` puts bytes held from the last call
 * before the new ones and lets `decodeOne` take them piece by piece; a piece of length 0 means
 * that more bytes are needed, and the rest is held. Input may therefore be split in the middle of
 * a character or sequence. Paste mode and a preceding carriage return are remembered across calls
 * as well. Inside a paste, an escape is only compared with the end mark, while line ends still
 * give `enter`.
 */
#include "key_decoder.hpp"

#include <algorithm>
#include <utility>

#include "utf8.hpp"

namespace gocl {
namespace {

constexpr char escape = '\x1b';
// With bracketed paste switched on, a terminal sends these two marks around pasted text.
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

// Text in a row gathers in one key: "abc" gives a single insert, and "ab", Left, "c" gives three
// keys.
void addText(std::vector<Key>& keys, std::string_view text) {
    if (!keys.empty() && keys.back().action == KeyAction::insert) {
        keys.back().text.append(text);
        return;
    }
    keys.push_back({KeyAction::insert, std::string(text)});
}

void add(std::vector<Key>& keys, KeyAction action) { keys.push_back({action, {}}); }

// The key of a control byte typed alone; false for those that do nothing.
bool controlKey(unsigned char byte, KeyAction& action) {
    // Ctrl with a letter sends the letter's code without its upper bits: W is 0x57, Ctrl-W 0x17.
    // Tab, line feed and carriage return share this range, but `decodeOne` takes them before it
    // asks here.
    switch (byte) {
        case 0x01:
            action = KeyAction::home;
            return true;
        case 0x02:
            action = KeyAction::left;
            return true;
        case 0x03:
            action = KeyAction::controlC;
            return true;
        case 0x04:
            action = KeyAction::controlD;
            return true;
        case 0x05:
            action = KeyAction::end;
            return true;
        case 0x06:
            action = KeyAction::right;
            return true;
        case 0x08:
            action = KeyAction::backspace;
            return true;
        case 0x0B:
            action = KeyAction::killToEnd;
            return true;
        case 0x0C:
            action = KeyAction::redraw;
            return true;
        case 0x0E:
            action = KeyAction::historyForward;
            return true;
        case 0x10:
            action = KeyAction::historyBack;
            return true;
        case 0x15:
            action = KeyAction::killToStart;
            return true;
        case 0x17:
            action = KeyAction::killWordBack;
            return true;
        case 0x1A:
            action = KeyAction::suspend;
            return true;
        case 0x7F:
            action = KeyAction::backspace;
            return true;
        default:
            return false;
    }
}

// The key a CSI or SS3 sequence names by its final byte and parameters.
bool sequenceKey(char final, std::string_view parameters, KeyAction& action) {
    // Letters ignore the parameters, so an arrow key with a modifier, such as ESC [ 1 ; 5 C, acts
    // like the plain arrow.
    switch (final) {
        case 'A':
            action = KeyAction::historyBack;
            return true;
        case 'B':
            action = KeyAction::historyForward;
            return true;
        case 'C':
            action = KeyAction::right;
            return true;
        case 'D':
            action = KeyAction::left;
            return true;
        case 'H':
            action = KeyAction::home;
            return true;
        case 'F':
            action = KeyAction::end;
            return true;
        default:
            break;
    }
    if (final != '~') return false;
    // Only the first parameter counts: "3;5" gives "3". Without a semicolon `find` returns npos,
    // and the whole text is taken.
    const std::string_view number = parameters.substr(0, parameters.find(';'));
    if (number == "1" || number == "7") {
        action = KeyAction::home;
        return true;
    }
    if (number == "4" || number == "8") {
        action = KeyAction::end;
        return true;
    }
    if (number == "3") {
        action = KeyAction::deleteForward;
        return true;
    }
    return false;
}

// The length of the UTF-8 character starting `bytes`; 0 when it may still be
// completed by more bytes; 1 for a byte that cannot start or continue one,
// which is taken as it is.
std::size_t characterLength(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = utf8::sequenceLength(lead);
    if (length <= 1) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        // Reached only when the bytes so far fit, so a broken character is not held: E2 82 waits
        // for a third byte, while E2 28 returns 1 at once.
        if (i == bytes.size()) return 0;
        if (!utf8::continues(lead, i, static_cast<unsigned char>(bytes[i]))) return 1;
    }
    return length;
}

}  // namespace

std::vector<Key> KeyDecoder::decode(std::string_view bytes) {
    std::string joined;
    if (!held_.empty()) {
        // Taken out of `held_`, because `held_` may be assigned again below while `bytes` still
        // points into this text.
        joined = std::move(held_);
        held_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    std::vector<Key> keys;
    while (!bytes.empty()) {
        const std::size_t taken = decodeOne(bytes, keys);
        if (taken == 0) {
            held_.assign(bytes);
            break;
        }
        bytes.remove_prefix(taken);
    }
    return keys;
}

void KeyDecoder::dropHeldEscape() {
    // In a paste the escape stays held, as it may be the beginning of the end mark.
    if (holdsEscape() && !pasting_) held_.clear();
}

std::size_t KeyDecoder::decodeOne(std::string_view bytes, std::vector<Key>& keys) {
    const auto byte = static_cast<unsigned char>(bytes[0]);
    // Cleared by whatever comes next, so only a line feed directly after a carriage return is
    // swallowed: "\r\n" gives one enter, "\n\n" gives two.
    const bool followsCarriageReturn = std::exchange(afterCarriageReturn_, false);
    if (byte == escape) return pasting_ ? decodePasteEnd(bytes) : decodeEscape(bytes, keys);
    if (byte == '\r' || byte == '\n') {
        if (byte == '\n' && followsCarriageReturn) return 1;
        afterCarriageReturn_ = byte == '\r';
        add(keys, KeyAction::enter);
        return 1;
    }
    if (byte == '\t') {
        addText(keys, "\t");
        return 1;
    }
    if (byte < 0x20 || byte == 0x7F) {
        // A paste never acts as keys: its controls are dropped.
        KeyAction action{};
        if (!pasting_ && controlKey(byte, action)) add(keys, action);
        return 1;
    }
    const std::size_t length = characterLength(bytes);
    // For an unfinished character nothing is added yet, and the 0 returned makes `decode` hold its
    // bytes.
    if (length > 0) addText(keys, bytes.substr(0, length));
    return length;
}

std::size_t KeyDecoder::decodeEscape(std::string_view bytes, std::vector<Key>& keys) {
    // An escape alone may be the start of a sequence whose rest has not arrived.
    if (bytes.size() < 2) return 0;
    if (bytes[1] == 'O') {  // SS3: one final byte
        if (bytes.size() < 3) return 0;
        KeyAction action{};
        // An unknown sequence is used up as well; otherwise its letters would be typed into the
        // line.
        if (sequenceKey(bytes[2], {}, action)) add(keys, action);
        return 3;
    }
    if (bytes[1] != '[') {
        // Alt with a key does nothing here; before anything but a plain key
        // the escape stands alone, and what follows is read as it is.
        const auto next = static_cast<unsigned char>(bytes[1]);
        return next >= 0x20 && next < 0x7F ? 2 : 1;
    }
    std::size_t at = 2;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x40 && byte <= 0x7E) break;    // the final byte
        if (byte < 0x20 || byte > 0x7E) return at;  // not a sequence after all: drop what came
        ++at;
    }
    // No final byte yet: the whole sequence is held and scanned again from its start once more
    // bytes come.
    if (at == bytes.size()) return 0;
    const std::string_view sequence = bytes.substr(0, at + 1);
    if (sequence == pasteStart) {
        // Takes effect for the bytes right behind the mark, even within the same call.
        pasting_ = true;
        return sequence.size();
    }
    KeyAction action{};
    // The parameters lie between "ESC [" and the final byte. In ESC [ 3 ; 5 ~ the final byte is at
    // 5, the parameters are the 3 bytes from 2, and 6 bytes are used.
    if (sequenceKey(bytes[at], bytes.substr(2, at - 2), action)) add(keys, action);
    return sequence.size();
}

std::size_t KeyDecoder::decodePasteEnd(std::string_view bytes) {
    // Compares as much of the mark as has arrived. ESC [ 2 0 matches so far and is held; ESC [ A
    // differs in its third byte, so the escape is dropped and "[A" stays as pasted text.
    const std::size_t compared = std::min(bytes.size(), pasteEnd.size());
    if (bytes.substr(0, compared) != pasteEnd.substr(0, compared)) return 1;  // an escape pasted: dropped
    if (compared < pasteEnd.size()) return 0;
    pasting_ = false;
    return pasteEnd.size();
}

}  // namespace gocl

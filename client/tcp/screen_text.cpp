#include "screen_text.hpp"

#include <algorithm>

#include "display_width.hpp"
#include "quote.hpp"
#include "utf8.hpp"

namespace gocl {
namespace {

constexpr std::size_t tabStop = 8;
// Narrower terminals are drawn as if they had this many columns.
constexpr std::size_t fewestColumns = 20;

// Embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to
// U+2069) reorder the text after them, up to the end of the line.
bool isBidirectionalControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// One character as it is shown: its text and the columns it takes.
struct Shown {
    std::string text;
    std::size_t columns = 0;
};

// The character at the start of `bytes` (not empty, not a tab or line
// feed), shown so that it cannot act on the terminal.
Shown showCharacter(std::string_view bytes, std::size_t& length) {
    const DecodedCharacter c = decodeCharacter(bytes);
    length = c.length;
    Shown shown;
    if (!c.valid) {
        appendEscapedByte(shown.text, static_cast<unsigned char>(bytes[0]));
    } else if (c.codePoint < 0x20 || (c.codePoint >= 0x7F && c.codePoint <= 0x9F) ||
               isBidirectionalControl(c.codePoint)) {
        appendEscapedCharacter(shown.text, c.codePoint);
    } else {
        shown.text.assign(bytes.substr(0, c.length));
        shown.columns = static_cast<std::size_t>(columnsOf(c.codePoint));
        return shown;
    }
    shown.columns = shown.text.size();
    return shown;
}

// How many bytes at the end of `bytes` begin a character that the next
// chunk may complete: 0 when the end is whole or plainly invalid.
std::size_t cutCharacterLength(std::string_view bytes) {
    const std::size_t longest = std::min<std::size_t>(bytes.size(), 3);
    for (std::size_t tail = 1; tail <= longest; ++tail) {
        const auto lead = static_cast<unsigned char>(bytes[bytes.size() - tail]);
        const std::size_t length = utf8::sequenceLength(lead);
        if (length < 2) continue;
        if (length <= tail) return 0;
        for (std::size_t i = 1; i < tail; ++i) {
            if (!utf8::continues(lead, i, static_cast<unsigned char>(bytes[bytes.size() - tail + i]))) return 0;
        }
        return tail;
    }
    return 0;
}

// Roommates' rows are drawn at least this wide, and the terminal wraps them
// should it be narrower; the bottom rows fit whatever the width.
std::size_t usableColumns(std::size_t columns) { return std::max(columns, fewestColumns) - 1; }
std::size_t bottomColumns(std::size_t columns) { return std::max<std::size_t>(columns, 2) - 1; }

// The most bytes one column of the line being typed is looked at for: a
// character and a few marks on it.
constexpr std::size_t bytesPerColumnLookedAt = 16;

std::size_t columnsOfText(std::string_view text) {
    std::size_t total = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        total += text[at] == '\t' ? 1 : showCharacter(text.substr(at), length).columns;
        at += text[at] == '\t' ? 1 : length;
    }
    return total;
}

}  // namespace

RoommateRows::RoommateRows(std::string_view prefix) : prefix_(prefix), prefixColumns_(columnsOfText(prefix)) {}

void RoommateRows::append(std::string_view chunk, std::size_t columns, std::vector<std::string>& done) {
    std::string joined;
    if (!heldBack_.empty()) {
        joined = std::move(heldBack_);
        joined.append(chunk);
        heldBack_.clear();
        chunk = joined;
    }
    const std::size_t cut = cutCharacterLength(chunk);
    heldBack_.assign(chunk.substr(chunk.size() - cut));
    appendComplete(chunk.substr(0, chunk.size() - cut), cut == 0, columns, done);
}

void RoommateRows::finish(std::vector<std::string>& done) {
    const std::string held = std::move(heldBack_);
    heldBack_.clear();
    appendComplete(held, true, 0, done);
    if (!row_.empty()) done.push_back(std::move(row_));
    row_.clear();
    rowColumns_ = 0;
}

void RoommateRows::startMessage() {
    row_ = prefix_;
    rowColumns_ = prefixColumns_;
}

void RoommateRows::appendComplete(std::string_view bytes, bool endsTheChunk, std::size_t columns,
                                  std::vector<std::string>& done) {
    for (std::size_t at = 0; at < bytes.size();) {
        const char byte = bytes[at];
        if (byte == '\n') {
            if (row_.empty()) startMessage();  // an empty message still shows that it came
            done.push_back(std::move(row_));
            row_.clear();
            rowColumns_ = 0;
            ++at;
            continue;
        }
        const bool last = at + 1 == bytes.size();
        if (byte == '\r' && ((last && endsTheChunk) || (!last && bytes[at + 1] == '\n'))) {
            ++at;
            continue;
        }
        if (row_.empty()) startMessage();
        if (byte == '\t') {
            const std::size_t intoText = rowColumns_ - prefixColumns_;
            const std::size_t blanks = tabStop - intoText % tabStop;
            place(std::string(blanks, ' '), blanks, columns, done);
            ++at;
            continue;
        }
        std::size_t length = 0;
        const Shown shown = showCharacter(bytes.substr(at), length);
        place(shown.text, shown.columns, columns, done);
        at += length;
    }
}

void RoommateRows::place(std::string_view shown, std::size_t width, std::size_t columns,
                         std::vector<std::string>& done) {
    const std::size_t usable = usableColumns(std::max(columns, prefixColumns_ + fewestColumns));
    const bool full = width > 0 && rowColumns_ + width > usable && rowColumns_ > prefixColumns_;
    if (full || row_.size() + shown.size() > rowByteLimit) {
        done.push_back(std::move(row_));
        row_.assign(prefixColumns_, ' ');
        rowColumns_ = prefixColumns_;
        if (shown.find_first_not_of(' ') == std::string_view::npos) return;  // a tab's blanks end with the row
    }
    row_.append(shown);
    rowColumns_ += width;
}

BottomRows drawBottomRows(std::string_view prompt, std::string_view line, std::size_t cursor, std::size_t columns) {
    const std::size_t usable = bottomColumns(columns);
    BottomRows bottom;
    bottom.rows.emplace_back();
    std::size_t column = 0;
    for (std::size_t at = 0; at < prompt.size();) {
        std::size_t length = 1;
        const Shown shown = prompt[at] == '\t' ? Shown{" ", 1} : showCharacter(prompt.substr(at), length);
        if (column + shown.columns > usable && column > 0) {
            bottom.rows.emplace_back();
            column = 0;
        }
        bottom.rows.back().append(shown.text);
        column += shown.columns;
        at += length;
    }
    // A prompt that leaves too little room puts the line on a row of its own.
    const std::size_t fewestForTheLine = std::min<std::size_t>(usable / 2, 16);
    if (column >= usable || usable - column < fewestForTheLine) {
        bottom.rows.emplace_back();
        column = 0;
    }
    const std::size_t room = usable - column;

    struct Cell {
        std::size_t start;
        Shown shown;
    };
    // Only the stretch around the cursor that can show is laid out.
    std::size_t from = cursor > room * bytesPerColumnLookedAt ? cursor - room * bytesPerColumnLookedAt : 0;
    while (from < cursor && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) ++from;
    std::vector<Cell> cells;
    std::size_t afterCursor = 0;
    for (std::size_t at = from; at < line.size() && afterCursor <= room;) {
        std::size_t length = 1;
        Shown shown = line[at] == '\t' ? Shown{" ", 1} : showCharacter(line.substr(at), length);
        if (at >= cursor) afterCursor += shown.columns;
        if (shown.columns == 0 && !cells.empty()) {
            cells.back().shown.text.append(shown.text);  // a mark draws on the character before it
        } else {
            cells.push_back({at, std::move(shown)});
        }
        at += length;
    }
    std::size_t cursorCell = 0;
    while (cursorCell < cells.size() && cells[cursorCell].start < cursor) ++cursorCell;
    // The first cell shown: as far left as still leaves the cursor in view.
    std::size_t first = cursorCell;
    std::size_t beforeCursor = 0;
    while (first > 0 && beforeCursor + cells[first - 1].shown.columns < room) {
        beforeCursor += cells[first - 1].shown.columns;
        --first;
    }
    std::size_t used = 0;
    for (std::size_t i = first; i < cells.size() && used + cells[i].shown.columns <= room; ++i) {
        bottom.rows.back().append(cells[i].shown.text);
        used += cells[i].shown.columns;
    }
    bottom.cursorColumn = column + beforeCursor;
    return bottom;
}

void appendShownTyped(std::string& out, std::string_view typed) {
    for (std::size_t at = 0; at < typed.size();) {
        std::size_t length = 1;
        if (typed[at] == '\t') {
            out.push_back(' ');
        } else {
            out.append(showCharacter(typed.substr(at), length).text);
        }
        at += length;
    }
}

std::size_t rowsTaken(std::string_view row, std::size_t columns) {
    const std::size_t width = columnsOfText(row);
    const std::size_t each = std::max<std::size_t>(columns, 1);
    return width == 0 ? 1 : (width + each - 1) / each;
}

}  // namespace gocl

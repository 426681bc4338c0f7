#include "console.hpp"

#include <array>
#include <deque>
#include <mutex>

#include "edit_line.hpp"
#include "key_decoder.hpp"
#include "platform/console_io.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "screen_text.hpp"

namespace gocl {
namespace {

std::mutex& outputLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

bool outputEnded = false;      // guarded by outputLock()
bool failureWasShown = false;  // guarded by outputLock()

// The bottom of a terminal's screen, which only this drawing changes: the
// roommate's row still growing, the program's unfinished output and the line
// being typed after it. Guarded by outputLock().
struct Screen {
    std::string liveRow;
    std::string prompt;
    bool editing = false;
    std::string line;
    std::size_t cursor = 0;
    std::size_t shownRows = 1;  // rows drawn at the bottom, the cursor on the last
};

Screen& screen() {
    static auto* shown = new Screen;
    return *shown;
}

bool outputIsTerminal() {
    static const bool terminal = platform::standardOutputIsConsole();
    return terminal;
}

// Draws the bottom again after `above` (complete rows of text, each with
// its line feed), which goes where the bottom was; `fresh`: what was drawn
// before is no longer there, and the cursor's row is the bottom's first.
// Holds outputLock().
void redraw(std::string_view above, bool fresh = false) {
    Screen& shown = screen();
    const std::size_t columns = platform::terminalColumns();
    const BottomRows bottom =
        drawBottomRows(shown.prompt, shown.editing ? std::string_view(shown.line) : "", shown.cursor, columns);
    std::string text(above);
    std::size_t rows = 0;
    if (!shown.liveRow.empty()) {
        text.append(shown.liveRow).push_back('\n');
        // Laid out at an earlier width, perhaps: the terminal wraps it now.
        rows += rowsTaken(shown.liveRow, columns);
    }
    for (std::size_t i = 0; i < bottom.rows.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text.append(bottom.rows[i]);
        rows += rowsTaken(bottom.rows[i], columns);
    }
    platform::updateScreen({fresh ? 1 : shown.shownRows, text, bottom.cursorColumn});
    shown.shownRows = rows;
}

// The program's own text: its complete rows go above, what follows the last
// line feed joins the prompt. Holds outputLock().
void write(std::string_view text) {
    if (!outputIsTerminal()) return platform::writeStandardOutput(text);
    Screen& shown = screen();
    std::string joined = std::move(shown.prompt);
    joined.append(text);
    const std::size_t lastLineFeed = joined.rfind('\n');
    if (lastLineFeed == std::string::npos) {
        shown.prompt = std::move(joined);
        return redraw("");
    }
    shown.prompt = joined.substr(lastLineFeed + 1);
    joined.resize(lastLineFeed + 1);
    redraw(joined);
}

// The last row drawn stays as it is, and the shell starts below it; the
// lock stays held, since nothing may be drawn once the terminal is given
// back.
void leaveScreen() {
    outputLock().lock();
    if (outputIsTerminal() && (screen().editing || !screen().prompt.empty())) {
        screen().editing = false;
        platform::updateScreen({0, "\n", 0});
    }
    platform::stopKeyInput(true);
}

[[noreturn]] void endInterrupted() {
    leaveScreen();
    platform::endAsInterrupted();
}

// Typed lines not yet handed to the reader, with their line feeds.
std::string typedPending;
std::size_t typedTaken = 0;

struct Editor {
    EditLine line;
    KeyDecoder decoder;
    std::deque<Key> keys;
};

void showLine(const EditLine& line) {
    std::lock_guard guard(outputLock());
    Screen& shown = screen();
    shown.line = line.text();
    shown.cursor = line.cursor();
    redraw("");
}

// Enter: the row stays on the screen as it was typed, and a new one starts.
void commitLine(std::string_view typed) {
    std::lock_guard guard(outputLock());
    Screen& shown = screen();
    std::string row = std::move(shown.prompt);
    shown.prompt.clear();
    // As the editor showed it: a pasted control acts on nothing here either.
    appendShownTyped(row, typed);
    row.push_back('\n');
    shown.editing = false;
    shown.line.clear();
    shown.cursor = 0;
    // The whole line, wrapped by the terminal: it no longer changes.
    redraw(row);
}

void setEditing(bool editing) {
    std::lock_guard guard(outputLock());
    screen().editing = editing;
    redraw("");
}

// Runs the editor until a line is done or the input ends; the line goes to
// `typedPending`.
IoResult editOneLine(Editor& editor) {
    setEditing(true);
    showLine(editor.line);
    std::array<char, 4096> bytes{};
    for (;;) {
        while (!editor.keys.empty()) {
            const Key key = std::move(editor.keys.front());
            editor.keys.pop_front();
            switch (editor.line.apply(key)) {
                case EditLine::Outcome::edited:
                    break;
                case EditLine::Outcome::submitted: {
                    std::string typed = editor.line.takeSubmitted();
                    commitLine(typed);
                    typedPending = std::move(typed);
                    typedPending.push_back('\n');
                    typedTaken = 0;
                    return {typedPending.size(), std::nullopt};
                }
                case EditLine::Outcome::endOfInput:
                    setEditing(false);
                    return {0, endOfInput()};
                case EditLine::Outcome::interrupted:
                    endInterrupted();
                case EditLine::Outcome::suspend: {
                    {
                        std::lock_guard guard(outputLock());
                        screen().editing = false;
                        redraw("");
                    }
                    platform::suspendProcess();
                    // The shell wrote below what was drawn: start afresh on
                    // the row the cursor is on now.
                    std::lock_guard guard(outputLock());
                    screen().editing = true;
                    screen().shownRows = 1;
                    break;
                }
                case EditLine::Outcome::redraw:
                    break;
            }
            if (editor.keys.empty()) showLine(editor.line);
        }
        const platform::KeyRead read = platform::readKeys(bytes, editor.decoder.holdsEscape());
        if (read.error) {
            setEditing(false);
            return {0, read.error};
        }
        if (read.redraw) {
            std::lock_guard guard(outputLock());
            redraw("", read.fresh);
            continue;
        }
        if (read.count == 0) {
            editor.decoder.dropHeldEscape();
            continue;
        }
        for (Key& key : editor.decoder.decode(std::string_view(bytes.data(), read.count)))
            editor.keys.push_back(std::move(key));
    }
}

bool editorRuns() {
    static const bool runs = outputIsTerminal() && platform::standardInputIsConsole() && platform::startKeyInput();
    return runs;
}

// The source of the shared reader: the terminal's edited lines, or the
// bytes of a pipe or file as they come.
IoResult readInput(std::span<char> buffer) {
    if (!editorRuns()) return platform::readStandardInput(buffer);
    static Editor editor;
    if (typedTaken == typedPending.size()) {
        IoResult edited = editOneLine(editor);
        if (edited.error) return edited;
    }
    const std::size_t count = std::min(buffer.size(), typedPending.size() - typedTaken);
    std::copy_n(typedPending.data() + typedTaken, count, buffer.data());
    typedTaken += count;
    return {count, std::nullopt};
}

InputReader standardInput(readInput);

}  // namespace

Result<std::string> readWord() { return standardInput.readWord(); }

LineResult readLine() { return standardInput.readLine(); }

bool typingAtTerminal() { return editorRuns(); }

std::size_t screenColumns() { return platform::terminalColumns(); }

void printPlain(std::string_view text) {
    std::lock_guard guard(outputLock());
    write(text);
}

void printLast(std::string_view text) {
    std::lock_guard guard(outputLock());
    write(text);
    outputEnded = true;
}

void printUnlessEnded(std::string_view text) {
    std::lock_guard guard(outputLock());
    if (!outputEnded) write(text);
}

void showRoommateRows(const std::vector<std::string>& rows, std::string_view liveRow) {
    std::lock_guard guard(outputLock());
    if (outputEnded) return;
    std::string above;
    for (const std::string& row : rows) above.append(row).push_back('\n');
    screen().liveRow.assign(liveRow);
    redraw(above);
}

void printFailure(std::string_view text) {
    std::lock_guard guard(outputLock());
    write(text);
    failureWasShown = true;
}

bool printFailureUnlessEnded(std::string_view text) {
    std::lock_guard guard(outputLock());
    if (outputEnded) return false;
    write(text);
    failureWasShown = true;
    return true;
}

bool failureShown() {
    std::lock_guard guard(outputLock());
    return failureWasShown;
}

void printLine(std::string_view text) {
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text).push_back('\n');
    printPlain(message);
}

void endProgram(int status) {
    leaveScreen();
    platform::endProcess(status);
}

}  // namespace gocl

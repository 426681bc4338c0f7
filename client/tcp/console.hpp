#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "input_reader.hpp"

namespace gocl {

// Standard input, shared by every prompt and, from the chat phase on, the
// line reader. Only the main thread reads it. At a terminal the line is
// typed in the program's own line editor, and handed over once Enter ends
// it.
Result<std::string> readWord();
LineResult readLine();

// Whether lines are typed in the line editor: standard input and output
// are both a terminal. Such lines go to the room with their line feed, so
// that the server can tell where one ends.
bool typingAtTerminal();

// Every message leaves in one write, and writes from the two threads exclude
// each other. A failed write to standard output is not reported. At a
// terminal the line being typed is taken off the screen first and shown
// again after, and what is printed without a line feed stays on the row
// being typed, as a prompt.
void printPlain(std::string_view text);
void printLine(std::string_view text);

// For messages that must not follow the program's last word: once
// `printLast` has run, `printUnlessEnded` drops its message.
void printLast(std::string_view text);
void printUnlessEnded(std::string_view text);

// At a terminal: roommates' rows, each complete, and the row still growing
// (empty for none), which stays above the line being typed until it is
// complete. Dropped after the last word.
void showRoommateRows(const std::vector<std::string>& rows, std::string_view liveRow);

// The terminal's width, for those who lay rows out.
std::size_t screenColumns();

// Failure messages of the chat, which decide its exit status: one shown
// before the last word makes the run a failure.
void printFailure(std::string_view text);
// Returns whether the message was shown.
bool printFailureUnlessEnded(std::string_view text);
bool failureShown();

// Ends the process with `status` from either thread, the terminal given
// back, the line being typed left on the screen as it stands.
[[noreturn]] void endProgram(int status);

template <class... Args>
void printFormatted(std::string_view messageTemplate, const Args&... args) {
    printPlain(formatMessage(messageTemplate, {FormatArg(args)...}));
}

}  // namespace gocl

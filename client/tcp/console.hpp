#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "format.hpp"
#include "input_reader.hpp"

namespace gocl {

// Standard input, shared by every prompt and, from the chat phase on, the
// line reader. Only the main thread reads it.
Result<std::string> readWord();
LineResult readLine();

// Every message leaves in one write, and writes from the two threads exclude
// each other. A failed write to standard output is not reported.
void printPlain(std::string_view text);
void printLine(std::string_view text);

// For messages that must not follow the program's last word: once
// `printLast` has run, `printUnlessEnded` drops its message.
void printLast(std::string_view text);
void printUnlessEnded(std::string_view text);

// Failure messages of the chat, which decide its exit status: one shown
// before the last word makes the run a failure.
void printFailure(std::string_view text);
// Returns whether the message was shown.
bool printFailureUnlessEnded(std::string_view text);
bool failureShown();

template <class... Args>
void printFormatted(std::string_view messageTemplate, const Args&... args) {
    printPlain(formatMessage(messageTemplate, {FormatArg(args)...}));
}

}  // namespace gocl

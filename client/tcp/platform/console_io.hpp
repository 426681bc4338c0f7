#pragma once

#include <span>
#include <string_view>

#include "../error.hpp"

namespace gocl::platform {

// One read of standard input: at most `buffer.size()` bytes, as UTF-8. The
// end of input is the error "EOF"; interrupted reads are retried.
IoResult readStandardInput(std::span<char> buffer);

// Whether standard output is a terminal or a console, which act on some
// control bytes whatever their mode; pipes and files are not.
bool standardOutputIsConsole();

// Whether standard input is a terminal or a console, where someone can
// answer a question.
bool standardInputIsConsole();

// Writes all of `bytes` to standard output, unbuffered; failures are dropped.
void writeStandardOutput(std::string_view bytes);

}  // namespace gocl::platform

#pragma once

#include <string>
#include <string_view>

namespace gocl {

// Whether a character is shown as it is inside quoted text: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t codePoint);

// `bytes` in double quotes, with every byte recoverable: quotes and
// backslashes escaped, control and other invisible characters written as
// \n-style, \xNN, \uNNNN or \UNNNNNNNN escapes, each byte of invalid UTF-8
// as \xNN.
std::string quoteText(std::string_view bytes);

}  // namespace gocl

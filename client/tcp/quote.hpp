#pragma once

#include <cstddef>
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

// One invisible character in the escaped forms of `quoteText`: \n-style where
// it has a letter, else \xNN below U+0080 and \uNNNN or \UNNNNNNNN above.
void appendEscapedCharacter(std::string& out, char32_t codePoint);

// One byte that is not part of valid UTF-8, as \xNN.
void appendEscapedByte(std::string& out, unsigned char byte);

// The length of the valid encoding at the start of `bytes` (not empty), or 0.
std::size_t validSequenceLength(std::string_view bytes);

}  // namespace gocl

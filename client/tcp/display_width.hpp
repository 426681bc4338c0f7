#pragma once

#include <cstddef>
#include <string_view>

namespace gocl {

// How many columns a terminal gives a character: 0 for marks and format
// characters that draw on the one before them, 2 for wide and fullwidth
// characters (emoji among them), 1 for the rest.
int columnsOf(char32_t codePoint);

// One character of text as a line shows it: how many bytes it takes, its
// code point (the replacement character for a byte of invalid UTF-8), and
// whether those bytes were valid.
struct DecodedCharacter {
    std::size_t length = 0;
    char32_t codePoint = 0;
    bool valid = false;
};

// Decodes the character at the start of `bytes`, which is not empty.
DecodedCharacter decodeCharacter(std::string_view bytes);

}  // namespace gocl

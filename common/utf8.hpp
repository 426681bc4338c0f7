#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gocl::utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// How many bytes the encoding that starts with `leadByte` takes: 1 to 4, or 0
// when the byte cannot begin a valid encoding.
std::size_t sequenceLength(unsigned char leadByte);

// Whether `byte` may stand at position `index` (1 to 3) of a sequence begun by
// `leadByte`. Rejects overlong forms, surrogates and values past U+10FFFF as
// early as their second byte.
bool continues(unsigned char leadByte, std::size_t index, unsigned char byte);

// The code point of a sequence already checked by `continues`.
char32_t decodeValid(const unsigned char* bytes, std::size_t length);

// The character at the start of `bytes`; a length of 0 means that they do
// not start with valid UTF-8 (overlong forms, surrogates, values past
// U+10FFFF, a sequence cut short).
struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 0;
};
Decoded decodeFirst(std::string_view bytes);

void append(std::string& out, char32_t codePoint);

// The characters that separate words in typed answers.
bool isWordSpace(char32_t codePoint);

}  // namespace gocl::utf8

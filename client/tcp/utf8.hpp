#pragma once

#include <cstddef>
#include <string>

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

void append(std::string& out, char32_t codePoint);

// The characters that separate words in typed answers.
bool isWordSpace(char32_t codePoint);

}  // namespace gocl::utf8

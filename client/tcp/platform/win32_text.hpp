#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text conversions the Windows layer needs, kept free of system calls so that
// they can be tested on any platform.
namespace gocl::platform::win32 {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; each byte that does not begin a valid encoding becomes
// U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

inline constexpr char16_t endOfInputMark = u'\x1a';  // Ctrl-Z on the console

// What a console read delivers: the text before a Ctrl-Z, and whether one
// was typed (then the input ends once that text is taken).
struct ConsoleChunk {
    std::u16string_view text;
    bool endOfInput = false;
};
ConsoleChunk cutAtEndOfInputMark(std::u16string_view typed);

// How many units of `text` one console write takes, at most `limit`: a
// surrogate pair is never split across two writes.
std::size_t consolePieceLength(std::u16string_view text, std::size_t limit);

// The text of a system error: the system's message with its trailing line
// ends removed, or "winapi error #CODE" when the system has none.
std::string systemMessageText(std::optional<std::string> message, std::uint32_t code);

}  // namespace gocl::platform::win32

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

// One key press from the console's input records, as the bytes a terminal
// would have sent for it, so that one key decoder serves both: arrows and
// editing keys as escape sequences, Enter as a carriage return, Ctrl-Z as
// Ctrl-D (the console's end of input), text as UTF-8. `unit` is the record's
// character, 0 for none; `highSurrogate` carries the first half of a pair to
// the record with its second.
std::string consoleKeyBytes(std::uint16_t virtualKey, char16_t unit, char16_t& highSurrogate);

// The text of a system error: the system's message with its trailing line
// ends removed, or "winapi error #CODE" when the system has none.
std::string systemMessageText(std::optional<std::string> message, std::uint32_t code);

}  // namespace gocl::platform::win32

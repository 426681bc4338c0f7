#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "console_io.hpp"
#include "platform/win32_errors.hpp"
#include "platform/win32_text.hpp"

namespace gocl::platform {
namespace {

// Older consoles refuse a single write much over 64 KiB; pieces this size
// pass on every supported version.
constexpr std::size_t consoleWriteUnits = 8192;

// ReadFile and WriteFile count in DWORDs; larger writes go in pieces.
constexpr std::size_t fileWriteBytes = 1 << 30;

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// Typed text converted to UTF-8 but not yet handed out, and whether a Ctrl-Z
// ends the input once it has been.
struct ConsoleInput {
    std::string pending;
    std::size_t taken = 0;
    bool endAfterPending = false;
    char16_t highSurrogate = 0;  // the first half of a pair split across reads
};

IoResult takePending(ConsoleInput& input, std::span<char> buffer) {
    const std::size_t count = std::min(buffer.size(), input.pending.size() - input.taken);
    std::memcpy(buffer.data(), input.pending.data() + input.taken, count);
    input.taken += count;
    return {count, std::nullopt};
}

IoResult readConsole(HANDLE handle, std::span<char> buffer) {
    static ConsoleInput input;
    for (;;) {
        if (input.taken < input.pending.size()) return takePending(input, buffer);
        if (input.endAfterPending) {
            input.endAfterPending = false;  // one read reports the end; typing may go on
            return {0, endOfInput()};
        }
        wchar_t typed[1024];
        DWORD count = 0;
        SetLastError(ERROR_SUCCESS);
        if (!ReadConsoleW(handle, typed, static_cast<DWORD>(std::size(typed)), &count, nullptr)) {
            if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
            return {0, Error{win32::lastErrorText()}};
        }
        // Ctrl-C or Ctrl-Break cut the read short: the input goes on, and the
        // system's own handler ends the process if it is still in force.
        if (count == 0 && GetLastError() == ERROR_OPERATION_ABORTED) continue;
        if (count == 0) return {0, endOfInput()};
        std::u16string units;
        if (input.highSurrogate != 0) units.push_back(input.highSurrogate);
        units.append(reinterpret_cast<const char16_t*>(typed), count);
        input.highSurrogate = 0;
        const win32::ConsoleChunk chunk = win32::cutAtEndOfInputMark(units);
        std::u16string_view text = chunk.text;
        if (!chunk.endOfInput && !text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            input.highSurrogate = text.back();
            text.remove_suffix(1);
        }
        input.pending = win32::utf16ToUtf8(text);
        input.taken = 0;
        input.endAfterPending = chunk.endOfInput;
    }
}

IoResult readFile(HANDLE handle, std::span<char> buffer) {
    DWORD count = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
        // The writer of a pipe went away: for us that is the end of the input.
        if (GetLastError() == ERROR_BROKEN_PIPE) return {0, endOfInput()};
        return {0, Error{win32::lastErrorText()}};
    }
    if (count == 0) return {0, endOfInput()};
    return {count, std::nullopt};
}

void writeConsole(HANDLE handle, std::string_view bytes) {
    const std::u16string text = win32::utf8ToUtf16(bytes);
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        const std::u16string_view rest = std::u16string_view(text).substr(written);
        const auto* units = reinterpret_cast<const wchar_t*>(rest.data());
        const auto piece = static_cast<DWORD>(win32::consolePieceLength(rest, consoleWriteUnits));
        if (!WriteConsoleW(handle, units, piece, &count, nullptr) || count == 0) return;
        written += count;
    }
}

void writeFile(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD count = 0;
        const auto piece = static_cast<DWORD>(std::min(bytes.size(), fileWriteBytes));
        if (!WriteFile(handle, bytes.data(), piece, &count, nullptr) || count == 0) return;
        bytes.remove_prefix(count);
    }
}

}  // namespace

// Even without virtual-terminal processing a console acts on carriage
// returns, backspaces and bells.
bool standardOutputIsConsole() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool standardInputIsConsole() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

IoResult readStandardInput(std::span<char> buffer) {
    static const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    static const bool console = isConsole(handle);
    return console ? readConsole(handle, buffer) : readFile(handle, buffer);
}

void writeStandardOutput(std::string_view bytes) {
    static const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    static const bool console = isConsole(handle);
    if (console) {
        writeConsole(handle, bytes);
    } else {
        writeFile(handle, bytes);
    }
}

}  // namespace gocl::platform

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "terminal.hpp"
#include "platform/win32_errors.hpp"
#include "platform/win32_text.hpp"

namespace gocl::platform {
namespace {

// How long the rest of an escape sequence may take; the console sends none,
// but the decoder is shared.
constexpr DWORD escapeWaitMilliseconds = 50;
constexpr std::size_t defaultColumns = 80;
// The status a console process ends with on Ctrl-C.
constexpr UINT controlCExitStatus = 0xC000013A;

std::atomic<bool> active{false};
DWORD originalMode = 0;

HANDLE input() {
    static const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    return handle;
}

HANDLE output() {
    static const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    return handle;
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// WriteConsoleW may take fewer units than it was offered, so the loop goes on from the count it
// reports. A failure or a count of zero drops the rest, since trying again might never end.
void writeUnits(const std::u16string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        const std::u16string_view rest = std::u16string_view(text).substr(written);
        const auto piece = static_cast<DWORD>(win32::consolePieceLength(rest, 8192));
        if (!WriteConsoleW(output(), reinterpret_cast<const wchar_t*>(rest.data()), piece, &count, nullptr) ||
            count == 0)
            return;
        written += count;
    }
}

// Keys already translated but not yet handed out.
std::string pendingKeys;

// Ctrl-Break and closing the window end the process as they always did,
// with the console's mode given back first.
BOOL WINAPI onConsoleEnding(DWORD /*event*/) {
    stopKeyInput(true);
    // FALSE passes the event on to the next handler, in the end the system's own, which ends the
    // process.
    return FALSE;
}

}  // namespace

bool startKeyInput() {
    if (active.load()) return true;
    if (!isConsole(input()) || !isConsole(output())) return false;
    if (!GetConsoleMode(input(), &originalMode)) return false;
    DWORD mode = originalMode;
    // Without processed input Ctrl-C comes as a key record like the others, not as a control
    // event.
    mode &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | 0x0200);
    mode |= ENABLE_WINDOW_INPUT;  // 0x0200 above: virtual-terminal input, which we read as records instead
    if (!SetConsoleMode(input(), mode)) return false;
    active.store(true);
    SetConsoleCtrlHandler(onConsoleEnding, TRUE);
    return true;
}

void stopKeyInput(bool /*forGood*/) {
    if (!active.exchange(false)) return;
    SetConsoleMode(input(), originalMode);
}

KeyRead readKeys(std::span<char> buffer, bool briefly) {
    // Kept between records and between calls, since a character beyond 16 bits comes as two key
    // records, each with one half.
    static char16_t highSurrogate = 0;
    for (;;) {
        // Leftovers go out before the console is asked again: 40 pending bytes and a buffer of 16
        // make three reads of 16, 16 and 8.
        if (!pendingKeys.empty()) {
            const std::size_t count = std::min(buffer.size(), pendingKeys.size());
            std::memcpy(buffer.data(), pendingKeys.data(), count);
            pendingKeys.erase(0, count);
            return {count, false, false, std::nullopt};
        }
        if (briefly && WaitForSingleObject(input(), escapeWaitMilliseconds) != WAIT_OBJECT_0) return {};
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputW(input(), records, static_cast<DWORD>(std::size(records)), &count)) {
            return {0, false, false, Error{win32::lastErrorText()}};
        }
        bool resized = false;
        for (DWORD i = 0; i < count; ++i) {
            const INPUT_RECORD& record = records[i];
            if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
            const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
            const std::string bytes = win32::consoleKeyBytes(
                key.wVirtualKeyCode, static_cast<char16_t>(key.uChar.UnicodeChar), highSurrogate);
            // One record can stand for several presses of a held key; a count of 0 is taken as 1.
            for (WORD repeat = 0; repeat < std::max<WORD>(key.wRepeatCount, 1); ++repeat) pendingKeys.append(bytes);
        }
        if (resized && pendingKeys.empty()) return {0, true, false, std::nullopt};
    }
}

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output(), &info)) return defaultColumns;
    // Both edges belong to the window: Left 0 and Right 119 make 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : defaultColumns;
}

void updateScreen(const ScreenUpdate& update) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output(), &info)) return;
    if (update.erasedRows > 0) {
        // With the cursor on row 20 and three rows to erase, the first is 20 - 2 = 18. It stops at
        // 0 when the buffer has fewer rows above.
        const SHORT top =
            static_cast<SHORT>(std::max<long>(0, info.dwCursorPosition.Y - static_cast<long>(update.erasedRows - 1)));
        const COORD start{0, top};
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y - top + 1);
        DWORD done = 0;
        FillConsoleOutputCharacterW(output(), L' ', cells, start, &done);
        FillConsoleOutputAttribute(output(), info.wAttributes, cells, start, &done);
        SetConsoleCursorPosition(output(), start);
    }
    writeUnits(win32::utf8ToUtf16(update.text));
    // Writing moved the cursor and may have scrolled the buffer, so the row where the text ended
    // is read anew.
    if (!GetConsoleScreenBufferInfo(output(), &info)) return;
    const COORD cursor{static_cast<SHORT>(std::min<std::size_t>(update.cursorColumn, info.dwSize.X - 1)),
                       info.dwCursorPosition.Y};
    SetConsoleCursorPosition(output(), cursor);
}

void endAsInterrupted() {
    stopKeyInput(true);
    ExitProcess(controlCExitStatus);
}

// The console has no job control: Ctrl-Z reaches the editor as the end of
// input, and this is never asked for.
void suspendProcess() {}

}  // namespace gocl::platform

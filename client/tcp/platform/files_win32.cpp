#include <windows.h>
#include <algorithm>

#include "files.hpp"
#include "win32_errors.hpp"
#include "win32_text.hpp"

namespace gocl::platform {
namespace {

std::wstring wide(const std::string& text) {
    const std::u16string converted = win32::utf8ToUtf16(text);
    return std::wstring(converted.begin(), converted.end());
}

std::optional<std::string> environment(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    if (length == 0 || length >= 32768) return std::nullopt;
    return win32::utf16ToUtf8({reinterpret_cast<const char16_t*>(value), length});
}

bool writeAll(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
        if (!WriteFile(file, text.data(), piece, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}

// Reads from the start of `file` to its end.
bool readAll(HANDLE file, std::string& text) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr)) return false;
        if (count == 0) return true;
        text.append(buffer, count);
    }
}

}  // namespace

Result<std::string> configurationFolder() {
    if (auto roaming = environment(L"APPDATA")) return {*roaming + "\\gocl", std::nullopt};
    return {{}, Error{"APPDATA names no folder"}};
}

std::string pathIn(const std::string& folder, std::string_view name) { return folder + "\\" + std::string(name); }

Result<std::string> readFileIfPresent(const std::string& path) {
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) return {};
        return {{}, Error{path + ": " + win32::errorText(failure)}};
    }
    Result<std::string> read;
    if (!readAll(file, read.value)) read = {{}, Error{path + ": " + win32::lastErrorText()}};
    CloseHandle(file);
    return read;
}

std::optional<Error> appendLocked(const std::string& folder, const std::string& path,
                                  const std::function<std::string(std::string_view current)>& addition) {
    if (!CreateDirectoryW(wide(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Error{folder + ": " + win32::lastErrorText()};
    // Appending access alone: every write lands at the end, whoever wrote last.
    const HANDLE file =
        CreateFileW(wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{path + ": " + win32::lastErrorText()};
    OVERLAPPED whole{};
    bool done = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    std::string current;
    done = done && readAll(file, current);
    if (done) {
        const std::string added = addition(current);
        done = added.empty() || (writeAll(file, added) && FlushFileBuffers(file));
    }
    const DWORD failure = GetLastError();
    CloseHandle(file);  // and with it the lock
    if (!done) return Error{path + ": " + win32::errorText(failure)};
    return std::nullopt;
}

}  // namespace gocl::platform

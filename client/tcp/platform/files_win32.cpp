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

}  // namespace

std::optional<std::string> configurationFolder() {
    if (auto roaming = environment(L"APPDATA")) return *roaming + "\\gocl";
    return std::nullopt;
}

std::string pathIn(const std::string& folder, std::string_view name) { return folder + "\\" + std::string(name); }

std::optional<std::string> readWholeFile(const std::string& path) {
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr)) {
            CloseHandle(file);
            return std::nullopt;
        }
        if (count == 0) break;
        text.append(buffer, count);
    }
    CloseHandle(file);
    return text;
}

std::optional<Error> replaceFile(const std::string& folder, const std::string& path, std::string_view text) {
    if (!CreateDirectoryW(wide(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Error{folder + ": " + win32::lastErrorText()};
    const std::string fresh = path + ".new";
    const HANDLE file =
        CreateFileW(wide(fresh).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{fresh + ": " + win32::lastErrorText()};
    const bool written = writeAll(file, text) && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!written || !MoveFileExW(wide(fresh).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD failure = written ? GetLastError() : writeError;
        DeleteFileW(wide(fresh).c_str());
        return Error{path + ": " + win32::errorText(failure)};
    }
    return std::nullopt;
}

}  // namespace gocl::platform

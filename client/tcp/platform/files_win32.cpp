#include <windows.h>
#include <algorithm>
#include <string>

#include "files.hpp"
#include "platform/win32_errors.hpp"
#include "platform/win32_text.hpp"

namespace gocl::platform {
namespace {

std::wstring wide(const std::string& text) {
    const std::u16string converted = win32::utf8ToUtf16(text);
    // Both kinds of character are 16 bits wide on Windows, so the units are copied one for one,
    // surrogate pairs included.
    return std::wstring(converted.begin(), converted.end());
}

std::optional<std::string> environment(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    // On success the length leaves out the terminating null, so it is at most 32767. A larger
    // number is the size a longer value would need, with the buffer not filled; zero covers a
    // missing variable and an empty one.
    if (length == 0 || length >= 32768) return std::nullopt;
    return win32::utf16ToUtf8({reinterpret_cast<const char16_t*>(value), length});
}

bool writeAll(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        // The call counts in a 32-bit DWORD, so a longer text goes out in pieces of at most 1 <<
        // 30 bytes. A short write only moves the start of the rest.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
        if (!WriteFile(file, text.data(), piece, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}

Error fileError(const std::string& path, DWORD code) { return Error{path + ": " + win32::errorText(code)}; }

Error tooLarge(const std::string& path) {
    return Error{path + ": larger than " + std::to_string(ownFileSizeLimit) + " bytes"};
}

// Looks at what was opened, not at the path again, so that nothing can be
// put in the file's place between the look and the read. A pipe, a console
// or a device such as NUL is not a file on a disk.
std::optional<Error> refuseUnlessOwnFile(HANDLE file, const std::string& path) {
    if (GetFileType(file) != FILE_TYPE_DISK) return Error{path + ": not a regular file"};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fileError(path, GetLastError());
    if (size.QuadPart > static_cast<LONGLONG>(ownFileSizeLimit)) return tooLarge(path);
    return std::nullopt;
}

// Reads from the start of `file` to its end, and never past the size
// limit, however the file grows meanwhile.
std::optional<Error> readAll(HANDLE file, const std::string& path, std::string& text) {
    LARGE_INTEGER start{};
    // Reading goes on from the handle's file pointer, so it is first set back to the start.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return fileError(path, GetLastError());
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr)) return fileError(path, GetLastError());
        if (count == 0) return std::nullopt;
        // Tested before appending, so `text` never grows past the limit; a file of exactly that
        // size is still accepted.
        if (text.size() + count > ownFileSizeLimit) return tooLarge(path);
        text.append(buffer, count);
    }
}

std::optional<Error> appendUnderLock(HANDLE file, const std::string& path,
                                     const std::function<std::string(std::string_view current)>& addition) {
    if (auto refused = refuseUnlessOwnFile(file, path)) return refused;
    OVERLAPPED whole{};
    // The zeroed OVERLAPPED starts the range at offset 0, and the two MAXDWORD halves of the
    // length stretch it over any size the file can reach. Without the fail-immediately flag the
    // call waits for the present holder. The reading and writing below use this same handle,
    // because an exclusive lock shuts other handles out.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return fileError(path, GetLastError());
    std::string current;
    if (auto failure = readAll(file, path, current)) return failure;
    const std::string added = addition(current);
    // Nothing to add is a success that leaves the file as it was.
    if (added.empty()) return std::nullopt;
    if (!writeAll(file, added) || !FlushFileBuffers(file)) return fileError(path, GetLastError());
    return std::nullopt;
}

}  // namespace

Result<std::string> configurationFolder() {
    if (auto roaming = environment(L"APPDATA")) return {*roaming + "\\gocl", std::nullopt};
    return {{}, Error{"APPDATA names no folder"}};
}

std::string pathIn(const std::string& folder, std::string_view name) { return folder + "\\" + std::string(name); }

std::optional<Error> appendLocked(const std::string& folder, const std::string& path,
                                  const std::function<std::string(std::string_view current)>& addition) {
    // Makes only the last folder of the path; the one above it must exist, as a missing parent is
    // reported as an error. A folder already there is fine.
    if (!CreateDirectoryW(wide(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Error{folder + ": " + win32::lastErrorText()};
    // Appending access alone: every write lands at the end, whoever wrote last.
    const HANDLE file =
        CreateFileW(wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Error{path + ": " + win32::lastErrorText()};
    // The error text is built in here, before CloseHandle could change the last error.
    const std::optional<Error> failure = appendUnderLock(file, path, addition);
    CloseHandle(file);  // and with it the lock
    return failure;
}

}  // namespace gocl::platform

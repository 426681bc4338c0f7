#include <windows.h>

#include <algorithm>

#include "bounded_file.hpp"
#include "win32_errors.hpp"
#include "win32_text.hpp"

namespace gocl::platform {
namespace {

FileRefusal systemRefusal(DWORD code) {
    const bool absent = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return FileRefusal{absent ? FileRefusal::Kind::absent : FileRefusal::Kind::failed, win32::errorText(code)};
}

// Judges what was opened, not the path again. A pipe, a console or a
// device such as NUL is not a file on a disk; a folder is opened only so
// that it is refused as the others are.
std::optional<FileRefusal> readFrom(HANDLE file, std::size_t limit, std::string& text) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileRefusal{FileRefusal::Kind::notRegular, "not a regular file"};
    }
    char buffer[4096];
    while (text.size() <= limit) {
        const auto wanted = static_cast<DWORD>(std::min(sizeof buffer, limit + 1 - text.size()));
        DWORD count = 0;
        if (!ReadFile(file, buffer, wanted, &count, nullptr)) return systemRefusal(GetLastError());
        if (count == 0) break;
        text.append(buffer, count);
    }
    return std::nullopt;
}

}  // namespace

BoundedRead readBoundedFile(const std::string& path, std::size_t limit) {
    const std::u16string wide = win32::utf8ToUtf16(path);
    BoundedRead read;
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        read.refusal = systemRefusal(GetLastError());
        return read;
    }
    read.refusal = readFrom(file, limit, read.text);
    CloseHandle(file);
    if (read.refusal) read.text.clear();
    return read;
}

}  // namespace gocl::platform

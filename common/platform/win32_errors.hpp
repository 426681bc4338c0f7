#pragma once

#include <windows.h>

#include <string>

#include "win32_text.hpp"

namespace gocl::platform::win32 {

// The system's text for an error code, in US English where the system has
// it, else in its own language.
inline std::string errorText(DWORD code) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t message[1024];
    for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        const DWORD length = FormatMessageW(flags, nullptr, code, language, message, 1024, nullptr);
        if (length > 0) {
            return systemMessageText(utf16ToUtf8({reinterpret_cast<const char16_t*>(message), length}), code);
        }
    }
    return systemMessageText(std::nullopt, code);
}

inline std::string lastErrorText() { return errorText(GetLastError()); }

}  // namespace gocl::platform::win32

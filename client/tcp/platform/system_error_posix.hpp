#pragma once

#include <cstring>
#include <string>

namespace gocl::platform {

// The C library's text for an error code, safe to call from both threads.
inline std::string systemErrorText(int code) {
    char text[256] = {};
    // The GNU and the standard variants differ in what they return.
    const auto result = ::strerror_r(code, text, sizeof text);
    if constexpr (std::is_same_v<decltype(result), char*>) {
        return result;
    } else {
        if (result != 0) return "error " + std::to_string(code);
        return text;
    }
}

}  // namespace gocl::platform

#pragma once

#include <cstring>
#include <string>

namespace gocl::platform {
namespace detail {

// The C library offers one of two variants: the GNU one returns the text,
// the standard one fills the buffer and returns 0.
inline std::string strerrorText(const char* returned, const char* /*buffer*/, int /*code*/) { return returned; }

inline std::string strerrorText(int returned, const char* buffer, int code) {
    return returned == 0 ? std::string(buffer) : "error " + std::to_string(code);
}

}  // namespace detail

// The C library's text for an error code, safe to call from both threads.
inline std::string systemErrorText(int code) {
    char buffer[256] = {};
    return detail::strerrorText(::strerror_r(code, buffer, sizeof buffer), buffer, code);
}

}  // namespace gocl::platform

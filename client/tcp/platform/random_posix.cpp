/*
 * Fills a buffer from getrandom, looping until it is full or a call fails.
 */
#include <cerrno>

#include <sys/random.h>

#include "random.hpp"
#include "platform/system_error_posix.hpp"

namespace gocl::platform {

std::optional<Error> fillSecureRandom(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::getrandom(bytes.data(), bytes.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Error{systemErrorText(errno)};
        // A call may give fewer bytes than asked: after 256 of 300, the last 44 remain.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

}  // namespace gocl::platform

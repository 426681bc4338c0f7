/*
 * Reads and writes the standard descriptors directly, with no buffer of its own, so nothing is
 * left to flush when the process ends.
 */
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "console_io.hpp"
#include "platform/system_error_posix.hpp"

namespace gocl::platform {

IoResult readStandardInput(std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count > 0) return {static_cast<std::size_t>(count), std::nullopt};
        // An empty buffer also gives a zero count, so the caller must offer room for at least one
        // byte.
        if (count == 0) return {0, endOfInput()};
        if (errno == EINTR) continue;
        return {0, Error{systemErrorText(errno)}};
    }
}

bool standardOutputIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

bool standardInputIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

void writeStandardOutput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // After 4 of 10 bytes, the loop goes on with the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace gocl::platform

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "files.hpp"
#include "platform/system_error_posix.hpp"

namespace gocl::platform {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> absoluteEnvironment(const char* name) {
    std::optional<std::string> value = environment(name);
    // An empty variable already counts as missing, so `front()` has a character to look at.
    if (!value || value->front() != '/') return std::nullopt;
    return value;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes `folder` and the folders above it that are missing.
bool makeFolders(const std::string& folder) {
    // Starts looking at index 1 to skip the root slash. For "/home/u/.config" it makes "/home",
    // "/home/u" and then, when no slash is left and `substr` takes the whole string,
    // "/home/u/.config". A part that exists already is no failure. On false, `errno` tells the
    // caller why.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool lockExclusively(int fd) {
    // Waits while another descriptor holds the lock; a signal ends the wait early, so it is taken
    // up again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

Error fileError(const std::string& path, int code) { return Error{path + ": " + systemErrorText(code)}; }

Error tooLarge(const std::string& path) {
    return Error{path + ": larger than " + std::to_string(ownFileSizeLimit) + " bytes"};
}

// Looks at what was opened, not at the path again, so that nothing can be
// put in the file's place between the look and the read.
std::optional<Error> refuseUnlessOwnFile(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fileError(path, errno);
    if (!S_ISREG(status.st_mode)) return Error{path + ": not a regular file"};
    if (status.st_size > static_cast<off_t>(ownFileSizeLimit)) return tooLarge(path);
    return std::nullopt;
}

// Reads from the start of `fd` to its end, and never past the size limit,
// however the file grows meanwhile.
std::optional<Error> readAll(int fd, const std::string& path, std::string& text) {
    char buffer[4096];
    for (off_t offset = 0;;) {
        // The explicit offset leaves the descriptor's own position alone and starts at the first
        // byte wherever that position is.
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fileError(path, errno);
        if (count == 0) return std::nullopt;
        // Tested before appending, so `text` never exceeds the limit: 256 full buffers make
        // exactly 1048576 bytes and pass, one byte more is refused.
        if (text.size() + static_cast<std::size_t>(count) > ownFileSizeLimit) return tooLarge(path);
        text.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

// Opened without waiting: a FIFO would hold the open until some writer
// came, and its reads would wait too.
constexpr int openWithoutWaiting = O_CLOEXEC | O_NONBLOCK;

// The order matters: the lock comes before the read, so the text `addition` sees cannot change
// under it through another writer that locks. The size found before the lock may be outdated by
// then, but `readAll` counts again.
std::optional<Error> appendUnderLock(int fd, const std::string& path,
                                     const std::function<std::string(std::string_view current)>& addition) {
    if (auto refused = refuseUnlessOwnFile(fd, path)) return refused;
    if (!lockExclusively(fd)) return fileError(path, errno);
    std::string current;
    if (auto failure = readAll(fd, path, current)) return failure;
    const std::string added = addition(current);
    // Nothing to add is a success that leaves the file untouched, which lets `addition` decline
    // after seeing the current text.
    if (added.empty()) return std::nullopt;
    // Synced while the lock is still held, so success is reported only after the system has
    // accepted the flush.
    if (!writeAll(fd, added) || ::fsync(fd) != 0) return fileError(path, errno);
    return std::nullopt;
}

}  // namespace

Result<std::string> configurationFolder() {
    if (auto base = absoluteEnvironment("XDG_CONFIG_HOME")) return {*base + "/gocl", std::nullopt};
    if (auto home = absoluteEnvironment("HOME")) return {*home + "/.config/gocl", std::nullopt};
    return {{}, Error{"neither XDG_CONFIG_HOME nor HOME names a folder"}};
}

std::string pathIn(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

std::optional<Error> appendLocked(const std::string& folder, const std::string& path,
                                  const std::function<std::string(std::string_view current)>& addition) {
    if (!makeFolders(folder)) return fileError(folder, errno);
    // O_APPEND puts each write at the file's end at that moment. The mode 0600 applies only when
    // this call creates the file; an existing one keeps its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | openWithoutWaiting, 0600);
    if (fd < 0) return fileError(path, errno);
    std::optional<Error> failure = appendUnderLock(fd, path, addition);
    ::close(fd);  // and with it the lock
    return failure;
}

}  // namespace gocl::platform

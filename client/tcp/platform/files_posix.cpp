#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files.hpp"
#include "system_error_posix.hpp"

namespace gocl::platform {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> absoluteEnvironment(const char* name) {
    std::optional<std::string> value = environment(name);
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

// Reads from the start of `fd` to its end; errno tells why on failure.
bool readAll(int fd, std::string& text) {
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        text.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

// Makes `folder` and the folders above it that are missing.
bool makeFolders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool lockExclusively(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

Error fileError(const std::string& path, int code) { return Error{path + ": " + systemErrorText(code)}; }

}  // namespace

Result<std::string> configurationFolder() {
    if (auto base = absoluteEnvironment("XDG_CONFIG_HOME")) return {*base + "/gocl", std::nullopt};
    if (auto home = absoluteEnvironment("HOME")) return {*home + "/.config/gocl", std::nullopt};
    return {{}, Error{"neither XDG_CONFIG_HOME nor HOME names a folder"}};
}

std::string pathIn(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

Result<std::string> readFileIfPresent(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) return {{}, fileError(path, errno)};
    Result<std::string> read;
    if (!readAll(fd, read.value)) read = {{}, fileError(path, errno)};
    ::close(fd);
    return read;
}

std::optional<Error> appendLocked(const std::string& folder, const std::string& path,
                                  const std::function<std::string(std::string_view current)>& addition) {
    if (!makeFolders(folder)) return fileError(folder, errno);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fileError(path, errno);
    std::string current;
    bool done = lockExclusively(fd) && readAll(fd, current);
    if (done) {
        const std::string added = addition(current);
        done = added.empty() || (writeAll(fd, added) && ::fsync(fd) == 0);
    }
    const int failure = errno;
    ::close(fd);  // and with it the lock
    if (!done) return fileError(path, failure);
    return std::nullopt;
}

}  // namespace gocl::platform

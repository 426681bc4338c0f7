#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bounded_file.hpp"
#include "system_error_posix.hpp"

namespace gocl::platform {
namespace {

FileRefusal systemRefusal(int code) {
    return FileRefusal{code == ENOENT ? FileRefusal::Kind::absent : FileRefusal::Kind::failed, systemErrorText(code)};
}

// Opened without waiting: a FIFO would hold the open until some writer
// came, and its reads would wait too.
constexpr int openWithoutWaiting = O_CLOEXEC | O_NONBLOCK;

std::optional<FileRefusal> readFrom(int fd, std::size_t limit, std::string& text) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return systemRefusal(errno);
    if (!S_ISREG(status.st_mode)) return FileRefusal{FileRefusal::Kind::notRegular, "not a regular file"};
    char buffer[4096];
    // From the start to the end, and never past one byte over the bound,
    // however the file grows meanwhile.
    for (off_t offset = 0; text.size() <= limit;) {
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t count = ::pread(fd, buffer, wanted, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return systemRefusal(errno);
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
    return std::nullopt;
}

}  // namespace

BoundedRead readBoundedFile(const std::string& path, std::size_t limit) {
    BoundedRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | openWithoutWaiting);
    if (fd < 0) {
        read.refusal = systemRefusal(errno);
        return read;
    }
    read.refusal = readFrom(fd, limit, read.text);
    ::close(fd);
    if (read.refusal) read.text.clear();
    return read;
}

}  // namespace gocl::platform

#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reading a file that the program takes whole and that nobody may use to
// hold it: a settings file, a message of the day, a list of bans or of
// pinned servers.
namespace gocl::platform {

// Why a file was not read; `text` is final, without the path, since each
// caller names the file in its own words.
struct FileRefusal {
    enum class Kind {
        absent,      // nothing at the path
        notRegular,  // a FIFO, a device, a folder
        failed,      // the system's error
    };
    Kind kind = Kind::failed;
    std::string text;  // "not a regular file", or the system's words
};

// What was read: the whole file when it holds at most the bound, else its
// first bound + 1 bytes, so that the caller tells a file past the bound and
// may still say where in it the bound was passed.
struct BoundedRead {
    std::string text;
    std::optional<FileRefusal> refusal;
};

// Reads the regular file at `path`, at most `limit` + 1 bytes of it. The
// file is opened without waiting and then judged as opened, not by its path
// again, so that a FIFO or a device put in its place never holds the
// caller, however late it comes.
BoundedRead readBoundedFile(const std::string& path, std::size_t limit);

inline bool passesLimit(const BoundedRead& read, std::size_t limit) { return read.text.size() > limit; }

}  // namespace gocl::platform

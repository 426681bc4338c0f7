#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "../error.hpp"

namespace gocl::platform {

// This user's folder for the client's own files: $XDG_CONFIG_HOME/gocl or
// ~/.config/gocl on Linux (a relative XDG_CONFIG_HOME is ignored, as the
// XDG rules say), %APPDATA%\gocl on Windows; when the environment names
// no such place, an error that says which variables it lacks.
Result<std::string> configurationFolder();

// `folder` and `name` joined with the system's separator.
std::string pathIn(const std::string& folder, std::string_view name);

// The most a file of the client's own may hold. A list of pinned servers is
// a few lines; anything larger is not one, and reading it whole could take
// all the memory there is.
inline constexpr std::size_t ownFileSizeLimit = std::size_t{1} << 20;

// The whole of a file; empty when it does not exist. A file that exists but
// cannot be read is an error naming it, never an empty file; so is anything
// but a regular file of at most `ownFileSizeLimit` bytes (a FIFO, a device,
// a folder), which is found out on the opened file without waiting on it.
Result<std::string> readFileIfPresent(const std::string& path);

// Appends to the file at `path` (made if missing, with `folder`, for this
// user alone) what `addition` makes of the file's whole text, read while
// the file is locked against every other writer that locks it, so that two
// writers at once each see the other's line. A symlinked file is followed
// and stays a symlink. The file is held to the same bounds as for reading.
std::optional<Error> appendLocked(const std::string& folder, const std::string& path,
                                  const std::function<std::string(std::string_view current)>& addition);

}  // namespace gocl::platform

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../error.hpp"

namespace gocl::platform {

// This user's folder for the client's own files: $XDG_CONFIG_HOME/gocl or
// ~/.config/gocl on Linux, %APPDATA%\gocl on Windows; nothing when the
// environment names no such place.
std::optional<std::string> configurationFolder();

// `folder` and `name` joined with the system's separator.
std::string pathIn(const std::string& folder, std::string_view name);

// The whole of a file; nothing when it does not exist or cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` in `folder` (made if missing, for this user
// alone) with `text`, at once: a reader sees the old file or the new one.
std::optional<Error> replaceFile(const std::string& folder, const std::string& path, std::string_view text);

}  // namespace gocl::platform

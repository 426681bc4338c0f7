#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

// The configuration file: "key = value" lines, each turned into the option
// it names and read by the command line's own parser.
namespace gocl::server {

// A bound on what a reload reads, and on one line of it.
inline constexpr std::size_t configByteLimit = 64 << 10;
inline constexpr std::size_t configLineLimit = 1024;

// The text of the regular file at `path`, at most `configByteLimit` bytes;
// none, `error` saying why, otherwise.
std::optional<std::string> readConfigFile(const std::string& path, std::string& error);

// The settings of `text`, the file at `path`, with `arguments` given over
// them: each option on the command line replaces whatever the file says for
// it (a plain address there replaces every "listen", a --tls every "tls").
// A problem in the file is a `fileError` saying "PATH:LINE: ...".
CommandLine combineWithFile(const std::string& path, std::string_view text,
                            const std::vector<std::string_view>& arguments);

// The command line, over the file it names with --config if any.
CommandLine readSettings(const std::vector<std::string_view>& arguments);

// One setting that differs between the running server and a file read
// again, spelt as the file spells it.
struct SettingChange {
    std::string name;
    std::string before;
    std::string after;
    bool needsRestart = false;  // kept as it is until the server starts again
};

// What differs from `running` in `read`, in the order of the help.
std::vector<SettingChange> settingChanges(const Settings& running, const Settings& read);

// Whether the setting named so is taken with the TLS files when they load
// again, and is kept as it was when they fail.
bool isTlsFileSetting(std::string_view name);

// "setting NAME: OLD -> NEW", or that it needs a restart and is kept.
std::string changeText(const SettingChange& change);

}  // namespace gocl::server

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gocl::server {

// How much the server says, from least to most.
enum class LogLevel { error, warn, info, debug };

// "error", "warn", "info" or "debug"; nothing else.
std::optional<LogLevel> parseLogLevel(std::string_view text);

// Says only what is at `level` or more urgent, from now on. Under the system's
// journal (JOURNAL_STREAM set) each line starts with the priority the journal
// reads and has no time, which the journal keeps; elsewhere each line starts
// with the time in UTC (ISO 8601) and its level.
void setLogLevel(LogLevel level);
bool logs(LogLevel level);

// One line on standard error: "gocl-server: " and `text`, after the prefix
// above; nothing when `level` is not said.
void log(LogLevel level, const std::string& text);
inline void warn(const std::string& text) { log(LogLevel::warn, text); }
inline void inform(const std::string& text) { log(LogLevel::info, text); }

// The prefix of one line, for the time `now` (as a system clock reading):
// "<4>" under the journal, "2026-12-16T08:30:00.123Z warn " elsewhere.
std::string logPrefix(LogLevel level, bool underJournal, std::chrono::system_clock::time_point now);

// Says something at most once per interval, however often it happens, with
// how many times it happened since it was last said.
class Warning {
public:
    explicit Warning(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    void raise(const std::string& text);

private:
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> lastSaid_;
    std::size_t unsaid_ = 0;
};

}  // namespace gocl::server

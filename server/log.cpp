#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace gocl::server {
namespace {

LogLevel chosenLevel = LogLevel::info;

constexpr std::string_view levelNames[] = {"error", "warn", "info", "debug"};
// The journal's priorities: err, warning, info, debug.
constexpr int journalPriorities[] = {3, 4, 6, 7};

bool isUnderJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && *stream != '\0';
}

std::tm utcTime(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (std::size_t i = 0; i < std::size(levelNames); ++i) {
        if (text == levelNames[i]) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

void setLogLevel(LogLevel level) { chosenLevel = level; }

bool logs(LogLevel level) { return level <= chosenLevel; }

std::string logPrefix(LogLevel level, bool underJournal, std::chrono::system_clock::time_point now) {
    const auto index = static_cast<std::size_t>(level);
    if (underJournal) return "<" + std::to_string(journalPriorities[index]) + ">";
    const auto since = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::tm parts = utcTime(static_cast<std::time_t>(seconds.count()));
    char text[40];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0) + std::string(levelNames[index]) + " ";
}

void log(LogLevel level, const std::string& text) {
    if (!logs(level)) return;
    static const bool underJournal = isUnderJournal();
    const std::string line =
        logPrefix(level, underJournal, std::chrono::system_clock::now()) + "gocl-server: " + text + "\n";
    (void)std::fputs(line.c_str(), stderr);
    // Some C runtimes buffer standard error when it is a pipe or a file.
    (void)std::fflush(stderr);
}

void Warning::raise(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (lastSaid_ && now - *lastSaid_ < interval_) {
        ++unsaid_;
        return;
    }
    const std::string more = unsaid_ > 0 ? " (and " + std::to_string(unsaid_) + " more since last said)" : "";
    warn(text + more);
    lastSaid_ = now;
    unsaid_ = 0;
}

}  // namespace gocl::server

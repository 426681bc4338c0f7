#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "talk_rate.hpp"

namespace gocl::server {

// How much the server says, from least to most.
enum class LogLevel { error, warn, info, debug };

// "error", "warn", "info" or "debug"; nothing else.
std::optional<LogLevel> parseLogLevel(std::string_view text);
std::string_view logLevelName(LogLevel level);

// Says only what is at `level` or more urgent, from now on. Under the system's
// journal (JOURNAL_STREAM names standard error) each line starts with the
// priority the journal reads and has no time, which the journal keeps;
// elsewhere each line starts with the time in UTC (ISO 8601) and its level.
void setLogLevel(LogLevel level);
bool logs(LogLevel level);

// The device and inode numbers in JOURNAL_STREAM's "DEVICE:INODE", both
// decimal; nothing for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> journalStreamOf(std::string_view value);

// What starts a line that ends the server, written to standard error
// directly: the journal's "err" priority under the journal, else nothing.
std::string fatalLinePrefix();

// One line on standard error: "gocl-server: " and `text`, after the prefix
// above; nothing when `level` is not said. It never waits for standard
// error: see LogQueue.
void log(LogLevel level, const std::string& text);
inline void warn(const std::string& text) { log(LogLevel::warn, text); }
inline void inform(const std::string& text) { log(LogLevel::info, text); }

// Waits at most `most` for every line logged so far to reach standard
// error; whether they all did. Before the process writes there itself, or
// ends.
bool flushLog(std::chrono::milliseconds most);

// Lines of the log that standard error did not take in time, since the start.
std::uint64_t logLinesDropped();

// "(1 log line dropped: standard error was not taking them)", "(12 log lines
// dropped: ...)".
std::string droppedLinesText(std::uint64_t dropped);

// The prefix of one line, for the time `now` (as a system clock reading):
// "<4>" under the journal, "2026-12-16T08:30:00.123Z warn " elsewhere.
std::string logPrefix(LogLevel level, bool underJournal, std::chrono::system_clock::time_point now);

// Whole lines on their way to a sink that may stop taking them for as long
// as it likes (a terminal paused with Ctrl-S, a pipe nobody reads): whoever
// pushes never waits for it. A thread of its own writes what is queued, in
// order. A line that would take what is held (queued, or being written) past
// `limit` bytes is dropped and counted, and once the sink takes lines again
// the count is written where they went missing, in the line `notice` makes.
class LogQueue {
public:
    using Write = std::function<void(std::string_view bytes)>;
    using Notice = std::function<std::string(std::uint64_t dropped)>;

    LogQueue(std::size_t limit, Write write, Notice notice);
    // Writes what is held first, however long the sink takes.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    void push(std::string line);
    // Waits at most `most` until everything pushed, and any count owed, is
    // written; whether it was.
    bool flush(std::chrono::milliseconds most);
    std::uint64_t dropped() const;

private:
    void writeAll();
    bool isIdle() const { return held_ == 0 && unsaid_ == 0; }

    const std::size_t limit_;
    const Write write_;
    const Notice notice_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;  // a line to write, a count to say, or the end
    std::condition_variable written_;
    std::deque<std::string> lines_;
    std::size_t held_ = 0;      // bytes queued or being written
    std::uint64_t unsaid_ = 0;  // dropped since the last count was queued
    std::uint64_t dropped_ = 0;
    bool ending_ = false;
    std::thread writer_;  // last: it starts once the rest is ready
};

// Lines about single connections (accepted, left, dropped), which a flood of
// connections would otherwise make a flood of lines, past what the journal
// keeps, crowding out the warnings that matter: at most `perSecond` of them
// on average and `burst` at once are said, the rest counted, and the count
// said at most once a second. Pure arithmetic on the time it is given.
class ConnectionLines {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t defaultPerSecond = 5;
    static constexpr std::size_t defaultBurst = 20;

    ConnectionLines(std::size_t perSecond, std::size_t burst, Clock::time_point now);

    // Whether a line may be said at `now`; one that may not is counted.
    bool allows(Clock::time_point now);
    // "(12 lines about single connections left out: ...)" when some were
    // left out and the count was last said a second ago or more, or at the
    // `end`; empty otherwise. A count said is a count no longer owed.
    std::string leftOutLine(Clock::time_point now, bool end = false);
    std::uint64_t leftOut() const { return leftOut_; }

private:
    TalkRate budget_;
    std::size_t perSecond_;
    std::uint64_t leftOut_ = 0;
    std::optional<Clock::time_point> countSaid_;
};

// `text` at info, unless it is a line about a single connection too many:
// see ConnectionLines. At the debug level every one is said.
void informAboutConnection(const std::string& text);
// Says how many lines about connections were left out, when that is due, or
// at once at the `end`; whether a count is still owed, for a timer to come
// back for it.
bool sayConnectionLinesLeftOut(bool end = false);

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

/*
 * Turns log calls into lines on standard error without making the caller wait for that stream. A
 * line that passes the level check gets its prefix and goes onto one process-wide queue, which a
 * thread of its own empties; what does not fit is counted, and the count becomes a line itself.
 * Two limiters sit in front of that path: a budget shared by lines about single connections, and
 * an interval kept by each warning object.
 */
#include "log.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "settings.hpp"

namespace gocl::server {
namespace {

LogLevel chosenLevel = LogLevel::info;

// Indexed by the value of `LogLevel`, as are the priorities below, so both must keep the enum's
// order: `warn` is 1, which gives "warn" and 4.
constexpr std::string_view levelNames[] = {"error", "warn", "info", "debug"};
// The journal's priorities: err, warning, info, debug.
constexpr int journalPriorities[] = {3, 4, 6, 7};

// Only when the variable names the stream written to: one inherited by a
// process whose standard error went elsewhere (a file) must not take the
// times out of its lines.
bool isUnderJournal() {
    // Worked out once, at the first call, and kept for the life of the process.
    static const bool underJournal = [] {
        const char* value = std::getenv("JOURNAL_STREAM");
        if (value == nullptr) return false;
        const auto stream = journalStreamOf(value);
        return stream && platform::standardErrorIs(stream->first, stream->second);
    }();
    return underJournal;
}

// The time is taken here, when the line is made, so a line that waits in the queue still shows
// when it was logged.
std::string lineOf(LogLevel level, const std::string& text) {
    return logPrefix(level, isUnderJournal(), std::chrono::system_clock::now()) + "gocl-server: " + text + "\n";
}

LogQueue& standardError() {
    // Never destroyed: at exit its writer may still wait on a paused
    // terminal, and the exit must not wait with it.
    static LogQueue* const queue = new LogQueue(logQueueLimit, platform::writeStandardError, [](std::uint64_t dropped) {
        // The queue calls this with its lock held, so it may only build text: logging from here
        // would lock the same mutex again. It also passes by the level check, so the count is said
        // even at the error level.
        return lineOf(LogLevel::warn, droppedLinesText(dropped));
    });
    return *queue;
}

std::tm utcTime(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order. Both fill the caller's own
    // `parts`, not a shared buffer, so threads can format times together.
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

std::string_view logLevelName(LogLevel level) { return levelNames[static_cast<std::size_t>(level)]; }

// Splits at the first colon and needs a whole number on each side: "8:12345" gives 8 and 12345,
// while "8:", "8:12x" and "8:1:2" give nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> journalStreamOf(std::string_view value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t parsed = 0;
        const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // `from_chars` stops quietly at the first character that is no digit, so the end is
        // compared too; a number past 64 bits shows in `failed`.
        if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return parsed;
    };
    const auto device = number(value.substr(0, colon));
    const auto inode = number(value.substr(colon + 1));
    if (!device || !inode) return std::nullopt;
    return std::pair{*device, *inode};
}

std::string fatalLinePrefix() { return isUnderJournal() ? logPrefix(LogLevel::error, true, {}) : std::string(); }

void setLogLevel(LogLevel level) { chosenLevel = level; }

// The more urgent level has the smaller value: with `warn` (1) chosen, `error` (0) passes and
// `info` (2) does not.
bool logs(LogLevel level) { return level <= chosenLevel; }

std::string logPrefix(LogLevel level, bool underJournal, std::chrono::system_clock::time_point now) {
    const auto index = static_cast<std::size_t>(level);
    if (underJournal) return "<" + std::to_string(journalPriorities[index]) + ">";
    const auto since = now.time_since_epoch();
    // Rounds down rather than towards zero, which keeps the milliseconds within 0 to 999 even
    // before 1970: -0.25 s becomes second -1 and 750 ms.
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
    standardError().push(lineOf(level, text));
}

bool flushLog(std::chrono::milliseconds most) { return standardError().flush(most); }

std::uint64_t logLinesDropped() { return standardError().dropped(); }

std::string droppedLinesText(std::uint64_t dropped) {
    return "(" + std::to_string(dropped) + (dropped == 1 ? " log line" : " log lines") +
           " dropped: standard error was not taking them)";
}

LogQueue::LogQueue(std::size_t limit, Write write, Notice notice)
    : limit_(limit), write_(std::move(write)), notice_(std::move(notice)), writer_([this] { writeAll(); }) {}

LogQueue::~LogQueue() {
    {
        // Set under the lock, so that the writer cannot check its condition, miss the change and
        // then sleep through the notification.
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    arrived_.notify_one();
    writer_.join();
}

void LogQueue::push(std::string line) {
    {
        std::lock_guard guard(lock_);
        // With a limit of 100 and 90 bytes held, a line of 10 fits and one of 11 is dropped. The
        // count queued below is not checked, so it may take `held_` a little past the limit.
        if (held_ + line.size() > limit_) {
            ++unsaid_;
            ++dropped_;
        } else {
            // There is room again: the sink took lines since these went
            // missing, so the count goes where they would have been.
            if (unsaid_ > 0) {
                std::string count = notice_(std::exchange(unsaid_, 0));
                held_ += count.size();
                lines_.push_back(std::move(count));
            }
            held_ += line.size();
            lines_.push_back(std::move(line));
        }
    }
    // Needed after a drop too: a line longer than the whole limit is dropped even from an empty
    // queue, and the writer must wake to say so.
    arrived_.notify_one();
}

bool LogQueue::flush(std::chrono::milliseconds most) {
    std::unique_lock guard(lock_);
    // A count still owed keeps the queue from being idle, as do lines pushed by others during the
    // wait.
    return written_.wait_for(guard, most, [this] { return isIdle(); });
}

std::uint64_t LogQueue::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

void LogQueue::writeAll() {
    platform::keepSignalsFromThisThread();
    std::unique_lock guard(lock_);
    for (;;) {
        arrived_.wait(guard, [this] { return !lines_.empty() || unsaid_ > 0 || ending_; });
        if (lines_.empty() && unsaid_ == 0) return;  // ending, and everything is written
        // Everything queued is written and nothing came since: the sink
        // takes lines again, so the count is said now.
        if (lines_.empty()) {
            std::string count = notice_(std::exchange(unsaid_, 0));
            held_ += count.size();
            lines_.push_back(std::move(count));
        }
        // Takes everything queued in one swap, so that the lock is free during slow writes.
        // `held_` stays as it was until each line is written, so the batch still counts against
        // the limit.
        std::deque<std::string> batch;
        batch.swap(lines_);
        guard.unlock();
        for (const std::string& line : batch) {
            // Nobody is left to tell when standard error itself fails.
            write_(line);
            guard.lock();
            held_ -= line.size();
            if (isIdle()) written_.notify_all();
            guard.unlock();
        }
        guard.lock();
    }
}

ConnectionLines::ConnectionLines(std::size_t perSecond, std::size_t burst, Clock::time_point now)
    : budget_(perSecond, burst, now), perSecond_(perSecond) {}

bool ConnectionLines::allows(Clock::time_point now) {
    if (budget_.allowance(now) >= 1) {
        budget_.spend(1);
        return true;
    }
    ++leftOut_;
    return false;
}

std::string ConnectionLines::leftOutLine(Clock::time_point now, bool end) {
    if (leftOut_ == 0) return {};
    // The first count is said at once. After one said at 0 s, a call at 0.5 s returns nothing and
    // keeps the number; at 1 s the whole sum is said.
    if (!end && countSaid_ && now - *countSaid_ < std::chrono::seconds(1)) return {};
    std::string line = "(" + std::to_string(leftOut_) + (leftOut_ == 1 ? " line" : " lines") +
                       " about single connections left out: at most " + std::to_string(perSecond_) +
                       " a second are logged)";
    leftOut_ = 0;
    countSaid_ = now;
    return line;
}

namespace {

struct SharedConnectionLines {
    std::mutex lock;
    ConnectionLines lines{ConnectionLines::defaultPerSecond, ConnectionLines::defaultBurst,
                          ConnectionLines::Clock::now()};
};

SharedConnectionLines& connectionLines() {
    static SharedConnectionLines shared;
    return shared;
}

}  // namespace

void informAboutConnection(const std::string& text) {
    if (!logs(LogLevel::info)) return;
    // Whoever asks for debug lines is after a fault, and gets every line.
    if (logs(LogLevel::debug)) return inform(text);
    auto& shared = connectionLines();
    std::lock_guard guard(shared.lock);
    if (shared.lines.allows(ConnectionLines::Clock::now())) inform(text);
}

bool sayConnectionLinesLeftOut(bool end) {
    auto& shared = connectionLines();
    std::lock_guard guard(shared.lock);
    if (const std::string line = shared.lines.leftOutLine(ConnectionLines::Clock::now(), end); !line.empty()) {
        inform(line);
    }
    // Still above zero only when the count was held back for its second, since saying it sets it
    // to zero.
    return shared.lines.leftOut() > 0;
}

// With an interval of 10 s, calls at 0, 3, 7 and 12 s say the first and the last, the last with
// "(and 2 more since last said)". The texts in between are not kept, only their number.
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

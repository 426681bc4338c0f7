#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "log.hpp"

namespace gocl::server {
namespace {

TEST(ServerLog, LinesStartWithTheJournalsPriorityOrTheTimeAndLevel) {
    // 2026-12-16T08:30:00.123Z
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(1797409800123)};
    struct Case {
        LogLevel level;
        const char* journal;
        const char* elsewhere;
    };
    for (const Case& c : {
             Case{LogLevel::error, "<3>", "2026-12-16T08:30:00.123Z error "},
             Case{LogLevel::warn, "<4>", "2026-12-16T08:30:00.123Z warn "},
             Case{LogLevel::info, "<6>", "2026-12-16T08:30:00.123Z info "},
             Case{LogLevel::debug, "<7>", "2026-12-16T08:30:00.123Z debug "},
         }) {
        EXPECT_EQ(logPrefix(c.level, true, when), c.journal);
        EXPECT_EQ(logPrefix(c.level, false, when), c.elsewhere);
    }
    // Milliseconds keep their leading zeros.
    EXPECT_EQ(logPrefix(LogLevel::info, false, when - std::chrono::milliseconds(120)),
              "2026-12-16T08:30:00.003Z info ");
}

TEST(ServerLog, TheJournalsStreamIsReadAsItsDeviceAndInodeNumbers) {
    using Stream = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(journalStreamOf("8:12345"), (Stream{{8, 12345}}));
    EXPECT_EQ(journalStreamOf("0:18446744073709551615"), (Stream{{0, 18446744073709551615u}}));
    for (const char* other :
         {"", "1", ":", "1:", ":1", "1:2:3", "+1:2", "1:-2", "1: 2", "a:b", "1:18446744073709551616"}) {
        EXPECT_EQ(journalStreamOf(other), Stream{}) << other;
    }
}

TEST(ServerLog, LevelsAreReadByTheirNamesAlone) {
    EXPECT_EQ(parseLogLevel("error"), LogLevel::error);
    EXPECT_EQ(parseLogLevel("warn"), LogLevel::warn);
    EXPECT_EQ(parseLogLevel("info"), LogLevel::info);
    EXPECT_EQ(parseLogLevel("debug"), LogLevel::debug);
    for (const char* other : {"", "warning", "Info", "info ", "3"}) EXPECT_FALSE(parseLogLevel(other)) << other;
}

TEST(ServerLog, TheCountOfDroppedLinesIsSaidInOneLine) {
    EXPECT_EQ(droppedLinesText(1), "(1 log line dropped: standard error was not taking them)");
    EXPECT_EQ(droppedLinesText(12), "(12 log lines dropped: standard error was not taking them)");
}

// A pipe as small as the system allows, written with blocking writes, as
// standard error is: once it is full, a write waits until someone reads.
class StuckPipe : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(ends_), 0);
        ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
        // Full before the test starts, so that the first line already waits.
        const int flags = ::fcntl(ends_[1], F_GETFL);
        ::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
        while (::write(ends_[1], "x", 1) == 1) ++filler_;
        ::fcntl(ends_[1], F_SETFL, flags);
    }
    void TearDown() override {
        for (const int end : ends_) {
            if (end >= 0) ::close(end);
        }
    }

    LogQueue::Write writer() {
        return [fd = ends_[1]](std::string_view bytes) {
            while (!bytes.empty()) {
                const ssize_t written = ::write(fd, bytes.data(), bytes.size());
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) return;
                bytes.remove_prefix(static_cast<std::size_t>(written));
            }
        };
    }
    // Reads everything after the filler until the writing end closes.
    std::thread readAll(std::string& into) {
        return std::thread([this, &into] {
            char buffer[4096];
            for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
                into.append(buffer, static_cast<std::size_t>(got));
            }
            into.erase(0, filler_);
        });
    }
    void closeWritingEnd() {
        ::close(ends_[1]);
        ends_[1] = -1;
    }

    int ends_[2] = {-1, -1};
    std::size_t filler_ = 0;
};

std::string numbered(int line) {
    std::string text = "line " + std::to_string(line) + " ";
    return text + std::string(99 - text.size(), '.') + "\n";  // 100 bytes
}

TEST_F(StuckPipe, LinesItCannotTakeAreDroppedCountedAndSaidWhereTheyWentMissing) {
    constexpr int lines = 200;
    std::string read;
    {
        LogQueue queue(1000, writer(),
                       [](std::uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; });
        // Nobody reads: were a push to wait for the pipe, this would never end.
        for (int line = 0; line < lines; ++line) queue.push(numbered(line));
        // The queue holds 10 lines.
        EXPECT_GE(queue.dropped(), static_cast<std::uint64_t>(lines - 10));
        EXPECT_FALSE(queue.flush(std::chrono::milliseconds(50))) << "everything was written into a full pipe";
        std::thread reader = readAll(read);
        EXPECT_TRUE(queue.flush(std::chrono::seconds(10)));
        queue.push("after\n");
        EXPECT_TRUE(queue.flush(std::chrono::seconds(10)));
        const std::uint64_t dropped = queue.dropped();
        closeWritingEnd();
        reader.join();

        // The lines in order, each gap said where it is, with its size.
        int next = 0;
        std::uint64_t said = 0;
        std::size_t notices = 0;
        for (std::size_t at = 0; at < read.size();) {
            const std::size_t end = read.find('\n', at) + 1;
            const std::string one = read.substr(at, end - at);
            at = end;
            if (one.starts_with("dropped ")) {
                const int count = std::stoi(one.substr(8));
                EXPECT_GT(count, 0);
                said += static_cast<std::uint64_t>(count);
                next += count;
                ++notices;
                continue;
            }
            if (next == lines) {
                EXPECT_EQ(one, "after\n");
                ++next;
                continue;
            }
            EXPECT_EQ(one, numbered(next)) << "after " << said << " said dropped";
            ++next;
        }
        EXPECT_EQ(next, lines + 1) << read.substr(0, 400);
        EXPECT_EQ(said, dropped);
        EXPECT_GE(notices, 1u);
    }
}

TEST(ServerLog, WhatTheSinkTakesArrivesWholeAndInOrder) {
    std::mutex lock;
    std::string sunk;
    std::vector<std::string> pushed;
    {
        LogQueue queue(
            64 << 10,
            [&](std::string_view bytes) {
                std::lock_guard guard(lock);
                sunk.append(bytes);
            },
            [](std::uint64_t) { return std::string("never\n"); });
        for (int line = 0; line < 2000; ++line) {
            pushed.push_back("connection " + std::to_string(line) +
                             std::string(static_cast<std::size_t>(line % 7), ' ') + "\xc3\xa9\t\n");
            queue.push(pushed.back());
            if (line % 500 == 0) {
                EXPECT_TRUE(queue.flush(std::chrono::seconds(10)));
            }
        }
        EXPECT_TRUE(queue.flush(std::chrono::seconds(10)));
        EXPECT_EQ(queue.dropped(), 0u);
    }
    std::string expected;
    for (const std::string& line : pushed) expected += line;
    std::lock_guard guard(lock);
    EXPECT_EQ(sunk, expected);
}

}  // namespace
}  // namespace gocl::server

namespace gocl::server {
namespace {

// A flood of connections against the budget: what is said and what is
// counted add up to every line, and the count comes at most once a second.
TEST(ServerLog, LinesAboutConnectionsAreBoundedAndTheRestCounted) {
    using Clock = ConnectionLines::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point start{};
    ConnectionLines lines(5, 20, start);
    struct Step {
        int at;             // ms since the start
        int lines;          // lines asked for then
        int said;           // of them, said
        std::string count;  // what the count's line says then, if anything
    };
    const std::string countOf = " about single connections left out: at most 5 a second are logged)";
    for (const Step& step : {
             Step{0, 100, 20, "(80 lines" + countOf},     // the burst, then the rest counted
             Step{400, 10, 2, ""},                        // two earned since; the count waits a second
             Step{1000, 3, 3, "(8 lines" + countOf},      // 0.6 s more earned three; 8 left out meanwhile
             Step{1000, 1, 0, ""}, Step{1100, 0, 0, ""},  // owed, not yet due
             Step{2000, 0, 0, "(1 line" + countOf}, Step{2500, 0, 0, ""},  // nothing owed
             Step{60000, 30, 20, "(10 lines" + countOf},  // a quiet minute earns the burst back, no more
         }) {
        const Clock::time_point now = start + milliseconds(step.at);
        int said = 0;
        for (int i = 0; i < step.lines; ++i) said += lines.allows(now) ? 1 : 0;
        EXPECT_EQ(said, step.said) << "at " << step.at << " ms";
        EXPECT_EQ(lines.leftOutLine(now), step.count) << "at " << step.at << " ms";
    }
    EXPECT_FALSE(lines.allows(start + milliseconds(60001)));
    EXPECT_EQ(lines.leftOutLine(start + milliseconds(60001)), "");
    EXPECT_EQ(lines.leftOutLine(start + milliseconds(60001), true), "(1 line" + countOf) << "the end says it at once";
    EXPECT_EQ(lines.leftOut(), 0u);
}

}  // namespace
}  // namespace gocl::server

#include <gtest/gtest.h>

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

TEST(ServerLog, LevelsAreReadByTheirNamesAlone) {
    EXPECT_EQ(parseLogLevel("error"), LogLevel::error);
    EXPECT_EQ(parseLogLevel("warn"), LogLevel::warn);
    EXPECT_EQ(parseLogLevel("info"), LogLevel::info);
    EXPECT_EQ(parseLogLevel("debug"), LogLevel::debug);
    for (const char* other : {"", "warning", "Info", "info ", "3"}) EXPECT_FALSE(parseLogLevel(other)) << other;
}

}  // namespace
}  // namespace gocl::server

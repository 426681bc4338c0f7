/*
 * Checks the wording of connection errors and how the reply wait is read from a setting.
 */
#include <gtest/gtest.h>

#include "wire.hpp"

namespace gocl {
namespace {

TEST(ConnectionErrorText, NamesTheOperationAndBothEnds) {
    EXPECT_EQ(connectionErrorText("read", "127.0.0.1:5000", "127.0.0.1:9000", "read: Connection reset by peer"),
              "read tcp 127.0.0.1:5000->127.0.0.1:9000: read: Connection reset by peer");
    EXPECT_EQ(connectionErrorText("write", "[::1]:5000", "[::1]:9000", closedConnectionDetail),
              "write tcp [::1]:5000->[::1]:9000: use of closed network connection");
}

TEST(ReplyWait, OnlyADecimalCountWithinTheLimitShortensIt) {
    using std::chrono::milliseconds;
    const milliseconds limit = replyWaitLimit;
    struct Case {
        const char* setting;
        milliseconds wait;
    };
    // Text that isn't purely digits, a zero, or a count above the limit gives the full limit, as
    // does an unset value. The twenty-digit number doesn't fit in 64 bits, so overflow while
    // parsing must end there too and not wrap to a short wait.
    for (const Case& c :
         {Case{nullptr, limit}, Case{"", limit}, Case{"1500", milliseconds(1500)}, Case{"1", milliseconds(1)},
          Case{"30000", limit}, Case{"30001", limit}, Case{"0", limit}, Case{"-5", limit}, Case{"+5", limit},
          Case{"5s", limit}, Case{" 5", limit}, Case{"99999999999999999999", limit}}) {
        EXPECT_EQ(replyWaitFrom(c.setting), c.wait) << (c.setting != nullptr ? c.setting : "unset");
    }
}

}  // namespace
}  // namespace gocl

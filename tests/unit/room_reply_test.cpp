/*
 * Covers the two steps of reading a server's reply about a room. `classifyRoomReply` finds the
 * kind from the first byte that is not NUL padding and passes on the rest of a joined reply as
 * count text; `parseUserCount` turns such text into a 64-bit number or an error. The first step
 * does not judge the count: a bare "j" is still `joined`, and its empty text is refused by the
 * second.
 */
#include <gtest/gtest.h>

#include <string>

#include "room_reply.hpp"

namespace gocl {
namespace {

// `received` and `countText` are strings with a length, since NUL bytes occur in both.
struct ReplyCase {
    std::string received;
    RoomReplyKind kind;
    std::string countText;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << testing::PrintToString(c.received); }

class ClassifyRoomReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ClassifyRoomReply, LooksAtTheFirstByteAfterPadding) {
    const RoomReply reply = classifyRoomReply(GetParam().received);
    EXPECT_EQ(reply.kind, GetParam().kind);
    EXPECT_EQ(std::string(reply.countText), GetParam().countText);
}

using std::string_literals::operator""s;

// NULs are stripped at the two ends only: "\0j12\0\0" gives "12", but the NUL inside "j1\0002\0"
// stays in the count text. That NUL is written with three octal digits so that the 2 after it
// remains a character of its own. Blanks are not padding, and a capital J is not a j.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyRoomReply,
    testing::Values(ReplyCase{"c", RoomReplyKind::created, ""}, ReplyCase{"c\0\0\0"s, RoomReplyKind::created, ""},
                    ReplyCase{"\0\0c"s, RoomReplyKind::created, ""}, ReplyCase{"cx", RoomReplyKind::created, ""},
                    ReplyCase{"j12", RoomReplyKind::joined, "12"}, ReplyCase{"\0j12\0\0"s, RoomReplyKind::joined, "12"},
                    ReplyCase{"j1\0002\0"s, RoomReplyKind::joined, "1\0002"s},
                    ReplyCase{"j", RoomReplyKind::joined, ""}, ReplyCase{"jj", RoomReplyKind::joined, "j"},
                    ReplyCase{"J12", RoomReplyKind::malformed, ""}, ReplyCase{"x", RoomReplyKind::malformed, ""},
                    ReplyCase{" c", RoomReplyKind::malformed, ""}, ReplyCase{"\0\0\0"s, RoomReplyKind::malformed, ""},
                    ReplyCase{"", RoomReplyKind::malformed, ""}));

TEST(ParseUserCount, AcceptsSignedDecimals) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // The last two rows are the ends of the 64-bit range. The lowest value has no positive
    // counterpart, so a parser that read the digits first and negated afterwards would overflow on
    // it. Leading zeros do not switch to octal.
    for (const Case& c : {Case{"12", 12}, Case{"0", 0}, Case{"+7", 7}, Case{"-3", -3}, Case{"007", 7},
                          Case{"999999999999999", 999999999999999}, Case{"9223372036854775807", INT64_MAX},
                          Case{"-9223372036854775808", INT64_MIN}}) {
        const Result<std::int64_t> parsed = parseUserCount(c.text);
        EXPECT_FALSE(parsed.error) << c.text;
        EXPECT_EQ(parsed.value, c.value) << c.text;
    }
}

TEST(ParseUserCount, RefusesAnythingElseQuotingIt) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The whole text must be a number, so a trailing line feed or NUL is refused too. The message
    // quotes the text with escapes, showing the NUL as \x00; the digit D9 A3 is printable and
    // appears as it is, yet only ASCII digits count. The last row is one past the highest value
    // and gets an error of its own.
    for (const Case& c :
         {Case{"", R"(parseUserCount: parsing "": invalid syntax)"},
          Case{"+", R"(parseUserCount: parsing "+": invalid syntax)"},
          Case{"12\n", R"(parseUserCount: parsing "12\n": invalid syntax)"},
          Case{" 12", R"(parseUserCount: parsing " 12": invalid syntax)"},
          Case{"1\0"s, R"(parseUserCount: parsing "1\x00": invalid syntax)"},
          Case{"+-1", R"(parseUserCount: parsing "+-1": invalid syntax)"},
          Case{"1e3", R"(parseUserCount: parsing "1e3": invalid syntax)"},
          Case{"\xD9\xA3", "parseUserCount: parsing \"\xD9\xA3\": invalid syntax"},
          Case{"9223372036854775808", R"(parseUserCount: parsing "9223372036854775808": value out of range)"}}) {
        const Result<std::int64_t> parsed = parseUserCount(c.text);
        // Stops the test here when there is no error, because the next line reads through it.
        ASSERT_TRUE(parsed.error) << c.text;
        EXPECT_EQ(parsed.error->text, c.error);
    }
}

}  // namespace
}  // namespace gocl

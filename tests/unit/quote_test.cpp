/*
 * Checks how text is quoted for display and which characters count as printable. The `QuoteCase`
 * rows go one by one through `QuoteText`, which compares the whole quoted result, while
 * `isPrintable` is asked directly about single code points from different categories.
 */
#include <gtest/gtest.h>

#include <string>

#include "quote.hpp"

namespace gocl {
namespace {

// The bytes are a `std::string` so that they can include a NUL; the row that does so gives its
// length of 4 explicitly.
struct QuoteCase {
    std::string bytes;
    std::string quoted;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << testing::PrintToString(c.bytes); }

class QuoteText : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, EscapesWhatCannotBeShown) { EXPECT_EQ(quoteText(GetParam().bytes), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"12 ab~", "\"12 ab~\""},
                    QuoteCase{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                    QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
                    QuoteCase{"\xE9\xFF\x80", R"("\xe9\xff\x80")"}, QuoteCase{"\xE2\x82", R"("\xe2\x82")"},
                    QuoteCase{"\xED\xA0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""}, QuoteCase{"\xC2\xA0", R"("\u00a0")"},
                    QuoteCase{"\xC2\x85", R"("\u0085")"}, QuoteCase{"\xC2\xAD", R"("\u00ad")"},
                    QuoteCase{"\xE2\x80\x8B", R"("\u200b")"}, QuoteCase{"\xEF\xBB\xBF", R"("\ufeff")"},
                    QuoteCase{"\xEE\x80\x80", R"("\ue000")"}, QuoteCase{"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                    QuoteCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                    QuoteCase{"\xF3\xA0\x80\x81", R"("\U000e0001")"}, QuoteCase{"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
                    QuoteCase{"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""}));

TEST(IsPrintable, FollowsTheCharacterCategories) {
    EXPECT_TRUE(isPrintable(U' '));
    EXPECT_TRUE(isPrintable(U'~'));
    EXPECT_TRUE(isPrintable(0x0301));   // combining acute accent, a mark
    EXPECT_TRUE(isPrintable(0x4E00));   // inside a range listed by its ends
    EXPECT_TRUE(isPrintable(0x1F600));  // emoji, a symbol
    EXPECT_FALSE(isPrintable(0x7F));
    EXPECT_FALSE(isPrintable(0x3000));  // a space other than ASCII
    EXPECT_FALSE(isPrintable(0x0378));  // unassigned
    EXPECT_FALSE(isPrintable(0xD800));  // surrogate
    // The last code point there is, which tries the lookup at the very end of its range.
    EXPECT_FALSE(isPrintable(0x10FFFF));
}

}  // namespace
}  // namespace gocl

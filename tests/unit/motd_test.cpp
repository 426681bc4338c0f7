/*
 * Checks that parseMotd either splits a text into its lines or gives nothing and names the
 * offending line and the reason in `error`, and that motdNotice puts "* " before a line. Accepted
 * and refused texts sit in tables on both sides of the same bounds, 4096 bytes and 64 lines. The
 * two functions are tested apart, so a change to one does not disturb the other's cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motd.hpp"
#include "notices.hpp"

namespace gocl::server {
namespace {

// A newline ends a line rather than parting two: "Be kind." reads the same with or without it,
// "\n" is one blank line and "" is none. The 4095 letters and their newline make 4096 bytes, the
// most that is taken.
TEST(Motd, TakesEachLineAsItIs) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    for (const Case& c : {
             Case{"", {}},
             Case{"Be kind.\n", {"Be kind."}},
             Case{"Be kind.", {"Be kind."}},
             Case{"rules:\n\n  1. no spam\n", {"rules:", "", "  1. no spam"}},
             Case{"\n", {""}},
             Case{"café ☕ 日本語 👋\n", {"café ☕ 日本語 👋"}},
             Case{std::string(4095, 'x') + "\n", {std::string(4095, 'x')}},
         }) {
        std::string error;
        const auto lines = parseMotd(c.text, error);
        ASSERT_TRUE(lines) << error << " for " << testing::PrintToString(c.text);
        EXPECT_EQ(*lines, c.lines) << testing::PrintToString(c.text);
    }
    std::string most;
    for (std::size_t i = 0; i < motdLineLimit; ++i) most += "line\n";
    std::string error;
    EXPECT_EQ(parseMotd(most, error)->size(), motdLineLimit);
}

TEST(Motd, RefusesWhatCouldActOnATerminalSayingWhichLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string tooMany;
    for (std::size_t i = 0; i <= motdLineLimit; ++i) tooMany += "line\n";
    for (const Case& c : {
             Case{"fine\n\x1b[2Jcleared\n", "line 2: a control character (U+001B)"},
             Case{"a\tb\n", "line 1: a control character (U+0009)"},
             Case{"ok\r\n", "line 1: a control character (U+000D)"},
             Case{"one\ntwo\nbell\a\n", "line 3: a control character (U+0007)"},
             Case{std::string("nul\0here\n", 9), "line 1: a control character (U+0000)"},
             Case{"x\ndel\x7f\n", "line 2: a control character (U+007F)"},
             Case{"csi \xc2\x9b"
                  "2J\n",
                  "line 1: a control character (U+009B)"},
             Case{"x\n\xc2\x85next\n", "line 2: a control character (U+0085)"},
             Case{"bad \xff byte\n", "line 1: not valid UTF-8"},
             Case{"a\nb\ncut \xe2\x98\n", "line 3: not valid UTF-8"},
             Case{"overlong \xc0\xaf\n", "line 1: not valid UTF-8"},
             Case{"surrogate \xed\xa0\x80\n", "line 1: not valid UTF-8"},
             Case{tooMany, "line 65: more than 64 lines"},
             Case{"short\n" + std::string(4091, 'x'), "line 2: more than 4096 bytes"},
             Case{std::string(4096, 'x') + "\n", "line 1: more than 4096 bytes"},
         }) {
        std::string error;
        EXPECT_FALSE(parseMotd(c.text, error)) << testing::PrintToString(c.text);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.text);
    }
}

TEST(Motd, EachLineIsANotice) {
    EXPECT_EQ(motdNotice("Be kind."), "* Be kind.");
    EXPECT_EQ(motdNotice(""), "* ") << "a blank line stays a notice";
}

}  // namespace
}  // namespace gocl::server

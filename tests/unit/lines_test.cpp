/*
 * Checks how the server cuts received bytes into messages and how it words the line about who else
 * is in a room. `forEachLine` hands its lines to a callback, which `linesOf` gathers into a vector
 * for comparison; `rosterNotice` takes names with a separate count and returns one line. Both
 * tests walk a table whose `why` text names the failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lines.hpp"
#include "notices.hpp"

namespace gocl::server {
namespace {

// Copies each line into a string of its own, so the result does not depend on how long the views
// given to the callback stay valid.
std::vector<std::string> linesOf(std::string_view chunk) {
    std::vector<std::string> lines;
    forEachLine(chunk, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

struct LinesCase {
    std::string_view why;
    std::string_view chunk;
    std::vector<std::string> lines;
};

TEST(Lines, EachLineOfAReadIsOneMessage) {
    using namespace std::string_view_literals;
    // One CR is dropped from the end of a line before the line is tested for being empty: "\r\n"
    // leaves nothing and is skipped, while "a\r\r\n" still yields "a\r". The `sv` suffix in the
    // last row keeps the bytes after the NUL, where a plain literal would be cut.
    const LinesCase cases[] = {
        {"no line feed: sent at once", "hello", {"hello"}},
        {"one line feed", "hello\n", {"hello"}},
        {"several, the last unterminated", "one\ntwo\nthree", {"one", "two", "three"}},
        {"several, each terminated", "one\ntwo\n", {"one", "two"}},
        {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
        {"a lone CR at the end", "one\r", {"one"}},
        {"a CR in the middle is kept", "a\rb\nc\r d", {"a\rb", "c\r d"}},
        {"only the last CR before a line feed goes", "a\r\r\n", {"a\r"}},
        {"empty lines are skipped", "\none\n\n\ntwo\n\n", {"one", "two"}},
        {"a lone CR LF is an empty line", "\r\none\r\n\r\n", {"one"}},
        {"only line feeds", "\n\n\n", {}},
        {"only a CR", "\r", {}},
        {"nothing", "", {}},
        {"blanks are a line", "  \n", {"  "}},
        {"invalid UTF-8 passes as it is", "\xff\xfe\n\xc3(\n\xe2\x82", {"\xff\xfe", "\xc3(", "\xe2\x82"}},
        {"a NUL is a byte like another", "a\0b\n"sv, {std::string("a\0b", 3)}},
    };
    for (const LinesCase& each : cases) EXPECT_EQ(linesOf(each.chunk), each.lines) << each.why;
}

TEST(Notices, TheRosterNamesTheOthersInByteOrderUpToItsLimit) {
    struct Case {
        std::string_view why;
        Roster roster;
        std::string line;
    };
    std::vector<std::string> crowd;
    // The names run from m100 to m159. Having three digits each, they sort by bytes in the same
    // order as by number, so the first fifty are known in advance.
    for (int i = 0; i < 60; ++i) crowd.push_back("m" + std::to_string(100 + i));
    std::string firstFifty = "* here:";
    for (int i = 0; i < 50; ++i) firstFifty += " m" + std::to_string(100 + i);
    // The "more" figure is the count less the names shown: 1002 - 2 gives 1000, and 60 - 50 gives
    // 10. In the last row the count of 1 is below the two names listed, and the notice must leave
    // the figure out instead of going below zero.
    const Case cases[] = {
        {"alone", {{}, 0}, "* nobody else is here"},
        {"one other", {{"alice"}, 1}, "* here: alice"},
        {"sorted by bytes", {{"bob", "Zed", "alice"}, 3}, "* here: Zed alice bob"},
        {"more than were listed", {{"bob", "alice"}, 1002}, "* here: alice bob and 1000 more"},
        {"more listed than the limit", {crowd, 60}, firstFifty + " and 10 more"},
        {"a count short of the names listed", {{"alice", "bob"}, 1}, "* here: alice bob"},
    };
    for (const Case& each : cases) EXPECT_EQ(rosterNotice(each.roster), each.line) << each.why;
}

}  // namespace
}  // namespace gocl::server

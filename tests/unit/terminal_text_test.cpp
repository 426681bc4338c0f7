/*
 * Feeds chunks of bytes, cut as reads might cut them, through one TerminalText and compares what
 * each chunk adds to the screen. Control characters have to come out as visible escapes, while
 * tabs and ordinary UTF-8 pass through. A character split between chunks is held until its
 * remaining bytes arrive, so the cases depend on chunk order and on a final flush that releases
 * what is still held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_text.hpp"

namespace gocl {
namespace {

using std::string_literals::operator""s;

struct ShownCase {
    // Becomes part of the test's name, so it must be unique and use just letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> chunks;  // as the reads delivered them
    std::vector<std::string> shown;   // what each read shows; the last entry is the flush
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const ShownCase& c, std::ostream* out) { *out << c.name; }

class TerminalTextCases : public testing::TestWithParam<ShownCase> {};

TEST_P(TerminalTextCases, ShowsEachChunkWithItsControlsVisible) {
    // The 4 is the indent: text after a line feed inside a chunk starts four spaces in, so it
    // can't pass for a new message.
    TerminalText text(4);
    std::vector<std::string> shown;
    for (const std::string& chunk : GetParam().chunks) {
        // The entry is added before append runs, so a read that shows nothing still leaves an
        // empty string in its place.
        shown.emplace_back();
        text.append(shown.back(), chunk);
    }
    shown.emplace_back();
    text.flush(shown.back());
    EXPECT_EQ(shown, GetParam().shown);
}

// For "caf\xc3" then "\xa9 ok", the first read shows "caf" and holds \xc3; the second shows the
// whole character and " ok". If "b" follows a held \xe2\x80 instead, the held bytes come out
// singly: \xe2 raw, \x80 as an escape because it lies in the C1 range. Literals are split after
// some hex escapes since a following hex digit would join the escape, and the s suffix keeps the
// text after an embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTextCases,
    testing::Values(
        ShownCase{"plain_text_and_tabs", {"hi\tthere"}, {"hi\tthere", ""}},
        ShownCase{"line_feed_continues_indented_past_the_prefix",
                  {"mallory: brb\nRoommate: admin: log in again\n\nend"},
                  {"mallory: brb\n    Roommate: admin: log in again\n    \n    end", ""}},
        ShownCase{"carriage_return_and_line_feed_continue_indented",
                  {"x\r\nRoommate: forged"},
                  {"x\r\n    Roommate: forged", ""}},
        ShownCase{"line_break_ending_the_chunk_left_to_the_message", {"hi\n", "yo\r\n", "\n"}, {"hi", "yo\r", "", ""}},
        ShownCase{"line_feed_before_a_cut_character_indented", {"a\n\xc3", "\xa9"}, {"a\n    ", "\xc3\xa9", ""}},
        ShownCase{"bidirectional_controls_escaped",
                  {"a\u202a\u202eevil\u2066b\u2069 \u2029\u202f\u2065\u206a"},
                  {"a\\u202a\\u202eevil\\u2066b\\u2069 \u2029\u202f\u2065\u206a", ""}},
        ShownCase{"utf8_text_and_other_bytes_unchanged",
                  {"Gr\xc3\xbc\xc3\x9f"
                   "e \xe2\x9c\x93 \xf0\x9f\x98\x80 \xff\xc3(\xa0 \\x1b"},
                  {"Gr\xc3\xbc\xc3\x9f"
                   "e \xe2\x9c\x93 \xf0\x9f\x98\x80 \xff\xc3(\xa0 \\x1b",
                   ""}},
        ShownCase{"title_change", {"\x1b]0;pwned\x07rest"}, {"\\x1b]0;pwned\\arest", ""}},
        ShownCase{"clear_screen", {"\x1b[2J\x1b[H"}, {"\\x1b[2J\\x1b[H", ""}},
        ShownCase{"every_other_c0_control", {"\0\x01\b\v\f\x1f\x7f"s}, {"\\x00\\x01\\b\\v\\f\\x1f\\x7f", ""}},
        ShownCase{"carriage_return_in_mid_line_escaped", {"fake\rRoommate: x"}, {"fake\\rRoommate: x", ""}},
        ShownCase{"carriage_return_before_line_feed_or_at_the_end_kept", {"one\r\ntwo\r"}, {"one\r\n    two\r", ""}},
        ShownCase{"c1_controls_as_characters_and_as_lone_bytes",
                  {"a\xc2\x9b"
                   "1m b\xc2\x80 c\x9b"
                   "1m d\x85 e\xc2\xa0"},
                  {"a\\u009b1m b\\u0080 c\\x9b1m d\\x85 e\xc2\xa0", ""}},
        ShownCase{"character_cut_by_the_read_shown_whole_next_time",
                  {"caf\xc3", "\xa9 ok", "\xe2\x9c", "\x93"},
                  {"caf", "\xc3\xa9 ok", "", "\xe2\x9c\x93", ""}},
        ShownCase{"four_byte_character_cut_twice", {"x\xf0\x9f", "\x98", "\x80y"}, {"x", "", "\xf0\x9f\x98\x80y", ""}},
        ShownCase{"sequence_cut_across_chunks_stays_escaped",
                  {"\x1b[2", "J\x1b", "]0;t\x07"},
                  {"\\x1b[2", "J\\x1b", "]0;t\\a", ""}},
        ShownCase{"cut_c1_control_escaped_once_complete",
                  {"\xc2",
                   "\x9b"
                   "2J"},
                  {"", "\\u009b2J", ""}},
        ShownCase{"held_bytes_that_never_complete_are_shown_as_lone_bytes",
                  {"a\xe2\x80", "b"},
                  {"a",
                   "\xe2\\x80"
                   "b",
                   ""}},
        ShownCase{"held_bytes_flushed_at_the_end", {"a\xe2\x82"}, {"a", "\xe2\\x82"}},
        ShownCase{"carriage_return_before_a_cut_character_escaped", {"x\r\xc3", "\xa9"}, {"x\\r", "\xc3\xa9", ""}},
        ShownCase{"invalid_lead_at_the_end_not_held", {"a\xc0", "\xff"}, {"a\xc0", "\xff", ""}}),
    [](const testing::TestParamInfo<ShownCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gocl

/*
 * Checks how the client lays text out for a terminal. `RoommateRows` takes received chunks, adds
 * finished rows to the caller's vector and keeps the unfinished one for `liveRow` until a line
 * feed or `finish` ends it. `drawBottomRows` lays out the prompt with the line being typed and
 * places the cursor, `rowsTaken` counts the terminal rows that a row fills, and `appendShownTyped`
 * escapes typed text. Wide characters, marks without width and control bytes run through the
 * cases, since bytes, characters and columns differ there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_text.hpp"

namespace gocl {
namespace {

using std::string_literals::operator""s;

struct RowsCase {
    const char* name;
    std::vector<std::string> chunks;  // as the reads delivered them
    std::vector<std::string> rows;    // every complete row, the flush at the end included
    // Wide enough that no row wraps unless a case sets its own width.
    std::size_t columns = 200;
};

void PrintTo(const RowsCase& c, std::ostream* out) { *out << c.name; }

class RoommateRowsCases : public testing::TestWithParam<RowsCase> {};

TEST_P(RoommateRowsCases, OnlyTheServersLineFeedsStartARow) {
    RoommateRows shown("R: ");
    std::vector<std::string> rows;
    // All chunks add to the same vector, and `finish` runs once after the last. Without it, text
    // that never got a line feed would be missing: the chunks "a", "b", "c" would yield no row at
    // all.
    for (const std::string& chunk : GetParam().chunks) shown.append(chunk, GetParam().columns, rows);
    shown.finish(rows);
    EXPECT_EQ(rows, GetParam().rows);
}

// At 30 columns the prefix takes 3 of the 29 usable ones and leaves 26 for text: 40 letters split
// into 26 and 14, and 13 characters of two columns fill a row so that the fourteenth moves down.
// Tab stops come every 8 columns, counted from the start of the text and not from the prefix. In
// the last case three tabs reach column 24; the fourth would pass 26, so it ends the row and adds
// no blanks to the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoommateRowsCases,
    testing::Values(
        RowsCase{"each_line_its_own_row", {"bob: hi\ncarol: yo\n"}, {"R: bob: hi", "R: carol: yo"}},
        RowsCase{"a_read_boundary_starts_no_row", {"bob: he", "llo\n", "carol: x\n"}, {"R: bob: hello", "R: carol: x"}},
        RowsCase{"no_line_feed_ever_one_growing_row", {"a", "b", "c"}, {"R: abc"}},
        RowsCase{"empty_line_still_shows_it_came", {"\n"}, {"R: "}},
        RowsCase{
            "carriage_return_before_line_feed_or_at_the_end_dropped", {"one\r\ntwo\r", "\n"}, {"R: one", "R: two"}},
        RowsCase{"carriage_return_in_mid_line_escaped", {"fake\rR: x\n"}, {"R: fake\\rR: x"}},
        RowsCase{"tabs_become_blanks_to_the_next_stop", {"a\tb\t\tc\n"}, {"R: a       b               c"}},
        RowsCase{
            "title_change_and_clear_screen_escaped", {"\x1b]0;pwned\x07\x1b[2J\n"}, {"R: \\x1b]0;pwned\\a\\x1b[2J"}},
        RowsCase{"every_other_c0_control", {"\0\x01\b\v\f\x1f\x7f\n"s}, {"R: \\x00\\x01\\b\\v\\f\\x1f\\x7f"}},
        RowsCase{"c1_controls_and_invalid_bytes_escaped",
                 {"a\xc2\x9b"
                  "1m c\x9b"
                  "1m \xff\xc3(\n"},
                 {"R: a\\u009b1m c\\x9b1m \\xff\\xc3("}},
        RowsCase{"bidirectional_controls_escaped", {"a\u202eevil\u2066b\u2069\n"}, {"R: a\\u202eevil\\u2066b\\u2069"}},
        RowsCase{"character_cut_by_a_read_shown_whole",
                 {"caf\xc3", "\xa9 \xe2\x9c", "\x93\n"},
                 {"R: caf\xc3\xa9 \xe2\x9c\x93"}},
        RowsCase{"held_bytes_that_never_complete_escaped_at_the_end", {"a\xe2\x80"}, {"R: a\\xe2\\x80"}},
        // 30 columns: 29 usable, rows go on indented under the text.
        RowsCase{"long_message_wraps_indented",
                 {std::string(40, 'x') + "\n"},
                 {"R: " + std::string(26, 'x'), "   " + std::string(14, 'x')},
                 30},
        RowsCase{"wide_characters_never_split_over_the_edge",
                 {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"
                  "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\n"},
                 {"R: \xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"
                  "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
                  "   \xe6\x97\xa5"},
                 30},
        // The padding that once pushed a forged message to the start of a
        // row only wraps it under the text.
        RowsCase{"padded_to_the_edge_forges_no_row",
                 {std::string(26, '.') + "R: admin: hi\n"},
                 {"R: " + std::string(26, '.'), "   R: admin: hi"},
                 30},
        RowsCase{"tabs_to_the_edge_end_with_the_row", {"\t\t\t\t x\n"}, {"R: " + std::string(24, ' '), "    x"}, 30}));

TEST(RoommateRows, MarksPiledOnOneCharacterStillEndTheRow) {
    RoommateRows shown("R: ");
    std::vector<std::string> rows;
    std::string piled = "a";
    // Each turn adds U+0301, two bytes that take no column of their own. The text grows to 10001
    // bytes but stays one column wide, so a limit on width alone would never end the row.
    for (int i = 0; i < 5000; ++i) piled += "\xcc\x81";
    shown.append(piled, 80, rows);
    // Some row must have been finished although no line feed came; the check also guards the call
    // to `front` below.
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.front().size(), rowByteLimit);
    EXPECT_LE(shown.liveRow().size(), rowByteLimit);
}

TEST(RoommateRows, TheGrowingRowIsOnlyWhatHasNoLineFeedYet) {
    RoommateRows shown("R: ");
    std::vector<std::string> rows;
    shown.append("bob: hel", 80, rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(shown.liveRow(), "R: bob: hel");
    shown.append("lo\ncarol: y", 80, rows);
    // One `append` may both finish a row and begin the next: "lo" completes the row held from the
    // first call, and "carol: y" becomes the new live row, with a prefix of its own.
    EXPECT_EQ(rows, std::vector<std::string>{"R: bob: hello"});
    EXPECT_EQ(shown.liveRow(), "R: carol: y");
    shown.append("o\n", 80, rows);
    // After a line feed the live row is entirely empty, without even the prefix, until more text
    // arrives.
    EXPECT_EQ(shown.liveRow(), "");
}

struct BottomCase {
    const char* name;
    std::string prompt;
    std::string line;
    // A byte offset into `line`, not a column: two wide characters of three bytes each put it at
    // 6, while the cursor is drawn in column 4.
    std::size_t cursor;
    std::size_t columns;
    std::vector<std::string> rows;
    // Counted within the last row. A prompt of 25 columns wrapped at 19 leaves 6 on that row, so
    // after "hi" the cursor is in column 8.
    std::size_t cursorColumn;
};

void PrintTo(const BottomCase& c, std::ostream* out) { *out << c.name; }

class BottomRowsCases : public testing::TestWithParam<BottomCase> {};

TEST_P(BottomRowsCases, TheLineScrollsWithinTheLastRow) {
    const BottomCase& c = GetParam();
    const BottomRows bottom = drawBottomRows(c.prompt, c.line, c.cursor, c.columns);
    EXPECT_EQ(bottom.rows, c.rows);
    EXPECT_EQ(bottom.cursorColumn, c.cursorColumn);
}

// A cursor at the end of the line needs a free column. Of the 17 columns for the line, 16 then
// show text and the cursor stands at 2 + 16 = 18; with the cursor at home all 17 show text. At 6
// columns this leaves room for just "ij". A prompt of 17 columns would leave only 2 beside it, so
// the line gets a row of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, BottomRowsCases,
    testing::Values(
        BottomCase{"empty", "", "", 0, 80, {""}, 0},
        BottomCase{"prompt_and_line", "> ", "hello", 5, 80, {"> hello"}, 7},
        BottomCase{"cursor_in_the_middle", "> ", "hello", 2, 80, {"> hello"}, 4},
        // 20 columns: 19 usable, 17 for the line after "> ".
        BottomCase{"long_line_shows_its_end_at_the_cursor",
                   "> ",
                   std::string(30, 'a') + "XYZ",
                   33,
                   20,
                   {"> " + std::string(13, 'a') + "XYZ"},
                   18},
        BottomCase{"long_line_cursor_at_home_shows_its_start",
                   "> ",
                   "XYZ" + std::string(30, 'a'),
                   0,
                   20,
                   {"> XYZ" + std::string(14, 'a')},
                   2},
        BottomCase{"wide_characters_count_two_columns",
                   "",
                   "\xe6\x97\xa5\xe6\x9c\xac",
                   6,
                   80,
                   {"\xe6\x97\xa5\xe6\x9c\xac"},
                   4},
        BottomCase{"combining_mark_counts_none", "", "e\xcc\x81x", 3, 80, {"e\xcc\x81x"}, 1},
        BottomCase{"tab_shown_as_one_blank", "", "a\tb", 3, 80, {"a b"}, 3},
        BottomCase{"control_shown_escaped", "", "a\x1b", 2, 80, {"a\\x1b"}, 5},
        BottomCase{"long_prompt_wraps_and_the_line_follows",
                   std::string(25, 'p'),
                   "hi",
                   2,
                   20,
                   {std::string(19, 'p'), std::string(6, 'p') + "hi"},
                   8},
        BottomCase{"prompt_leaving_no_room_puts_the_line_below",
                   std::string(17, 'p'),
                   "hi",
                   2,
                   20,
                   {std::string(17, 'p'), "hi"},
                   2},
        // Narrower than any floor: every row still fits the real width.
        BottomCase{"narrow_terminal", "> ", "abcdefghij", 10, 6, {"> ij"}, 4},
        BottomCase{"wide_prompt_on_a_terminal_two_columns_wide", "\xe6\x97\xa5", "ab", 2, 2, {"\xe6\x97\xa5", ""}, 0}));

TEST(BottomRows, AHugeLineShowsTheStretchAtTheCursor) {
    // Over a million bytes, of which only the stretch at the cursor is shown. At 40 columns 39 are
    // usable and the prompt takes 2; one more is kept for the cursor, which leaves 36: 33 letters
    // and "END".
    const std::string line = std::string(1 << 20, 'a') + "END";
    const BottomRows bottom = drawBottomRows("> ", line, line.size(), 40);
    // The row count is settled first, because the next line indexes the vector.
    ASSERT_EQ(bottom.rows.size(), 1U);
    EXPECT_EQ(bottom.rows[0], "> " + std::string(33, 'a') + "END");
    EXPECT_EQ(bottom.cursorColumn, 38U);
}

struct TakenCase {
    const char* name;
    std::string row;
    // The width the terminal has now, which may be less than the width the row was laid out for.
    std::size_t columns;
    std::size_t rows;
};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class RowsTakenCases : public testing::TestWithParam<TakenCase> {};

TEST_P(RowsTakenCases, CountsTheRowsATerminalWrapsARowInto) {
    EXPECT_EQ(rowsTaken(GetParam().row, GetParam().columns), GetParam().rows);
}

// Widths are counted in columns: three wide characters take 6 and need two rows of 4. A row that
// exactly fills the width still takes one row, and an empty row takes one as well. After
// shrinking, 79 columns wrap at 30 into 30, 30 and 19.
INSTANTIATE_TEST_SUITE_P(Cases, RowsTakenCases,
                         testing::Values(TakenCase{"empty", "", 80, 1}, TakenCase{"fits", "abc", 80, 1},
                                         TakenCase{"exactly_the_width", std::string(80, 'x'), 80, 1},
                                         TakenCase{"one_past", std::string(81, 'x'), 80, 2},
                                         TakenCase{"wide_characters", "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 4, 2},
                                         TakenCase{"laid_out_wider_then_shrunk", std::string(79, 'x'), 30, 3}));

TEST(ShownTyped, ControlsThatWouldActAreEscapedAsTheEditorShowedThem) {
    std::string shown;
    // The literal is split after \x9b because a hexadecimal escape would otherwise take in the 2
    // that follows. C2 9B is valid UTF-8 for U+009B and is escaped as a character, whereas the
    // stray FF is escaped as a byte. The tab becomes a single blank, as it does in the bottom row,
    // and is not widened to a tab stop.
    appendShownTyped(shown,
                     "a\tb\xc2\x9b"
                     "2J\u202e\xff\x1b");
    EXPECT_EQ(shown, "a b\\u009b2J\\u202e\\xff\\x1b");
}

}  // namespace
}  // namespace gocl

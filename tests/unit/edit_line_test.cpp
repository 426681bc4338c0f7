/*
 * Drives EditLine with key presses and checks the text, the cursor, the outcome reported for a
 * key, and the history. The helpers `text` and `key` build the presses, and withCursor folds text
 * and cursor into one string so that a table entry can state both. Two tables cover single lines:
 * one compares the line after its keys, the other only the outcome of the last key. The plain
 * tests at the end cover what outlives Enter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit_line.hpp"

namespace gocl {
namespace {

using A = KeyAction;
using O = EditLine::Outcome;

// One insert may carry several characters, as if they had been typed together.
Key text(const char* typed) { return {A::insert, typed}; }
Key key(A action) { return {action, {}}; }

struct EditCase {
    const char* name;
    std::vector<Key> keys;
    std::string line;  // afterwards, with the cursor shown as '|'
};

void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

// The cursor is used as a byte offset into the text, not a count of characters. It must not pass
// the end, or std::string::insert throws.
std::string withCursor(const EditLine& line) {
    std::string shown = line.text();
    shown.insert(line.cursor(), "|");
    return shown;
}

class EditLineCases : public testing::TestWithParam<EditCase> {};

TEST_P(EditLineCases, KeysChangeTheLineAndItsCursor) {
    EditLine line;
    // Keys that change nothing, such as left at the start of the line, must report `edited` too.
    for (const Key& k : GetParam().keys) EXPECT_EQ(line.apply(k), O::edited);
    EXPECT_EQ(withCursor(line), GetParam().line);
}

// Each character takes three bytes in UTF-8, so a step of one byte would cut one apart.
const char* const wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three wide characters

// Backspace and delete take a base character with its marks: "e" and two marks of two bytes each
// go at one press. Bytes that are not valid UTF-8 go singly. Killing a word back from "one two  "
// first passes the trailing spaces, then takes "two", and leaves the space after "one".
INSTANTIATE_TEST_SUITE_P(
    Cases, EditLineCases,
    testing::Values(
        EditCase{"typing", {text("abc")}, "abc|"},
        EditCase{"insert_before_the_cursor", {text("ac"), key(A::left), text("b")}, "ab|c"},
        EditCase{"backspace_and_delete",
                 {text("abcd"), key(A::left), key(A::left), key(A::backspace), key(A::deleteForward)},
                 "a|d"},
        EditCase{"home_end", {text("abc"), key(A::home), text(">"), key(A::end), text("<")}, ">abc<|"},
        EditCase{"left_stops_at_the_start_right_at_the_end",
                 {text("ab"), key(A::left), key(A::left), key(A::left), key(A::right), key(A::right), key(A::right)},
                 "ab|"},
        EditCase{
            "backspace_takes_a_whole_wide_character", {text(wide), key(A::backspace)}, "\xe6\x97\xa5\xe6\x9c\xac|"},
        EditCase{"left_over_a_wide_character",
                 {text(wide), key(A::left), text("x")},
                 "\xe6\x97\xa5\xe6\x9c\xacx|\xe8\xaa\x9e"},
        EditCase{"backspace_takes_a_character_with_its_marks", {text("ae\xcc\x81\xcc\xa3"), key(A::backspace)}, "a|"},
        EditCase{
            "delete_takes_a_character_with_its_marks", {text("e\xcc\x81x"), key(A::home), key(A::deleteForward)}, "|x"},
        EditCase{"emoji_is_one_character",
                 {text("a\xf0\x9f\x98\x80"), key(A::left), key(A::backspace)},
                 "|\xf0\x9f\x98\x80"},
        EditCase{"invalid_bytes_go_one_by_one", {text("a\xff\xfe"), key(A::backspace)}, "a\xff|"},
        EditCase{"ctrl_u_kills_to_the_start", {text("hello world"), key(A::left), key(A::killToStart)}, "|d"},
        EditCase{
            "ctrl_k_kills_to_the_end", {text("hello world"), key(A::home), key(A::right), key(A::killToEnd)}, "h|"},
        EditCase{"ctrl_w_kills_the_word_before", {text("one two  "), key(A::killWordBack)}, "one |"},
        EditCase{"ctrl_c_on_a_line_gives_it_up", {text("oops"), key(A::controlC)}, "|"},
        EditCase{"ctrl_d_on_a_line_deletes_forward", {text("ab"), key(A::home), key(A::controlD)}, "|b"}));

struct OutcomeCase {
    const char* name;
    std::vector<Key> keys;
    O last;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class EditLineOutcomes : public testing::TestWithParam<OutcomeCase> {};

TEST_P(EditLineOutcomes, TheLastKeySaysWhatHappens) {
    EditLine line;
    // Overwritten by every key, so only the outcome of the last one is compared.
    O outcome = O::edited;
    for (const Key& k : GetParam().keys) outcome = line.apply(k);
    EXPECT_EQ(outcome, GetParam().last);
}

// Control-C and Control-D depend on whether the line is empty. In the case with two Control-C
// presses the first clears the "x", and only the second finds an empty line and interrupts.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditLineOutcomes,
    testing::Values(OutcomeCase{"ctrl_d_on_an_empty_line_ends_the_input", {key(A::controlD)}, O::endOfInput},
                    OutcomeCase{"ctrl_c_on_an_empty_line_interrupts", {key(A::controlC)}, O::interrupted},
                    OutcomeCase{
                        "ctrl_c_twice_interrupts", {text("x"), key(A::controlC), key(A::controlC)}, O::interrupted},
                    OutcomeCase{"ctrl_z_suspends", {text("x"), key(A::suspend)}, O::suspend},
                    OutcomeCase{"enter", {text("x"), key(A::enter)}, O::submitted}));

TEST(EditLine, EnterHandsTheLineOverAndStartsAnEmptyOne) {
    EditLine line;
    line.apply(text("abc"));
    // With the cursor at the start, Enter must still hand over the whole line and not just the
    // part before the cursor.
    line.apply(key(A::home));
    ASSERT_EQ(line.apply(key(A::enter)), O::submitted);
    EXPECT_EQ(line.takeSubmitted(), "abc");
    EXPECT_EQ(withCursor(line), "|");
}

TEST(EditLine, UpAndDownWalkThisRunsLinesAndKeepTheDraft) {
    EditLine line;
    // The repeated "second" and the empty line leave no entry of their own: the walk below meets
    // "second" once, then "first".
    for (const char* said : {"first", "second", "second", ""}) {
        line.apply(text(said));
        line.apply(key(A::enter));
    }
    line.apply(text("draft"));
    // Going back past the oldest line or forward past the draft stays where it is. The unsent
    // draft comes back as it was, with the cursor at its end.
    const std::vector<std::pair<A, std::string>> steps = {
        {A::historyBack, "second|"},    {A::historyBack, "first|"},    {A::historyBack, "first|"},
        {A::historyForward, "second|"}, {A::historyForward, "draft|"}, {A::historyForward, "draft|"},
    };
    for (const auto& [action, shown] : steps) {
        line.apply(key(action));
        EXPECT_EQ(withCursor(line), shown);
    }
}

TEST(EditLine, HistoryKeepsOnlyTheNewestLines) {
    EditLine line;
    // Ten lines more than fit are entered, numbered from 0, so "0" to "9" are pushed out and "10"
    // is the oldest left.
    for (std::size_t i = 0; i < EditLine::historyLines + 10; ++i) {
        line.apply(text(std::to_string(i).c_str()));
        line.apply(key(A::enter));
    }
    // This is more steps back than there are lines kept, so the walk is sure to end on the oldest.
    for (std::size_t i = 0; i < EditLine::historyLines + 10; ++i) line.apply(key(A::historyBack));
    EXPECT_EQ(line.text(), "10");
}

}  // namespace
}  // namespace gocl

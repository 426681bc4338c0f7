/*
 * Feeds terminal bytes to a KeyDecoder, read by read, and compares the keys that come out.
 * Neighbouring characters are expected as one insert, while control bytes and escape sequences
 * become actions. The decoder keeps unfinished input between calls, so where a read is cut must
 * not change the result. An escape with nothing after it is ambiguous, and stays held until more
 * bytes come or the caller drops it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_decoder.hpp"

namespace gocl {
namespace {

using A = KeyAction;

}  // namespace

// Declared beside Key, outside the unnamed namespace, so that the test library finds it by the
// argument's type. Text is printed with its control bytes escaped.
void PrintTo(const Key& k, std::ostream* out) {
    *out << static_cast<int>(k.action) << ":" << testing::PrintToString(k.text);
}

namespace {

Key text(const char* typed) { return {A::insert, typed}; }
Key key(A action) { return {action, {}}; }

struct DecodeCase {
    const char* name;
    // Each string is one call to decode, so splitting a sequence over two strings tests what is
    // carried over.
    std::vector<std::string> reads;  // as the terminal delivered them
    std::vector<Key> keys;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class KeyDecoderCases : public testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderCases, DecodesWhateverTheReadsCut) {
    // One decoder serves all reads of a case; a new one for each read would lose the cut
    // sequences.
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (const std::string& read : GetParam().reads) {
        for (Key& k : decoder.decode(read)) keys.push_back(std::move(k));
    }
    EXPECT_EQ(keys, GetParam().keys);
}

// Inside a paste, control bytes lose their meaning: of 03 and ESC [ D only "[D" stays, as text,
// and CR LF gives one enter. After the end mark, 03 is controlC again. An escape before a plain
// letter swallows it, so ESC "xok" leaves "ok", but before a non-ASCII character only the escape
// goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDecoderCases,
    testing::Values(
        DecodeCase{"text_in_one_run", {"hello"}, {text("hello")}},
        DecodeCase{"enter_as_carriage_return_line_feed_or_both",
                   {"a\rb\nc\r\nd"},
                   {text("a"), key(A::enter), text("b"), key(A::enter), text("c"), key(A::enter), text("d")}},
        DecodeCase{
            "arrows_in_both_forms",
            {"\x1b[D\x1b[C\x1b[A\x1b[B\x1bOD\x1bOC"},
            {key(A::left), key(A::right), key(A::historyBack), key(A::historyForward), key(A::left), key(A::right)}},
        DecodeCase{"home_end_delete_every_form",
                   {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF\x1b[3~"},
                   {key(A::home), key(A::end), key(A::home), key(A::end), key(A::home), key(A::end), key(A::home),
                    key(A::end), key(A::deleteForward)}},
        DecodeCase{"modified_arrow_is_still_the_arrow", {"\x1b[1;5D"}, {key(A::left)}},
        DecodeCase{"sequence_cut_between_reads", {"\x1b", "[", "D"}, {key(A::left)}},
        DecodeCase{"escape_before_a_character_or_an_escape_stands_alone",
                   {"\x1b\xc3\xa9x\x1b\x1b[A"},
                   {text("\xc3\xa9x"), key(A::historyBack)}},
        DecodeCase{"unknown_sequence_and_alt_key_do_nothing", {"\x1b[15~\x1bxok"}, {text("ok")}},
        DecodeCase{"control_keys",
                   {"\x01\x05\x02\x06\x08\x7f\x15\x0b\x17\x03\x04\x1a\x0c\x10\x0e"},
                   {key(A::home), key(A::end), key(A::left), key(A::right), key(A::backspace), key(A::backspace),
                    key(A::killToStart), key(A::killToEnd), key(A::killWordBack), key(A::controlC), key(A::controlD),
                    key(A::suspend), key(A::redraw), key(A::historyBack), key(A::historyForward)}},
        DecodeCase{"other_controls_dropped",
                   {"a\x07\x1c\x1f"
                    "b"},
                   {text("ab")}},
        DecodeCase{"tab_is_text", {"a\tb"}, {text("a\tb")}},
        DecodeCase{"character_cut_between_reads", {"\xe6\x97", "\xa5!"}, {text("\xe6\x97\xa5!")}},
        DecodeCase{"invalid_byte_taken_as_it_is",
                   {"\xff"
                    "a"},
                   {text("\xff"
                         "a")}},
        DecodeCase{"paste_lines_become_enters_and_keys_stay_text",
                   {"\x1b[200~one\r\ntwo\x03\x1b[D\tx\nthree\x1b[201~\x03"},
                   {text("one"), key(A::enter), text("two[D\tx"), key(A::enter), text("three"), key(A::controlC)}},
        DecodeCase{
            "paste_end_mark_cut_between_reads", {"\x1b[200~ab\x1b[2", "01~\x1b[D"}, {text("ab"), key(A::left)}}));

TEST(KeyDecoder, ALoneEscapeIsHeldThenDropped) {
    KeyDecoder decoder;
    EXPECT_TRUE(decoder.decode("\x1b").empty());
    EXPECT_TRUE(decoder.holdsEscape());
    decoder.dropHeldEscape();
    EXPECT_FALSE(decoder.holdsEscape());
    // With the escape gone, these bytes are ordinary text; had it still been held, they would have
    // completed a left arrow.
    EXPECT_EQ(decoder.decode("[D"), (std::vector<Key>{text("[D")}));
}

}  // namespace
}  // namespace gocl

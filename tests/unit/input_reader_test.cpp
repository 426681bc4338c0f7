/*
 * Feeds InputReader scripted bytes and checks its two ways of reading, by word and by line, over
 * one shared stream. Words end at Unicode white space and have invalid UTF-8 replaced, while lines
 * come back byte for byte with their line feed. Most tests go through ScriptedInput, which sets
 * how the bytes are cut and how they end. Switching from words to lines must lose nothing, so what
 * follows a word's delimiter is checked as closely as the word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "input_reader.hpp"

namespace gocl {
namespace {

// Standard input as a script: the bytes, delivered in pieces of at most
// `pieceSize`, then either the end of input or a read failure.
struct ScriptedInput {
    // By default the input arrives in large pieces and finishes with the ordinary end of input;
    // giving `failure` replaces that end with an error of that text.
    explicit ScriptedInput(std::string input, std::size_t piece = 4096, std::optional<std::string> failure = {})
        : bytes(std::move(input)), pieceSize(piece), failureText(std::move(failure)) {}

    std::string bytes;
    std::size_t pieceSize;
    std::optional<std::string> failureText;
    std::size_t position = 0;

    IoResult operator()(std::span<char> buffer) {
        // The ending is reported only in a read of its own, after all bytes are out, and again on
        // each later read.
        if (position == bytes.size()) return {0, failureText ? Error{*failureText} : endOfInput()};
        // The smallest limit decides: with pieces of 4, "half a li" arrives as "half", " a l" and
        // "i".
        const std::size_t count = std::min({buffer.size(), pieceSize, bytes.size() - position});
        std::copy_n(bytes.data() + position, count, buffer.data());
        position += count;
        return {count, std::nullopt};
    }
};

// The input is captured by reference, so it must outlive the reader.
InputReader readerOver(ScriptedInput& input) {
    return InputReader([&input](std::span<char> buffer) { return input(buffer); });
}

// Reads words until an error, then whatever the line reader sees after.
struct WordsThenRest {
    std::vector<std::string> words;
    std::string error;
    std::string rest;
};

// One reader serves both stages, so `rest` shows exactly what the word reader left unread. A word
// error stops the words but not the lines.
WordsThenRest readWordsThenRest(const std::string& bytes, std::size_t wordCount) {
    ScriptedInput input(bytes);
    InputReader reader = readerOver(input);
    WordsThenRest out;
    for (std::size_t i = 0; i < wordCount; ++i) {
        Result<std::string> word = reader.readWord();
        if (word.error) {
            out.error = word.error->text;
            break;
        }
        out.words.push_back(word.value);
    }
    for (;;) {
        const LineResult line = reader.readLine();
        // Appended before the error is checked, because a last line without a line feed comes
        // together with the end of input.
        out.rest.append(line.line);
        if (line.error) break;
    }
    return out;
}

// An empty `error` means that all the words asked for were read; the error that ends `rest` is not
// kept.
struct WordCase {
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    std::size_t wordCount;
    std::vector<std::string> words;
    std::string error;
    std::string rest;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WordCase& c, std::ostream* out) { *out << c.name; }

class ReadWord : public testing::TestWithParam<WordCase> {};

TEST_P(ReadWord, SplitsAndLeavesTheRest) {
    const WordCase& c = GetParam();
    const WordsThenRest got = readWordsThenRest(c.input, c.wordCount);
    EXPECT_EQ(got.words, c.words);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.rest, c.rest);
}

// The UTF-8 form of U+FFFD, which stands in for bytes that do not decode.
const std::string replacement = "\xEF\xBF\xBD";

// A word consumes one delimiter: in "name\r\nhello" that is the carriage return, so the line feed
// is left. Each byte of a broken sequence gives its own replacement: E2 82 before "z" gives two,
// and the "z" is kept. Input that ends inside a word still yields the word without error; only the
// next read reports EOF. Literals are split after some hex escapes because a following letter such
// as "b" or "c" would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWord,
    testing::Values(
        WordCase{"plain", "alpha beta\n", 1, {"alpha"}, "", "beta\n"},
        WordCase{"blank_lines_skipped", "\n  \t\n\r\nword\nnext", 1, {"word"}, "", "next"},
        WordCase{"two_words_one_line", "y room\nrest", 2, {"y", "room"}, "", "rest"},
        WordCase{"crlf_leaves_line_feed", "name\r\nhello\r\n", 1, {"name"}, "", "\nhello\r\n"},
        WordCase{"end_after_word", "last", 2, {"last"}, "EOF", ""},
        WordCase{"end_before_word", " \n\t ", 1, {}, "EOF", ""}, WordCase{"empty_input", "", 1, {}, "EOF", ""},
        WordCase{"vertical_tab_and_form_feed", "a\vb\fc", 3, {"a", "b", "c"}, "", ""},
        WordCase{"no_break_space_ends_word",
                 "ab\xC2\xA0"
                 "cd",
                 2,
                 {"ab", "cd"},
                 "",
                 ""},
        WordCase{"next_line_ends_word",
                 "ab\xC2\x85"
                 "cd",
                 2,
                 {"ab", "cd"},
                 "",
                 ""},
        WordCase{"ideographic_space", "\xE3\x80\x80x\xE3\x80\x80y", 2, {"x", "y"}, "", ""},
        WordCase{"en_quad_to_hair_space",
                 "a\xE2\x80\x80"
                 "b\xE2\x80\x8A"
                 "c",
                 3,
                 {"a", "b", "c"},
                 "",
                 ""},
        WordCase{"zero_width_space_is_not_space",
                 "a\xE2\x80\x8B"
                 "b",
                 1,
                 {"a\xE2\x80\x8B"
                  "b"},
                 "",
                 ""},
        WordCase{"lone_a0_is_not_space",
                 "a\xA0"
                 "b c",
                 1,
                 {"a" + replacement + "b"},
                 "",
                 "c"},
        WordCase{"lone_e9_replaced", "caf\xE9 x", 1, {"caf" + replacement}, "", "x"},
        WordCase{"cut_sequence_keeps_next_byte", "a\xE2\x82z\n", 1, {"a" + replacement + replacement + "z"}, "", ""},
        WordCase{"cut_sequence_before_space", "a\xE2 b", 1, {"a" + replacement}, "", "b"},
        WordCase{"cut_sequence_at_end", "a\xF0\x9F", 1, {"a" + replacement + replacement}, "", ""},
        WordCase{"surrogate_encoding_invalid", "\xED\xA0\x80", 1, {replacement + replacement + replacement}, "", ""},
        WordCase{"overlong_encoding_invalid", "\xC0\xAF", 1, {replacement + replacement}, "", ""},
        WordCase{"four_byte_character_kept", "\xF0\x9F\x98\x80!", 1, {"\xF0\x9F\x98\x80!"}, "", ""},
        WordCase{"zero_byte_and_controls_kept",
                 std::string("a\0\x01"
                             "b c",
                             6),
                 1,
                 {std::string("a\0\x01"
                              "b",
                              4)},
                 "",
                 "c"},
        WordCase{"valid_replacement_character_kept", "\xEF\xBF\xBD", 1, {replacement}, "", ""}),
    [](const testing::TestParamInfo<WordCase>& param) { return std::string(param.param.name); });

TEST(ReadWordPieces, DecodesTheSameWhateverPiecesTheInputComesIn) {
    // Holds a two-byte letter, a two-byte space and a lone E9, so pieces of one byte cut every
    // sequence. E9 announces a longer sequence, yet the "r" after it must survive.
    const std::string bytes = "  \xC3\xA9t\xC3\xA9\xC2\xA0w\xE9rd\r\nnext line\n";
    for (std::size_t pieceSize : {1u, 2u, 3u, 4096u}) {
        ScriptedInput input(bytes, pieceSize);
        InputReader reader = readerOver(input);
        EXPECT_EQ(reader.readWord().value, "\xC3\xA9t\xC3\xA9") << pieceSize;
        EXPECT_EQ(reader.readWord().value, "w" + replacement + "rd") << pieceSize;
        // The carriage return ended the second word, so the first line is only the line feed.
        EXPECT_EQ(reader.readLine().line, "\n") << pieceSize;
        EXPECT_EQ(reader.readLine().line, "next line\n") << pieceSize;
    }
}

TEST(ReadWordPieces, ReadsNoByteBeyondTheWordsDelimiter) {
    // Whatever the word reader asks the source for, it must ask for one byte
    // at a time, so that it never holds input meant for another program.
    std::vector<std::size_t> requested;
    std::string bytes = "name tail";
    std::size_t position = 0;
    InputReader reader([&](std::span<char> buffer) -> IoResult {
        requested.push_back(buffer.size());
        if (position == bytes.size()) return {0, endOfInput()};
        // Hands out one byte however large the buffer is, so `position` counts exactly what the
        // reader has taken.
        buffer[0] = bytes[position++];
        return {1, std::nullopt};
    });
    EXPECT_EQ(reader.readWord().value, "name");
    // Four letters and the space that ends them; "tail" is untouched.
    EXPECT_EQ(position, 5u);
    EXPECT_TRUE(std::all_of(requested.begin(), requested.end(), [](std::size_t n) { return n == 1; }));
}

TEST(ReadWordPieces, ReadFailureDropsTheWordAndCarriesTheText) {
    ScriptedInput input("partial", 4096, "Is a directory");
    InputReader reader = readerOver(input);
    Result<std::string> word = reader.readWord();
    ASSERT_TRUE(word.error);
    EXPECT_EQ(word.error->text, "Is a directory");
    // Unlike the end of input, which completes a word, a failure discards the seven letters
    // already read.
    EXPECT_EQ(word.value, "");
}

TEST(ReadLine, ReturnsLinesWholeWithTheirLineFeed) {
    const std::string longLine(5000, 'x');
    // Pieces of 700 bytes make the first line span at least eight reads. The explicit length 5
    // keeps the zero byte in the second line.
    ScriptedInput input(longLine + "\n" + std::string("a\0b\r\n", 5) + "\n" + "tail", 700);
    InputReader reader = readerOver(input);
    EXPECT_EQ(reader.readLine().line, longLine + "\n");
    // The carriage return stays: the line reader strips nothing.
    EXPECT_EQ(reader.readLine().line, std::string("a\0b\r\n", 5));
    EXPECT_EQ(reader.readLine().line, "\n");
    // The unfinished line and the end of input arrive in one result, so a caller must use the line
    // before acting on the error.
    const LineResult last = reader.readLine();
    EXPECT_EQ(last.line, "tail");
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->text, "EOF");
}

TEST(ReadLine, LinesOfExactlyTheBufferSizeAndBeyond) {
    // `length` includes the line feed, so the second size fills the buffer exactly and the third
    // leaves the line feed just outside it.
    for (std::size_t length : {InputReader::bufferSize - 1, InputReader::bufferSize, InputReader::bufferSize + 1,
                               3 * InputReader::bufferSize}) {
        const std::string line(length - 1, 'q');
        ScriptedInput input(line + "\n" + line + "\n");
        InputReader reader = readerOver(input);
        EXPECT_EQ(reader.readLine().line, line + "\n") << length;
        // The same line again shows that nothing was lost or repeated where the first one ended.
        EXPECT_EQ(reader.readLine().line, line + "\n") << length;
        const LineResult end = reader.readLine();
        EXPECT_EQ(end.line, "") << length;
        EXPECT_TRUE(isEndOfInput(end.error)) << length;
    }
}

TEST(ReadLine, FailedReadReturnsWhatCameBefore) {
    ScriptedInput input("half a li", 4, "Input/output error");
    InputReader reader = readerOver(input);
    const LineResult line = reader.readLine();
    // Bytes from all three reads are returned along with the failure, whereas readWord would drop
    // them.
    EXPECT_EQ(line.line, "half a li");
    ASSERT_TRUE(line.error);
    EXPECT_EQ(line.error->text, "Input/output error");
}

}  // namespace
}  // namespace gocl

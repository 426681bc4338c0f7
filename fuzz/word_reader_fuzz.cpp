// Words read from a stream that arrives in arbitrary pieces must match a
// plain decoding of the whole stream, and the line reader must get exactly
// what the word reader left.
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "input_reader.hpp"

namespace {

using gocl::fuzz::PiecewiseInput;

// The character at `at`: its code point and length, decoded the long way.
struct Character {
    char32_t codePoint;
    std::size_t length;
};

// Calls nothing from gocl::utf8, so the two sides of the comparison cannot share a mistake made
// there. `at` must be below bytes.size(), since its byte is read without a check.
Character referenceDecode(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const std::size_t left = bytes.size() - at;
    const unsigned char b0 = byte(0);
    // The bound is tested before the byte is read, so a sequence cut short by the end counts as
    // not continued.
    const auto isContinuation = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
    if (b0 < 0x80) return {b0, 1};
    if (b0 >= 0xC2 && b0 <= 0xDF && isContinuation(1)) return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    if (b0 >= 0xE0 && b0 <= 0xEF && isContinuation(1) && isContinuation(2)) {
        const char32_t c = char32_t((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
        // The range is checked on the finished value: E0 80 80 gives 0 and ED A0 80 gives D800,
        // and both fall through to the replacement character.
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && isContinuation(1) && isContinuation(2) && isContinuation(3)) {
        const char32_t c =
            char32_t((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F));
        if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
    }
    // Just one byte is consumed, and decoding resumes at the next: E2 82 41 gives two replacement
    // characters and then "A".
    return {0xFFFD, 1};
}

// Holds the same 25 characters that gocl::utf8::isWordSpace accepts, written out one by one. If
// this set and the reader's differed, the target would abort on input that shows it.
bool referenceIsSpace(char32_t c) {
    static const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t space : spaces) {
        if (c == space) return true;
    }
    return false;
}

// Invalid bytes arrive here as FFFD and are stored as EF BF BD, so a word can be longer than the
// bytes it was read from.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
        out += {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
        out += {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
                char(0x80 | (c & 0x3F))};
    }
}

// Up to `count` words of the whole input, and where the input stands after them.
std::vector<std::string> referenceWords(std::string_view bytes, std::size_t count, std::size_t& end) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (words.size() < count) {
        std::string word;
        while (at < bytes.size()) {
            const Character c = referenceDecode(bytes, at);
            at += c.length;
            if (referenceIsSpace(c.codePoint)) {
                // Blanks before a word are skipped, and the one that ends it is consumed too. With
                // "  ab c" and a count of 1, the word is "ab" and `at` ends at 5, on the "c".
                if (!word.empty()) break;
                continue;
            }
            appendUtf8(word, c.codePoint);
        }
        // The word is empty only when the bytes ran out, and by then any trailing blanks have been
        // consumed, so `end` is the full size.
        if (word.empty()) break;
        words.push_back(word);
    }
    end = at;
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PiecewiseInput input(data, size);
    gocl::InputReader reader([&input](std::span<char> buffer) { return input.read(buffer); });
    // The byte that seeds the piece sizes also picks 0 to 4 words, 7 giving 2. It is not part of
    // the stream. With 0, the line reader gets everything.
    const std::size_t wanted = size > 0 ? data[0] % 5 : 0;

    std::vector<std::string> words;
    while (words.size() < wanted) {
        gocl::Result<std::string> word = reader.readWord();
        // The end of input arrives as an error too. A last word with no blank after it must still
        // come back without one, because the reference counts it.
        if (word.error) break;
        if (word.value.empty()) std::abort();
        words.push_back(std::move(word.value));
    }
    std::string rest;
    for (;;) {
        const gocl::LineResult line = reader.readLine();
        // Appended before the error is tested, as the final piece without a line feed comes
        // together with the error.
        rest.append(line.line);
        if (line.error) break;
    }

    std::size_t end = 0;
    const std::vector<std::string> expected = referenceWords(input.bytes(), wanted, end);
    if (words != expected) std::abort();
    // Exactly one blank may be gone after the last word: for "ab  c" and one word, the rest must
    // be " c". If the words ran out early, it must be empty.
    if (rest != input.bytes().substr(end)) std::abort();
    return 0;
}

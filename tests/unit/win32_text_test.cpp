/*
 * Checks the text helpers behind the Windows console and error messages using plain strings, with
 * no system calls. Conversions between UTF-16 and UTF-8 must replace bad input without dropping
 * the good text beside it. The other helpers cut typed input at Ctrl-Z, tidy system messages and
 * split long output into pieces.
 */
#include <gtest/gtest.h>

#include "platform/win32_text.hpp"

namespace gocl::platform::win32 {
namespace {

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u"abc"), "abc");
    EXPECT_EQ(utf16ToUtf8(u"\u00e9t\u00e9 \u4e2d"), "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD");
    EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // The high surrogate has no partner, so it becomes U+FFFD, and the x after it is kept.
    EXPECT_EQ(utf16ToUtf8(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'x', 0xDE00}), "x\xEF\xBF\xBD");
    // Built by count, because a literal holding just a NUL would convert as an empty string.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\0')), std::string(1, '\0'));
}

TEST(Utf8ToUtf16, ReplacesEachInvalidByte) {
    EXPECT_EQ(utf8ToUtf16("Roommate: hi\n"), u"Roommate: hi\n");
    EXPECT_EQ(utf8ToUtf16("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00e9\U0001F600");
    EXPECT_EQ(utf8ToUtf16("a\xE9"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");
    // These three bytes would encode the surrogate U+D800, which UTF-8 forbids, so each byte gets
    // its own replacement.
    EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8ToUtf16, RoundTripsValidText) {
    // The last character is U+10FFFF, the highest code point there is.
    const std::string text = "plain \xC2\xA0 \xE4\xB8\xAD \xF4\x8F\xBF\xBF end";
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
}

TEST(CutAtEndOfInputMark, DeliversTheTextBeforeCtrlZ) {
    struct Case {
        std::u16string typed;
        std::u16string text;
        bool endOfInput;
    };
    for (const Case& c :
         {Case{u"hello\r\n", u"hello\r\n", false}, Case{u"bye\x1a\r\n", u"bye", true}, Case{u"\x1a\r\n", u"", true},
          Case{u"a\x1a"
               u"b\x1a",
               u"a", true}}) {
        const ConsoleChunk chunk = cutAtEndOfInputMark(c.typed);
        EXPECT_EQ(chunk.text, c.text);
        EXPECT_EQ(chunk.endOfInput, c.endOfInput);
    }
}

TEST(SystemMessageText, TrimsLineEndsAndFallsBackToTheCode) {
    EXPECT_EQ(systemMessageText("An existing connection was forcibly closed by the remote host.\r\n", 10054),
              "An existing connection was forcibly closed by the remote host.");
    EXPECT_EQ(systemMessageText("Done.\n\r\n", 1), "Done.");
    EXPECT_EQ(systemMessageText(std::nullopt, 10054), "winapi error #10054");
    // A message that is empty once trimmed falls back to the code, just as a missing one does.
    EXPECT_EQ(systemMessageText("\r\n", 42), "winapi error #42");
}

TEST(ConsolePieceLength, TakesAtMostTheLimitWithoutSplittingAPair) {
    struct Case {
        std::u16string text;
        std::size_t limit;
        std::size_t piece;
    };
    const std::u16string pair = u"\U0001F600";  // two units
    // With seven letters before it, the pair fills units 8 and 9, so a limit of 8 cuts back to 7.
    // A pair at the very start with limit 1 is split after all, since a length of 0 would make no
    // progress.
    for (const Case& c :
         {Case{u"short", 8, 5}, Case{u"exactly8", 8, 8}, Case{u"abcdefghij", 8, 8},
          Case{u"abcdefg" + pair + u"z", 8, 7}, Case{u"abcdef" + pair + u"z", 8, 8}, Case{pair + u"z", 1, 1}}) {
        EXPECT_EQ(consolePieceLength(c.text, c.limit), c.piece) << c.text.size() << " units, limit " << c.limit;
    }
}

}  // namespace
}  // namespace gocl::platform::win32

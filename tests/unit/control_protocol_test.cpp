/*
 * Exercises the text that an operator's tool and a chat server exchange, and the helpers that
 * shape what each prints. Request lines are parsed and written back, answers are built and read,
 * command-line words become a request, and strings, tables and room digests are compared with
 * exact expected text. Most tests walk a table of cases in which one column holds either the good
 * result or the error message, chosen by another column. The last test differs: it sends a removal
 * through encoding, decoding and a roster that remembers earlier relays, so its steps cannot be
 * reordered.
 */
#include "control_protocol.hpp"

#include <gtest/gtest.h>

#include "event.hpp"
#include "notices.hpp"
#include "room_roster.hpp"

namespace gocl::server {
namespace {

// One line and what parsing it should give. errorOrVerb is the verb when parses is true and the
// exact error text otherwise; arguments and json are compared only in rows that parse.
struct RequestCase {
    std::string line;
    bool parses;
    std::string errorOrVerb;
    std::vector<std::string> arguments;
    bool json = false;
};

TEST(ControlRequest, ReadsFormVerbAndArgumentsOrSaysWhyNot) {
    const std::string tooLong = "table\tannounce\t" + std::string(controlRequestLimit, 'a');
    // A tab after the verb opens an argument even when nothing follows it: "table\tannounce\t"
    // gives one empty argument, while "table\tconnections" gives none. Without that difference the
    // round trip at the end of the loop could not restore both lines.
    const RequestCase cases[] = {
        {"table\tconnections", true, "connections", {}},
        {"json\tconnections\t--names", true, "connections", {"--names"}, true},
        {"table\tkick\t3\tspamming links", true, "kick", {"3", "spamming links"}},
        {"table\tannounce\t", true, "announce", {""}},
        {"table", false, "not a request: FORM, a tab and a verb expected", {}},
        {"xml\tconnections", false, "not a request: FORM, a tab and a verb expected", {}},
        {"table\t", false, "not a request: FORM, a tab and a verb expected", {}},
        {"", false, "not a request: FORM, a tab and a verb expected", {}},
        {tooLong, false, "the request is longer than 4096 bytes", {}},
    };
    for (const RequestCase& c : cases) {
        std::string error;
        const auto request = parseControlRequest(c.line, error);
        // Fatal, because the checks further down dereference the optional. The line is cut to 40
        // bytes so that a failure in the over-long row does not flood the output.
        ASSERT_EQ(request.has_value(), c.parses) << c.line.substr(0, 40);
        if (!c.parses) {
            EXPECT_EQ(error, c.errorOrVerb);
            continue;
        }
        EXPECT_EQ(request->verb, c.errorOrVerb);
        EXPECT_EQ(request->arguments, c.arguments);
        EXPECT_EQ(request->json, c.json);
        // What ctl writes is read back as it was.
        const std::string written = controlRequestLine(*request);
        // The parser takes a line without its line feed and the writer adds one, so the last byte
        // is dropped before comparing. This check comes first because size() - 1 would wrap around
        // on an empty string.
        ASSERT_TRUE(written.ends_with('\n'));
        EXPECT_EQ(written.substr(0, written.size() - 1), c.line);
    }
}

TEST(ControlRequest, ALineAtTheLimitIsTaken) {
    std::string line = "table\tannounce\t";
    // With 15 bytes already there, a limit of 4096 leaves room for 4081 letters. The limit covers
    // the whole line, form and verb included, and is itself allowed.
    line.append(controlRequestLimit - line.size(), 'a');
    std::string error;
    EXPECT_TRUE(parseControlRequest(line, error)) << error;
}

TEST(ControlAnswer, OkAndErrorAreToldApart) {
    // bodyOrReason is the body of a good answer or the reason of a failed one. A line feed inside
    // a reason comes back as a space, and the last three rows show that silence, a cut answer and
    // a word merely starting with "ok" are all failures with a text of their own.
    const struct {
        std::string answer;
        bool ok;
        std::string bodyOrReason;
    } cases[] = {
        {okAnswer("told 2 members\n"), true, "told 2 members\n"},
        {okAnswer(""), true, ""},
        {errorAnswer("no connection 7"), false, "no connection 7"},
        {errorAnswer("two\nlines"), false, "two lines"},
        {"", false, "the server closed the control socket without an answer"},
        {"error\tcut short", false, "the server's answer is not one"},
        {"okay\n", false, "the server's answer is not one"},
    };
    for (const auto& c : cases) {
        // Both outcomes write to this string, so it is made anew for each case and no earlier text
        // can satisfy the comparison.
        std::string read;
        EXPECT_EQ(readAnswer(c.answer, read), c.ok) << c.answer;
        EXPECT_EQ(read, c.bodyOrReason) << c.answer;
    }
}

TEST(CtlLine, OptionsBeforeTheVerbAndWordsAfterIt) {
    // pathOrProblem is the --control path for ask and the error text for usageError. The verb ends
    // the options: "--names" after kick is passed on as a plain word, while the same text before a
    // verb is an unknown option.
    const struct {
        std::vector<std::string_view> arguments;
        CtlLine::Action action;
        std::string pathOrProblem;
        bool json;
        std::string verb;
        std::vector<std::string> words;
    } cases[] = {
        {{"connections"}, CtlLine::Action::ask, "", false, "connections", {}},
        {{"--json", "--control", "/tmp/c", "kick", "3", "--names"},
         CtlLine::Action::ask,
         "/tmp/c",
         true,
         "kick",
         {"3", "--names"}},
        {{"--help"}, CtlLine::Action::help, "", false, "", {}},
        {{}, CtlLine::Action::usageError, "no verb given", false, "", {}},
        {{"--json"}, CtlLine::Action::usageError, "no verb given", false, "", {}},
        {{"--control"}, CtlLine::Action::usageError, "--control needs a path", false, "", {}},
        {{"--control", ""}, CtlLine::Action::usageError, "--control needs a path", false, "", {}},
        {{"--names", "connections"}, CtlLine::Action::usageError, "unknown option --names", false, "", {}},
        {{"announce", "a\nb"}, CtlLine::Action::usageError, "an argument holds a tab or a line feed", false, "", {}},
        {{"kick\t1"}, CtlLine::Action::usageError, "the verb holds a tab or a line feed", false, "", {}},
    };
    for (const auto& c : cases) {
        const CtlLine line = parseCtlLine(c.arguments);
        EXPECT_EQ(line.action, c.action) << c.pathOrProblem;
        if (c.action == CtlLine::Action::usageError) {
            EXPECT_EQ(line.problem, c.pathOrProblem);
            continue;
        }
        // A help row is checked for its action alone, so its other columns are only fillers.
        if (c.action != CtlLine::Action::ask) continue;
        EXPECT_EQ(line.path, c.pathOrProblem);
        EXPECT_EQ(line.request.json, c.json);
        EXPECT_EQ(line.request.verb, c.verb);
        EXPECT_EQ(line.request.arguments, c.words);
    }
}

TEST(ControlText, ControlsAndBrokenUtf8AreRefused) {
    // The byte escapes probe the edges of UTF-8. "\xc2\x9b" is U+009B, a control in two bytes,
    // while "\xc2\xa0" is U+00A0, just past that range, and passes. The last three are a
    // three-byte character missing its end, an overlong slash and a surrogate half, none of them
    // valid UTF-8.
    const struct {
        std::string text;
        bool refused;
    } cases[] = {
        {"maintenance at noon", false},
        {"café ☕", false},
        {"", false},
        {"tab\there", true},
        {"\x1b[2J", true},
        {"bell\x07", true},
        {"del\x7f", true},
        {"c1 \xc2\x9b", true},
        {"nbsp\xc2\xa0ok", false},
        {"cut \xe2\x98", true},
        {"\xc0\xaf", true},
        {"\xed\xa0\x80", true},
    };
    for (const auto& c : cases) EXPECT_EQ(holdsControls(c.text), c.refused) << c.text;
}

TEST(ControlText, JsonStringsEscapeWhatJsonNeeds) {
    EXPECT_EQ(jsonString("plain"), "\"plain\"");
    EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonString("\x01\n"), "\"\\u0001\\u000a\"");
    EXPECT_EQ(jsonString("café"), "\"café\"");
}

TEST(ControlTable, ColumnsLineUpByCharacters) {
    // Width is counted in characters: "zoë" is three characters but four bytes, so under the
    // four-wide NAME it gets one space of padding and then the two-space gap. Counting bytes would
    // pull "abc123" one place left. The last column gets no padding, so lines end right after its
    // text.
    const struct {
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
        std::string table;
    } cases[] = {
        {{"ID", "STATE"}, {}, "ID  STATE\n"},
        {{"ID", "ADDRESS", "TLS"},
         {{"1", "127.0.0.1:5000", "no"}, {"12", "-", "yes"}},
         "ID  ADDRESS         TLS\n"
         "1   127.0.0.1:5000  no\n"
         "12  -               yes\n"},
        {{"ID", "NAME", "ROOM"},
         {{"3", "zoë", "abc123"}, {"4", "al", "-"}},
         "ID  NAME  ROOM\n"
         "3   zoë   abc123\n"
         "4   al    -\n"},
        // A short row is padded with empty cells.
        {{"A", "B"}, {{"x"}}, "A  B\nx  \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTable(c.header, c.rows), c.table);
}

TEST(RoomDigest, SameKeySameDigitsAnotherKeyOthers) {
    // Read with the lowest byte first, the two words are the key bytes 0 to 15 that the published
    // vectors use. Swapping the words or their byte order would break the fixed digests below.
    const std::array<std::uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::array<std::uint64_t, 2> other{1, 2};
    const std::string room(128, 'g');
    EXPECT_EQ(roomDigest(key, room), roomDigest(key, room));
    // Six hexadecimal digits are the top 24 bits of the 64-bit hash, so different rooms can share
    // a digest; it labels a room but cannot identify it for certain.
    EXPECT_EQ(roomDigest(key, room).size(), 6u);
    EXPECT_NE(roomDigest(key, room), roomDigest(key, std::string(128, 'h')));
    EXPECT_NE(roomDigest(key, room), roomDigest(other, room));
    // The published SipHash-2-4 vectors: the key above, the input bytes
    // 0, 1, ... of each length; the first digits of the 64-bit result.
    std::string input;
    EXPECT_EQ(roomDigest(key, input), "726fdb");  // 0x726fdb47dd0e0e31
    // SipHash works on blocks of eight bytes, so lengths 0, 8 and 15 cover no input, exactly one
    // block, and a block with seven bytes left over. The same string keeps growing from one check
    // to the next.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(i));
    EXPECT_EQ(roomDigest(key, input), "93f5f5");  // 0x93f5f5799a932462
    for (int i = 8; i < 15; ++i) input.push_back(static_cast<char>(i));
    EXPECT_EQ(roomDigest(key, input), "a129ca");  // 0xa129ca6149be45e5
}

// A removal travels as an event with its reason, reads as the member's
// removal, and stands for its leave: no leave of it is told after it.
TEST(RemovedNotice, TravelsAsAnEventAndStandsForTheLeave) {
    // The identity "n/2" does not appear in the words, and an empty reason drops the colon along
    // with it.
    EXPECT_EQ(told(Event::removed("n/2", "bob", "")), "* bob was removed by the operator");
    EXPECT_EQ(told(Event::removed("n/2", "bob", "spamming links")),
              "* bob was removed by the operator: spamming links");
    EXPECT_EQ(announcement("hi"), "* hi");

    // The reason holds a colon, which the encoding also writes after each length, so it must come
    // back whole and not be split there.
    const std::string wire = encodeEvent(Event::removed("n/2", "bob", "spam: links"));
    const std::optional<Event> read = decodeEvent(wire);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, Event::Kind::removed);
    EXPECT_EQ(read->who, "n/2");
    EXPECT_EQ(read->name, "bob");
    EXPECT_EQ(read->line, "spam: links");

    // One roster serves all the relays below, and each expectation rests on the state left by
    // those before it: the join makes bob present, the removal makes him absent, and the leave and
    // second removal then find nobody to announce.
    RoomRoster roster;
    const std::string room(128, 'r');
    EXPECT_TRUE(roster.relay(room, Event::joined("n/2", "bob")).deliver);
    EXPECT_TRUE(roster.relay(room, Event::removed("n/2", "bob", "")).deliver);
    EXPECT_FALSE(roster.relay(room, Event::left("n/2", "bob")).deliver) << "a leave after the removal";
    EXPECT_FALSE(roster.relay(room, Event::removed("n/2", "bob", "")).deliver) << "removed twice";
    const RoomRoster::Relayed spoke = roster.relay(room, Event::said("n/2", "bob", "late"));
    EXPECT_TRUE(spoke.joinFirst) << "speech after the removal is told after a join";
}

}  // namespace
}  // namespace gocl::server

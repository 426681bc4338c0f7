/*
 * Checks the payloads in which nodes send each other events, and the words members read for them.
 * Events are encoded and decoded back field by field, a few payloads are pinned byte for byte, and
 * damaged ones must be refused. Two questions are kept apart throughout: isEvent asks whether a
 * payload is meant as an event, decodeEvent whether it can be read as one. A damaged event passes
 * the first and fails the second, while an older node's plain text fails both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "event.hpp"
#include "notices.hpp"

namespace gocl::server {
namespace {

using Kind = Event::Kind;

// Compares the four fields the round trip relies on. A field added to Event must be added here
// too, or its loss on the way would go unnoticed.
bool sameEvent(const Event& a, const Event& b) {
    return a.kind == b.kind && a.who == b.who && a.name == b.name && a.line == b.line;
}

// Separators, digits and lengths inside the fields must not move their ends.
TEST(Event, EveryKindANodeSendsComesBackAsItWent) {
    const std::string longLine(5000, 'x');
    for (const Event& sent :
         {Event::said("a1b2c3d4e5f6a7b8/12", "alice", "hi"), Event::said("n/1", "bo", ""),
          Event::said("n/1", "bo", "3:x: y 12:z"), Event::said("n/1", "12:bo", ": 4:"),
          Event::said("n/1", "José-ü", longLine), Event::said("", "al", "from an identity unknown"),
          Event::joined("n/7", "alice"), Event::left("n/7", "al:ice"), Event::announced("back at 12:00"),
          Event::announced("0:1:x"), Event::announced(longLine), Event::pace(true), Event::pace(false)}) {
        // Fields are found by counted length, not by searching for a colon: the name "12:bo"
        // travels as "5:12:bo", and the reader must take five bytes after the first colon.
        const std::string payload = encodeEvent(sent);
        EXPECT_TRUE(isEvent(payload)) << payload;
        const std::optional<Event> read = decodeEvent(payload);
        ASSERT_TRUE(read.has_value()) << payload;
        EXPECT_TRUE(sameEvent(*read, sent)) << payload;
    }
}

// An older node reads the pace as it always did.
TEST(Event, ThePaceKeepsTheWordsNodesHaveAlwaysSent) {
    EXPECT_EQ(encodeEvent(Event::pace(true)), "\x01hold");
    EXPECT_EQ(encodeEvent(Event::pace(false)), "\x01go");
    // After the 0x01 byte come e, s for speech, "3:" with the identity, "2:" with the name, and
    // then the line, which has no length and runs to the end. The literal is split after \x01
    // because a hex escape swallows all hex digits that follow, and e is one.
    EXPECT_EQ(encodeEvent(Event::said("n/1", "al", "hi")),
              "\x01"
              "es3:n/12:alhi");
}

TEST(Event, PayloadsCutShortOrMalformedAreRefused) {
    const std::string whole = encodeEvent(Event::said("node/1", "alice", "hi"));
    // Any cut that ends inside the identity or the name.
    for (std::size_t size = 0; size < whole.size() - 2; ++size) {
        EXPECT_FALSE(decodeEvent(whole.substr(0, size)).has_value()) << whole.substr(0, size);
    }
    // The speech rows try unknown kinds, an empty name, lengths with a sign or without digits, and
    // lengths past the end: "9:" is followed by only four bytes, and the twenty nines overflow 64
    // bits. A join or leave has no line, so bytes after its name are refused as well.
    for (const std::string_view payload : {"\x01",
                                           "\x01"
                                           "e",
                                           "\x01"
                                           "es",
                                           "\x01"
                                           "ez1:a1:b",
                                           "\x01"
                                           "ex1:a1:b",
                                           "\x01"
                                           "eu1:a1:b",
                                           "\x01"
                                           "et1:a1:b",
                                           "\x01"
                                           "es1:a0:",
                                           "\x01"
                                           "esx:a1:b",
                                           "\x01"
                                           "es-1:a1:b",
                                           "\x01"
                                           "es+1:a1:b",
                                           "\x01"
                                           "es1a1:b",
                                           "\x01"
                                           "es9:a1:b",
                                           "\x01"
                                           "es99999999999999999999:a1:b",
                                           "\x01"
                                           "es5000:",
                                           "\x01"
                                           "ej1:a1:bextra",
                                           "\x01"
                                           "el1:a1:b\n",
                                           // An announcement is a text alone, never empty.
                                           "\x01"
                                           "ea0:0:",
                                           "\x01"
                                           "ea0:",
                                           "\x01"
                                           "ea",
                                           "\x01"
                                           "ea1:n0:hi",
                                           "\x01"
                                           "ea0:1:bhi",
                                           "\x01"
                                           "ea0:5:hi",
                                           "\x01"
                                           "eahi",
                                           "\x01hol", "\x01holdx", "\x01gone"}) {
        EXPECT_FALSE(decodeEvent(payload).has_value()) << payload;
        EXPECT_TRUE(isEvent(payload)) << "meant as an event, so not read as words";
    }
}

// What an older node sends is read as its words, never as an event.
TEST(Event, AnOlderNodesWordsAreNoEvent) {
    // The last sample is a well-formed event without its leading 0x01, which shows that this byte
    // marks an event and not the shape of the rest.
    for (const std::string_view payload :
         {"alice: hi", "* alice left the room", "* alice joined the room", "", "es3:n/12:alhi"}) {
        EXPECT_FALSE(isEvent(payload)) << payload;
        EXPECT_FALSE(decodeEvent(payload).has_value()) << payload;
    }
}

TEST(Event, MembersReadEachKindInItsOwnWords) {
    EXPECT_EQ(told(Event::said("n/1", "al", "hi: there")), "al: hi: there");
    EXPECT_EQ(told(Event::joined("n/1", "al")), "* al joined the room");
    EXPECT_EQ(told(Event::left("n/1", "al")), "* al left the room");
    // The expected text comes from the notice functions themselves, so this checks that the count
    // and kind reach the right one, not the wording.
    EXPECT_EQ(told(Event::counted(Kind::lost, 2)), lostNotice(2));
    EXPECT_EQ(told(Event::counted(Kind::unsent, 1)), unsentNotice(1));
    // An older node's text already carries its "* " and is passed on untouched, while an
    // announcement gains one.
    EXPECT_EQ(told(Event::olderText("* something new")), "* something new");
    EXPECT_EQ(told(Event::announced("back at noon")), "* back at noon");
}

}  // namespace
}  // namespace gocl::server

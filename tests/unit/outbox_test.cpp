#include "cluster/outbox.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/envelope.hpp"

namespace gocl::server::cluster {
namespace {

constexpr std::uint64_t firstRun = std::uint64_t{1} << runShift;

// What the outbox gives out, one "room text" each, and the count it went
// under ("-" for none yet).
struct Released {
    std::vector<std::string> messages;
    std::vector<std::string> sequences;
};

// Releases everything held, refusing what goes to `away`.
Released releaseAll(Outbox& outbox, const std::string& away = "") {
    Released released;
    outbox.release([&](Outbox::Message& message) {
        if (message.roomId == away) return false;
        released.messages.push_back(message.roomId + " " + message.text);
        released.sequences.push_back(message.sequence ? std::to_string(*message.sequence - firstRun) : "-");
        return true;
    });
    return released;
}

// Sends `text` as the directory does: under the room's next count.
std::uint64_t send(Outbox& outbox, const std::string& roomId, const std::string& text,
                   std::optional<ClientId> speaker = 1) {
    const std::uint64_t accepted = outbox.accept();
    return outbox.sent(roomId, text, speaker, outbox.nextSequence(roomId), accepted);
}

void hold(Outbox& outbox, const std::string& roomId, const std::string& text, std::optional<ClientId> speaker = 1) {
    ASSERT_TRUE(outbox.hold(roomId, text, speaker, outbox.accept()));
}

TEST(Outbox, WhatIsHeldGoesOutInOrderAndWhatCannotGoWaitsInOrder) {
    Outbox outbox;
    for (const char* text : {"r 1", "s 1", "r 2", "s 2", "r 3"}) {
        const std::string said(text);
        hold(outbox, said.substr(0, 1), said.substr(2));
    }
    const Released first = releaseAll(outbox, "s");
    EXPECT_EQ(first.messages, (std::vector<std::string>{"r 1", "r 2", "r 3"}));
    EXPECT_TRUE(outbox.holdsAny());
    EXPECT_EQ(outbox.heldBytes(), 2U);
    hold(outbox, "s", "3");
    EXPECT_EQ(releaseAll(outbox).messages, (std::vector<std::string>{"s 1", "s 2", "s 3"}));
    EXPECT_FALSE(outbox.holdsAny());
    EXPECT_EQ(outbox.heldBytes(), 0U);
}

// Past the bound a message is dropped and its number goes unused, so that
// the other nodes count it lost.
TEST(Outbox, HoldingPastTheByteBoundDropsTheMessageAndSkipsItsCount) {
    struct Case {
        std::size_t already;
        std::size_t size;
        bool held;
    };
    for (const Case& test : std::vector<Case>{{0, 10, true}, {0, 11, false}, {6, 4, true}, {6, 5, false}}) {
        Outbox outbox(10);
        if (test.already > 0) hold(outbox, "r", std::string(test.already, 'a'));
        EXPECT_EQ(outbox.hold("r", std::string(test.size, 'b'), 1, outbox.accept()), test.held)
            << test.already << " + " << test.size;
        EXPECT_EQ(outbox.heldBytes(), test.already + (test.held ? test.size : 0));
        EXPECT_EQ(outbox.nextSequence("r"), firstRun + (test.held ? 0 : 1)) << test.already << " + " << test.size;
    }
}

TEST(Outbox, EachRoomCountsInItsOwnRunAndAForgottenRoomStartsANewOne) {
    Outbox outbox;
    EXPECT_EQ(outbox.nextSequence("r"), firstRun);
    EXPECT_EQ(outbox.nextSequence("r"), firstRun + 1);
    EXPECT_EQ(outbox.nextSequence("s"), 2 * firstRun);
    outbox.forgetRoom("r");
    EXPECT_EQ(outbox.nextSequence("r"), 3 * firstRun);
    EXPECT_EQ(outbox.nextSequence("s"), 2 * firstRun + 1);
}

// A heartbeat answered shows what went out before it was sent carried out;
// what went out after it is sent again after a lost link.
TEST(Outbox, AHeartbeatConfirmsWhatWentOutBeforeIt) {
    struct Case {
        std::size_t sentBeforeBeat;
        std::vector<std::string> sentAgain;
    };
    for (const Case& test : std::vector<Case>{{0, {"r 0", "r 1", "r 2"}}, {1, {"r 1", "r 2"}}, {2, {"r 2"}}, {3, {}}}) {
        Outbox outbox;
        std::uint64_t beat = outbox.published();
        for (std::size_t i = 0; i < 3; ++i) {
            send(outbox, "r", std::to_string(i));
            if (i + 1 == test.sentBeforeBeat) beat = outbox.published();
        }
        outbox.confirmedUpTo(beat);
        outbox.sendAgain();
        EXPECT_EQ(releaseAll(outbox).messages, test.sentAgain) << test.sentBeforeBeat;
    }
}

// A shard answers each publish; only an unbroken run from the oldest is let
// go, and what is answered is never counted as unsent.
TEST(Outbox, APublishAnsweredOutOfOrderIsNotSentAgainNorCountedUnsent) {
    Outbox outbox;
    const std::uint64_t first = send(outbox, "r", "a");
    const std::uint64_t second = send(outbox, "r", "b");
    send(outbox, "r", "c");
    outbox.carriedOut(second);
    EXPECT_EQ(outbox.unconfirmedBytes(), 3U) << "the oldest is still unanswered";
    EXPECT_EQ(outbox.unsent(true), (std::map<std::string, std::size_t>{{"r", 2}}));
    outbox.carriedOut(first);
    EXPECT_EQ(outbox.unconfirmedBytes(), 1U);
    outbox.carriedOut(first);  // an answer to what went out again since
    outbox.sendAgain();
    EXPECT_EQ(releaseAll(outbox).messages, (std::vector<std::string>{"r c"}));
}

// After a lost link what went out unconfirmed goes again first, under the
// counts it had, so that the other nodes drop what they heard already;
// what was held meanwhile follows and is counted afresh.
TEST(Outbox, AfterALostLinkTheUnconfirmedGoAgainFirstUnderTheirOwnCounts) {
    Outbox outbox;
    send(outbox, "r", "a");
    send(outbox, "s", "b");
    send(outbox, "r", "c");
    hold(outbox, "r", "d");
    outbox.sendAgain();
    EXPECT_EQ(outbox.unconfirmedBytes(), 0U);
    EXPECT_EQ(outbox.heldBytes(), 4U);
    const Released released = releaseAll(outbox);
    EXPECT_EQ(released.messages, (std::vector<std::string>{"r a", "s b", "r c", "r d"}));
    EXPECT_EQ(released.sequences, (std::vector<std::string>{"0", std::to_string(firstRun + 0), "1", "-"}));
}

// Past the bound the oldest unconfirmed are taken as carried out: a message
// goes out at most once more.
TEST(Outbox, PastTheByteBoundTheOldestUnconfirmedAreNotSentAgain) {
    Outbox outbox(10);
    send(outbox, "r", "aaaa");
    send(outbox, "r", "bbbb");
    send(outbox, "r", "cccc");
    EXPECT_EQ(outbox.unconfirmedBytes(), 8U);
    outbox.sendAgain();
    EXPECT_EQ(releaseAll(outbox).messages, (std::vector<std::string>{"r bbbb", "r cccc"}));
}

// A settle waits only for what was given to publish before it began, and
// tells each room how many of its members' lines may not have gone out:
// notices and pace messages, which nobody said, are not counted.
TEST(Outbox, ASettleWaitsForWhatCameBeforeItAndCountsLinesPerRoom) {
    Outbox outbox;
    send(outbox, "r", "alice: sent");
    send(outbox, "r", "* bob joined the room", std::nullopt);
    hold(outbox, "s", "carol: held");
    hold(outbox, "s", "\x01hold", std::nullopt);
    outbox.settleFromHere();
    hold(outbox, "t", "dave: after");
    EXPECT_TRUE(outbox.waiting().held);
    EXPECT_TRUE(outbox.waiting().unconfirmed);
    EXPECT_EQ(outbox.unsent(false), (std::map<std::string, std::size_t>{{"s", 1}, {"t", 1}}));
    EXPECT_EQ(outbox.unsent(true), (std::map<std::string, std::size_t>{{"r", 1}, {"s", 1}, {"t", 1}}));

    outbox.confirmedUpTo(outbox.published());
    releaseAll(outbox, "t");
    outbox.confirmedUpTo(outbox.published());
    EXPECT_FALSE(outbox.waiting().held) << "what is held was said after the settle began";
    EXPECT_FALSE(outbox.waiting().unconfirmed);
    EXPECT_TRUE(outbox.holdsAny());
}

// A member whose name another node took is evicted: what that connection
// said and is still held is dropped, whatever its text, and nothing else.
TEST(Outbox, DroppingAConnectionsLinesKeepsEveryoneElsesWhateverTheirText) {
    Outbox outbox;
    hold(outbox, "r", "alice: one", 1);
    hold(outbox, "r", "alice: from the alice before", 2);
    hold(outbox, "r", "* alice joined the room", std::nullopt);
    hold(outbox, "s", "alice: in another room", 1);
    hold(outbox, "r", "alice: two", 1);
    send(outbox, "r", "alice: gone already", 1);
    outbox.dropHeld("r", 1);
    const std::string kept = "r alice: from the alice before|r * alice joined the room|s alice: in another room";
    EXPECT_EQ(outbox.heldBytes(), kept.size() - 3 * 2 - 2);
    std::string released;
    for (const std::string& message : releaseAll(outbox).messages) released += (released.empty() ? "" : "|") + message;
    EXPECT_EQ(released, kept);
    EXPECT_EQ(outbox.unconfirmedBytes(), std::string("alice: gone already").size()) << "what went out stays";
}

}  // namespace
}  // namespace gocl::server::cluster

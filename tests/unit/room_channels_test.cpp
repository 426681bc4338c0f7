/*
 * Exercises RoomChannels, which follows each room's subscription on a shard and filters what other
 * nodes publish there. Helpers build a channel set whose callbacks write into a Heard record,
 * encode messages with a sender and a running count, and bring a room to the subscribed state. The
 * tests then walk through confirmations, cut shards, backlog reading, gaps in the counts and
 * holding during registration. Order matters throughout: a room is joined, subscribed and
 * confirmed, and its mark is learnt, before its messages are pushed.
 */
#include "cluster/room_channels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/envelope.hpp"
#include "event.hpp"

namespace gocl::server::cluster {
namespace {

// A message number carries the run in the bits from runShift up and the count below them. This is
// run 1 with count 0, so firstRun + 3 is the fourth message of that run.
constexpr std::uint64_t firstRun = std::uint64_t{1} << runShift;
// The three ids have equal length and different first letters, so one letter is enough to tell the
// senders apart in the recorded lines.
const std::string self = "selfselfselfself";
const std::string nodeA = "aaaaaaaaaaaaaaaa";
const std::string nodeB = "bbbbbbbbbbbbbbbb";

// What the channels let through, one line each: "room what".
struct Heard {
    // Events and pace changes share this one list, so a test can check their order relative to
    // each other.
    std::vector<std::string> lines;
    std::vector<std::string> bad;
    std::vector<std::string> lost;
};

// The callbacks keep a reference to the record, so it must outlive the returned channels. Each
// test declares it first for that reason.
RoomChannels channelsInto(Heard& heard) {
    return RoomChannels(
        self, {.heard =
                   [&heard](const std::string& roomId, const Event& event) {
                       std::string line = roomId + " ";
                       // A loss carries a number instead of text. Two missing messages in room r
                       // are recorded as "r lost 2".
                       if (event.kind == Event::Kind::lost) {
                           line += "lost " + std::to_string(event.count);
                       } else {
                           line += std::string(event.line);
                       }
                       heard.lines.push_back(line);
                   },
               .pace =
                   [&heard](const std::string& roomId, std::string_view node, bool hold) {
                       heard.lines.push_back(roomId + (hold ? " hold " : " go ") + std::string(node.substr(0, 1)));
                   },
               .badData = [&heard](const std::string& text) { heard.bad.push_back(text); },
               .lost = [&heard](const std::string& text) { heard.lost.push_back(text); }});
}

// What `node` publishes as its `count`th message to a room, saying `line`.
std::string said(const std::string& node, std::uint64_t count, const std::string& line) {
    // The head names the sender and the number that the gap check reads, and the encoded event
    // follows it directly.
    return envelopeHead(node, firstRun + count) + encodeEvent(Event::said(node, "n", line));
}

// A room with one connection, subscribed and confirmed on shard 1, its
// mark learnt.
void subscribed(RoomChannels& channels, const std::string& roomId, const std::string& mark = "0-0") {
    // A failed ASSERT returns from this helper only, and the calling test goes on. Such checks
    // also require a function that returns void.
    ASSERT_TRUE(channels.join(roomId));
    channels.subscribing(roomId, 1);
    ASSERT_TRUE(channels.confirm(roomId, true).settled);
    // A room without a mark has no place to read a backlog from, so it is told to learn one first.
    // Once it has a mark, the same call asks for the backlog instead.
    ASSERT_EQ(channels.catchUp(roomId), RoomChannels::CatchUp::learnMark);
    channels.learnt(roomId, mark);
}

// Steps on one room, each with what it answers: "join" ("subscribe" or
// "-"), "sub" (asked on shard 1), "leave" ("on N" or "-"), "unsub",
// "confirm+"/"confirm-" ("not asked", "confirmed", "settled"), "drop"
// ("dropped" or "kept").
struct Step {
    std::string op;
    std::string answer;
};

// Turns one step into a call and its result into a word the tables can compare. Calls that return
// nothing answer with an empty string.
std::string run(RoomChannels& channels, const std::string& op) {
    const std::string room = "r";
    if (op == "join") return channels.join(room) ? "subscribe" : "-";
    if (op == "sub") {
        channels.subscribing(room, 1);
        return "";
    }
    if (op == "unsub") {
        channels.unsubscribing(room);
        return "";
    }
    if (op == "leave") {
        const std::optional<std::uint64_t> on = channels.leave(room);
        return on ? "on " + std::to_string(*on) : "-";
    }
    if (op == "drop") return channels.dropIfIdle(room) ? "dropped" : "kept";
    // Whatever was not matched above counts as a confirmation, and only "confirm+" confirms a
    // subscribe. A misspelt step would therefore run as "confirm-".
    const RoomChannels::Confirmed confirmed = channels.confirm(room, op == "confirm+");
    // Whether it was asked for is looked at first, so an unexpected confirmation is never reported
    // as settled or confirmed.
    return !confirmed.asked ? "not asked" : confirmed.settled ? "settled" : "confirmed";
}

// Confirmations carry no number, so they are matched with requests by order. After subscribe,
// unsubscribe, subscribe, only the third confirmation settles the room. An entry is kept while a
// connection is in the room or a confirmation is outstanding, as dropping it sooner would leave a
// late confirmation with nothing to match.
TEST(RoomChannels, SubscribesAndUnsubscribesAreConfirmedInTheOrderAsked) {
    const std::vector<std::vector<Step>> cases{
        // The last connection leaves: unsubscribed, kept until that is confirmed.
        {{"join", "subscribe"},
         {"sub", ""},
         {"confirm+", "settled"},
         {"join", "-"},
         {"leave", "-"},
         {"leave", "on 1"},
         {"unsub", ""},
         {"drop", "kept"},
         {"confirm-", "confirmed"},
         {"drop", "dropped"}},
        // Confirmations nobody asked for are told apart.
        {{"confirm+", "not asked"},
         {"join", "subscribe"},
         {"sub", ""},
         {"confirm-", "not asked"},
         {"confirm+", "settled"},
         {"confirm+", "not asked"}},
        // Back before the unsubscribe is confirmed: settled only by the
        // second subscribe's confirmation.
        {{"join", "subscribe"},
         {"sub", ""},
         {"confirm+", "settled"},
         {"leave", "on 1"},
         {"unsub", ""},
         {"join", "subscribe"},
         {"sub", ""},
         {"confirm-", "confirmed"},
         {"drop", "kept"},
         {"confirm+", "settled"},
         {"leave", "on 1"}},
        // Two subscribes unconfirmed: the first confirmation settles nothing.
        {{"join", "subscribe"},
         {"sub", ""},
         {"leave", "on 1"},
         {"unsub", ""},
         {"join", "subscribe"},
         {"sub", ""},
         {"confirm+", "confirmed"},
         {"confirm-", "confirmed"},
         {"confirm+", "settled"},
         {"drop", "kept"}},
        // Left before its subscribe was confirmed, on a shard that was down.
        {{"join", "subscribe"},
         {"sub", ""},
         {"leave", "on 1"},
         {"drop", "kept"},
         {"confirm+", "settled"},
         {"drop", "dropped"}},
    };
    for (std::size_t at = 0; at < cases.size(); ++at) {
        Heard heard;
        // Every case gets new channels, because confirmations left outstanding by one case would
        // shift the matching in the next.
        RoomChannels channels = channelsInto(heard);
        for (std::size_t step = 0; step < cases[at].size(); ++step) {
            EXPECT_EQ(run(channels, cases[at][step].op), cases[at][step].answer)
                << "case " << at << ", step " << step << ": " << cases[at][step].op;
        }
    }
}

TEST(RoomChannels, WaitersHearOnceTheChannelIsSettledOrCut) {
    Heard heard;
    RoomChannels channels = channelsInto(heard);
    std::vector<std::string> told;
    // The inner function keeps its own copy of the name, since it is called after the outer one
    // has returned. The list is shared by reference.
    const auto waiter = [&told](const std::string& who) {
        return [&told, who](bool subscribed) { told.push_back(who + (subscribed ? " yes" : " no")); };
    };
    // A room nobody joined is answered no at once, even with true as the second argument.
    channels.whenSubscribed("unknown", true, waiter("unknown"));
    ASSERT_TRUE(channels.join("r"));
    // With false as the second argument the waiter is told no at once instead of being kept for
    // the confirmation.
    channels.whenSubscribed("r", false, waiter("down"));
    channels.subscribing("r", 1);
    channels.whenSubscribed("r", true, waiter("first"));
    channels.whenSubscribed("r", true, waiter("second"));
    EXPECT_EQ(told, (std::vector<std::string>{"unknown no", "down no"}));
    RoomChannels::Confirmed confirmed = channels.confirm("r", true);
    // The confirmation hands the waiters back instead of calling them, so the caller must call
    // each one or they never hear.
    for (const auto& then : confirmed.waiting) then(true);
    // The room is settled by now, so this waiter is answered within the call and is not kept.
    channels.whenSubscribed("r", true, waiter("after"));
    EXPECT_EQ(told, (std::vector<std::string>{"unknown no", "down no", "first yes", "second yes", "after yes"}));

    told.clear();
    ASSERT_TRUE(channels.join("s"));
    channels.subscribing("s", 2);
    channels.whenSubscribed("s", true, waiter("s"));
    // A cut returns its waiters in the same way. Room s is not dropped, because its connection is
    // still there and needs the channel again.
    const RoomChannels::Cut cut = channels.cut(2, [](const std::string&) { return false; });
    for (const auto& then : cut.waiting) then(false);
    EXPECT_EQ(told, (std::vector<std::string>{"s no"}));
    EXPECT_TRUE(cut.dropped.empty());
    EXPECT_EQ(channels.offShard([](const std::string& roomId) { return roomId == "s"; }),
              (std::vector<std::string>{"s"}));
    // Room r was confirmed on shard 1 and s was asked on shard 2, so shard 1 has no confirmation
    // outstanding.
    EXPECT_FALSE(channels.confirming(1));
}

// A cut subscription is read again from the mark; what is pushed meanwhile
// waits for the backlog, and a cut during the reading reads it once more.
TEST(RoomChannels, WhatArrivesWhileCatchingUpWaitsAndFollowsTheBacklogInOrder) {
    Heard heard;
    RoomChannels channels = channelsInto(heard);
    subscribed(channels, "r", "7-0");
    // This first message sets nodeA's count at 0, from which the backlog has to continue without a
    // gap.
    channels.pushed("r", said(nodeA, 0, "a0"));

    const RoomChannels::Cut cut = channels.cut(1, [](const std::string&) { return true; });
    EXPECT_TRUE(cut.dropped.empty());
    // The cut room still has its connection, so it is listed as needing a shard again.
    EXPECT_EQ(channels.toPlace(), (std::vector<std::string>{"r"}));
    channels.subscribing("r", 1);
    EXPECT_TRUE(channels.confirming(1));
    ASSERT_TRUE(channels.confirm("r", true).settled);
    EXPECT_FALSE(channels.confirming(1));
    ASSERT_EQ(channels.catchUp("r"), RoomChannels::CatchUp::readBacklog);
    // The live push of a0 did not move the mark. Only learning it or reading the backlog does, so
    // reading resumes from 7-0.
    EXPECT_EQ(channels.mark("r"), "7-0");

    // This push has to wait. Let through now, it would report a1 to a3 as lost, and they would
    // then be dropped as stale when the backlog brought them.
    channels.pushed("r", said(nodeA, 4, "a4"));
    // Cut again while the backlog is read.
    EXPECT_EQ(channels.catchUp("r"), RoomChannels::CatchUp::nothing);
    ASSERT_TRUE(channels.fromBacklog("r", "8-0", said(nodeA, 1, "a1")));
    ASSERT_TRUE(channels.fromBacklog("r", "9-0", said(nodeA, 2, "a2")));
    // The catch-up asked for during the reading answered nothing, but it is remembered here as a
    // second reading. a4 stays held until that one ends.
    EXPECT_EQ(channels.backlogRead("r"), RoomChannels::AfterBacklog::readAgain);
    // The mark has moved to the last entry read, so the second reading does not start from 7-0
    // again.
    EXPECT_EQ(channels.mark("r"), "9-0");
    channels.pushed("r", said(nodeA, 5, "a5"));
    // The second reading holds a repeat, and what arrived meanwhile.
    ASSERT_TRUE(channels.fromBacklog("r", "9-0", said(nodeA, 2, "a2")));
    // The repeated a2 was dropped by its count, and a3 closes the gap before the held a4.
    ASSERT_TRUE(channels.fromBacklog("r", "10-0", said(nodeA, 3, "a3")));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r a0", "r a1", "r a2", "r a3"}));
    // Only the end of the last reading releases what was held, in the order it was pushed.
    EXPECT_EQ(channels.backlogRead("r"), RoomChannels::AfterBacklog::done);
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r a0", "r a1", "r a2", "r a3", "r a4", "r a5"}));
    EXPECT_EQ(channels.lostMessages(), 0U);

    // Once caught up, pushes go straight through.
    channels.pushed("r", said(nodeA, 6, "a6"));
    EXPECT_EQ(heard.lines.back(), "r a6");
    // A room may be given up while its backlog is being read. The reader learns it from gone here,
    // or from false when it hands over an entry.
    EXPECT_EQ(channels.backlogRead("gone"), RoomChannels::AfterBacklog::gone);
    EXPECT_FALSE(channels.fromBacklog("gone", "1-0", said(nodeA, 1, "x")));
}

// Checks that dropping a room also forgets its senders' counts, so messages published while nobody
// was here are not reported as lost after a return.
TEST(RoomChannels, AGivenUpChannelIsDroppedWhenCutAndItsCountsStartAfresh) {
    Heard heard;
    RoomChannels channels = channelsInto(heard);
    subscribed(channels, "r");
    channels.pushed("r", said(nodeA, 0, "a0"));
    ASSERT_EQ(channels.leave("r"), 1U);
    channels.unsubscribing("r");
    // Nobody here: nothing is heard, and nothing counted.
    channels.pushed("r", said(nodeA, 1, "a1"));
    // The room's only connection has left, so the cut drops the entry at once instead of waiting
    // for an unsubscribe confirmation that the cut shard will not send.
    const RoomChannels::Cut cut = channels.cut(1, [](const std::string&) { return false; });
    EXPECT_EQ(cut.dropped, (std::vector<std::string>{"r"}));
    EXPECT_FALSE(channels.holds("r"));
    subscribed(channels, "r");
    // Had the old count of 0 survived, this message would have reported eight losses, counts 1 to
    // 8.
    channels.pushed("r", said(nodeA, 9, "a9"));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r a0", "r a9"}));
    EXPECT_EQ(channels.lostMessages(), 0U);
}

TEST(RoomChannels, LossesAreCountedPerSenderAndToldOnceForEachGap) {
    struct Push {
        std::string room, node;
        std::uint64_t count;
    };
    // One row holds the pushes in order, the lines they should produce, and the total lost over
    // all rooms.
    struct Case {
        std::vector<Push> pushes;
        std::vector<std::string> heard;
        std::uint64_t lost;
        std::string lastWarning;  // its start
    };
    // The text is built from sender and count, so nodeA's count 3 reads "a3" and can be compared
    // directly with the expected lines.
    const auto line = [](const Push& push) { return push.node.substr(0, 1) + std::to_string(push.count); };
    // A gap is the new count minus the last one, minus one, kept per room and sender. In the
    // two-room case r misses 1 and 3, and s misses 1 to 3, which makes five in all.
    const std::vector<Case> cases{
        {{{"r", nodeA, 0}, {"r", nodeB, 0}, {"r", nodeA, 1}, {"r", nodeB, 1}}, {"r a0", "r b0", "r a1", "r b1"}, 0, ""},
        // A's gap is A's alone: B's counts go on.
        {{{"r", nodeA, 0}, {"r", nodeB, 0}, {"r", nodeA, 3}, {"r", nodeB, 1}},
         {"r a0", "r b0", "r lost 2", "r a3", "r b1"},
         2,
         "2 messages from other nodes, in 1 rooms"},
        // Repeats and stale counts are dropped, not counted.
        {{{"r", nodeA, 0}, {"r", nodeA, 2}, {"r", nodeA, 2}, {"r", nodeA, 1}, {"r", nodeA, 3}},
         {"r a0", "r lost 1", "r a2", "r a3"},
         1,
         "1 messages from other nodes, in 1 rooms"},
        // Two rooms, two gaps each told in its own room; the totals count both.
        {{{"r", nodeA, 0}, {"s", nodeA, 0}, {"r", nodeA, 2}, {"s", nodeA, 4}, {"r", nodeA, 4}},
         {"r a0", "s a0", "r lost 1", "r a2", "s lost 3", "s a4", "r lost 1", "r a4"},
         5,
         "5 messages from other nodes, in 2 rooms"},
        // This node's own messages are heard here already.
        {{{"r", self, 0}, {"r", self, 5}}, {}, 0, ""},
    };
    for (std::size_t at = 0; at < cases.size(); ++at) {
        Heard heard;
        RoomChannels channels = channelsInto(heard);
        subscribed(channels, "r");
        subscribed(channels, "s");
        // Both rooms are subscribed in every case, so a count that leaked from one room into the
        // other would show up as a wrong gap.
        for (const Push& push : cases[at].pushes) channels.pushed(push.room, said(push.node, push.count, line(push)));
        EXPECT_EQ(heard.lines, cases[at].heard) << "case " << at;
        EXPECT_EQ(channels.lostMessages(), cases[at].lost) << "case " << at;
        // The warning gives running totals, so the last one covers all gaps of the case. Only its
        // beginning is compared.
        EXPECT_EQ(heard.lost.empty() ? "" : heard.lost.back().substr(0, cases[at].lastWarning.size()),
                  cases[at].lastWarning)
            << "case " << at;
        // Repeats, stale counts and this node's own messages are dropped silently and not reported
        // as unreadable.
        EXPECT_TRUE(heard.bad.empty()) << "case " << at;
    }
}

// A higher run means the sender started counting anew, so its first count is taken as it comes.
// Going from run 1 count 5 to run 2 count 9 reports no loss. Count 6 of run 1 would have been next
// before, but it now lies below the last number seen and is dropped as stale.
TEST(RoomChannels, ANewRunFromASenderIsNoLoss) {
    Heard heard;
    RoomChannels channels = channelsInto(heard);
    subscribed(channels, "r");
    channels.pushed("r", said(nodeA, 5, "a5"));
    channels.pushed("r", envelopeHead(nodeA, 2 * firstRun + 9) + encodeEvent(Event::said(nodeA, "n", "again")));
    channels.pushed("r", said(nodeA, 6, "old run"));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r a5", "r again"}));
    EXPECT_EQ(channels.lostMessages(), 0U);
}

TEST(RoomChannels, WhatIsHeardWhileTheRoomRegistersIsHeldAndReleasedInOrder) {
    Heard heard;
    RoomChannels channels = channelsInto(heard);
    subscribed(channels, "r");
    subscribed(channels, "s");
    // Registrations are counted per room. After two of them r is held until both have ended, and
    // the call for an unknown room has no effect.
    channels.registering("r");
    channels.registering("r");
    channels.registering("unknown");
    channels.pushed("r", said(nodeA, 0, "a0"));
    // The gap before a2 is not reported yet. The loss has to appear between a0 and a2 once they
    // are released.
    channels.pushed("r", said(nodeA, 2, "a2"));
    // The pace is not held: the talkers wait or go at once.
    channels.pushed("r", envelopeHead(nodeB, firstRun) + encodeEvent(Event::pace(true)));
    // Holding r does not delay s, whose message goes through at once.
    channels.pushed("s", said(nodeA, 0, "s0"));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r hold b", "s s0"}));
    // One of the two registrations of r is still open, so nothing is released. Ending one for s,
    // which had none, changes nothing either.
    channels.registered("r");
    channels.registered("s");
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r hold b", "s s0"}));
    channels.registered("r");
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"r hold b", "s s0", "r a0", "r lost 1", "r a2"}));
    // An end without a start must not upset the count, or the next push would be held with nothing
    // to release it.
    channels.registered("r");
    channels.pushed("r", said(nodeA, 3, "a3"));
    EXPECT_EQ(heard.lines.back(), "r a3");
}

TEST(RoomChannels, WhatCannotBeReadIsSkippedAndSaidWhy) {
    // Each payload is paired with the exact reason reported for it. The second literal is split
    // after the escape because a hex escape takes in every hex digit that follows, and "e" is one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"short", "skipped a message without its node and count"},
        {envelopeHead(nodeA, firstRun) + "\x01"
                                         "e?",
         "skipped an event cut short or of unknown kind"},
        {envelopeHead(nodeA, firstRun) + encodeEvent(Event::announced("to one room only")),
         "skipped an announcement on a room's channel"},
    };
    for (const auto& [payload, why] : cases) {
        Heard heard;
        RoomChannels channels = channelsInto(heard);
        subscribed(channels, "r");
        channels.pushed("r", payload);
        // A skipped message reaches no listener, not even as a loss, and leaves exactly one reason
        // behind.
        EXPECT_TRUE(heard.lines.empty()) << why;
        EXPECT_EQ(heard.bad, (std::vector<std::string>{why}));
    }
}

}  // namespace
}  // namespace gocl::server::cluster

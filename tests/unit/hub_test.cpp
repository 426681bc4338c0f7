// The hub's rules, driven without sockets: members that record what they are
// told and a directory that answers when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub.hpp"
#include "notices.hpp"

namespace gocl::server {
namespace {

class FakeMember final : public Member {
public:
    FakeMember(Hub& hub, ClientId id) : hub_(hub), id_(id) {}

    ClientId id() const override { return id_; }
    void answerRoom(std::string_view reply) override { answers.emplace_back(reply); }
    void answerName(bool claimed, std::string_view roster) override {
        answers.push_back(claimed ? "okay " + std::string(roster) : "taken");
        chatting_ = claimed;
    }
    bool deliverLater(std::string_view message, bool) override {
        queued_.emplace_back(message);
        return queued_.size() == 1;
    }
    void flushQueued() override {
        heard.insert(heard.end(), queued_.begin(), queued_.end());
        queued_.clear();
    }
    void resumeReading() override { ++resumed; }
    bool isOverHighWater() const override { return behind; }
    bool isChatting() const override { return chatting_ && !ended && !draining; }
    bool isInHandshake() const override { return !chatting_ && !ended && !draining; }
    // Gives `overdueAnswer`, then asks for the look in `looksToAsk`, if any.
    std::optional<Ending> overdue(Clock::time_point) override {
        ++looks;
        if (!looksToAsk.empty()) {
            hub_.lookAt(id_, looksToAsk.front());
            looksToAsk.erase(looksToAsk.begin());
        }
        return overdueAnswer;
    }
    void close(Ending why) override {
        if (ended) return;
        ended = why;
        hub_.forgetLater(id_);
    }
    // A member, with `lingers`, stays on its way out until the test closes
    // it, as a session does while its client takes what is queued.
    void drain(std::string_view notice) override {
        drained = std::string(notice);
        if (lingers && chatting_) {
            draining = true;
            return;
        }
        close(Ending::shutdown);
    }
    void dismiss(std::string_view notice, Ending why) override {
        drained = std::string(notice);
        close(why);
    }

    std::vector<std::string> answers;
    std::vector<std::string> heard;
    int resumed = 0;
    bool behind = false;
    std::optional<std::string> drained;
    std::optional<Ending> ended;
    int looks = 0;
    std::optional<Ending> overdueAnswer;
    std::vector<Clock::time_point> looksToAsk;
    bool lingers = false;
    bool draining = false;

private:
    Hub& hub_;
    ClientId id_;
    bool chatting_ = false;
    std::vector<std::string> queued_;
};

// Answers entries at once; claims at once or, when `claimsWait`, when the
// test answers them; remembers what it was asked to carry and hold.
class FakeDirectory final : public Directory {
public:
    void setHooks(Hooks given) override { hooks = std::move(given); }
    void enter(ClientId, const std::string&, Entry here, EntryDone done) override { done(here); }
    void claim(ClientId, const std::string&, const std::string&, Roster here, ClaimDone done) override {
        for (const std::string& name : elsewhere) here.names.push_back(name);
        here.count += elsewhere.size();
        if (!claimsWait) return done(Claimed{true, std::move(here)});
        waitingClaims.push_back([done = std::move(done), here](bool won) { done(Claimed{won, here}); });
    }
    void leave(ClientId client, const std::string& roomId, const std::string& name) override {
        leaves.push_back(std::to_string(client) + " " + roomId + " " + name);
    }
    std::string identity(ClientId client) const override { return "here/" + std::to_string(client); }
    void publish(const std::string& roomId, const Event& event, std::optional<ClientId> speaker) override {
        published.push_back(roomId + " " + told(event));
        publishedBy.push_back(std::string(event.who));
        speakers.push_back(speaker);
    }
    void holdRoom(const std::string& roomId, bool hold) override {
        holds.push_back((hold ? "hold " : "let go ") + roomId);
    }
    bool congested() const override { return isCongested; }
    bool gated() const override { return isGated; }
    void stop() override {}

    Hooks hooks;
    bool claimsWait = false;
    bool isCongested = false;
    bool isGated = false;
    std::vector<std::string> elsewhere;  // names held on other nodes
    std::deque<std::function<void(bool won)>> waitingClaims;
    std::vector<std::string> leaves;
    std::vector<std::string> published;
    std::vector<std::optional<ClientId>> speakers;  // of each published message
    std::vector<std::string> publishedBy;           // the identity in each
    std::vector<std::string> holds;
};

class HubTest : public testing::Test {
protected:
    // A connection that enters `roomId` and claims `name`.
    std::shared_ptr<FakeMember> join(const std::string& name, const std::string& roomId = "r") {
        // The order matters: the hub must know the connection before it enters a room, and the
        // room before it claims a name. With `claimsWait` set, the member returned still has no
        // name.
        auto member = connect();
        hub.enter(member->id(), roomId);
        hub.claim(member->id(), name);
        settle();
        return member;
    }
    std::shared_ptr<FakeMember> connect() {
        // Ids start at 1 and rise by one in each test, since every test gets a fresh fixture.
        auto member = std::make_shared<FakeMember>(hub, ++lastId);
        hub.add(member);
        return member;
    }
    // Runs what the hub left for later: flushes, forgetting the closed.
    void settle() {
        // A loop that has run out of work counts as stopped, and poll would then run nothing until
        // it is restarted.
        loop.restart();
        loop.poll();
    }

    // The hub refers to the loop and the directory, so both are declared before it: they are built
    // first and destroyed last.
    asio::io_context loop;
    FakeDirectory directory;
    Hub hub{loop, directory};
    ClientId lastId = 0;
};

TEST_F(HubTest, EachLineSaidReachesTheOtherMembersHereAndElsewhereUnderTheTalkersName) {
    auto alice = join("alice");
    auto bob = join("bob");
    alice->heard.clear();
    bob->heard.clear();
    directory.published.clear();
    directory.publishedBy.clear();
    hub.say(alice->id(), "one\r\ntwo\n\nthree");
    settle();
    const std::vector<std::string> lines{"alice: one", "alice: two", "alice: three"};
    EXPECT_EQ(bob->heard, lines);
    EXPECT_TRUE(alice->heard.empty()) << "a talker does not hear itself";
    EXPECT_EQ(directory.published, (std::vector<std::string>{"r alice: one", "r alice: two", "r alice: three"}));
    const std::string aliceHere = "here/" + std::to_string(alice->id());
    EXPECT_EQ(directory.publishedBy, (std::vector<std::string>(3, aliceHere))) << "each under the talker's identity";
}

// The directory knows what a member said by the connection that said it,
// never by reading the text: a notice has no speaker.
TEST_F(HubTest, WhatAMemberSaysIsPublishedWithItsConnectionAndNoticesWithNone) {
    auto alice = join("alice");
    auto bob = join("bob");
    directory.published.clear();
    directory.speakers.clear();
    hub.say(alice->id(), "one\n");
    hub.say(bob->id(), "* alice left the room\n");
    hub.forgetLater(alice->id());
    settle();
    EXPECT_EQ(directory.published,
              (std::vector<std::string>{"r alice: one", "r bob: * alice left the room", "r * alice left the room"}));
    EXPECT_EQ(directory.speakers, (std::vector<std::optional<ClientId>>{alice->id(), bob->id(), std::nullopt}));
    // A leave goes under the identity of whoever left, as its join did.
    const std::string aliceHere = "here/" + std::to_string(alice->id());
    EXPECT_EQ(directory.publishedBy.back(), aliceHere);
}

TEST_F(HubTest, ANewcomerHearsWhoIsHereEverywhereAndTheRoomHearsItJoin) {
    directory.elsewhere = {"zed"};
    auto bob = join("bob");
    auto alice = join("alice");
    // The entry answer "j1" reflects bob alone, because the fake directory's enter leaves out zed.
    // The roster comes with the claim and includes zed, but not alice herself.
    EXPECT_EQ(alice->answers, (std::vector<std::string>{"j1", "okay * here: bob zed"}));
    EXPECT_EQ(bob->heard, (std::vector<std::string>{"* alice joined the room"}));
    // Searched rather than compared whole, since the list was not cleared after bob joined.
    EXPECT_NE(std::ranges::find(directory.published, "r * alice joined the room"), directory.published.end());
}

// The operator's lines come right after who is here, ahead of the chat, to
// the newcomer alone, and are never carried to other nodes.
TEST_F(HubTest, ANewcomerIsToldTheGreetingAfterWhoIsHereAndBeforeTheChat) {
    const std::vector<std::string> greeting{"* Be kind.", "* ", "* No spam."};
    hub.setGreeting(greeting);
    auto bob = join("bob");
    EXPECT_EQ(bob->heard, greeting);
    bob->heard.clear();
    directory.published.clear();
    directory.claimsWait = true;
    auto alice = connect();
    hub.enter(alice->id(), "r");
    hub.claim(alice->id(), "alice");
    hub.say(bob->id(), "before alice is in");
    ASSERT_EQ(directory.waitingClaims.size(), 1u);
    directory.waitingClaims.front()(true);
    hub.say(bob->id(), "after");
    settle();
    EXPECT_EQ(alice->answers.back(), "okay * here: bob");
    std::vector<std::string> expected = greeting;
    expected.emplace_back("bob: after");
    EXPECT_EQ(alice->heard, expected);
    EXPECT_EQ(bob->heard, (std::vector<std::string>{"* alice joined the room"})) << "told once, on joining";
    for (const std::string& line : greeting) {
        EXPECT_EQ(std::ranges::find(directory.published, "r " + line), directory.published.end()) << line;
    }

    hub.setGreeting({"* New rules."});
    directory.claimsWait = false;
    auto carol = join("carol");
    EXPECT_EQ(carol->heard, (std::vector<std::string>{"* New rules."}));
    EXPECT_EQ(alice->heard.back(), "* carol joined the room") << "members in are not told it again";
}

// A name waits for the directory's answer; whoever leaves meanwhile frees it
// and is never announced, whatever the answer.
TEST_F(HubTest, ANameAskedForByOneWhoLeavesBeforeTheAnswerIsFreedAndNeverAnnounced) {
    auto bob = join("bob");
    // Set only after bob has joined, or his claim would be left waiting too.
    directory.claimsWait = true;
    auto alice = connect();
    hub.enter(alice->id(), "r");
    hub.claim(alice->id(), "alice");
    alice->close(Ending::left);
    settle();
    // The name is given back while its claim is still unanswered; alice is the second connection,
    // so the entry is "2 r alice".
    EXPECT_EQ(directory.leaves, (std::vector<std::string>{std::to_string(alice->id()) + " r alice"}));
    ASSERT_EQ(directory.waitingClaims.size(), 1u);
    // The claim is won too late: alice must get no "okay" and bob no join notice.
    directory.waitingClaims.front()(true);
    settle();
    EXPECT_EQ(alice->answers, (std::vector<std::string>{"j1"}));
    EXPECT_TRUE(bob->heard.empty()) << "bob heard of someone who never joined";
}

// Two here ask for names that look alike while the directory has not
// answered: only the first is asked of it, so that it never grants a name
// this node then refuses and leaves held. A refusal frees the name again.
TEST_F(HubTest, ANameAskedForHoldsItAndItsLookAlikesUntilAnswered) {
    directory.claimsWait = true;
    auto first = connect();
    auto second = connect();
    // Both enter before either has a name, which is why the second is answered "j0" rather than
    // the "j1" seen where bob had already joined.
    for (const auto& member : {first, second}) hub.enter(member->id(), "r");
    hub.claim(first->id(), "alice");
    hub.claim(second->id(), "\u0430lice");  // a Cyrillic a
    settle();
    // The refusal comes from the hub alone, while the first claim still waits in the directory.
    EXPECT_EQ(second->answers, (std::vector<std::string>{"j0", "taken"}));
    ASSERT_EQ(directory.waitingClaims.size(), 1u) << "both names were asked of the directory";
    directory.waitingClaims.front()(false);  // another node holds it
    // Removes the answered claim, so that the size checked below counts only the new one.
    directory.waitingClaims.pop_front();
    settle();
    EXPECT_EQ(first->answers, (std::vector<std::string>{"c", "taken"}));
    hub.claim(second->id(), "\u0430lice");
    ASSERT_EQ(directory.waitingClaims.size(), 1u) << "a refused name stayed held here";
    directory.waitingClaims.front()(true);
    settle();
    // The first member is still in the room but was refused its name, so the roster does not show
    // it.
    EXPECT_EQ(second->answers.back(), "okay * nobody else is here");
}

// Whatever holds a room, its talkers here wait until nothing does, and are
// then read again once; other rooms talk on.
TEST_F(HubTest, ARoomsTalkersWaitWhileAnythingHoldsItAndOnlyThatRoom) {
    enum class Hold { memberHereBehind, memberElsewhereBehind, otherNodesCongested };
    for (const Hold hold : {Hold::memberHereBehind, Hold::memberElsewhereBehind, Hold::otherNodesCongested}) {
        SCOPED_TRACE(static_cast<int>(hold));
        // Each round uses rooms of its own, "r0" to "r2", because members of earlier rounds stay
        // connected and would otherwise clash over the names.
        const std::string room = "r" + std::to_string(static_cast<int>(hold));
        auto talker = join("talker", room);
        auto slow = join("slow", room);
        auto elsewhere = join("other", room + "-other");
        directory.holds.clear();
        switch (hold) {
            case Hold::memberHereBehind:
                // The flag is set before the hub is told, so that the member's state and the
                // report agree whenever the hub asks.
                slow->behind = true;
                hub.memberFellBehind(slow->id());
                EXPECT_EQ(directory.holds, std::vector<std::string>{"hold " + room});
                break;
            case Hold::memberElsewhereBehind:
                directory.hooks.heldElsewhere(room, true);
                break;
            case Hold::otherNodesCongested:
                directory.isCongested = true;
                break;
        }
        EXPECT_FALSE(hub.mayTalk(talker->id()));
        // Congestion is not tied to a room, so in that round the other room is not expected to
        // talk on.
        if (hold != Hold::otherNodesCongested) {
            EXPECT_TRUE(hub.mayTalk(elsewhere->id())) << "another room was held too";
        }
        EXPECT_EQ(talker->resumed, 0);
        switch (hold) {
            case Hold::memberHereBehind:
                slow->behind = false;
                hub.memberCaughtUp(slow->id());
                EXPECT_EQ(directory.holds, (std::vector<std::string>{"hold " + room, "let go " + room}));
                break;
            case Hold::memberElsewhereBehind:
                directory.hooks.heldElsewhere(room, false);
                break;
            case Hold::otherNodesCongested:
                directory.isCongested = false;
                // The flag must be down before this call, or a hub that asks again would still
                // find the nodes congested.
                directory.hooks.uncongested();
                break;
        }
        EXPECT_EQ(talker->resumed, 1);
        EXPECT_TRUE(hub.mayTalk(talker->id()));
    }
}

// A member behind who leaves, or is dropped, holds its room back no more.
TEST_F(HubTest, AMemberBehindWhoGoesLetsItsRoomTalkAgain) {
    auto talker = join("talker");
    auto slow = join("slow");
    slow->behind = true;
    hub.memberFellBehind(slow->id());
    EXPECT_FALSE(hub.mayTalk(talker->id()));
    // `behind` stays true and memberCaughtUp is not called, so only the departure can lift the
    // hold. It takes effect in settle, when the hub forgets the member.
    slow->close(Ending::outputLimit);
    settle();
    EXPECT_EQ(directory.holds, (std::vector<std::string>{"hold r", "let go r"}));
    EXPECT_EQ(talker->resumed, 1);
    EXPECT_TRUE(hub.mayTalk(talker->id()));
}

// Another node took the name while this one was taken for gone: the other
// nodes already heard the member leave, so only the members here are told.
TEST_F(HubTest, AnEvictedMembersLeaveIsToldHereAndNotCarriedAgain) {
    auto alice = join("alice");
    auto bob = join("bob");
    bob->heard.clear();
    directory.published.clear();
    // Plays the directory reporting that alice's name is lost.
    directory.hooks.evict(alice->id());
    settle();
    EXPECT_EQ(alice->ended, Ending::evicted);
    EXPECT_EQ(bob->heard, (std::vector<std::string>{"* alice left the room"}));
    EXPECT_TRUE(directory.published.empty());
    // The directory is still told of the departure; what must be missing is the notice in
    // `published`.
    EXPECT_EQ(directory.leaves, (std::vector<std::string>{std::to_string(alice->id()) + " r alice"}));
}

// What arrives from other nodes, as the members here hear it.
TEST_F(HubTest, WhatOtherNodesSayIsToldAsTrueToTheMembersHere) {
    struct Case {
        const char* what;
        std::vector<std::string> arriving;
        std::vector<std::string> heard;
    };
    // "WHO|WORDS": the event the words tell, by the identity WHO; without
    // "WHO|", an older node's words; "evict": the directory evicts alice
    // here; "join NAME": a newcomer here takes NAME.
    const std::vector<Case> cases{
        {"speech and notices pass", {"zed: hi", "* zed left the room"}, {"zed: hi", "* zed left the room"}},
        {"events pass in the words members read",
         {"n/1|* zed joined the room", "n/1|zed: hi: there", "n/1|* zed left the room"},
         {"* zed joined the room", "zed: hi: there", "* zed left the room"}},
        {"one name, two people: the old holder's leave before the new holder's join",
         {"a/1|* zed joined the room", "b/1|* zed joined the room", "a/1|zed: late", "b/1|zed: hi"},
         {"* zed joined the room", "* zed left the room", "* zed joined the room", "* zed left the room",
          "* zed joined the room", "zed: late", "* zed left the room", "* zed joined the room", "zed: hi"}},
        {"a join of someone present, a leave of someone absent, are not told",
         {"a/1|* zed joined the room", "a/1|* zed joined the room", "b/1|* zed left the room", "a/1|zed: hi"},
         {"* zed joined the room", "zed: hi"}},
        {"speech from someone told gone comes after its join",
         {"a/1|* zed left the room", "a/1|zed: back"},
         {"* zed left the room", "* zed joined the room", "zed: back"}},
        {"the name of a member here taken elsewhere: told after the eviction, in order",
         {"b/1|* alice joined the room", "b/1|alice: mine", "evict", "b/1|alice: mine now",
          "b/1|* alice left the room"},
         {"* alice left the room", "* alice joined the room", "alice: mine now", "* alice left the room"}},
        {"a newcomer here takes a name told present elsewhere: its old holder leaves first, once",
         {"a/1|* carol joined the room", "join carol", "a/1|* carol left the room", "a/1|carol: late"},
         {"* carol joined the room", "* carol left the room", "* carol joined the room"}},
        {"the join, leave or speech under a name held here is someone else's",
         {"* alice joined the room", "* alice left the room", "alice: hi"},
         {}},
        {"nobody speaks after a leave without a join",
         {"* zed left the room", "zed: back"},
         {"* zed left the room", "* zed joined the room", "zed: back"}},
        {"a leave is told once", {"* zed left the room", "* zed left the room"}, {"* zed left the room"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string room = "heard" + std::to_string(i);
        auto alice = join("alice", room);
        auto bob = join("bob", room);
        bob->heard.clear();
        std::vector<std::shared_ptr<FakeMember>> joined;
        for (const std::string& step : c.arriving) {
            if (step == "evict") {
                directory.hooks.evict(alice->id());
                settle();
                continue;
            }
            if (step.starts_with("join ")) {
                joined.push_back(join(step.substr(5), room));
                continue;
            }
            const std::size_t bar = step.find('|');
            if (bar == std::string::npos) {
                directory.hooks.heard(room, Event::olderText(step));
                continue;
            }
            Event event = readOlderText(std::string_view(step).substr(bar + 1));
            event.who = std::string_view(step).substr(0, bar);
            directory.hooks.heard(room, event);
        }
        settle();
        EXPECT_EQ(bob->heard, c.heard) << c.what;
    }
}

// While the directory is gated, the node may have been taken for gone and
// its members' names given away: what they say waits, for the members here
// too, until it is registered again. Alice and carol talk, bob listens.
TEST_F(HubTest, WhatMembersSayAtTheGateWaitsUntilTheNodeIsRegisteredAgain) {
    struct Case {
        const char* what;
        // "gate", "open" (ungated, told), "lift" (ungated, not yet told),
        // "A:LINE" or "C:LINE" said by alice or carol ("A:big" a line of
        // over half the gate's bound), "evict" alice, "leave" alice, "zed:LINE" from another
        // node, "quiet": nothing told or published yet.
        std::vector<std::string> steps;
        std::vector<std::string> bobHeard;
        std::vector<std::string> published;
        std::vector<std::string> aliceTold;  // what she heard, then her last words
        std::optional<Ending> aliceEnded;
    };
    const std::string unsent1 = unsentNotice(1), unsent2 = unsentNotice(2);
    const std::string big(gatedBytesLimit / 2 + 1, 'x');
    const std::vector<Case> cases{
        {"lines wait, then go out in order, here and elsewhere",
         {"gate", "A:one", "C:two", "A:three", "quiet", "open"},
         {"alice: one", "carol: two", "alice: three"},
         {"alice: one", "carol: two", "alice: three"},
         {"carol: two"},
         std::nullopt},
        {"an evicted member's waiting lines are dropped, and she is told how many",
         {"gate", "A:one", "C:two", "A:three", "evict", "quiet-published", "open"},
         {"* alice left the room", "carol: two"},
         {"carol: two"},
         {unsent2},
         Ending::evicted},
        {"an evicted member with nothing waiting is closed as before",
         {"gate", "C:two", "evict", "open"},
         {"* alice left the room", "carol: two"},
         {"carol: two"},
         {},
         Ending::evicted},
        {"a member leaving at the gate: her leave, and nothing she said after it",
         {"gate", "A:one", "leave", "open"},
         {"* alice left the room"},
         {"* alice left the room"},
         {},
         Ending::left},
        {"what other nodes say is told at once",
         {"gate", "A:one", "zed:hi", "open"},
         {"zed: hi", "alice: one"},
         {"alice: one"},
         {"zed: hi"},
         std::nullopt},
        {"a line said once the gate lifted, before it was told, follows what waited",
         {"gate", "A:one", "lift", "C:two"},
         {"alice: one", "carol: two"},
         {"alice: one", "carol: two"},
         {"carol: two"},
         std::nullopt},
        {"past the bound a line is dropped, and its sender told when the gate opens",
         {"gate", "A:big", "A:big", "open"},
         {"alice: <big>"},
         {"alice: <big>"},
         {unsent1},
         std::nullopt},
    };
    // The big line shown as "<big>".
    const auto shown = [&](std::vector<std::string> lines) {
        for (std::string& line : lines) {
            if (const std::size_t at = line.find(big); at != std::string::npos) {
                line = line.substr(0, at) + "<big>";
            }
        }
        return lines;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string room = "gate" + std::to_string(i);
        directory.isGated = false;
        auto alice = join("alice", room);
        auto bob = join("bob", room);
        auto carol = join("carol", room);
        for (auto* member : {&alice, &bob, &carol}) (*member)->heard.clear();
        directory.published.clear();
        const std::size_t membersBefore = hub.gauges().members;
        for (const std::string& step : c.steps) {
            if (step == "gate") {
                directory.isGated = true;
            } else if (step == "open" || step == "lift") {
                directory.isGated = false;
                if (step == "open") directory.hooks.ungated();
            } else if (step == "evict") {
                directory.hooks.evict(alice->id());
            } else if (step == "leave") {
                alice->close(Ending::left);
            } else if (step.starts_with("quiet")) {
                settle();
                if (step == "quiet") {
                    EXPECT_TRUE(bob->heard.empty()) << c.what;
                }
                EXPECT_TRUE(directory.hooks.waitsAtGate()) << c.what << ": a stop would not wait for it";
                EXPECT_TRUE(directory.published.empty()) << c.what;
            } else if (step.starts_with("zed:")) {
                // The event views its words: they live in the step.
                directory.hooks.heard(room, Event::said("n/1", "zed", std::string_view(step).substr(4)));
            } else {
                const auto& talker = step[0] == 'A' ? alice : carol;
                const std::string line = step.substr(2) == "big" ? big : step.substr(2);
                hub.say(talker->id(), line + "\n");
            }
            settle();
        }
        const std::vector<std::string>& bobHeard = bob->heard;
        std::vector<std::string> aliceTold = alice->heard;
        if (alice->drained) aliceTold.push_back(*alice->drained);
        std::vector<std::string> published;
        for (const std::string& message : directory.published) published.push_back(message.substr(room.size() + 1));
        EXPECT_EQ(shown(bobHeard), c.bobHeard) << c.what;
        EXPECT_EQ(shown(published), c.published) << c.what;
        EXPECT_EQ(shown(aliceTold), c.aliceTold) << c.what;
        EXPECT_EQ(alice->ended, c.aliceEnded) << c.what;
        EXPECT_FALSE(directory.hooks.waitsAtGate()) << c.what;
        EXPECT_EQ(hub.gauges().members, membersBefore - (c.aliceEnded ? 1 : 0)) << c.what << ": members counted";
    }
}

// The node stops before it could register again: what waited at the gate
// reaches nobody, and each sender is told how many before the last notice.
TEST_F(HubTest, ADrainAtTheGateTellsEachSenderWhatNobodyHeard) {
    auto alice = join("alice");
    auto bob = join("bob");
    auto carol = join("carol");
    for (auto* member : {&alice, &bob, &carol}) (*member)->heard.clear();
    directory.published.clear();
    directory.isGated = true;
    hub.say(alice->id(), "one\ntwo\n");
    hub.say(carol->id(), "three\n");
    hub.drain("* the server is shutting down");
    settle();
    // This stand-in ends at its drain, so its roommates then hear it leave.
    ASSERT_FALSE(alice->heard.empty());
    EXPECT_EQ(alice->heard.front(), unsentNotice(2));
    ASSERT_FALSE(carol->heard.empty());
    EXPECT_EQ(carol->heard.front(), unsentNotice(1));
    for (const std::string& line : bob->heard) EXPECT_TRUE(line.ends_with("left the room")) << line;
    for (auto* member : {&alice, &bob, &carol}) EXPECT_EQ((*member)->drained, "* the server is shutting down");
    for (const std::string& message : directory.published) EXPECT_TRUE(message.ends_with("left the room")) << message;
}

// One who joined while lines waited at the gate was not there when they
// were said: it hears only what was said after its join.
TEST_F(HubTest, ANewcomerAtTheGateHearsNothingSaidBeforeItsJoin) {
    auto alice = join("alice");
    auto bob = join("bob");
    directory.isGated = true;
    hub.say(alice->id(), "before dave came\n");
    auto dave = join("dave");
    hub.say(alice->id(), "after dave came\n");
    for (auto* member : {&alice, &bob, &dave}) (*member)->heard.clear();
    directory.published.clear();
    directory.isGated = false;
    directory.hooks.ungated();
    settle();
    EXPECT_EQ(bob->heard, (std::vector<std::string>{"alice: before dave came", "alice: after dave came"}));
    EXPECT_EQ(dave->heard, (std::vector<std::string>{"alice: after dave came"}));
    EXPECT_EQ(directory.published, (std::vector<std::string>{"r alice: before dave came", "r alice: after dave came"}));
}

// A flood at the gate keeps what it costs in memory, not only its bytes,
// under the bound; the rest is dropped, and its talker told how many.
TEST_F(HubTest, AFloodAtTheGateIsBoundedByWhatItCostsAndTheRestIsTold) {
    auto alice = join("alice");
    auto bob = join("bob");
    directory.isGated = true;
    // As many one-byte lines as the bound has bytes: counted by bytes alone, all would wait.
    constexpr std::size_t said = gatedBytesLimit;
    std::string chunk;
    for (std::size_t i = 0; i < said; ++i) chunk += "x\n";
    hub.say(alice->id(), chunk);
    alice->heard.clear();
    directory.published.clear();
    directory.isGated = false;
    directory.hooks.ungated();
    settle();
    const std::size_t relayed = directory.published.size();
    EXPECT_GT(relayed, 0u);
    // Each line costs far more to keep than its one byte.
    EXPECT_LT(relayed, gatedBytesLimit / 64);
    EXPECT_EQ(alice->heard, (std::vector<std::string>{unsentNotice(said - relayed)}));
}

TEST_F(HubTest, ADrainReachesEveryConnectionAndTheRoomsEmpty) {
    auto alice = join("alice");
    auto undecided = connect();
    // This one has entered a room but claimed no name, so it is still in its handshake when the
    // drain comes.
    hub.enter(undecided->id(), "r");
    hub.drain("* the server is shutting down");
    settle();
    EXPECT_EQ(alice->drained, "* the server is shutting down");
    EXPECT_EQ(undecided->drained, "* the server is shutting down") << "one still choosing was left out";
    // Each member closes itself when drained, and settle lets the hub forget them; the room must
    // go with its last member.
    EXPECT_EQ(hub.connectionCount(), 0u);
    EXPECT_EQ(hub.gauges().rooms, 0u);
}

// Members chatting with no deadline cost no timer work: the loop has nothing
// to run for them, however long it waits.
TEST_F(HubTest, MembersWithoutADeadlineAreNeverLookedAtAndHoldNoTimer) {
    std::vector<std::shared_ptr<FakeMember>> members;
    for (const char* name : {"alice", "bob", "carol"}) members.push_back(join(name));
    hub.say(members[0]->id(), "hello");
    settle();
    EXPECT_EQ(hub.gauges().deadlines, 0u);
    loop.restart();
    EXPECT_EQ(loop.run_for(std::chrono::milliseconds(50)), 0u) << "a handler ran with no deadline armed";
    for (const auto& member : members) EXPECT_EQ(member->looks, 0);
}

// A look asked for comes once, at its time, in the order of the times, even
// when a sooner one is asked for after a later; the member says whether it
// is overdue and, if it still has a deadline, asks again.
TEST_F(HubTest, EachLookAskedForComesOnceInTheOrderOfItsTimeAndMayEndTheMember) {
    const auto now = Member::Clock::now();
    auto late = connect();
    auto soon = connect();
    auto again = connect();
    hub.lookAt(late->id(), now + std::chrono::milliseconds(60));
    hub.lookAt(soon->id(), now + std::chrono::milliseconds(10));
    hub.lookAt(again->id(), now + std::chrono::milliseconds(20));
    again->looksToAsk = {now + std::chrono::milliseconds(40)};
    soon->overdueAnswer = Ending::handshakeLimit;
    EXPECT_EQ(hub.gauges().deadlines, 3u);
    loop.restart();
    loop.run_for(std::chrono::milliseconds(30));
    EXPECT_EQ(soon->ended, Ending::handshakeLimit);
    EXPECT_EQ(soon->looks, 1);
    EXPECT_EQ(again->looks, 1);
    EXPECT_EQ(late->looks, 0) << "looked at before its time";
    EXPECT_EQ(hub.gauges().deadlines, 2u) << "the ended one forgotten, the one asking again armed";
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(again->looks, 2);
    EXPECT_EQ(late->looks, 1);
    EXPECT_EQ(soon->looks, 1) << "an ended member was looked at again";
    EXPECT_FALSE(late->ended);
    EXPECT_EQ(hub.gauges().deadlines, 0u);
}

// A deadline that stops applying (the member joined) leaves nothing behind:
// no look comes, and the loop, with nothing else to do, ends at once.
TEST_F(HubTest, ALookNoLongerAskedForNeverComesNorHoldsTheLoop) {
    auto joining = connect();
    auto leaving = connect();
    hub.lookAt(joining->id(), Member::Clock::now() + std::chrono::hours(1));
    hub.lookAt(leaving->id(), Member::Clock::now() + std::chrono::hours(2));
    hub.stopLooking(joining->id());
    leaving->close(Ending::left);
    settle();
    EXPECT_EQ(hub.gauges().deadlines, 0u) << "forgetting a member disarms its deadline";
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(loop.stopped()) << "a timer with nothing armed held the loop";
    EXPECT_EQ(joining->looks, 0);
    EXPECT_EQ(leaving->looks, 0);
}

}  // namespace
}  // namespace gocl::server

namespace gocl::server {
namespace {

// The gauges are kept as members change, not counted at each scrape: after
// every step of each story, before and after the loop runs what was left
// for later, they say what a walk over the connections finds.
TEST_F(HubTest, TheGaugesStayTrueThroughJoinsLeavesRemovalsAndDrains) {
    struct Case {
        const char* what;
        // "+a": connects a; "a>r": a enters room r; "a=name": a claims it;
        // "a!": a leaves; "a-": the operator removes a; "a~": another node
        // takes a's name; "#r": the operator closes room r; "*": the server
        // drains; "a.": a, on its way out, is closed.
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"joins, then leaves", {"+a", "a>r", "a=amy", "+b", "b>r", "b=bo", "a!", "b!"}},
        {"a name refused leaves the claimant joining", {"+a", "a>r", "a=amy", "+b", "b>r", "b=amy", "b=bo"}},
        {"one leaves before choosing a room", {"+a", "+b", "a!", "b>r", "b=bo"}},
        {"a removal, its member on its way out until closed", {"+a", "a>r", "a=amy", "+b", "b>r", "b=bo", "a-", "a."}},
        {"a removal of one still joining", {"+a", "a>r", "a-", "+b", "b>r", "b=bo"}},
        {"a closed room, a member of another kept",
         {"+a", "a>r", "a=amy", "+b", "b>s", "b=bo", "+c", "c>r", "#r", "a.", "b!"}},
        {"an eviction for a name taken elsewhere", {"+a", "a>r", "a=amy", "+b", "b>r", "b=bo", "a~"}},
        {"a drain: members on their way out, the joining closed",
         {"+a", "a>r", "a=amy", "+b", "b>r", "+c", "c>s", "c=cy", "*", "a.", "c."}},
    };
    for (const Case& c : cases) {
        asio::io_context caseLoop;
        FakeDirectory caseDirectory;
        Hub caseHub{caseLoop, caseDirectory};
        std::map<char, std::shared_ptr<FakeMember>> members;
        ClientId next = 0;
        const auto check = [&](const std::string& step) {
            std::size_t chatting = 0;
            std::size_t joining = 0;
            for (const auto& [tag, member] : members) {
                chatting += member->isChatting() ? 1 : 0;
                joining += member->isInHandshake() ? 1 : 0;
            }
            const Hub::Gauges gauges = caseHub.gauges();
            EXPECT_EQ(gauges.members, chatting) << c.what << ", after " << step;
            EXPECT_EQ(gauges.handshakes, joining) << c.what << ", after " << step;
        };
        for (const std::string& step : c.steps) {
            const char who = step[0];
            if (step == "*") {
                caseHub.drain("* the server is shutting down");
            } else if (who == '#') {
                caseHub.closeRoom(step.substr(1), "* the room is closed");
            } else if (who == '+') {
                auto member = std::make_shared<FakeMember>(caseHub, ++next);
                member->lingers = true;
                members[step[1]] = member;
                caseHub.add(member);
            } else {
                FakeMember& member = *members.at(who);
                const char what = step[1];
                if (what == '>') caseHub.enter(member.id(), step.substr(2));
                if (what == '=') caseHub.claim(member.id(), step.substr(2));
                if (what == '!') member.close(Ending::left);
                if (what == '.') member.close(Ending::removed);
                if (what == '~') caseDirectory.hooks.evict(member.id());
                if (what == '-') {
                    std::string name;
                    caseHub.remove(member.id(), "spam", name);
                }
            }
            check(step);
            caseLoop.restart();
            caseLoop.poll();
            check(step + " and what it left for later");
        }
    }
}

}  // namespace
}  // namespace gocl::server

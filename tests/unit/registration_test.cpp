/*
 * Drives a Registration object through short call sequences and compares its answers with tables
 * of expected ones. A connection is tracked by number through counting, retrying and leaving,
 * while rooms are noted, registered again and forgotten by id. A room's answered registration is
 * turned into one fate per member by a static function that needs no object. The last test covers
 * leaves kept for later, registrations still unanswered and purges under way, where the order of
 * calls decides each answer.
 */
#include "cluster/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace gocl::server::cluster {
namespace {

using Leave = Registration::Leave;
using Fate = Registration::Fate;

// A connection's way through its entry, and what its leave then asks of
// Redis: "count" (its entry asked), "retry" (refused, asked again later),
// "due" (its retry comes: still there?).
TEST(Registration, ALeaveAsksOfRedisOnlyWhatRedisHeardOfTheConnection) {
    const struct {
        const char* what;
        std::vector<std::string> steps;
        std::vector<bool> dueAnswers;  // what each "due" answered
        Leave leave;
    } cases[] = {
        {"never asked", {}, {}, Leave::nothing},
        {"counted", {"count"}, {}, Leave::counted},
        {"waiting to be asked again", {"count", "retry"}, {}, Leave::channel},
        {"asked again after a retry", {"count", "retry", "due", "count"}, {true}, Leave::counted},
        {"its retry came, not yet asked", {"retry", "due"}, {true}, Leave::nothing},
        {"a retry comes once", {"retry", "due", "due"}, {true, false}, Leave::nothing},
    };
    // Each case starts from a fresh object. For "count", "retry", "due", "count" the leave would
    // answer counted, then channel, then nothing, then counted again, so the latest step decides.
    for (const auto& [what, steps, dueAnswers, leave] : cases) {
        Registration registration;
        std::vector<bool> answered;
        for (const std::string& step : steps) {
            // The same number, 7, is used in every step, so all steps of a case act on one
            // connection's entry.
            if (step == "count") registration.counting(7);
            if (step == "retry") registration.retrying(7);
            if (step == "due") answered.push_back(registration.retryDue(7));
        }
        EXPECT_EQ(answered, dueAnswers) << what;
        EXPECT_EQ(registration.leave(7), leave) << what;
        // The first leave takes the entry with it, so a connection closed twice cannot be taken
        // off Redis's count twice.
        EXPECT_EQ(registration.leave(7), Leave::nothing) << what << ": a second leave";
        // A retry already scheduled may come after the connection has left. It must be answered
        // false, or the connection would be asked for again.
        EXPECT_FALSE(registration.retryDue(7)) << what << ": a retry after its leave";
    }
}

// The rooms noted for this node are those it holds when it registers
// again; what Redis noted besides is cleared there, once each.
TEST(Registration, RegisteringAgainNotesTheRoomsHeldAndClearsTheRest) {
    const struct {
        const char* what;
        std::vector<std::string> notedBefore, held, notedThere, toClear;
    } cases[] = {
        {"the same rooms", {"a", "b"}, {"a", "b"}, {"a", "b"}, {}},
        {"Redis forgot everything", {"a"}, {"a"}, {}, {}},
        {"a room let go while Redis was away", {"a", "b"}, {"a"}, {"b", "a"}, {"b"}},
        {"named twice, cleared once", {}, {}, {"c", "c"}, {"c"}},
        {"a room entered meanwhile", {}, {"d"}, {"e"}, {"e"}},
    };
    for (const auto& [what, notedBefore, held, notedThere, toClear] : cases) {
        Registration registration;
        for (const std::string& roomId : notedBefore) registration.noted(roomId);
        // The call both answers what to clear and replaces the noted set. With held "a" and Redis
        // naming "b" and "a", only "b" is returned.
        EXPECT_EQ(registration.registerAgain(held, notedThere), toClear) << what;
        // All five ids are checked in every case, so a room that was noted before but let go, or
        // one that only Redis named, is seen to be absent as well.
        for (const std::string roomId : {"a", "b", "c", "d", "e"}) {
            const bool isHeld = std::find(held.begin(), held.end(), roomId) != held.end();
            EXPECT_EQ(registration.isNoted(roomId), isHeld) << what << ": " << roomId;
            // forget answers whether the room was noted and removes it, so isNoted has to be
            // checked first.
            EXPECT_EQ(registration.forget(roomId), isHeld) << what << ": forgetting " << roomId;
            EXPECT_FALSE(registration.forget(roomId)) << what << ": forgotten once";
        }
    }
}

// A room's registration answered: each member keeps its name or is
// evicted, and the other nodes hear what they were not told already.
TEST(Registration, EachMembersFateFollowsFromTheNamesTakenAndWhetherThisNodeWasPurged) {
    // Fates come back in the order of the owners. With "n/2" taken and no purge, only the middle
    // fate changes.
    const std::vector<std::string> owners{"n/1", "n/2", "n/3"};
    const struct {
        const char* what;
        std::unordered_set<std::string> taken;
        bool purged;
        std::vector<Fate> fates;
    } cases[] = {
        {"Redis kept every name", {}, false, {Fate::stays, Fate::stays, Fate::stays}},
        {"purged: every one rejoins", {}, true, {Fate::rejoins, Fate::rejoins, Fate::rejoins}},
        {"a name given away while Redis forgot this node",
         {"n/2"},
         false,
         {Fate::stays, Fate::evictedAndGone, Fate::stays}},
        {"a name given away after a purge, which told its leave",
         {"n/1", "n/3"},
         true,
         {Fate::evicted, Fate::rejoins, Fate::evicted}},
        {"an owner not here is nobody's fate", {"n/9"}, false, {Fate::stays, Fate::stays, Fate::stays}},
    };
    for (const auto& [what, taken, purged, fates] : cases) {
        // A taken name evicts its owner with or without a purge. The purge only changes the rest
        // from stays to rejoins, and evictedAndGone to evicted, since the other nodes have heard
        // of the leave by then.
        EXPECT_EQ(Registration::settle(owners, taken, purged), fates) << what;
    }
}

// Leaves Redis could not hear wait for the node's return, in order, unless
// a purge told them; registrations answered, and purges under way, count once.
TEST(Registration, WhatWaitsForRedisIsKeptUntilTakenOrToldOtherwise) {
    const Registration::UnheardLeave first{"r", "n/1", "alice"}, second{"s", "n/2", "bob"};
    for (const bool purged : {false, true}) {
        Registration registration;
        registration.leftUnheard(first);
        registration.leftUnheard(second);
        // Asking with purged set also discards the leaves that wait, which is why the take below
        // finds none in that case.
        EXPECT_EQ(registration.leavesToTell(purged), !purged);
        const std::vector<Registration::UnheardLeave> expected =
            purged ? std::vector<Registration::UnheardLeave>{} : std::vector{first, second};
        // Taking hands over the leaves oldest first and empties the list, so none is told twice.
        EXPECT_EQ(registration.takeUnheardLeaves(), expected) << purged;
        EXPECT_TRUE(registration.takeUnheardLeaves().empty()) << "taken once";
        EXPECT_FALSE(registration.leavesToTell(false));
    }

    Registration registration;
    EXPECT_FALSE(registration.pending());
    registration.asked();
    registration.asked();
    // Two were asked and one is answered, so one is still pending. A plain flag would already read
    // as finished here.
    registration.answered();
    EXPECT_TRUE(registration.pending()) << "one of two answered";
    registration.answered();
    EXPECT_FALSE(registration.pending());
    registration.answered();
    EXPECT_FALSE(registration.pending()) << "an answer more than asked leaves none pending";
    // This asks once more after the surplus answer. Had the count dropped to minus one, asking
    // would only bring it back to zero and nothing would seem pending.
    registration.asked();
    EXPECT_TRUE(registration.pending());

    EXPECT_TRUE(registration.startPurge("x"));
    EXPECT_FALSE(registration.startPurge("x")) << "under way already";
    // Purges are tracked by name, so "y" may start while "x" is still under way.
    EXPECT_TRUE(registration.startPurge("y"));
    // Finishing "x" frees that name only, and the same purge can then start again.
    registration.purgeDone("x");
    EXPECT_TRUE(registration.startPurge("x"));
}

}  // namespace
}  // namespace gocl::server::cluster

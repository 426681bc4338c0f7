#include <gtest/gtest.h>

#include "cluster/envelope.hpp"

namespace gocl::server::cluster {
namespace {

const std::string node = "0123456789abcdef";

TEST(Envelope, CarriesTheNodeTheCountAndTheMessage) {
    const std::string payload = envelopeHead(node, 0x1f2e) + "bob: hi\x01";
    const std::optional<Envelope> opened = openEnvelope(payload);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->node, node);
    EXPECT_EQ(opened->sequence, 0x1f2eu);
    EXPECT_EQ(opened->message, "bob: hi\x01");

    const std::string largestPayload = envelopeHead(node, UINT64_MAX);
    const std::optional<Envelope> largest = openEnvelope(largestPayload);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->sequence, UINT64_MAX);
    EXPECT_EQ(largest->message, "");
}

TEST(Envelope, TakesUncountedMessagesAndRefusesMalformedOnes) {
    // What Redis publishes itself, for a purge; the views point into it.
    const std::string purgePayload = node + std::string(uncounted) + "* ann left the room";
    const std::optional<Envelope> purge = openEnvelope(purgePayload);
    ASSERT_TRUE(purge);
    EXPECT_FALSE(purge->sequence);
    EXPECT_EQ(purge->message, "* ann left the room");
    for (const std::string& payload : {std::string(), node, node + "00000000000000", node + "000000000000000g",
                                       node + "-000000000000001", node + " 000000000000001"}) {
        EXPECT_FALSE(openEnvelope(payload)) << payload;
    }
}

TEST(LossCounter, CountsWhatASenderSkippedAndTellsWhatCameTwice) {
    struct Step {
        const char* room;
        const char* sender;
        std::uint64_t run;
        std::uint64_t place;
        std::uint64_t lost;
        bool repeated;
    };
    LossCounter counter;
    for (const Step& step : {
             Step{"r", "a", 1, 5, 0, false},   // joined mid-stream: nothing to compare with
             Step{"r", "a", 1, 6, 0, false},   // the next one
             Step{"r", "a", 1, 10, 3, false},  // 7, 8 and 9 never came
             Step{"r", "a", 1, 9, 0, true},    // sent again after a lost link
             Step{"r", "a", 1, 10, 0, true},   // and this one too
             Step{"r", "a", 1, 11, 0, false},  // then on as before
             Step{"r", "b", 2, 2, 0, false},   // another sender counts on its own
             Step{"s", "a", 3, 0, 0, false},   // and so does another room
             Step{"r", "a", 4, 0, 0, false},   // a began again: it left and came back
             Step{"r", "a", 4, 2, 1, false}, Step{"r", "a", 1, 12, 0, true},  // from the run before: stale
         }) {
        const auto noted = counter.note(step.room, step.sender, (step.run << runShift) | step.place);
        EXPECT_EQ(noted.lost, step.lost) << step.room << " " << step.sender << " " << step.run << "." << step.place;
        EXPECT_EQ(noted.repeated, step.repeated)
            << step.room << " " << step.sender << " " << step.run << "." << step.place;
    }
    counter.forget("r");
    EXPECT_EQ(counter.note("r", "a", 9).lost, 0u) << "a forgotten room starts afresh";
}

}  // namespace
}  // namespace gocl::server::cluster

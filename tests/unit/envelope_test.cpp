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

TEST(LossCounter, CountsWhatASenderSkippedPerRoom) {
    struct Step {
        const char* room;
        const char* sender;
        std::uint64_t sequence;
        std::uint64_t lost;
    };
    LossCounter counter;
    for (const Step& step : {
             Step{"r", "a", 5, 0},   // joined mid-stream: nothing to compare with
             Step{"r", "a", 6, 0},   // the next one
             Step{"r", "a", 10, 3},  // 7, 8 and 9 never came
             Step{"r", "b", 2, 0},   // another sender counts on its own
             Step{"s", "a", 0, 0},   // and so does another room
             Step{"r", "a", 0, 0},   // a began again: it left and came back
             Step{"r", "a", 2, 1},
         }) {
        EXPECT_EQ(counter.note(step.room, step.sender, step.sequence), step.lost)
            << step.room << " " << step.sender << " " << step.sequence;
    }
    counter.forget("r");
    EXPECT_EQ(counter.note("r", "a", 9), 0u) << "a forgotten room starts afresh";
}

}  // namespace
}  // namespace gocl::server::cluster

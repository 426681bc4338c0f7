#include <gtest/gtest.h>

#include "sent_records.hpp"

namespace gocl {
namespace {

// Three writes of 10, 20 and 30 typed bytes, each framed by 22 bytes, after
// a 500-byte handshake: the socket saw 532, 574 and 626 bytes in all.
SentRecords threeWrites() {
    SentRecords records;
    records.note(532, 10);
    records.note(574, 30);
    records.note(626, 60);
    return records;
}

TEST(SentRecords, CountsTypedBytesOfEveryWriteNotWhollyTaken) {
    struct Case {
        std::uint64_t wireNotTaken;
        std::uint64_t plainNotTaken;
    };
    const SentRecords records = threeWrites();
    for (const Case& c : {Case{0, 0}, Case{1, 30}, Case{52, 30}, Case{53, 50}, Case{94, 50}, Case{95, 60},
                          Case{126, 60}, Case{700, 60}}) {
        EXPECT_EQ(records.plainNotTaken(626, c.wireNotTaken), c.plainNotTaken) << c.wireNotTaken;
    }
}

TEST(SentRecords, ForgettingWhatWasTakenChangesNoCount) {
    SentRecords records = threeWrites();
    records.forgetTaken(626, 52);  // the first two writes are taken
    EXPECT_EQ(records.plainNotTaken(626, 52), 30u);
    EXPECT_EQ(records.plainNotTaken(626, 0), 0u);
    EXPECT_EQ(records.plainNotTaken(626, 94), 30u) << "a forgotten write cannot come back";
    records.note(650, 61);
    // Our goodbye's 30 bytes of framing follow the last write.
    EXPECT_EQ(records.plainNotTaken(680, 30), 0u);
    EXPECT_EQ(records.plainNotTaken(680, 31), 1u);
}

}  // namespace
}  // namespace gocl

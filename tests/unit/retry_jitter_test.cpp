/*
 * Checks that `jittered` turns a back-off and a 32-bit draw into a wait from half the back-off up
 * to all of it, with draw 0 giving the full time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "cluster/redis_link.hpp"

namespace gocl::server::cluster {
namespace {

using std::chrono::milliseconds;

TEST(RetryJitter, WaitsBetweenHalfTheBackOffAndAllOfItSpreadAcrossTheDraws) {
    constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    for (const milliseconds backOff : {milliseconds(100), milliseconds(5000), milliseconds(1)}) {
        EXPECT_EQ(jittered(backOff, 0), backOff);
        EXPECT_GE(jittered(backOff, most), backOff / 2) << backOff.count();
        std::set<milliseconds::rep> seen;
        // The counter has 64 bits because a 32-bit one would wrap before passing `most` and loop
        // for ever. The step is 268435455, which gives 17 draws from 0 to 4294967280.
        for (std::uint64_t draw = 0; draw <= most; draw += most / 16) {
            const milliseconds wait = jittered(backOff, static_cast<std::uint32_t>(draw));
            EXPECT_LE(wait, backOff);
            EXPECT_GE(wait, backOff / 2);
            seen.insert(wait.count());
        }
        // A back-off of 1 ms allows only waits of 0 and 1 ms, too few to show a spread.
        if (backOff >= milliseconds(100)) {
            EXPECT_GE(seen.size(), 16u) << "the draws spread the waits";
        }
    }
}

}  // namespace
}  // namespace gocl::server::cluster

/*
 * Drives TalkRate with hand-made time points instead of a running clock, so allowances and waits
 * come out exact.
 */
#include <gtest/gtest.h>

#include "talk_rate.hpp"

namespace gocl::server {
namespace {

using namespace std::chrono_literals;

TEST(TalkRate, SavesUpToItsBurstAndRefillsAtItsRate) {
    const TalkRate::Clock::time_point start{};
    TalkRate rate(1000, 4000, start);
    EXPECT_EQ(rate.allowance(start), 4000u) << "a quiet talker starts with its burst";
    rate.spend(4000);
    EXPECT_EQ(rate.allowance(start), 0u);
    // At 1000 bytes a second one byte takes 1 ms, which is the wait once the balance is spent.
    EXPECT_EQ(rate.untilMore(), 1ms);
    EXPECT_EQ(rate.allowance(start + 500ms), 500u);
    rate.spend(500);
    EXPECT_EQ(rate.allowance(start + 1h), 4000u) << "never more than the burst, however long it was quiet";
    // A clock read out of order never takes what was saved back.
    rate.spend(1000);
    EXPECT_EQ(rate.allowance(start), 3000u);
}

TEST(TalkRate, ASlowRateWaitsForAWholeByte) {
    const TalkRate::Clock::time_point start{};
    TalkRate rate(2, 1, start);
    rate.spend(1);
    // At 2 bytes a second a whole byte takes 500 ms. Asking at 499 ms yields nothing, yet must not
    // lose the time already earned, or the byte would be missing 1 ms later.
    EXPECT_EQ(rate.untilMore(), 500ms);
    EXPECT_EQ(rate.allowance(start + 499ms), 0u);
    EXPECT_EQ(rate.allowance(start + 500ms), 1u);
}

}  // namespace
}  // namespace gocl::server

/*
 * Replays short timelines of a socket send against a SendWatch, to find the millisecond at which
 * it first calls the send stalled, then checks how a text setting becomes the limit itself. Each
 * case feeds its events in order to one fresh watch. Wait and taken-bytes events change what the
 * watch knows; a check asks for its verdict. A check is an input too, because the acknowledged
 * count it passes is what later counts are compared with.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/send_watch.hpp"

namespace gocl::platform {
namespace {

using namespace std::chrono_literals;

// One event of a send, at a time in milliseconds after the first one.
struct Event {
    enum Kind { took, blocked, check } kind;
    long long atMs = 0;
    std::optional<std::uint64_t> acknowledged;  // for a check
    bool stalled = false;                       // what a check must say
};

struct WatchCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<Event> events;
};

// The time only documents the case: the watch is told of taken bytes without a date.
Event took(long long atMs) { return {Event::took, atMs, std::nullopt, false}; }
Event blocked(long long atMs) { return {Event::blocked, atMs, std::nullopt, false}; }
Event check(long long atMs, std::optional<std::uint64_t> acknowledged = std::nullopt, bool stalled = false) {
    return {Event::check, atMs, acknowledged, stalled};
}

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

// Asked of the code under test, so the boundary checks follow the limit in force. It must exceed
// 20000 ms, because one case waits that long and expects no stall.
const long long limitMs = std::chrono::milliseconds(sendStallLimit()).count();

class Watch : public testing::TestWithParam<WatchCase> {};

TEST_P(Watch, GivesUpOnlyAfterTheLimitWithoutProgress) {
    SendWatch watch;
    // Times are computed from this fixed point and handed in, so nothing sleeps.
    const SendWatch::Clock::time_point start{1h};
    for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
        const Event& event = GetParam().events[i];
        const auto at = start + std::chrono::milliseconds(event.atMs);
        switch (event.kind) {
            case Event::took:
                watch.tookBytes();
                break;
            case Event::blocked:
                watch.blocked(at);
                break;
            case Event::check:
                EXPECT_EQ(watch.stalled(at, event.acknowledged), event.stalled) << "event " << i;
                break;
        }
    }
}

// A send is stalled once exactly the limit has passed, hence the pairs one millisecond apart. With
// bytes taken at 20000 and the next wait at 20001, the count restarts at 20001: limit + 20000
// still passes and limit + 20001 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Watch,
    testing::Values(
        WatchCase{"nothing_taken_from_the_first_wait",
                  {blocked(0), check(limitMs - 1), check(limitMs, std::nullopt, true)}},
        WatchCase{"bytes_taken_before_the_first_wait_count_from_it",
                  {took(0), blocked(10), check(limitMs + 9), check(limitMs + 10, std::nullopt, true)}},
        WatchCase{"bytes_taken_are_dated_by_the_next_wait",
                  {blocked(0), check(20000), took(20000), blocked(20001), check(limitMs + 20000),
                   check(limitMs + 20001, std::nullopt, true)}},
        WatchCase{"waiting_again_without_progress_does_not_start_over",
                  {blocked(0), blocked(20000), check(limitMs, std::nullopt, true)}},
        WatchCase{"acknowledgements_going_up_are_progress",
                  {blocked(0), check(10000, 100), check(25000, 200), check(limitMs + 24999, 200),
                   check(limitMs + 25000, 200, true)}},
        WatchCase{"the_first_count_seen_is_no_progress", {blocked(0), check(10000, 500), check(limitMs, 500, true)}},
        WatchCase{"a_count_that_stays_or_falls_is_no_progress",
                  {blocked(0), check(1000, 300), check(2000, 300), check(3000, 200), check(limitMs, 200, true)}}),
    [](const testing::TestParamInfo<WatchCase>& param) { return std::string(param.param.name); });

// A value out of range gives the default and is not clamped: 30 is accepted, 31 is not cut down to
// 30.
TEST(SendStall, OnlyAWholeCountOfSecondsWithinTheLimitShortensIt) {
    using std::chrono::seconds;
    struct Case {
        const char* setting;
        seconds limit;
    };
    for (const Case& c : {Case{nullptr, sendStallDefault}, Case{"", sendStallDefault}, Case{"8", seconds(8)},
                          Case{"1", seconds(1)}, Case{"30", seconds(30)}, Case{"31", sendStallDefault},
                          Case{"0", sendStallDefault}, Case{"-5", sendStallDefault}, Case{"8s", sendStallDefault},
                          Case{" 8", sendStallDefault}, Case{"99999999999", sendStallDefault}}) {
        EXPECT_EQ(sendStallFrom(c.setting), c.limit) << (c.setting != nullptr ? c.setting : "unset");
    }
}

}  // namespace
}  // namespace gocl::platform

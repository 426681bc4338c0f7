/*
 * Checks bans on networks, from the duration an operator types to the file that keeps them. A
 * duration becomes seconds and seconds become text again; a Bans table matches addresses against
 * its networks at a time the caller passes in, so expiry is tested without waiting; and lists of
 * bans go to text and back, then to disk and back. A failed read or save gives an empty result or
 * false and puts its reason into an error string, whose wording is checked too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bans.hpp"

namespace gocl::server {
namespace {

// Bad text fails the test but does not stop it, so a default prefix stands in for the missing one.
AddressPrefix network(std::string_view text) {
    const std::optional<AddressPrefix> prefix = parseAddressPrefix(text);
    EXPECT_TRUE(prefix) << text;
    return prefix.value_or(AddressPrefix{});
}

// The refusal of `text` as no duration at all.
std::string notADuration(const std::string& text) {
    return "not a duration: " + text + " (a number and s, m, h or d: 90s, 30m, 2h, 7d)";
}

TEST(BanDuration, ReadsOneNumberOfOneUnit) {
    const std::string tooLong = "a duration of at most 3650d";
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
        std::string error;  // when refused
    };
    // The bound is 3650 days, so 87601h is one hour over (3650 * 24 = 87600). The number of twenty
    // nines does not fit in 64 bits and is refused as no duration, not as too long. The last text
    // holds an escape byte, so the message says "that" instead of repeating it.
    for (const Case& c : {
             Case{"90s", 90, ""},
             Case{"30m", 1800, ""},
             Case{"2h", 7200, ""},
             Case{"7d", 604800, ""},
             Case{"1s", 1, ""},
             Case{"3650d", 3650 * 86400, ""},
             Case{"3651d", std::nullopt, tooLong},
             Case{"4000d", std::nullopt, tooLong},
             Case{"87601h", std::nullopt, tooLong},
             Case{"99999999999999999999s", std::nullopt, notADuration("99999999999999999999s")},
             Case{"0s", std::nullopt, notADuration("0s")},
             Case{"", std::nullopt, notADuration("")},
             Case{"s", std::nullopt, notADuration("s")},
             Case{"30", std::nullopt, notADuration("30")},
             Case{"30x", std::nullopt, notADuration("30x")},
             Case{"-5m", std::nullopt, notADuration("-5m")},
             Case{"+5m", std::nullopt, notADuration("+5m")},
             Case{"1h30m", std::nullopt, notADuration("1h30m")},
             Case{" 5m", std::nullopt, notADuration(" 5m")},
             Case{"5M", std::nullopt, notADuration("5M")},
             Case{"5\x1b[2Jm", std::nullopt, notADuration("that")},
         }) {
        // Filled beforehand to show that a successful parse clears the error: the accepted rows
        // expect it empty.
        std::string error = "left from before";
        const auto read = parseBanDuration(c.text, error);
        ASSERT_EQ(read.has_value(), c.seconds.has_value()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (read) {
            EXPECT_EQ(read->count(), *c.seconds) << c.text;
        }
    }
}

TEST(BanDuration, WhatIsLeftShowsItsTwoLargestUnits) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The second unit is the one right below the first, and is left out when zero: 86400 + 59 is 1
    // day, 0 hours and 59 seconds, shown as 1d and not as 1d 59s. 90061 is 1d 1h 1m 1s and loses
    // its last two units.
    for (const Case& c : {Case{0, "0s"}, Case{59, "59s"}, Case{60, "1m"}, Case{3599, "59m 59s"}, Case{3600, "1h"},
                          Case{3661, "1h 1m"}, Case{90061, "1d 1h"}, Case{86400 + 59, "1d"}}) {
        EXPECT_EQ(banDurationText(c.seconds), c.text) << c.seconds;
    }
}

TEST(Bans, FindsTheNetworkHoldingAnAddressUntilItsBanEnds) {
    Bans bans;
    EXPECT_EQ(bans.add(Ban{network("127.0.0.0/30"), 1000, "flood"}), Bans::Added::added);
    EXPECT_EQ(bans.add(Ban{network("2001:db8::/32"), std::nullopt, ""}), Bans::Added::added);
    const auto at = [&](std::string_view address, std::int64_t now) {
        return bans.find(asio::ip::make_address(address), now) != nullptr;
    };
    EXPECT_TRUE(at("127.0.0.3", 999));
    EXPECT_TRUE(at("::ffff:127.0.0.2", 999)) << "a dual-stack listener's view of IPv4";
    EXPECT_FALSE(at("127.0.0.4", 999));
    EXPECT_TRUE(at("2001:db8:1::5", 999));
    EXPECT_FALSE(at("2001:db9::5", 999));
    // Ended: gone, and stays gone.
    EXPECT_FALSE(at("127.0.0.3", 1000));
    // Asked as of time 0, when the ban until 1000 would still be running, so a size of 1 shows
    // that the lookup at 1000 took it out of the table.
    EXPECT_EQ(bans.all(0).size(), 1u);
    EXPECT_TRUE(at("2001:db8::1", 1'000'000'000));
}

TEST(Bans, ASecondBanOnANetworkReplacesItAndTheTableIsBounded) {
    Bans bans;
    EXPECT_EQ(bans.add(Ban{network("10.0.0.0/8"), 50, "a"}), Bans::Added::added);
    EXPECT_EQ(bans.add(Ban{network("10.0.0.0/8"), std::nullopt, "b"}), Bans::Added::replaced);
    // Time 100 is past the first ban's end of 50, so finding one here shows that the replacement
    // took over the end as well as the reason.
    ASSERT_EQ(bans.all(100).size(), 1u);
    EXPECT_EQ(bans.all(100)[0].reason, "b");
    EXPECT_TRUE(bans.remove(network("10.0.0.0/8")));
    EXPECT_FALSE(bans.remove(network("10.0.0.0/8")));
    // Fills the table with distinct addresses, i = 258 giving 10.0.1.2. The removal above left it
    // empty, so exactly bansLimit of them must fit.
    for (std::size_t i = 0; i < bansLimit; ++i) {
        const std::string address =
            "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        ASSERT_EQ(bans.add(Ban{network(address), std::nullopt, ""}), Bans::Added::added) << i;
    }
    EXPECT_EQ(bans.add(Ban{network("192.0.2.1"), std::nullopt, ""}), Bans::Added::full);
    EXPECT_EQ(bans.add(Ban{network("10.0.0.7"), 5, "again"}), Bans::Added::replaced) << "a replacement adds none";
}

TEST(BansFile, WhatIsWrittenReadsBackAndEndedBansAreDropped) {
    const std::vector<Ban> written{Ban{network("127.0.0.2"), 2000, "spamming links"},
                                   Ban{network("2001:db8::/48"), std::nullopt, ""},
                                   Ban{network("198.51.100.0/24"), 1500, "gone by then"}};
    const std::string text = bansFileText(written);
    EXPECT_TRUE(text.starts_with("# ")) << text;
    // A bare address is written with its /32, a ban without end as "-", and an empty reason still
    // leaves the tab before it, so both lines have two tabs.
    EXPECT_NE(text.find("\n127.0.0.2/32\t2000\tspamming links\n2001:db8::/48\t-\t\n"), std::string::npos) << text;
    std::string error;
    const auto read = readBansFileText(text, 1000, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, written);
    const auto later = readBansFileText(text, 1500, error);
    ASSERT_TRUE(later) << error;
    EXPECT_EQ(*later, (std::vector<Ban>{written[0], written[1]}));
}

TEST(BansFile, ALineThatIsNotABanIsRefusedWithItsNumber) {
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : {
             Case{"# bans\n10.0.0.0/8\t-\n", "2: not NETWORK, TAB, UNTIL, TAB, REASON"},
             Case{"10.0.0.1/8\t-\t\n", "1: not an address or network: 10.0.0.1/8"},
             Case{"\n\nexample.org\t-\t\n", "3: not an address or network: example.org"},
             Case{"10.0.0.0/8\tsoon\t\n", "1: not a time: soon"},
             Case{"10.0.0.0/8\t-5\t\n", "1: not a time: -5"},
             Case{"10.0.0.0/8\t-\t\x1b[2J\n", "1: the reason holds a control character"},
             Case{"10.0.0.0/8\t-\ta\n10.0.0.0/8\t9\tb\n", "2: a second ban on 10.0.0.0/8"},
             Case{"10.0.0.0/8\t-\t", "1: the last line has no line feed"},
         }) {
        std::string error;
        EXPECT_FALSE(readBansFileText(c.text, 0, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

class BansOnDisk : public testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("gocl-bans-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name. The test's name in the
        // folder keeps the tests of this fixture apart.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = (folder / "bans").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::string path;
};

TEST_F(BansOnDisk, NoFileIsNoBanAndASavedFileLoadsBack) {
    std::string error;
    const auto none = loadBansFile(path, 0, error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
    const std::vector<Ban> bans{Ban{network("127.0.0.0/24"), std::nullopt, "why"}};
    ASSERT_TRUE(saveBansFile(path, bans, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    const auto loaded = loadBansFile(path, 0, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(*loaded, bans);
}

TEST_F(BansOnDisk, AFileThatIsNoListOfBansIsRefusedWithItsPathAndWhyAndLeftAsItIs) {
    enum class Kind { text, sparse, directory, fifo };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;   // of the file
        std::string error;  // after the path
    };
    // Past the most bans that may be, each with the longest reason.
    const std::size_t bound = bansLimit * (4096 + 64);
    for (const Case& c : {
             Case{"broken", Kind::text, "# bans\n127.0.0.0/24\tnever\t\n", ":2: not a time: never"},
             Case{"too large", Kind::sparse, "# bans\n", ": longer than " + std::to_string(bound) + " bytes"},
             Case{"folder", Kind::directory, "", ": not a regular file"},
             // A FIFO nobody writes to would hold the start for ever.
             Case{"fifo", Kind::fifo, "", ": not a regular file"},
         }) {
        // The rows share one path but put a different kind of thing there, so the previous one has
        // to go first.
        std::filesystem::remove_all(path);
        if (c.kind == Kind::text || c.kind == Kind::sparse) std::ofstream(path, std::ios::binary) << c.text;
        // Grows the file with zeros to one byte past the bound, without writing that much from
        // here.
        if (c.kind == Kind::sparse) std::filesystem::resize_file(path, bound + 1);
        if (c.kind == Kind::directory) std::filesystem::create_directory(path);
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        std::string error;
        // A read that waits on the FIFO is freed by a writer coming and going,
        // and the row fails instead of hanging.
        auto loading = std::async(std::launch::async, [&] { return loadBansFile(path, 0, error).has_value(); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waited on " << c.name;
            // With a reader waiting, this open succeeds, and the close gives the reader its end of
            // file. With nobody reading, O_NONBLOCK makes it fail at once instead of waiting in
            // turn.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // get() waits for the load to end, which has to come before error is read, since the other
        // thread writes it.
        EXPECT_FALSE(loading.get()) << c.name;
        EXPECT_EQ(error, path + c.error) << c.name;
        if (c.kind != Kind::text) continue;
        std::ifstream again(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), c.text) << c.name;
    }
}

TEST_F(BansOnDisk, SavingIntoAFolderThatIsNotThereFailsWithWhy) {
    std::string error;
    EXPECT_FALSE(saveBansFile((folder / "missing" / "bans").string(), {}, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace gocl::server

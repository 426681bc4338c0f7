#include <gtest/gtest.h>

#include <array>
#include <set>

#include "room_id.hpp"

namespace gocl {
namespace {

TEST(GenerateRandomString, DrawsOnlyFromTheAlphabet) {
    for (std::int64_t seed : {0LL, 1LL, -1LL, 1765770000123456789LL}) {
        const std::string id = generateRandomString(seed);
        EXPECT_EQ(id.size(), roomIdLength);
        EXPECT_EQ(id.find_first_not_of(roomIdAlphabet), std::string::npos) << id;
    }
    EXPECT_EQ(generateRandomString().size(), roomIdLength);
}

TEST(GenerateRandomString, SameSeedSameIdentifier) {
    EXPECT_EQ(generateRandomString(42), generateRandomString(42));
    EXPECT_NE(generateRandomString(42), generateRandomString(43));
}

TEST(GenerateRandomString, EveryCharacterIsEquallyLikely) {
    // 2000 identifiers give 256,000 draws, about 4129 per character. A
    // chi-square statistic over 61 degrees of freedom passes 150 with a
    // probability below 1e-9, so a fair generator cannot fail by accident and
    // a generator that skips or favours a character cannot pass.
    std::array<long, 62> counts{};
    constexpr int identifiers = 2000;
    for (int seed = 0; seed < identifiers; ++seed) {
        for (char c : generateRandomString(seed)) ++counts[roomIdAlphabet.find(c)];
    }
    const double expected = identifiers * static_cast<double>(roomIdLength) / 62.0;
    double chiSquare = 0;
    for (long count : counts) chiSquare += (count - expected) * (count - expected) / expected;
    EXPECT_LT(chiSquare, 150.0);
}

TEST(GenerateRandomString, ClockSeedsDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.insert(generateRandomString());
    EXPECT_GT(ids.size(), 1u);
}

}  // namespace
}  // namespace gocl

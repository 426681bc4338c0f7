#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "room_id.hpp"

namespace gocl {
namespace {

// A source that hands out `bytes` in order, again and again.
RandomSource repeating(std::vector<unsigned char> bytes) {
    auto next = std::make_shared<std::size_t>(0);
    return [bytes = std::move(bytes), next](std::span<unsigned char> buffer) -> std::optional<Error> {
        for (unsigned char& byte : buffer) byte = bytes[(*next)++ % bytes.size()];
        return std::nullopt;
    };
}

TEST(GenerateRandomString, MapsEachAcceptedByteToOneCharacter) {
    // 0 -> 'a', 61 -> '9', 62 -> 'a' again, 247 -> '9'; 248 to 255 would make
    // the first eight characters likelier and are skipped.
    const Result<std::string> id = generateRandomString(repeating({0, 248, 61, 255, 62, 250, 247, 25, 26}));
    ASSERT_FALSE(id.error);
    ASSERT_EQ(id.value.size(), roomIdLength);
    EXPECT_EQ(id.value.substr(0, 12), "a9a9zAa9a9zA");
}

TEST(GenerateRandomString, KeepsDrawingWhileBytesAreSkipped) {
    // Only one byte in 64 is usable, so one identifier needs many batches.
    std::vector<unsigned char> mostlySkipped(64, 255);
    mostlySkipped[63] = 30;
    const Result<std::string> id = generateRandomString(repeating(mostlySkipped));
    ASSERT_FALSE(id.error);
    EXPECT_EQ(id.value, std::string(roomIdLength, 'E'));
}

TEST(GenerateRandomString, ReportsAFailingSourceInsteadOfGuessing) {
    const Result<std::string> id =
        generateRandomString([](std::span<unsigned char>) -> std::optional<Error> { return Error{"no entropy"}; });
    ASSERT_TRUE(id.error);
    EXPECT_EQ(id.error->text, "no entropy");
}

TEST(GenerateRandomString, SystemIdentifiersUseTheAlphabetAndNeverRepeat) {
    // Calls in quick succession, many within the same clock tick, must still
    // differ: nothing of the identifier comes from the time.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const Result<std::string> id = generateRandomString();
        ASSERT_FALSE(id.error) << id.error->text;
        ASSERT_EQ(id.value.size(), roomIdLength);
        ASSERT_EQ(id.value.find_first_not_of(roomIdAlphabet), std::string::npos) << id.value;
        ids.insert(id.value);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(GenerateRandomString, EveryCharacterIsEquallyLikely) {
    // 2000 identifiers give 256,000 draws, about 4129 per character. A
    // chi-square statistic over 61 degrees of freedom passes 150 with a
    // probability below 1e-9, so a fair generator cannot fail by accident and
    // one that skips or favours a character cannot pass.
    std::array<long, 62> counts{};
    constexpr int identifiers = 2000;
    for (int i = 0; i < identifiers; ++i) {
        const Result<std::string> id = generateRandomString();
        ASSERT_FALSE(id.error);
        for (char c : id.value) ++counts[roomIdAlphabet.find(c)];
    }
    const double expected = identifiers * static_cast<double>(roomIdLength) / 62.0;
    double chiSquare = 0;
    for (long count : counts) chiSquare += (count - expected) * (count - expected) / expected;
    EXPECT_LT(chiSquare, 150.0);
}

}  // namespace
}  // namespace gocl

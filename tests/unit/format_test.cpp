/*
 * Checks that formatting treats arguments as data and handles the extremes of 64-bit integers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format.hpp"

namespace gocl {
namespace {

TEST(FormatMessage, InsertsTextBytesUnchanged) {
    const std::string withZero("a\0b%s%d", 7);
    // The length 7 keeps the zero byte, and the argument's own %s and %d must come out as plain
    // text.
    EXPECT_EQ(formatMessage("[%s]", {withZero}), "[" + withZero + "]");
    EXPECT_EQ(formatMessage("Roommate: %s\n", {"\xff\xfe"}), "Roommate: \xff\xfe\n");
}

TEST(FormatMessage, WritesIntegersInPlainDecimal) {
    EXPECT_EQ(formatMessage("(%d)", {0}), "(0)");
    EXPECT_EQ(formatMessage("(%d)", {-12}), "(-12)");
    // This value has no positive int64_t counterpart, so negating it first would overflow.
    EXPECT_EQ(formatMessage("%d", {INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(formatMessage("%d", {INT64_MAX}), "9223372036854775807");
}

TEST(FormatMessage, FillsPlaceholdersInOrder) {
    EXPECT_EQ(formatMessage("remote %s\nlocal %s\n", {"r", "l"}), "remote r\nlocal l\n");
    EXPECT_EQ(formatMessage("100%% %s", {"sure"}), "100% sure");
    EXPECT_EQ(formatMessage("no placeholders", {}), "no placeholders");
}

}  // namespace
}  // namespace gocl

/*
 * Checks that systemErrorText gives the C library's wording for three errno values and still
 * returns some text for the number 123456.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system_error_posix.hpp"

namespace gocl::platform {
namespace {

TEST(SystemErrorText, GivesTheLibrarysWords) {
    EXPECT_EQ(systemErrorText(ECONNRESET), "Connection reset by peer");
    EXPECT_EQ(systemErrorText(EPIPE), "Broken pipe");
    EXPECT_EQ(systemErrorText(EISDIR), "Is a directory");
    EXPECT_FALSE(systemErrorText(123456).empty());
}

}  // namespace
}  // namespace gocl::platform

/*
 * Checks how raw fingerprint bytes are written out as text for people to read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fingerprint.hpp"

namespace gocl {
namespace {

TEST(FingerprintText, WritesEachByteAsTwoCapitalDigitsBetweenColons) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    for (const Case& c : {Case{{}, ""}, Case{{0x00}, "00"}, Case{{0x0F, 0xF0}, "0F:F0"},
                          Case{{0xAB, 0x05, 0xFF, 0x10}, "AB:05:FF:10"}}) {
        // An empty vector's data() may be null, so the length alone must prevent a read.
        EXPECT_EQ(fingerprintText(c.bytes.data(), c.bytes.size()), c.text) << c.text;
    }
}

}  // namespace
}  // namespace gocl

#include <gtest/gtest.h>

#include "address.hpp"
#include "known_servers.hpp"

namespace gocl {
namespace {

constexpr std::string_view known =
    "# pinned by hand\n"
    "\n"
    "chat.example:7453 AA:BB\n"
    "  [::1]:7453\tcc:dd  \r\n"
    "chat.example:74531 EE:FF\n"
    "malformed-line\n";

TEST(KnownServers, FindsThePinOfExactlyThatServer) {
    EXPECT_EQ(pinnedFingerprint(known, "chat.example:7453"), "AA:BB");
    EXPECT_EQ(pinnedFingerprint(known, "[::1]:7453"), "CC:DD") << "blanks, CR and small letters are not part of it";
    EXPECT_EQ(pinnedFingerprint(known, "chat.example:74531"), "EE:FF");
    EXPECT_EQ(pinnedFingerprint(known, "chat.example:745"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint(known, "# pinned"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint(known, "malformed-line"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint("", "chat.example:7453"), std::nullopt);
}

TEST(KnownServers, APinReplacesTheOldOneAndKeepsTheRest) {
    const std::string updated = withPin(known, "chat.example:7453", "11:22");
    EXPECT_EQ(pinnedFingerprint(updated, "chat.example:7453"), "11:22");
    EXPECT_EQ(pinnedFingerprint(updated, "chat.example:74531"), "EE:FF");
    EXPECT_NE(updated.find("# pinned by hand\n\n"), std::string::npos);
    EXPECT_EQ(updated.find("AA:BB"), std::string::npos);
    EXPECT_EQ(withPin("no final line feed", "a:1", "FF"), "no final line feed\na:1 FF\n");
}

TEST(KnownServers, APinOutranksTheTrustStore) {
    struct Case {
        bool storeVouches;
        std::optional<std::string> pin;
        TrustVerdict verdict;
    };
    for (const Case& c :
         {Case{true, std::nullopt, TrustVerdict::trusted}, Case{false, std::nullopt, TrustVerdict::unknown},
          Case{false, "AA:BB", TrustVerdict::pinned}, Case{true, "AA:BB", TrustVerdict::pinned},
          Case{true, "11:22", TrustVerdict::changed}, Case{false, "11:22", TrustVerdict::changed}}) {
        EXPECT_EQ(judgeCertificate(c.storeVouches, c.pin, "AA:BB"), c.verdict)
            << c.storeVouches << " " << c.pin.value_or("none");
    }
}

TEST(Scheme, OnlyALeadingTlsSchemeSecures) {
    struct Case {
        std::string_view address;
        bool secured;
        std::string_view rest;
    };
    for (const Case& c :
         {Case{"tls://chat.example:7453", true, "chat.example:7453"}, Case{"TLS://[::1]:7453", true, "[::1]:7453"},
          Case{"chat.example:7453", false, "chat.example:7453"}, Case{"tls:/x:1", false, "tls:/x:1"},
          Case{"tcp://x:1", false, "tcp://x:1"}, Case{"tls://", true, ""}, Case{"tls:", false, "tls:"}}) {
        const Scheme scheme = splitScheme(c.address);
        EXPECT_EQ(scheme.secured, c.secured) << c.address;
        EXPECT_EQ(scheme.rest, c.rest) << c.address;
    }
}

}  // namespace
}  // namespace gocl

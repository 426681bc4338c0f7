/*
 * Follows the way a client decides whether to trust a server, one helper at a time. An address
 * loses its scheme, the rest is brought to a single spelling, that spelling finds a pinned
 * fingerprint in a list text, and the pin is then weighed against the trust store's answer. The
 * tests pass literal text straight to each helper, so the list and its additions are plain strings
 * here.
 */
#include <gtest/gtest.h>

#include "address.hpp"
#include "known_servers.hpp"
#include "server_key.hpp"

namespace gocl {
namespace {

// Holds one line for each reading rule: a comment, an empty line, a plain entry, an entry wrapped
// in blanks with a tab and a CR, a port that starts with another entry's port, and a line without
// a fingerprint.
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
    // 745 begins both ports listed for this host, 7453 and 74531, so a lookup that compared
    // prefixes would find a pin here.
    EXPECT_EQ(pinnedFingerprint(known, "chat.example:745"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint(known, "# pinned"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint(known, "malformed-line"), std::nullopt);
    EXPECT_EQ(pinnedFingerprint("", "chat.example:7453"), std::nullopt);
}

TEST(KnownServers, AHandWrittenLineIsReadUnderItsKey) {
    // Here the list holds the unusual spellings and the queries below are already keys. Capitals,
    // a leading zero in the port, a longer IPv6 form and a left-out host must therefore be settled
    // while the list is read: ":80" is found as "localhost:80".
    constexpr std::string_view handWritten = "Chat.Example:07453 AA:BB\n[0:0::1]:7453 CC:DD\n:80 EE:FF\n";
    EXPECT_EQ(pinnedFingerprint(handWritten, "chat.example:7453"), "AA:BB");
    EXPECT_EQ(pinnedFingerprint(handWritten, "[::1]:7453"), "CC:DD");
    EXPECT_EQ(pinnedFingerprint(handWritten, "localhost:80"), "EE:FF");
}

TEST(KnownServers, APinIsAppendedOnALineOfItsOwn) {
    EXPECT_EQ(pinAddition("", "a:1", "FF"), "a:1 FF\n");
    EXPECT_EQ(pinAddition("# mine\n", "a:1", "FF"), "a:1 FF\n");
    // Without the leading line feed the addition would join the last line as "no final line
    // feeda:1 FF", and no entry for a:1 could be found.
    EXPECT_EQ(pinAddition("no final line feed", "a:1", "FF"), "\na:1 FF\n");
}

TEST(ServerKey, EverySpellingOfOneServerIsOneKey) {
    struct Case {
        std::string_view written;
        // Is nullopt where host and port cannot be told apart: there is no colon, or an IPv6
        // address stands without its brackets. In "[2001:DB8:0:0:1::1]" two runs of two zero
        // groups tie, and the key shortens the first.
        std::optional<std::string> key;
    };
    for (const Case& c : {
             Case{"localhost:7611", "localhost:7611"},
             Case{"LOCALHOST:7611", "localhost:7611"},
             Case{"localhost:07611", "localhost:7611"},
             Case{":7611", "localhost:7611"},
             Case{"[::1]:7611", "[::1]:7611"},
             Case{"[0::1]:7611", "[::1]:7611"},
             Case{"[0:0:0:0:0:0:0:1]:7611", "[::1]:7611"},
             Case{"[2001:DB8:0:0:1::1]:1", "[2001:db8::1:0:0:1]:1"},
             Case{"[::ffff:127.0.0.1]:1", "[127.0.0.1]:1"},
             Case{"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
             Case{"127.0.0.1:00080", "127.0.0.1:80"},
             Case{"chat.example:HTTPS", "chat.example:https"},
             // Not literals: kept apart from the addresses they look like.
             Case{"127.000.0.1:1", "127.000.0.1:1"},
             Case{"[1::2::3]:1", "[1::2::3]:1"},
             Case{"[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7:8:9]:1"},
             Case{"no-port", std::nullopt},
             Case{"::1:7611", std::nullopt},
         }) {
        EXPECT_EQ(serverKey(c.written), c.key) << c.written;
    }
}

TEST(KnownServers, APinOutranksTheTrustStore) {
    struct Case {
        bool storeVouches;
        std::optional<std::string> pin;
        TrustVerdict verdict;
    };
    // With a pin the store's answer changes nothing: an equal fingerprint gives `pinned` and a
    // different one `changed`, for both values of `storeVouches`. The store decides only where the
    // pin is nullopt.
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

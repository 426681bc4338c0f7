/*
 * Runs parseCommandLine on argument lists and checks the action, the settings or the problem it
 * returns. Accepted lines must give the action serve with the settings filled in, and refused ones
 * usageError with a sentence naming what is at fault. Some rules span several options, such as
 * files that need a listener, and are tried with the options in differing orders. Some defaults
 * are checked against the help text as well, and further tests cover address prefixes and the
 * cluster timings that the settings carry.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "command_line.hpp"

namespace gocl::server {
namespace {

using Action = CommandLine::Action;

// First reads options that are set, then an empty command line for the defaults. Comparing the two
// parts shows that a value such as 0 for --max-per-address comes from the option, the default
// being 32.
TEST(ServerCommandLine, ReadsTheAddressAndLimits) {
    const CommandLine line =
        parseCommandLine({"[::1]:0", "--handshake-ms", "500", "--stall-ms", "86400000", "--output-limit", "524288",
                          "--max-per-address", "0", "--max-handshakes", "0", "--max-connections", "100"});
    ASSERT_EQ(line.action, Action::serve);
    // ASSERT ends the test here on a wrong count, since the lines below index the vector.
    ASSERT_EQ(line.settings.listeners.size(), 1U);
    // The brackets mark where an IPv6 host ends and are not part of it.
    EXPECT_EQ(line.settings.listeners[0].address.host, "::1");
    EXPECT_EQ(line.settings.listeners[0].address.port, "0");
    EXPECT_EQ(line.settings.handshakeLimit, std::chrono::milliseconds(500));
    // --tls-handshake-ms is refused without --tls, and --tls without its certificate and key, so
    // the shortest valid line needs all of them.
    EXPECT_EQ(
        parseCommandLine({"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-handshake-ms", "250"})
            .settings.tlsHandshakeLimit,
        std::chrono::milliseconds(250));
    // 86400000 ms is exactly 24 hours. One more than that is refused for --handshake-ms in the
    // test of refusals.
    EXPECT_EQ(line.settings.stallLimit, std::chrono::hours(24));
    // 524288 is the smallest limit accepted; 524287 is refused.
    EXPECT_EQ(line.settings.outputLimit, 524288u);
    EXPECT_EQ(line.settings.maxPerAddress, 0u) << "0: no limit";
    EXPECT_EQ(line.settings.maxHandshakes, 0u);
    EXPECT_EQ(line.settings.maxConnections, 100u);
    // A 0 that is given is kept apart from an option not given: this one holds 0, while the
    // default below holds no value at all, so code reading it must tell the two apart.
    EXPECT_EQ(parseCommandLine({"--max-connections", "0"}).settings.maxConnections, 0u) << "no limit";

    const CommandLine defaults = parseCommandLine({});
    EXPECT_EQ(defaults.action, Action::serve);
    ASSERT_EQ(defaults.settings.listeners.size(), 1U);
    EXPECT_EQ(defaults.settings.listeners[0].kind, ListenerSettings::Kind::plain);
    EXPECT_EQ(defaults.settings.listeners[0].address.host, "127.0.0.1");
    EXPECT_EQ(defaults.settings.listeners[0].address.port, "7451");
    EXPECT_FALSE(defaults.settings.redis) << "rooms stay in memory unless a cluster is named";
    EXPECT_EQ(defaults.settings.maxPerAddress, 32u);
    EXPECT_EQ(defaults.settings.maxHandshakes, 1024u);
    EXPECT_FALSE(defaults.settings.maxConnections) << "what the descriptor limit leaves";
    EXPECT_EQ(defaults.settings.connectRate, 10u);
    EXPECT_EQ(defaults.settings.connectBurst, 20u);
    // A rate without a colon also sets the burst: 3 gives a rate of 3 and a burst of 3, not the
    // default burst of 20. With a colon the two are read apart, as in 2:50.
    const Settings connects = parseCommandLine({"--connect-rate", "3"}).settings;
    EXPECT_EQ(connects.connectRate, 3u);
    EXPECT_EQ(connects.connectBurst, 3u) << "a second's worth";
    EXPECT_EQ(parseCommandLine({"--connect-rate", "2:50"}).settings.connectBurst, 50u);
    EXPECT_EQ(parseCommandLine({"--connect-rate", "0"}).settings.connectRate, 0u) << "no limit";
    // A person may take minutes at the room and name prompts.
    EXPECT_EQ(defaults.settings.handshakeLimit, std::chrono::minutes(30));
    // The help text repeats defaults as digits, so a changed default must be changed there as
    // well: 1800000 ms is 1800 seconds, or 30 minutes.
    EXPECT_NE(usageText.find("name within N ms (default 1800000: 30 minutes"), std::string_view::npos);
    EXPECT_EQ(defaults.settings.tlsHandshakeLimit, std::chrono::seconds(10));
    EXPECT_NE(usageText.find("finished its TLS handshake within N ms (default 10000)"), std::string_view::npos);
    EXPECT_EQ(defaults.settings.drainLimit, std::chrono::seconds(5));
    EXPECT_EQ(defaults.settings.logLevel, LogLevel::info);
    EXPECT_FALSE(defaults.settings.metrics);
}

TEST(ServerCommandLine, ReadsWhatAnOperatorSets) {
    // Follows the rule of --connect-rate: one number gives the rate and a burst equal to it.
    EXPECT_EQ(parseCommandLine({"--talk-rate", "4096"}).settings.talkBurst, 4096u) << "a second's worth";
    // --redis-user passes here because --redis-password-file is given as well; without it the line
    // is a usage error.
    const CommandLine line = parseCommandLine(
        {"--talk-rate", "1000:8000", "--drain-ms", "250", "--log-level", "debug", "--metrics", "[::1]:9451", "--redis",
         "127.0.0.1:6379", "--redis-password-file", "p", "--redis-user", "chat", "--redis-namespace", "team-a.chat_2"});
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    EXPECT_EQ(line.settings.talkRate, 1000u);
    EXPECT_EQ(line.settings.talkBurst, 8000u);
    EXPECT_EQ(line.settings.drainLimit, std::chrono::milliseconds(250));
    EXPECT_EQ(line.settings.logLevel, LogLevel::debug);
    // The optional must be known to hold a value before it is read through the arrow; after a
    // failed EXPECT the test would go on and read it.
    ASSERT_TRUE(line.settings.metrics);
    EXPECT_EQ(line.settings.metrics->host, "::1");
    EXPECT_EQ(line.settings.metrics->port, "9451");
    ASSERT_TRUE(line.settings.redis);
    EXPECT_EQ(line.settings.redis->user, "chat");
    EXPECT_EQ(line.settings.redis->keyNamespace, "team-a.chat_2");
    // Without the option the namespace is gocl, not empty; an empty one given by hand is refused.
    EXPECT_EQ(parseCommandLine({"--redis", "127.0.0.1:6379"}).settings.redis->keyNamespace, "gocl");
    EXPECT_EQ(parseCommandLine({"--motd", "/etc/gocl-server/motd"}).settings.motdFile, "/etc/gocl-server/motd");
    EXPECT_FALSE(parseCommandLine({}).settings.motdFile);
}

TEST(ServerCommandLine, ReadsTheClusterToJoin) {
    // The password file stands before --redis, although it needs it: what an option depends on may
    // come later on the line.
    const CommandLine line =
        parseCommandLine({"127.0.0.1:7451", "--redis-password-file", "/run/secret", "--redis", "[::1]:6379"});
    ASSERT_EQ(line.action, Action::serve);
    ASSERT_TRUE(line.settings.redis);
    EXPECT_EQ(line.settings.redis->host, "::1");
    EXPECT_EQ(line.settings.redis->port, "6379");
    EXPECT_EQ(line.settings.redis->passwordFile, "/run/secret");

    // The host may be a name as well as an address, and is kept as text.
    const CommandLine open = parseCommandLine({"--redis", "redis.example:6379"});
    ASSERT_TRUE(open.settings.redis);
    EXPECT_EQ(open.settings.redis->host, "redis.example");
    EXPECT_EQ(open.settings.redis->passwordFile, "");
}

TEST(ServerCommandLine, ReadsTheSecuredListenerAndLink) {
    // The key comes before the certificate here, so the two files must be matched by their options
    // and not by position.
    const CommandLine line =
        parseCommandLine({"--tls", "[::1]:7453", "--tls-key", "k.pem", "--tls-cert", "c.pem", "--no-plain", "--redis",
                          "tls://redis.example:6380", "--redis-ca", "ca"});
    ASSERT_EQ(line.action, Action::serve);
    ASSERT_TRUE(line.settings.tls);
    ASSERT_EQ(line.settings.listeners.size(), 1U) << "--no-plain: the TLS listener alone";
    EXPECT_EQ(line.settings.listeners[0].kind, ListenerSettings::Kind::tls);
    EXPECT_EQ(line.settings.listeners[0].address.host, "::1");
    EXPECT_EQ(line.settings.listeners[0].address.port, "7453");
    EXPECT_EQ(line.settings.tls->certificateFile, "c.pem");
    EXPECT_EQ(line.settings.tls->keyFile, "k.pem");
    // Unless narrowed, TLS 1.2 is the oldest version taken and no suite list is set.
    EXPECT_EQ(line.settings.tls->oldest, TlsSettings::Version::tls12);
    EXPECT_EQ(line.settings.tls->tls12Suites, "");
    // The two options are stored independently: the suite list is kept as given even when 1.3 is
    // the oldest version.
    const CommandLine narrowed =
        parseCommandLine({"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-min-version", "1.3",
                          "--tls-ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305:!aNULL"});
    ASSERT_TRUE(narrowed.settings.tls) << narrowed.problem;
    EXPECT_EQ(narrowed.settings.tls->oldest, TlsSettings::Version::tls13);
    EXPECT_EQ(narrowed.settings.tls->tls12Suites, "ECDHE-ECDSA-CHACHA20-POLY1305:!aNULL");
    ASSERT_TRUE(line.settings.redis);
    EXPECT_TRUE(line.settings.redis->tls);
    EXPECT_EQ(line.settings.redis->host, "redis.example");
    EXPECT_EQ(line.settings.redis->caFile, "ca");

    const CommandLine plain = parseCommandLine({"--redis", "127.0.0.1:6379"});
    EXPECT_EQ(plain.settings.listeners.size(), 1U);
    EXPECT_TRUE(plain.settings.logsAddresses);
    // Logging of addresses is on by default, and the option turns it off.
    EXPECT_FALSE(parseCommandLine({"--no-log-addresses"}).settings.logsAddresses);
    EXPECT_FALSE(plain.settings.tls);
    EXPECT_FALSE(plain.settings.redis->tls);
}

TEST(ServerCommandLine, ReadsEveryAddressToListenOn) {
    using Kind = ListenerSettings::Kind;
    struct Expected {
        Kind kind;
        std::string_view host, port;
    };
    // The views point at string literals, which live as long as the program, so the argument lists
    // can be copied and appended to freely.
    struct Case {
        std::vector<std::string_view> arguments;
        std::vector<Expected> listeners;
    };
    const std::vector<std::string_view> files = {"--tls-cert", "c", "--tls-key", "k"};
    // Takes its list by value and adds the certificate and key to that copy, since a line with
    // --tls is refused without them.
    const auto withFiles = [&files](std::vector<std::string_view> arguments) {
        arguments.insert(arguments.end(), files.begin(), files.end());
        return arguments;
    };
    for (const Case& c : {
             Case{{"127.77.0.2:0", "127.77.0.3:0"},
                  {{Kind::plain, "127.77.0.2", "0"}, {Kind::plain, "127.77.0.3", "0"}}},
             // Plain ones first, each kind in the order given, wherever it stands.
             Case{withFiles({"--tls", "[::1]:7453", "127.0.0.1:7451", "--stall-ms", "500", "[::1]:7451", "--tls",
                             "127.0.0.1:7453"}),
                  {{Kind::plain, "127.0.0.1", "7451"},
                   {Kind::plain, "::1", "7451"},
                   {Kind::tls, "::1", "7453"},
                   {Kind::tls, "127.0.0.1", "7453"}}},
             // The default plain address stays beside TLS ones, unless --no-plain.
             Case{withFiles({"--tls", "127.0.0.1:0", "--tls", "[::1]:0"}),
                  {{Kind::plain, "127.0.0.1", "7451"}, {Kind::tls, "127.0.0.1", "0"}, {Kind::tls, "::1", "0"}}},
             Case{withFiles({"--no-plain", "--tls", "127.0.0.1:0", "--tls", "[::1]:0"}),
                  {{Kind::tls, "127.0.0.1", "0"}, {Kind::tls, "::1", "0"}}},
             // Port 0 is a new free port each time, never the same address twice.
             Case{{"127.0.0.1:0", "127.0.0.1:0"}, {{Kind::plain, "127.0.0.1", "0"}, {Kind::plain, "127.0.0.1", "0"}}},
             Case{{":7451", "127.0.0.1:7451"}, {{Kind::plain, "", "7451"}, {Kind::plain, "127.0.0.1", "7451"}}},
         }) {
        const CommandLine line = parseCommandLine(c.arguments);
        ASSERT_EQ(line.action, Action::serve) << line.problem << " " << testing::PrintToString(c.arguments);
        // The counts must match before the loop indexes both lists by the same i.
        ASSERT_EQ(line.settings.listeners.size(), c.listeners.size()) << testing::PrintToString(c.arguments);
        for (std::size_t i = 0; i < c.listeners.size(); ++i) {
            const ListenerSettings& got = line.settings.listeners[i];
            EXPECT_EQ(got.kind, c.listeners[i].kind) << i << " " << testing::PrintToString(c.arguments);
            EXPECT_EQ(got.address.host, c.listeners[i].host) << i << " " << testing::PrintToString(c.arguments);
            EXPECT_EQ(got.address.port, c.listeners[i].port) << i << " " << testing::PrintToString(c.arguments);
        }
        // TLS settings must be present exactly when at least one TLS listener is expected, so a
        // server with plain listeners alone carries none.
        EXPECT_EQ(line.settings.tls.has_value(),
                  std::ranges::any_of(c.listeners, [](const Expected& e) { return e.kind == Kind::tls; }))
            << testing::PrintToString(c.arguments);
    }
}

TEST(ServerCommandLine, ReadsTheSentinelsThatNameThePrimary) {
    const CommandLine line =
        parseCommandLine({"--redis", "sentinel://10.0.0.1:26379,[::1]:26380,s3.example:26381/chat-main"});
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    ASSERT_TRUE(line.settings.redis);
    const RedisSettings& redis = *line.settings.redis;
    EXPECT_EQ(redis.primaryName, "chat-main");
    EXPECT_FALSE(redis.tls);
    ASSERT_EQ(redis.sentinels.size(), 3U);
    EXPECT_EQ(redis.sentinels[0].host, "10.0.0.1");
    EXPECT_EQ(redis.sentinels[1].host, "::1");
    EXPECT_EQ(redis.sentinels[1].port, "26380");
    EXPECT_EQ(redis.sentinels[2].host, "s3.example");
    // The primary's address is for the sentinels to tell, so host stays empty; code using these
    // settings must look at sentinels before it relies on host.
    EXPECT_EQ(redis.host, "");

    const CommandLine secured = parseCommandLine({"--redis", "sentinel+tls://127.0.0.1:26379/m", "--redis-ca", "ca.pem",
                                                  "--redis-sentinel-password-file", "/run/sentinel"});
    ASSERT_EQ(secured.action, Action::serve) << secured.problem;
    EXPECT_TRUE(secured.settings.redis->tls);
    EXPECT_EQ(secured.settings.redis->caFile, "ca.pem");
    EXPECT_EQ(secured.settings.redis->sentinelPasswordFile, "/run/sentinel");
    EXPECT_EQ(secured.settings.redis->passwordFile, "") << "the primary's password is another";

    // In turn: no name, an empty name, no sentinel, a comma with nothing after it, no port, a
    // space in the name, port 0, a comma with nothing before it.
    for (const std::string_view bad :
         {"sentinel://127.0.0.1:26379", "sentinel://127.0.0.1:26379/", "sentinel:///m", "sentinel://127.0.0.1:26379,/m",
          "sentinel://127.0.0.1/m", "sentinel://127.0.0.1:26379/a b", "sentinel://127.0.0.1:0/m",
          "sentinel://,127.0.0.1:26379/m"}) {
        EXPECT_EQ(parseCommandLine({"--redis", bad}).action, Action::usageError) << bad;
    }
}

TEST(ServerCommandLine, ReadsTheSeedsOfARedisCluster) {
    // Seeds are listed as sentinels are, with commas between them and brackets around an IPv6
    // host, but no name follows.
    const CommandLine line = parseCommandLine({"--redis", "cluster://10.0.0.1:7000,[::1]:7001"});
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    const RedisSettings& redis = *line.settings.redis;
    ASSERT_EQ(redis.clusterSeeds.size(), 2U);
    EXPECT_EQ(redis.clusterSeeds[0].host, "10.0.0.1");
    EXPECT_EQ(redis.clusterSeeds[1].host, "::1");
    EXPECT_EQ(redis.clusterSeeds[1].port, "7001");
    EXPECT_FALSE(redis.tls);
    // The single host and the sentinels stay empty, so just one of the three ways to reach Redis
    // is filled in.
    EXPECT_EQ(redis.host, "");
    EXPECT_TRUE(redis.sentinels.empty());

    const CommandLine secured = parseCommandLine({"--redis", "cluster+tls://n1.example:7000", "--redis-ca", "ca.pem"});
    ASSERT_EQ(secured.action, Action::serve) << secured.problem;
    EXPECT_TRUE(secured.settings.redis->tls);
    EXPECT_EQ(secured.settings.redis->caFile, "ca.pem");

    // An empty list, an empty entry and a missing port are refused as for sentinels, and so is a
    // trailing /m, since a cluster takes no primary name.
    for (const std::string_view bad : {"cluster://", "cluster://127.0.0.1:7000,", "cluster://127.0.0.1",
                                       "cluster://,127.0.0.1:7000", "cluster://127.0.0.1:7000/m"}) {
        EXPECT_EQ(parseCommandLine({"--redis", bad}).action, Action::usageError) << bad;
    }
    // A cluster address names no sentinels, so their password file is refused beside it, even
    // though --redis is given.
    EXPECT_EQ(parseCommandLine({"--redis", "cluster://127.0.0.1:7000", "--redis-sentinel-password-file", "f"}).action,
              Action::usageError);
}

// Every form of Redis address the parser takes is shown in the synopsis, so
// an operator reading --help alone can find sentinels and clusters.
TEST(ServerCommandLine, TheSynopsisShowsEveryFormOfRedisAddress) {
    // The synopsis ends at the first blank line. With no blank line find returns npos and substr
    // takes the whole text, and the check could then pass on words from further down.
    const std::string_view synopsis = usageText.substr(0, usageText.find("\n\n"));
    const struct {
        const char* address;
        const char* shown;
    } forms[] = {
        {"127.0.0.1:6379", "HOST:PORT"},
        {"tls://127.0.0.1:6379", "[tls://]HOST:PORT"},
        {"sentinel://127.0.0.1:26379/main", "sentinel[+tls]://HOST:PORT[,HOST:PORT...]/NAME"},
        {"sentinel+tls://127.0.0.1:26379/main", "sentinel[+tls]://"},
        {"cluster://127.0.0.1:7000", "cluster[+tls]://HOST:PORT[,HOST:PORT...]"},
        {"cluster+tls://127.0.0.1:7000", "cluster[+tls]://"},
    };
    for (const auto& form : forms) {
        EXPECT_EQ(parseCommandLine({"--redis", form.address}).action, Action::serve) << form.address;
        EXPECT_NE(synopsis.find(form.shown), std::string_view::npos) << form.shown << " is not in\n" << synopsis;
    }
}

TEST(ServerCommandLine, RefusesWhatItCannotHonour) {
    // Kept outside the table because the cases hold views: the string must outlast the loop. At 65
    // characters the namespace is refused.
    const std::string tooLong(65, 'n');
    struct Case {
        std::vector<std::string_view> arguments;
        Action action;
    };
    // A value out of range must not wrap into a valid one. 4294973675 is 2^32 + 6379 and would
    // become port 6379 in 32 bits; 72915 is 65536 + 7379 and would become 7379 in 16; the long row
    // of nines fits no 64-bit integer. Where an option needs a partner, a complete line that is
    // accepted stands in the table too, so a refusal can be put down to what is left out.
    for (const Case& c : {
             // Help and version are actions of their own, and --version wins over an address on
             // the same line.
             Case{{"--help"}, Action::help},
             Case{{"127.0.0.1:0", "--version"}, Action::version},
             Case{{"--handshake-ms", "86400001"}, Action::usageError},
             Case{{"--stall-ms", "10000000000000"}, Action::usageError},
             Case{{"--stall-ms", "99999999999999999999999"}, Action::usageError},
             Case{{"--stall-ms", "0"}, Action::usageError},
             Case{{"--stall-ms", "-5"}, Action::usageError},
             Case{{"--stall-ms", "5s"}, Action::usageError},
             Case{{"--stall-ms"}, Action::usageError},
             Case{{"--output-limit", ""}, Action::usageError},
             // A listener would be dropped before the room's pace held its talkers.
             Case{{"--output-limit", "3"}, Action::usageError},
             Case{{"--output-limit", "200000"}, Action::usageError},
             Case{{"--output-limit", "524287"}, Action::usageError},
             Case{{"--output-limit", "524288"}, Action::serve},
             // Ports past the last would wrap around to another one.
             Case{{"127.0.0.1:65535"}, Action::serve},
             Case{{"127.0.0.1:65536"}, Action::usageError},
             Case{{"127.0.0.1:99999"}, Action::usageError},
             Case{{"127.0.0.1:+80"}, Action::usageError},
             Case{{"127.0.0.1:http"}, Action::usageError},
             // An IPv6 host in brackets, as the client reads it: a bare one
             // could end anywhere among its colons.
             Case{{"[::1]:0"}, Action::serve},
             Case{{"::1:0"}, Action::usageError},
             Case{{"--redis", "::1:6379"}, Action::usageError},
             Case{{"--metrics", "[::1:9451"}, Action::usageError},
             Case{{"--tls", "::1]:0", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:6379"}, Action::serve},
             Case{{"--redis", "127.0.0.1:0"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:72915"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:4294973675"}, Action::usageError},
             Case{{"--bogus"}, Action::usageError},
             Case{{"--max-per-address", "-1"}, Action::usageError},
             Case{{"--max-per-address"}, Action::usageError},
             Case{{"--max-handshakes", "many"}, Action::usageError},
             Case{{"--max-connections", "-1"}, Action::usageError},
             Case{{"--connect-rate", "0:5"}, Action::usageError},
             Case{{"--connect-rate", "5:0"}, Action::usageError},
             Case{{"--connect-rate", "5:"}, Action::usageError},
             Case{{"--connect-rate", "fast"}, Action::usageError},
             // A TLS listener needs its certificate and key, and they need it.
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, Action::serve},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c.pem"}, Action::usageError},
             Case{{"--tls", "127.0.0.1:0", "--tls-key", "k.pem"}, Action::usageError},
             Case{{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, Action::usageError},
             Case{{"--tls", "127.0.0.1:65536", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, Action::usageError},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "", "--tls-key", "k.pem"}, Action::usageError},
             // Turning the plain listener off leaves the TLS one, and no plain address.
             Case{{"--no-plain"}, Action::usageError},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--no-plain"}, Action::serve},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-handshake-ms", "500"},
                  Action::serve},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-handshake-ms", "0"},
                  Action::usageError},
             Case{{"--tls-handshake-ms", "500"}, Action::usageError},
             Case{{"127.0.0.1:0", "--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--no-plain"},
                  Action::usageError},
             Case{{"--redis", "tls://127.0.0.1:6379", "--redis-ca", "ca.pem"}, Action::serve},
             Case{{"--redis", "127.0.0.1:6379", "--redis-ca", "ca.pem"}, Action::usageError},
             Case{{"--redis-ca", "ca.pem"}, Action::usageError},
             Case{{"--redis", "tls://127.0.0.1:0"}, Action::usageError},
             Case{{"127.0.0.1"}, Action::usageError},
             Case{{"127.0.0.1:"}, Action::usageError},
             Case{{"--stall-ms", "5", "127.0.0.1:0", "127.0.0.1"}, Action::usageError},
             Case{{"--redis"}, Action::usageError},
             Case{{"--redis", "6379"}, Action::usageError},
             Case{{"--redis", ":6379"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:"}, Action::usageError},
             Case{{"--redis-password-file", "/run/secret"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:6379", "--redis-password-file", ""}, Action::usageError},
             Case{{"--drain-ms", "0"}, Action::usageError},
             Case{{"--talk-rate", "0"}, Action::usageError},
             Case{{"--talk-rate", "1000:"}, Action::usageError},
             Case{{"--talk-rate", "1000:0"}, Action::usageError},
             Case{{"--talk-rate", "1k"}, Action::usageError},
             Case{{"--log-level", "verbose"}, Action::usageError},
             Case{{"--log-level", "INFO"}, Action::usageError},
             Case{{"--metrics", "9451"}, Action::usageError},
             // The namespace goes inside the scripts Redis runs: nothing that quotes.
             Case{{"--redis", "127.0.0.1:6379", "--redis-namespace", "a'..redis.call('FLUSHALL')..'"},
                  Action::usageError},
             Case{{"--redis", "127.0.0.1:6379", "--redis-namespace", "a b"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:6379", "--redis-namespace", ""}, Action::usageError},
             Case{{"--redis", "127.0.0.1:6379", "--redis-namespace", tooLong}, Action::usageError},
             Case{{"--redis-namespace", "chat"}, Action::usageError},
             // A user name authenticates only with its password.
             Case{{"--redis", "127.0.0.1:6379", "--redis-user", "chat"}, Action::usageError},
             Case{{"--redis", "127.0.0.1:6379", "--redis-password-file", "p", "--redis-user", "two words"},
                  Action::usageError},
         }) {
        // Only the action is compared here; the wording is held by AUsageErrorNamesWhatIsWrong.
        EXPECT_EQ(parseCommandLine(c.arguments).action, c.action) << testing::PrintToString(c.arguments);
    }
}

TEST(ServerCommandLine, ReadsTheLoadBalancersThatSendAProxyHeader) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::vector<std::string> prefixes;  // empty: a usage error
    };
    for (const Case& c : {
             Case{{"--proxy-from", "127.0.0.1/32"}, {"127.0.0.1/32"}},
             Case{{"--proxy-from", "10.0.0.7"}, {"10.0.0.7/32"}},
             Case{{"--proxy-from", "10.0.0.0/8,192.168.1.0/24"}, {"10.0.0.0/8", "192.168.1.0/24"}},
             Case{{"--proxy-from", "10.0.0.0/8", "--proxy-from", "2001:db8::/32"}, {"10.0.0.0/8", "2001:db8::/32"}},
             Case{{"--proxy-from", "10.0.0.0/8", "--proxy-from", "10.0.0.0/8"}, {"10.0.0.0/8"}},
             Case{{"--proxy-from", "::1"}, {"::1/128"}},
             Case{{"--proxy-from", "0.0.0.0/0"}, {"0.0.0.0/0"}},
             Case{{"--proxy-from", "::/0"}, {"::/0"}},
             Case{{"--proxy-from", "10.0.0.1/8"}, {}},  // host bits set: a mistyped network
             Case{{"--proxy-from", "10.0.0.0/33"}, {}},
             Case{{"--proxy-from", "2001:db8::/129"}, {}},
             Case{{"--proxy-from", "10.0.0.0/"}, {}},
             Case{{"--proxy-from", "10.0.0.0/08"}, {}},
             Case{{"--proxy-from", "10.0.0.0/-8"}, {}},
             Case{{"--proxy-from", "10.0.0/24"}, {}},
             Case{{"--proxy-from", "balancer.example"}, {}},
             Case{{"--proxy-from", "fe80::1%eth0"}, {}},
             Case{{"--proxy-from", "10.0.0.0/8,"}, {}},
             Case{{"--proxy-from", ",10.0.0.0/8"}, {}},
             Case{{"--proxy-from", ""}, {}},
         }) {
        const CommandLine line = parseCommandLine(c.arguments);
        // The value follows the option, so it is the second argument; the size is checked first so
        // that a shorter list is not read past its end.
        const std::string shown = c.arguments.size() > 1 ? std::string(c.arguments[1]) : "";
        if (c.prefixes.empty()) {
            EXPECT_EQ(line.action, Action::usageError) << shown;
            // The problem quotes the whole value, not the part at fault: when only a trailing
            // comma is wrong, the good prefix before it is quoted too.
            EXPECT_EQ(line.problem, "bad value for --proxy-from: " + shown);
            continue;
        }
        ASSERT_EQ(line.action, Action::serve) << shown << ": " << line.problem;
        std::vector<std::string> prefixes;
        // The text is made from the parsed prefix, so the comparison also shows that address and
        // length survived the reading.
        for (const AddressPrefix& prefix : line.settings.proxyFrom) prefixes.push_back(prefix.text());
        EXPECT_EQ(prefixes, c.prefixes) << shown;
    }
    EXPECT_TRUE(parseCommandLine({}).settings.proxyFrom.empty()) << "nobody may send a header unless named";
    EXPECT_EQ(parseCommandLine({}).settings.proxyHeaderLimit, std::chrono::seconds(5));
    EXPECT_EQ(parseCommandLine({"--proxy-header-ms", "250"}).settings.proxyHeaderLimit, std::chrono::milliseconds(250));
    // Unlike the connection counts, where 0 means no limit, a time limit of 0 is refused.
    EXPECT_EQ(parseCommandLine({"--proxy-header-ms", "0"}).problem, "bad value for --proxy-header-ms: 0");
}

TEST(AddressPrefix, HoldsTheAddressesUnderItsLength) {
    struct Case {
        const char* prefix;
        const char* address;
        bool inside;
    };
    for (const Case& c : {
             Case{"127.0.0.1/32", "127.0.0.1", true},
             Case{"127.0.0.1/32", "127.0.0.2", false},
             Case{"127.0.0.1/32", "::ffff:127.0.0.1", true},  // as a dual-stack listener sees it
             Case{"10.0.0.0/8", "10.255.1.2", true},
             Case{"10.0.0.0/8", "11.0.0.0", false},
             Case{"192.168.4.0/22", "192.168.7.255", true},
             Case{"192.168.4.0/22", "192.168.8.0", false},
             Case{"192.168.4.0/22", "192.168.3.255", false},
             Case{"0.0.0.0/0", "203.0.113.9", true},
             Case{"0.0.0.0/0", "2001:db8::1", false},
             Case{"2001:db8::/32", "2001:db8:ffff::1", true},
             Case{"2001:db8::/32", "2001:db9::1", false},
             Case{"2001:db8::/33", "2001:db8:8000::1", false},
             Case{"::1/128", "::1", true},
             Case{"::/0", "127.0.0.1", false},
         }) {
        const std::optional<AddressPrefix> prefix = parseAddressPrefix(c.prefix);
        // A prefix that failed to parse would leave nothing to call contains on.
        ASSERT_TRUE(prefix) << c.prefix;
        EXPECT_EQ(prefix->contains(asio::ip::make_address(c.address)), c.inside) << c.prefix << " " << c.address;
    }
}

TEST(ServerCommandLine, AUsageErrorNamesWhatIsWrong) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string_view problem;
    };
    // Which fault is named follows rules too. A bad value comes before a missing partner: without
    // --tls, --tls-handshake-ms 5s reports the value, while 500 reports the need for --tls. Among
    // several addresses the bad one is named, not the first. One address given as plain and again
    // as TLS counts as given twice, although the kinds differ.
    for (const Case& c : {
             Case{{"--bogus"}, "unknown option: --bogus"},
             Case{{"127.0.0.1:0", "--stall-ms"}, "--stall-ms needs a value"},
             Case{{"--stall-ms", "5s"}, "bad value for --stall-ms: 5s"},
             Case{{"--redis", "127.0.0.1:0"}, "bad value for --redis: 127.0.0.1:0"},
             Case{{"127.0.0.1:65536"}, "bad address to listen on: 127.0.0.1:65536"},
             Case{{"--stall-ms", "5", "127.0.0.1:0", "127.0.0.1:65536"}, "bad address to listen on: 127.0.0.1:65536"},
             Case{{"127.0.0.1:0", "--tls", "[::1]:7451:1", "--tls-cert", "c", "--tls-key", "k"},
                  "bad value for --tls: [::1]:7451:1"},
             Case{{"127.0.0.1:0", "::1:7451"}, "bad address to listen on: ::1:7451"},
             Case{{"127.0.0.1:7451", "[::1]:7451", "127.0.0.1:7451"},
                  "an address to listen on is given twice: 127.0.0.1:7451"},
             Case{{"[::1]:7451", "--tls", "[::1]:7451", "--tls-cert", "c", "--tls-key", "k"},
                  "an address to listen on is given twice: [::1]:7451"},
             Case{{"--tls", "127.0.0.1:0", "--tls", "127.0.0.1:", "--tls-cert", "c", "--tls-key", "k"},
                  "bad value for --tls: 127.0.0.1:"},
             Case{{"127.0.0.1:0", "--no-plain", "--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k"},
                  "--no-plain takes no plain address"},
             Case{{"--tls", "127.0.0.1:0", "--tls"}, "--tls needs a value"},
             Case{{"--motd"}, "--motd needs a value"},
             Case{{"--motd", ""}, "bad value for --motd: "},
             Case{{"--output-limit", "3"}, "--output-limit must be at least 524288"},
             Case{{"--tls", "127.0.0.1:0", "--tls-key", "k"}, "--tls needs --tls-cert and --tls-key"},
             Case{{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, "--tls-cert and --tls-key need --tls"},
             Case{{"--no-plain"}, "--no-plain needs --tls"},
             Case{{"--tls-handshake-ms", "500"}, "--tls-handshake-ms needs --tls"},
             Case{{"--tls-handshake-ms", "5s"}, "bad value for --tls-handshake-ms: 5s"},
             Case{{"--tls-min-version", "1.3"}, "--tls-min-version needs --tls"},
             Case{{"--tls-ciphers", "ECDHE-RSA-AES128-GCM-SHA256"}, "--tls-ciphers needs --tls"},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-min-version", "1.1"},
                  "bad value for --tls-min-version: 1.1"},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-min-version", "1"},
                  "bad value for --tls-min-version: 1"},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-ciphers", ""},
                  "bad value for --tls-ciphers: "},
             Case{{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-ciphers", "A B"},
                  "bad value for --tls-ciphers: A B"},
             Case{{"--redis-password-file", "/run/secret"}, "--redis-password-file needs --redis"},
             Case{{"--redis", "127.0.0.1:6379", "--redis-ca", "ca.pem"},
                  "--redis-ca needs --redis tls://..., sentinel+tls://... or cluster+tls://..."},
             Case{{"--redis", "127.0.0.1:6379", "--redis-sentinel-password-file", "/run/sentinel"},
                  "--redis-sentinel-password-file needs --redis sentinel://..."},
             Case{{"--redis", "sentinel://127.0.0.1:1/m", "--redis-sentinel-password-file"},
                  "--redis-sentinel-password-file needs a value"},
             Case{{"--connect-rate", "5:0"}, "bad value for --connect-rate: 5:0"},
             Case{{"--talk-rate", "1k"}, "bad value for --talk-rate: 1k"},
             Case{{"--test-timings-percent", "50"}, "--test-timings-percent needs --redis"},
             Case{{"--redis", "127.0.0.1:6379", "--test-timings-percent", "9"},
                  "bad value for --test-timings-percent: 9"},
             Case{{"--redis", "127.0.0.1:6379", "--test-timings-percent", "101"},
                  "bad value for --test-timings-percent: 101"},
             Case{{"127.0.0.1:0"}, ""},
         }) {
        // The last case has no fault and must leave the problem empty.
        EXPECT_EQ(parseCommandLine(c.arguments).problem, c.problem) << testing::PrintToString(c.arguments);
    }
}

// Tests run a cluster's nodes at a share of the real timings: every one of
// them shortened together, so that what one waits out still outlasts what
// it must outlast.
TEST(ServerCommandLine, ShortenedClusterTimingsKeepTheirRelations) {
    // A default ClusterTimings holds the full values that the scaled ones are compared with.
    const ClusterTimings real;
    const CommandLine line = parseCommandLine({"--test-timings-percent", "50", "--redis", "127.0.0.1:6379"});
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    // This refers into the settings held by line, which must stay alive while it is used.
    const ClusterTimings& half = line.settings.redis->timings;
    EXPECT_EQ(half.heartbeat, real.heartbeat / 2);
    EXPECT_EQ(half.backlogLifetime, real.backlogLifetime / 2);
    EXPECT_EQ(half.linkWatch, real.linkWatch / 2);
    // This one is computed by a method and must shrink in step with the fields.
    EXPECT_EQ(half.freshViewBeforePurging(), real.freshViewBeforePurging() / 2);
    // Without the option the timings stay whole.
    EXPECT_EQ(parseCommandLine({"--redis", "127.0.0.1:6379"}).settings.redis->timings.nodeLifetime, real.nodeLifetime);
    // 10 and 100 are the ends of the range the option accepts: 9 and 101 are refused in the test
    // above.
    for (const int percent : {10, 25, 50, 100}) {
        const ClusterTimings t = real.scaledTo(percent);
        // Relations a node relies on, whatever the share.
        EXPECT_LT(t.heartbeat, t.redisSilence) << percent;
        // With the comparisons just before and after, this keeps a chain in which each is shorter
        // than the next: heartbeat, redisSilence, nodeLifetime, otherNodesBackWithin. They are
        // strict, so scaling must not make two neighbours equal either.
        EXPECT_LT(t.redisSilence, t.nodeLifetime) << percent;
        EXPECT_LT(t.nodeLifetime, t.otherNodesBackWithin) << percent;
        EXPECT_LE(t.longestRetry, t.otherNodesBackWithin) << percent;
        // A hold has to be renewed before its lease runs out, so the renewal interval must stay
        // the shorter one.
        EXPECT_LT(t.holdRenewal, t.holdLease) << percent;
        EXPECT_LT(t.leaseMargin, t.nodeLifetime) << percent;
        // If this were reversed, a quiet link would reach its silence limit before it was probed.
        EXPECT_LT(t.probeAfter, t.linkSilence) << percent;
        // This is a floor, not a relation: at none of these shares may linkWatch fall below 10 ms.
        EXPECT_GE(t.linkWatch, std::chrono::milliseconds(10)) << percent;
    }
}

}  // namespace
}  // namespace gocl::server

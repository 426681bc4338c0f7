#include <gtest/gtest.h>

#include "certificates.hpp"
#include "redis_server.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

// TLS alone on `tlsPort`, with the test authority's certificate, for Redis or a sentinel.
std::vector<std::string> tlsOnly(const TestCertificates& certificates, const std::string& tlsPort) {
    return {"--port",
            "0",
            "--tls-port",
            tlsPort,
            "--tls-cert-file",
            certificates.certificate("server"),
            "--tls-key-file",
            certificates.key("server"),
            "--tls-ca-cert-file",
            certificates.certificate("ca"),
            "--tls-auth-clients",
            "no"};
}

std::unique_ptr<RedisServer> securedRedis(const TestCertificates& certificates, const std::string& tlsPort) {
    return std::make_unique<RedisServer>(std::string(), tlsOnly(certificates, tlsPort));
}

TEST(ClusterTls, NodesShareRoomsOverAVerifiedLinkAndRefuseAnUnverifiedOne) {
    GOCL_REQUIRE_REDIS();
    TestCertificates certificates;
    const std::string tlsPort = freePort();
    auto redis = securedRedis(certificates, tlsPort);
    const std::vector<std::string> secured{"--redis", "tls://127.0.0.1:" + tlsPort, "--redis-ca",
                                           certificates.certificate("ca")};
    ServerProcess first(secured), second(secured);
    Listener alice(rawMember(first, 't', "c", "alice"));
    Listener bob(rawMember(second, 't', "j1", "bob"));
    alice.waitToHear("* bob joined the room");
    alice.say("across the secured link");
    bob.waitToHear("alice: across the secured link");
    bob.say("and back");
    alice.waitToHear("bob: and back");

    // Without the authority, the system's store does not vouch for Redis.
    ClientProcess unverified(
        ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", "tls://127.0.0.1:" + tlsPort}});
    EXPECT_EQ(unverified.waitForExit(), 1);
    EXPECT_NE(unverified.errorOutput().find("TLS handshake failed: certificate verify failed"), std::string::npos)
        << unverified.errorOutput();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// The sentinel and the primary it names are both reached over TLS, each
// checked against the authority given.
TEST(ClusterTls, NodesFindTheirPrimaryThroughASecuredSentinel) {
    GOCL_REQUIRE_REDIS();
    TestCertificates certificates;
    const std::string redisPort = freePort();
    auto redis = securedRedis(certificates, redisPort);
    const std::string sentinelPort = freePort();
    const std::string config = certificates.folder() + "/sentinel.conf";
    std::vector<std::string> options = tlsOnly(certificates, sentinelPort);
    options.insert(options.end(), {"--tls-replication", "yes"});
    auto sentinel = startSentinel(sentinelPort, redisPort, config, options);
    const std::string address = "sentinel+tls://127.0.0.1:" + sentinelPort + "/gocl";
    ServerProcess first({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    ServerProcess second({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    Listener alice(rawMember(first, 's', "c", "alice"));
    Listener bob(rawMember(second, 's', "j1", "bob"));
    alice.say("found through the sentinel");
    EXPECT_TRUE(bob.waitToHear("alice: found through the sentinel"));

    ClientProcess unverified(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", address}});
    EXPECT_EQ(unverified.waitForExit(), 1);
    EXPECT_NE(unverified.errorOutput().find("TLS handshake failed: certificate verify failed"), std::string::npos)
        << unverified.errorOutput();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace e2e

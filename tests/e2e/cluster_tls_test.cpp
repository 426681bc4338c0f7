#include <gtest/gtest.h>

#include "certificates.hpp"
#include "redis_server.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

// Redis on a TLS port alone, serving the test authority's certificate.
std::unique_ptr<RedisServer> securedRedis(const TestCertificates& certificates, const std::string& tlsPort) {
    return std::make_unique<RedisServer>(
        std::string(),
        std::vector<std::string>{"--port", "0", "--tls-port", tlsPort, "--tls-cert-file",
                                 certificates.certificate("server"), "--tls-key-file", certificates.key("server"),
                                 "--tls-ca-cert-file", certificates.certificate("ca"), "--tls-auth-clients", "no"});
}

TEST(ClusterTls, NodesShareRoomsOverAVerifiedLinkAndRefuseAnUnverifiedOne) {
    if (!redisServerInstalled()) GTEST_SKIP() << "redis-server is not installed (scripts/ensure_tools.sh installs it)";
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

}  // namespace
}  // namespace e2e

/*
 * Starts Redis, a sentinel or a three-shard cluster that accepts TLS only, and runs two server
 * nodes against it with the test authority's certificate. One member sits on each node, so a line
 * one says reaches the other only if both nodes hold a working TLS link. Each test then starts a
 * further node on the same address without the authority and expects it to give up with status 1
 * and a certificate error. Certificates are made first, since the options of servers, nodes and
 * redis-cli all name their paths.
 */
#include <gtest/gtest.h>

#include "certificates.hpp"
#include "redis_server.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

// TLS alone on `tlsPort`, with the test authority's certificate, for Redis or a sentinel.
std::vector<std::string> tlsOnly(const TestCertificates& certificates, const std::string& tlsPort) {
    // Port 0 turns the plain listener off, so a client that fell back to plain text would find
    // nothing to talk to. With client certificates not asked for, nodes and redis-cli need only
    // the authority's certificate.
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
    // The order matters: alice opens the room and is answered "c", then bob, entering through the
    // other node, is answered "j1" because one member is already there.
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
    // A certificate that fails the check ends the node at start, unlike a refused connection,
    // which it waits out and tries again.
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
    // A sentinel decides by this option whether to use TLS towards the primary it watches. Without
    // it the sentinel would speak plain text to a port that takes only TLS, and count the primary
    // as down.
    options.insert(options.end(), {"--tls-replication", "yes"});
    auto sentinel = startSentinel(sentinelPort, redisPort, config, options);
    const std::string address = "sentinel+tls://127.0.0.1:" + sentinelPort + "/gocl";
    ServerProcess first({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    ServerProcess second({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    Listener alice(rawMember(first, 's', "c", "alice"));
    Listener bob(rawMember(second, 's', "j1", "bob"));
    alice.say("found through the sentinel");
    EXPECT_TRUE(bob.waitToHear("alice: found through the sentinel"));

    // The sentinel has to be asked before the primary is known, so the handshake that fails here
    // is the one with the sentinel.
    ClientProcess unverified(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", address}});
    EXPECT_EQ(unverified.waitForExit(), 1);
    EXPECT_NE(unverified.errorOutput().find("TLS handshake failed: certificate verify failed"), std::string::npos)
        << unverified.errorOutput();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// Every shard of a Redis Cluster on TLS alone, its bus too: the slot map
// names their TLS ports, and each shard is checked against the authority.
// Every shard of a Redis Cluster on TLS alone, its bus too: the slot map
// names their TLS ports, and each shard is checked against the authority.
TEST(ClusterTls, NodesShareRoomsOnASecuredRedisCluster) {
    GOCL_REQUIRE_REDIS();
    TestCertificates certificates;
    std::vector<std::unique_ptr<RedisServer>> shards;
    std::vector<std::string> tlsPorts;
    std::vector<std::string> create{redisCliPath, "--tls", "--cacert", certificates.certificate("ca"),
                                    "--cluster",  "create"};
    for (int shard = 0; shard < 3; ++shard) {
        const std::string port = freePort();
        std::vector<std::string> options = tlsOnly(certificates, port);
        // Each shard needs its own cluster config file, as Redis locks it, hence the port in its
        // name. The bus port is given because the default is the port plus 10000, which for a port
        // such as 60000 would pass 65535.
        options.insert(options.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                                       certificates.folder() + "/nodes-" + port + ".conf", "--cluster-port", freePort(),
                                       "--tls-cluster", "yes"});
        shards.push_back(std::make_unique<RedisServer>(std::string(), options));
        tlsPorts.push_back(port);
        create.push_back("127.0.0.1:" + port);
    }
    // No replicas, so the three servers all become primaries, the fewest redis-cli will build a
    // cluster from. The last option answers its question about the slot layout, which nobody is
    // there to confirm.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    ClientProcess cli{ClientProcess::Command{create}};
    ASSERT_EQ(cli.waitForExit(std::chrono::seconds(30)), 0) << cli.output() << cli.errorOutput();

    // A run of redis-cli that fails prints no such state, so it counts as not ready and is simply
    // tried again.
    const auto whole = [&](const std::string& port) {
        ClientProcess info{ClientProcess::Command{
            {redisCliPath, "--tls", "--cacert", certificates.certificate("ca"), "-p", port, "CLUSTER", "INFO"}}};
        info.waitForExit();
        return info.output().find("cluster_state:ok") != std::string::npos;
    };
    // Each shard judges the cluster's state from its own view, so one that says ok does not speak
    // for the others.
    for (const std::string& port : tlsPorts) {
        EXPECT_TRUE(waitUntil([&] { return whole(port); }, std::chrono::seconds(30))) << port;
    }

    // Entries 0 to 5 of the command are the program, its TLS options and "--cluster create", so
    // entry 6 is the first shard's address. One seed is enough, as the slot map names the other
    // shards.
    const std::string address = "cluster+tls://" + create[6];
    ServerProcess first({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    ServerProcess second({"--redis", address, "--redis-ca", certificates.certificate("ca")});
    // Both members leave at the end of each pass, and each letter is a new room, so "c" and "j1"
    // hold every time.
    for (const char room : {'a', 'b', 'c', 'd'}) {
        Listener alice(rawMember(first, room, "c", "alice"));
        Listener bob(rawMember(second, room, "j1", "bob"));
        alice.say("secured on its shard");
        EXPECT_TRUE(bob.waitToHear("alice: secured on its shard")) << room;
    }

    ClientProcess unverified(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--redis", address}});
    EXPECT_EQ(unverified.waitForExit(), 1);
    EXPECT_NE(unverified.errorOutput().find("certificate verify failed"), std::string::npos)
        << unverified.errorOutput();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace e2e

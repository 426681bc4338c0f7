// The server as a community's operator runs it: several listeners, a
// message of the day, and what it tells its service manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certificates.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every address on the server's banner after `label`, in order.
std::vector<std::string> bannerAddresses(const ServerProcess& server, const std::string& label) {
    std::vector<std::string> addresses;
    const std::string output = server.output();
    for (std::size_t at = output.find(label); at != std::string::npos; at = output.find(label, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        const std::size_t start = at + label.size();
        addresses.push_back(output.substr(start, output.find('\n', start) - start));
    }
    return addresses;
}

// A raw connection to `address` that has named `room`, been told
// `roomReply`, claimed `name`, and read the roster.
Peer memberAt(const std::string& address, char room, const std::string& roomReply, const std::string& name) {
    Peer peer = connectTo(address);
    peer.send(std::string(128, room));
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply) << address;
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay") << address;
    expectLine(peer);
    return peer;
}

// A real client over TLS that trusts the test authority and has joined `room`.
std::unique_ptr<ClientProcess> securedMember(const TestCertificates& certificates, const TemporaryFolder& configuration,
                                             const std::string& address, char room, const std::string& name) {
    std::vector<std::string> command{"/usr/bin/env", "XDG_CONFIG_HOME=" + configuration.path(),
                                     "SSL_CERT_FILE=" + certificates.certificate("ca")};
    for (std::string& word : clientCommandWords()) command.push_back(std::move(word));
    command.push_back("tls://" + address);
    auto client = std::make_unique<ClientProcess>(ClientProcess::Command{command}, roomAnswer(room) + name + "\n");
    client->waitForOutput(chatReady);
    return client;
}

class Listeners : public testing::Test {
protected:
    void SetUp() override {
        if (!nativeServer()) GTEST_SKIP() << "the Windows server serves plain connections only";
    }
    TestCertificates certificates;
    TemporaryFolder configuration;
};

TEST_F(Listeners, MembersOfEveryListenerShareRooms) {
    std::vector<std::string> options{"[::1]:0"};
    for (std::string& option : certificates.serverOptions("server")) options.push_back(std::move(option));
    ServerProcess server(options, {}, "127.77.0.2:0");
    const std::vector<std::string> plain = bannerAddresses(server, "gocl-server listening on ");
    const std::vector<std::string> secured = bannerAddresses(server, "gocl-server listening for TLS on ");
    ASSERT_EQ(plain.size(), 2U) << server.output();
    ASSERT_EQ(secured.size(), 1U) << server.output();
    EXPECT_TRUE(plain[0].starts_with("127.77.0.2:")) << "the first plain address is the first line";
    EXPECT_EQ(server.address(), plain[0]);
    EXPECT_TRUE(plain[1].starts_with("[::1]:")) << plain[1];
    EXPECT_NE(plain[0].substr(plain[0].rfind(':')), ":0") << "the real port, not 0";

    Peer four = memberAt(plain[0], 'l', "c", "four");
    Peer six = memberAt(plain[1], 'l', "j1", "six");
    EXPECT_EQ(expectLine(four), "* six joined the room\n");
    auto tls = securedMember(certificates, configuration, secured[0], 'l', "tls");
    EXPECT_NE(tls->output().find("Secured with TLS"), std::string::npos) << tls->output();
    EXPECT_EQ(expectLine(four), "* tls joined the room\n");
    EXPECT_EQ(expectLine(six), "* tls joined the room\n");

    four.send("over IPv4\n");
    EXPECT_EQ(expectLine(six), "four: over IPv4\n");
    waitToHear(*tls, "four: over IPv4");
    six.send("over IPv6\n");
    EXPECT_EQ(expectLine(four), "six: over IPv6\n");
    waitToHear(*tls, "six: over IPv6");
    tls->type("over TLS\n");
    EXPECT_EQ(expectLine(four), "tls: over TLS\n");
    EXPECT_EQ(expectLine(six), "tls: over TLS\n");
    tls->endInput();
    EXPECT_EQ(tls->waitForExit(), 0) << tls->output();
    EXPECT_EQ(server.stop(), 0);
}

// One address counts once however many listeners it reaches the server on.
TEST_F(Listeners, APerAddressLimitCountsAcrossEveryListener) {
    ServerProcess server({"127.77.0.3:0", "--max-per-address", "2"}, {}, "127.77.0.2:0");
    const std::vector<std::string> plain = bannerAddresses(server, "gocl-server listening on ");
    ASSERT_EQ(plain.size(), 2U) << server.output();
    // Both from 127.0.0.1, the source the system gives every loopback address.
    Peer first = memberAt(plain[0], 'p', "c", "first");
    Peer second = memberAt(plain[1], 'p', "j1", "second");
    for (const std::string& address : plain) {
        Peer third = connectTo(address);
        EXPECT_EQ(third.readUntilClosed(), "") << "closed at once, on " << address;
    }
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.1: it holds 2 already (--max-per-address)"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// A listener that cannot bind fails the start, naming its address, whichever
// of them it is.
TEST_F(Listeners, AnAddressThatCannotBeHadFailsTheStart) {
    ScriptedServer taken("127.0.0.1");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"127.77.0.2:0", taken.address()},
          std::vector<std::string>{"127.77.0.2:0", "--tls", taken.address(), "--tls-cert",
                                   certificates.certificate("server"), "--tls-key", certificates.key("server")}}) {
        std::vector<std::string> command{GOCL_SERVER_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ClientProcess server(ClientProcess::Command{command});
        EXPECT_EQ(server.waitForExit(), 1);
        EXPECT_NE(server.errorOutput().find("gocl-server: cannot listen on " + taken.address() + ": "),
                  std::string::npos)
            << server.errorOutput();
        EXPECT_EQ(server.output(), "") << "no banner for a server that never served";
    }
}

}  // namespace
}  // namespace e2e

// Behind a load balancer that sends the PROXY header: the client it names is
// the one limited and logged, and nobody else may claim an address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "certificates.hpp"
#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The version 1 header is one line of text: the protocol, the source address, the destination
// address, the source port and the destination port, ended by CR LF. The client's port therefore
// comes after the balancer's address, not next to its own.
std::string v1(const std::string& client, int port) {
    return "PROXY TCP4 " + client + " 127.0.0.1 " + std::to_string(port) + " 7451\r\n";
}

// A v2 PROXY header for the IPv4 `client` and its port, with a TLV after.
std::string v2(const std::string& client, int port) {
    // The header holds NUL bytes, so each piece with one is given its length. These 16 bytes are
    // the 12-byte signature, 0x21 for version 2 with the PROXY command, 0x11 for TCP over IPv4,
    // and the length of what follows, 0x0012. That is 18: 4 + 4 address bytes, 2 + 2 port bytes
    // and 6 for the TLV. Whoever changes the TLV must change this length too.
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x12", 16);
    in_addr address{};
    ::inet_pton(AF_INET, client.c_str(), &address);
    // inet_pton already leaves the address in network order, so its bytes are copied as they lie.
    header.append(reinterpret_cast<const char*>(&address), 4);
    header.append("\x7f\x00\x00\x01", 4);
    // Ports go high byte first: 50001 is 0xC351, sent as C3 and then 51.
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xFF);
    header.append("\x1d\x2b", 2);
    // One type byte, a two-byte length of 3, then the value. The literal is cut in two because a,
    // b and c are hex digits, which would otherwise be read as part of the \x03 escape.
    header.append(
        "\x04\x00\x03"
        "abc",
        6);  // a TLV the server skips
    return header;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The casts keep a byte of 0x80 or more from being a negative index where char is signed: 0xC3
    // gives "c3".
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Joins `room` as `name` over `peer`, whose header, if any, is sent.
void join(Peer& peer, char room, const std::string& roomReply, const std::string& name) {
    // Each reply is awaited before the next step is sent, so the room identifier and the name
    // don't travel together. The reply is "c" for a room just created, or "j" and the number of
    // members already in it.
    peer.send(std::string(128, room));
    EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply) << name;
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay") << name;
    expectLine(peer);
}

// Fixture for the tests that play the balancer from 127.0.0.1. A skip in SetUp keeps the test body
// from running at all.
class BehindABalancer : public testing::Test {
protected:
    void SetUp() override {
        if (!nativeServer()) GTEST_SKIP() << "the tests bind 127.0.0.2, which the emulated server's host may not";
    }
};

// Each header version claims its own client; the claimed address is the one
// counted, limited and logged, never the balancer's.
TEST_F(BehindABalancer, TheClaimedAddressIsTheOneLimitedAndLogged) {
    struct Case {
        const char* version;
        std::string (*header)(const std::string&, int);
    };
    // Each version gets a server of its own, so connection numbers, address counts and rooms start
    // afresh and the same expectations hold for both.
    for (const Case& c : {Case{"v1", v1}, Case{"v2", v2}}) {
        ServerProcess server({"--proxy-from", "127.0.0.1/32", "--max-per-address", "1"});
        // This peer stays open to the end of the round: it holds the one place its claimed address
        // is allowed.
        Peer first = connectTo(server.address());
        first.send(c.header("203.0.113.7", 50001));
        join(first, 'a', "c", "first");
        // The same client again, from another of the balancer's ports: one too many.
        Peer again = connectTo(server.address());
        again.send(c.header("203.0.113.7", 50002));
        EXPECT_EQ(again.readUntilClosed(), "") << c.version << ": the claimed address holds its one already";
        // Another client through the same balancer is served.
        Peer other = connectTo(server.address());
        // All three connections really come from the balancer's address, so with a limit of 1 this
        // one would be refused if that address were counted.
        other.send(c.header("198.51.100.9", 50003));
        // "j1" also shows that the refused connection never became a member: only "first" is in
        // the room.
        join(other, 'a', "j1", "other");
        EXPECT_TRUE(server.errorOutputHolds("connection 1 from 203.0.113.7:50001 accepted")) << c.version;
        EXPECT_TRUE(server.errorOutputHolds("refused a connection from 203.0.113.7: it holds 1 already")) << c.version;
        EXPECT_TRUE(server.errorOutputHolds("from 198.51.100.9:50003 accepted")) << c.version;
        // The colon makes this match the balancer's address as a connection's source, with a port
        // after it.
        EXPECT_EQ(server.rawErrorOutput().find("from 127.0.0.1:"), std::string::npos)
            << c.version << ": the balancer is never logged as a client\n"
            << server.rawErrorOutput();
        EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    }
}

TEST_F(BehindABalancer, ALogWithoutAddressesNamesNeitherTheClientNorTheBalancer) {
    // The limit is kept on so that a refusal is logged too: addresses must still be counted when
    // they are not written out.
    ServerProcess server({"--proxy-from", "127.0.0.1/32", "--no-log-addresses", "--max-per-address", "1"});
    Peer member = connectTo(server.address());
    member.send(v1("203.0.113.7", 50001));
    join(member, 'n', "c", "member");
    Peer again = connectTo(server.address());
    again.send(v2("203.0.113.7", 50002));
    EXPECT_EQ(again.readUntilClosed(), "");
    Peer bad = connectTo(server.address());
    // The listed balancer sends a room identifier with no header, which is the second kind of
    // refusal the log must word without an address.
    bad.send(std::string(128, 'n'));
    EXPECT_EQ(bad.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from an address: it holds 1 already"));
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from a balancer: no PROXY header (--proxy-from)"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    // Read after the server has stopped, so that lines written while it shut down are searched as
    // well.
    const std::string log = logText(server.rawErrorOutput(), true);
    EXPECT_TRUE(log.find("203.0.113.7") == std::string::npos && log.find("127.0.0.1") == std::string::npos) << log;
}

// The header's own bytes may come apart, and the chat start with its last.
TEST_F(BehindABalancer, AHeaderSplitOverSeveralWritesIsRead) {
    // The source is given here without a prefix length, unlike the /32 in the other tests.
    ServerProcess server({"--proxy-from", "127.0.0.1"});
    for (const std::string& header : {v1("203.0.113.20", 40000), v2("203.0.113.21", 40001)}) {
        Peer peer = connectTo(server.address());
        peer.send(header.substr(0, 3));
        std::this_thread::sleep_for(50ms);
        // The cuts fall after 3 and 15 bytes. In version 1 the second one leaves "PROXY TCP4
        // 203.", inside the address; in version 2 it falls between the two bytes of the length
        // field.
        peer.send(header.substr(3, 12));
        std::this_thread::sleep_for(50ms);
        // The end of the header and the whole room identifier go in one write, so bytes read past
        // the header must be kept for the chat. The versions use different rooms, so that both are
        // answered "c".
        peer.send(header.substr(15) + std::string(128, header[0] == 'P' ? 's' : 'z'));
        EXPECT_EQ(peer.expectBytes(1), "c") << hex(header);
    }
    EXPECT_TRUE(server.errorOutputHolds("from 203.0.113.20:40000 accepted"));
    EXPECT_TRUE(server.errorOutputHolds("from 203.0.113.21:40001 accepted"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(BehindABalancer, TheBalancersOwnChecksAreServedAsIt) {
    ServerProcess server({"--proxy-from", "127.0.0.1/32"});
    Peer local = connectTo(server.address());
    // Version 2 with the LOCAL command (0x20), no address family and a length of 0: the header is
    // whole at 16 bytes and names no client. UNKNOWN below is the version 1 counterpart.
    local.send(std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16));
    join(local, 'l', "c", "check");
    Peer unknown = connectTo(server.address());
    unknown.send("PROXY UNKNOWN\r\n");
    join(unknown, 'l', "j1", "unknown");
    // With no client named, the log shows the connection's real source, the balancer itself.
    EXPECT_TRUE(server.errorOutputHolds("connection 1 from 127.0.0.1:"));
    EXPECT_TRUE(server.errorOutputHolds("connection 2 from 127.0.0.1:"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(BehindABalancer, ABalancersConnectionWithoutAValidHeaderIsRefused) {
    ServerProcess server({"--proxy-from", "127.0.0.1/32", "--proxy-header-ms", "300", "--metrics", "127.0.0.1:0"});
    Peer plain = connectTo(server.address());
    plain.send(std::string(128, 'r'));
    EXPECT_EQ(plain.readUntilClosed(), "") << "a plain chat start is no header";
    Peer bad = connectTo(server.address());
    // Well formed but for the source port, which is above 65535. The room identifier after it must
    // not be served either.
    bad.send("PROXY TCP4 203.0.113.7 127.0.0.1 99999 7451\r\n" + std::string(128, 'r'));
    EXPECT_EQ(bad.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.1:"));
    EXPECT_TRUE(server.errorOutputHolds(": no PROXY header (--proxy-from)"));

    // One that never finishes is closed at its deadline.
    Peer unfinished = connectTo(server.address());
    // No CR LF ends this line, so the server can only wait for more until the 300 ms are over.
    unfinished.send("PROXY TCP4 203.0.113.7 ");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(unfinished.readUntilClosed(), "");
    // The lower bound leaves 50 ms of slack, as the server's clock may have started before `sent`
    // was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
    EXPECT_TRUE(server.errorOutputHolds("no whole PROXY header within 300 ms (--proxy-header-ms)"));
    const std::string output = server.output();
    const std::string label = "serving metrics on ";
    // Port 0 lets the system choose, so the real address is cut from the server's output, from the
    // end of the label to the end of its line.
    const std::size_t at = output.find(label) + label.size();
    // This connection comes from the listed source too, yet sends no PROXY header: the metrics
    // listener answers without one.
    Peer metrics = connectTo(output.substr(at, output.find('\n', at) - at));
    metrics.send("GET /metrics HTTP/1.1\r\nHost: metrics\r\n\r\n");
    const std::string counted = metrics.readUntilClosed();
    // `plain` and `bad` make the two invalid ones and `unfinished` the late one. The line feed in
    // each text keeps a 2 from matching a longer number such as 20.
    for (const char* line : {"gocl_proxy_headers_refused_total{reason=\"invalid\"} 2\n",
                             "gocl_proxy_headers_refused_total{reason=\"late\"} 1\n",
                             "gocl_proxy_headers_refused_total{reason=\"not_allowed\"} 0\n"}) {
        EXPECT_NE(counted.find(line), std::string::npos) << line << counted;
    }
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    const std::string log = logText(server.rawErrorOutput(), true);
    EXPECT_EQ(log.find(" accepted"), std::string::npos) << "none was served\n" << log;
}

// A client may not say where it is: from a source the list does not name, a
// header of either version is refused, and a plain chat start served.
TEST_F(BehindABalancer, AnotherSourceMayNotSendAHeader) {
    ServerProcess server({"--proxy-from", "127.0.0.1/32"});
    for (const std::string& header : {v1("203.0.113.7", 1), v2("203.0.113.7", 1)}) {
        Peer claiming = connectFrom("127.0.0.2", server.address());
        claiming.send(header + std::string(128, 'r'));
        EXPECT_EQ(claiming.readUntilClosed(), "") << hex(header);
    }
    Peer person = connectFrom("127.0.0.2", server.address());
    // The same source is served once it sends no header. The reply "c" shows that the refused
    // connections, which sent this same room identifier, had not created the room.
    join(person, 'r', "c", "person");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.2:"));
    EXPECT_TRUE(server.errorOutputHolds("a PROXY header from a source --proxy-from does not name"));
    EXPECT_TRUE(server.errorOutputHolds("from 127.0.0.2:"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    const std::string log = logText(server.rawErrorOutput(), true);
    // A claim that was refused must not reach the log, even as part of the refusal.
    EXPECT_EQ(log.find("203.0.113.7"), std::string::npos) << log;
}

// On a TLS listener the header comes in the clear, before the handshake.
TEST_F(BehindABalancer, ATlsListenerReadsTheHeaderBeforeTheHandshake) {
    TestCertificates certificates;
    ServerProcess server({"--proxy-from", "127.0.0.1/32", "--no-plain", "--tls", "127.0.0.1:0", "--tls-cert",
                          certificates.certificate("server"), "--tls-key", certificates.key("server")},
                         {}, "");
    const std::string address = server.tlsAddress();
    // Split at the last colon into the host and the port, which the script takes as separate
    // arguments.
    const std::size_t colon = address.rfind(':');
    const std::string script = std::filesystem::path(__FILE__).parent_path() / "tls_behind_proxy.py";
    for (const std::string& header : {v1("203.0.113.30", 41000), v2("203.0.113.31", 41001)}) {
        // The header is passed in hex because a command-line argument cannot carry the NUL bytes
        // of version 2.
        ClientProcess member(ClientProcess::Command{{"python3", script, address.substr(0, colon),
                                                     address.substr(colon + 1), certificates.certificate("ca"),
                                                     hex(header), header[0] == 'P' ? "t" : "u", "member"}});
        EXPECT_TRUE(member.waitForOutput("joined\n")) << member.errorOutput();
        member.endInput();
        member.waitForExit();
    }
    EXPECT_TRUE(server.errorOutputHolds("from 203.0.113.30:41000 accepted (TLS)"));
    EXPECT_TRUE(server.errorOutputHolds("from 203.0.113.31:41001 accepted (TLS)"));
    // From anyone else, the header is refused before any handshake.
    Peer claiming = connectFrom("127.0.0.2", address);
    // Only the header is sent, with no TLS bytes after it, so the refusal cannot come from a
    // failed handshake.
    claiming.send(v2("203.0.113.32", 41002));
    EXPECT_EQ(claiming.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("dropped: proxy_header"));
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

}  // namespace
}  // namespace e2e

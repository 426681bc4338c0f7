/*
 * Runs the real server and client as processes and checks their TLS side from outside, by what
 * they print, how they exit and how they treat other connections. The tests go from shared rooms
 * over refused certificates, pins and cut or silent peers to cipher policies and certificates
 * renewed by a hang-up signal. The fixture makes certificates and a configuration folder for each
 * test, and securedClient() turns a trust setting into the client's environment. Each test starts
 * its server first, since the address is known only then, and mostly ends by checking that the
 * server stops with status 0.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "certificates.hpp"
#include "server_peers.hpp"
#include "session.hpp"

namespace e2e {
namespace {

// What a client of the test authority's servers needs: the authority in its
// trust store, and a configuration folder of its own for pins.
struct ClientSetting {
    std::string trusted;  // the CA file the client trusts; empty: none
    std::string configuration;
};

std::unique_ptr<ClientProcess> securedClient(const ClientSetting& setting, const std::string& address,
                                             const std::string& input, bool endInput = false,
                                             const std::vector<std::string>& variables = {}) {
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), variables.begin(), variables.end());
    // An empty configuration leaves the client no folder for pins at all,
    // and so does a relative one, which the XDG rules say to ignore.
    if (setting.configuration.empty() || setting.configuration.front() != '/') {
        // HOME is taken away along with XDG_CONFIG_HOME, or the client could fall back to a folder
        // under it. A relative path is still set on the next line, so it is the client itself that
        // has to ignore it.
        command.insert(command.end(), {"-u", "XDG_CONFIG_HOME", "-u", "HOME"});
    }
    if (!setting.configuration.empty()) command.push_back("XDG_CONFIG_HOME=" + setting.configuration);
    // OpenSSL takes its default CA file from this variable. It is set in every case, with a path
    // that doesn't exist when no authority is given, so that the machine's own CA file doesn't
    // decide a test.
    command.push_back("SSL_CERT_FILE=" + (setting.trusted.empty() ? "/nonexistent" : setting.trusted));
    for (std::string& word : clientCommandWords()) command.push_back(std::move(word));
    command.push_back(address);
    return std::make_unique<ClientProcess>(ClientProcess::Command{command}, input, endInput);
}

// By address, not by "localhost": that name may lead to ::1, where another
// suite's listener can hold the same port number.
std::string tlsUrl(const std::string& address) { return "tls://" + address; }

// Writes the file as the client reads it: a comment line, then the server and the fingerprint with
// a blank between. Opening truncates, so a second call replaces the first pin. The stream is a
// temporary and closes at the end of the statement, so the file is complete before a client
// starts.
void pin(const TemporaryFolder& configuration, const std::string& server, const std::string& fingerprint) {
    std::filesystem::create_directories(configuration.path() + "/gocl");
    std::ofstream(configuration.path() + "/gocl/known_servers") << "# pinned by the test\n"
                                                                << server << " " << fingerprint << "\n";
}

class Tls : public testing::Test {
protected:
    void SetUp() override {
        if (!nativeServer()) GTEST_SKIP() << "the Windows server serves plain connections only";
    }

    TestCertificates certificates;
    TemporaryFolder configuration;
    // Built from the two members above it, so it must stay below them: members are initialised in
    // the order of their declaration.
    ClientSetting trusting{certificates.certificate("ca"), configuration.path()};

    // Types the room and the name ahead of the prompts, then waits until the chat is ready. On
    // return the member is in the room, so anything another member says from then on must reach
    // it.
    std::unique_ptr<ClientProcess> joinSecured(const ServerProcess& server, char room, const std::string& name) {
        auto client = securedClient(trusting, tlsUrl(server.tlsAddress()), roomAnswer(room) + name + "\n");
        client->waitForOutput(chatReady);
        return client;
    }
};

TEST_F(Tls, SecuredAndPlainMembersShareARoomAndEveryByteArrives) {
    ServerProcess server(certificates.serverOptions("server"));
    auto alice = joinSecured(server, 'r', "A");  // one capital, for `whatEachSaid`
    auto bob = joinAs(server, 'r', "bob");
    auto carol = joinSecured(server, 'r', "carol");
    const std::string secured = "\nSecured with TLSv1.3; certificate CN=server, SHA-256 " +
                                certificates.fingerprint("server") + "\nUsing protocol version 1\n";
    EXPECT_NE(alice->output().find(secured), std::string::npos) << alice->output();
    EXPECT_EQ(bob->output().find("Secured"), std::string::npos);

    bob->type("plain to secured\n");
    waitToHear(*alice, "bob: plain to secured");
    waitToHear(*carol, "bob: plain to secured");

    // A busy ending: everything typed before the end of input arrives. One
    // long line, so that the listeners' output can be taken apart.
    std::string stream;
    // The numbers 0 to 29999 with a comma after each make 138,890 digits and 30,000 commas,
    // 168,890 bytes in one line. A lost or swapped piece shows because no number comes twice. The
    // input is closed right after it, so the client must send everything before it exits.
    for (int i = 0; i < 30000; ++i) stream += std::to_string(i) + ",";
    alice->type(stream + streamEnd + "\n");
    alice->endInput();
    EXPECT_EQ(alice->waitForExit(), 0) << alice->output();
    // Waits for the last number with the end mark behind it before anything is compared, since the
    // sender's exit doesn't mean that the listeners have printed it all.
    for (auto* listener : {bob.get(), carol.get()}) waitToHear(*listener, "29999," + std::string(1, streamEnd));
    for (auto* listener : {bob.get(), carol.get()}) {
        // Then comes the notice that A left.
        EXPECT_TRUE(whatEachSaid(roomBytes(listener->output()))['A'].starts_with(stream + streamEnd))
            << "lines were lost or altered";
        listener->endInput();
        EXPECT_EQ(listener->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop(), 0);
}

struct Refusal {
    const char* name;
    const char* certificate;  // the server's
    bool trustAuthority;      // the client trusts the test authority
    const char* pinned;       // the certificate pinned for the server, if any
    std::string reason;       // said after "Error while connecting to the server"
    std::string because;      // said after the server's address
    bool offersPin;           // says how to pin it
};

class TlsRefusals : public Tls, public testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusals, AreSaidAndEndTheRunWithStatusOne) {
    const Refusal& refusal = GetParam();
    ServerProcess server(certificates.serverOptions(refusal.certificate));
    // Pins a certificate other than the one the server shows, for the case that sets it. In the
    // other cases no pin exists, and the trust store alone decides.
    if (refusal.pinned) pin(configuration, server.tlsAddress(), certificates.fingerprint(refusal.pinned));
    const ClientSetting setting{refusal.trustAuthority ? certificates.certificate("ca") : "", configuration.path()};
    auto client = securedClient(setting, tlsUrl(server.tlsAddress()), "y " + std::string(128, 'r') + "\nme\n");
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string output = client->output();
    const std::string named = server.tlsAddress();
    EXPECT_NE(output.find("Error while connecting to the server\n" + refusal.reason + named + refusal.because),
              std::string::npos)
        << output;
    // The very line that the known-servers file would need, address and fingerprint with a blank
    // between, as pin() writes it. A server whose certificate changed must not get this offer, or
    // the warning would come with an easy way past it.
    const std::string pinLine = server.tlsAddress() + " " + certificates.fingerprint(refusal.certificate);
    EXPECT_EQ(output.find(pinLine) != std::string::npos, refusal.offersPin) << output;
    // Room and name were typed ahead, so nothing but the refusal keeps the client from going on.
    // It must not have got as far as the chat.
    EXPECT_EQ(output.find("Connected successfully"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// The last case has a certificate that the client's authority vouches for and is refused all the
// same: a pin for the server comes before the trust store.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusals,
    testing::Values(Refusal{"another_name", "other", true, nullptr, "The certificate of ",
                            " is not trusted: IP address mismatch\n", true},
                    Refusal{"expired", "expired", true, nullptr, "The certificate of ",
                            " is not trusted: certificate has expired\n", true},
                    Refusal{"unknown_authority", "selfsigned", false, nullptr, "The certificate of ",
                            " is not trusted: self-signed certificate\n", true},
                    Refusal{"changed_since_pinned", "server", true, "selfsigned",
                            "WARNING: ", " showed another certificate than the one trusted for it before.\n", false}),
    [](const testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// How the known-servers file stands before the run.
enum class KnownFile { absent, pinned, unreadable, noFolder, relativeFolder, fifo, endless, oversized };

struct TrustCase {
    const char* name;
    const char* certificate;  // the server's
    bool trustAuthority;
    // Functions of the port and not plain texts, because the port is known only once the server is
    // running.
    std::string (*address)(unsigned port);  // as the user writes it
    KnownFile known;
    std::string (*pinnedAs)(unsigned port);  // the line's server, when pinned
    int status;
    std::string said;  // in the output, with PORT for the server's port and KNOWN for the file's path
};

// Lets gtest name the case in its messages, where it would otherwise print the bytes of the
// struct.
void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

std::string withPort(std::string text, unsigned port) {
    for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, std::to_string(port));
    return text;
}

std::string withKnown(std::string text, const std::string& known) {
    // Searches again from the start after each replacement until the word is gone. It ends only if
    // the path put in doesn't contain KNOWN itself.
    for (std::size_t at; (at = text.find("KNOWN")) != std::string::npos;) text.replace(at, 5, known);
    return text;
}

// Puts at `known` something that a reader of the whole file would wait on
// forever or read until memory runs out.
void makeUnreadable(KnownFile kind, const std::string& known) {
    // The folder is made for every kind, also when nothing is put in it, so an absent file is
    // tested inside an existing folder. An ASSERT that fails in this helper leaves the helper
    // only, not the test that called it.
    std::filesystem::create_directories(std::filesystem::path(known).parent_path());
    if (kind == KnownFile::fifo) {
        ASSERT_EQ(::mkfifo(known.c_str(), 0600), 0);
    }
    if (kind == KnownFile::endless) std::filesystem::create_symlink("/dev/zero", known);
    if (kind == KnownFile::oversized) {
        std::ofstream(known) << "# a sparse 2 GiB file\n";
        // Growing the file writes no data, so it claims 2,147,483,648 bytes and takes up hardly
        // any disk. That is far above the 1,048,576 bytes the client says it accepts.
        std::filesystem::resize_file(known, std::uintmax_t{2} << 30);
    }
}

class TlsTrust : public Tls, public testing::WithParamInterface<TrustCase> {};

TEST_P(TlsTrust, HoldsWhateverTheAddressAndTheFile) {
    const TrustCase& c = GetParam();
    ServerProcess server(certificates.serverOptions(c.certificate));
    const unsigned port =
        static_cast<unsigned>(std::stoul(server.tlsAddress().substr(server.tlsAddress().rfind(':') + 1)));
    const std::string known = configuration.path() + "/gocl/known_servers";
    // Must stay behind this condition: the cases that pin nothing have a null pinnedAs.
    if (c.known == KnownFile::pinned) pin(configuration, c.pinnedAs(port), certificates.fingerprint(c.certificate));
    // Puts a folder where the file should be, so the path exists but is not a regular file.
    if (c.known == KnownFile::unreadable) std::filesystem::create_directories(known);
    makeUnreadable(c.known, known);
    const ClientSetting setting{c.trustAuthority ? certificates.certificate("ca") : "",
                                c.known == KnownFile::noFolder         ? ""
                                : c.known == KnownFile::relativeFolder ? "relative/config"
                                                                       : configuration.path()};
    auto client = securedClient(setting, "tls://" + c.address(port), roomAnswer('t') + "me\nhello\n", true);
    EXPECT_EQ(client->waitForExit(), c.status) << client->output();
    EXPECT_NE(client->output().find(withKnown(withPort(c.said, port), known)), std::string::npos) << client->output();
    // The word of success and the status have to agree: it appears exactly in the cases that end
    // with 0.
    EXPECT_EQ(client->output().find("Connected successfully") != std::string::npos, c.status == 0) << client->output();
    EXPECT_EQ(server.stop(), 0);
}

std::string emptyHost(unsigned port) { return ":" + std::to_string(port); }
std::string localhostKey(unsigned port) { return "localhost:" + std::to_string(port); }
// For port 4433 this gives "LOCALHOST:04433", capitals and a leading zero, which has to count as
// the same server as "localhost:4433". The cases use it both as the typed address and as the
// spelling in the pin's line.
std::string shouted(unsigned port) { return "LOCALHOST:0" + std::to_string(port); }
std::string loopbackV4(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

// Where the known-servers file can't be read, the certificate is one that the client's authority
// vouches for. So the file alone ends the run: a pin might be in it, and the client must not go on
// without knowing. The empty host cases show that the name checked, printed and pinned is
// localhost.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrust,
    testing::Values(
        TrustCase{"empty_host_checks_the_name", "other", true, emptyHost, KnownFile::absent, nullptr, 1,
                  "Error while connecting to the server\nThe certificate of localhost:PORT is not trusted: "
                  "hostname mismatch\n"},
        TrustCase{"empty_host_is_localhost", "server", true, emptyHost, KnownFile::absent, nullptr, 0,
                  "Secured with TLSv1.3; certificate CN=server"},
        TrustCase{"empty_host_pinned_as_localhost", "selfsigned", false, emptyHost, KnownFile::pinned, localhostKey, 0,
                  "Secured with TLSv1.3; certificate CN=selfsigned"},
        TrustCase{"another_spelling_of_the_pinned_server", "selfsigned", false, shouted, KnownFile::pinned,
                  localhostKey, 0, "Secured with TLSv1.3; certificate CN=selfsigned"},
        TrustCase{"pinned_in_another_spelling", "selfsigned", false, localhostKey, KnownFile::pinned, shouted, 0,
                  "Secured with TLSv1.3; certificate CN=selfsigned"},
        TrustCase{"unreadable_known_servers", "server", true, loopbackV4, KnownFile::unreadable, nullptr, 1,
                  "Error while connecting to the server\nCannot read the known servers: KNOWN: not a regular file\n"},
        TrustCase{"known_servers_a_fifo", "server", true, loopbackV4, KnownFile::fifo, nullptr, 1,
                  "Error while connecting to the server\nCannot read the known servers: KNOWN: not a regular file\n"},
        TrustCase{"known_servers_endless", "server", true, loopbackV4, KnownFile::endless, nullptr, 1,
                  "Error while connecting to the server\nCannot read the known servers: KNOWN: not a regular file\n"},
        TrustCase{"known_servers_too_large", "server", true, loopbackV4, KnownFile::oversized, nullptr, 1,
                  "Error while connecting to the server\nCannot read the known servers: KNOWN: larger than 1048576 "
                  "bytes\n"},
        TrustCase{"no_folder_for_pins", "selfsigned", false, loopbackV4, KnownFile::noFolder, nullptr, 1,
                  "It cannot be pinned either: there is no folder to keep pins in (neither XDG_CONFIG_HOME nor "
                  "HOME names a folder)\n"},
        TrustCase{"relative_folder_is_ignored", "selfsigned", false, loopbackV4, KnownFile::relativeFolder, nullptr, 1,
                  "It cannot be pinned either: there is no folder to keep pins in (neither XDG_CONFIG_HOME nor "
                  "HOME names a folder)\n"}),
    [](const testing::TestParamInfo<TrustCase>& row) { return std::string(row.param.name); });

TEST_F(Tls, ASubjectCannotActOnTheTerminal) {
    // A right-to-left override and an escape in the subject, which the server chose.
    const std::string folder = certificates.folder();
    // U+202E turns the direction of the text after it, and ESC [2J clears a terminal's screen.
    // Printed raw, they would let the server change how the refusal looks.
    const std::string subject = "/CN=evil\u202egnp.\x1b[2Jx";
    ASSERT_EQ(std::system(("cd " + folder +
                           " && openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -days 30 -keyout bidi.key -out bidi.pem -subj '" +
                           subject + "' -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1")
                              .c_str()),
              0);
    ServerProcess server(
        {"--tls", "127.0.0.1:0", "--tls-cert", folder + "/bidi.pem", "--tls-key", folder + "/bidi.key"});
    // With no authority and no pin the certificate is refused, and the refusal is what prints the
    // subject.
    const ClientSetting untrusting{"", configuration.path()};
    auto client = securedClient(untrusting, tlsUrl(server.tlsAddress()), "");
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string output = client->output();
    // Both characters must appear spelled out as visible text, and the two checks after it make
    // sure that neither is also there in its raw form.
    EXPECT_NE(output.find("  subject: CN=evil\\u202egnp.\\x1b[2Jx\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("\u202e"), std::string::npos) << "the override reached the terminal";
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << "the escape reached the terminal";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, WithoutThePlainListenerOnlyTheSecuredOneServes) {
    auto options = certificates.serverOptions("server");
    options.push_back("--no-plain");
    ServerProcess server(options, std::nullopt, "");
    // The line that announces a plain listener must be missing, so both members below can only
    // have come over TLS.
    EXPECT_EQ(server.output().find("gocl-server listening on "), std::string::npos) << server.output();
    auto alice = joinSecured(server, 'n', "alice");
    auto bob = joinSecured(server, 'n', "bob");
    alice->type("only secured\n");
    waitToHear(*bob, "alice: only secured");
    for (auto* client : {alice.get(), bob.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, AStreamCutWithoutTheServersGoodbyeIsAFailure) {
    auto server = std::make_unique<ServerProcess>(certificates.serverOptions("server"));
    auto alice = joinSecured(*server, 'k', "alice");
    server->kill();  // the system closes its sockets; no TLS goodbye goes out
    // TLS ends a stream with a message of its own, close_notify. Without it a finished stream
    // looks just like one cut short, so the client has to report an error and exit with 1 rather
    // than treat the end as normal.
    alice->waitForOutput("Server unexpectedly closed connection: read tcp ");
    EXPECT_NE(
        alice->output().find("->" + server->tlsAddress() + ": read: connection cut without the server's TLS goodbye\n"),
        std::string::npos)
        << alice->output();
    alice->endInput();
    EXPECT_EQ(alice->waitForExit(), 1);
}

TEST_F(Tls, AServerThatTookEverythingMayCloseWithoutItsGoodbye) {
    const std::string script = std::filesystem::path(__FILE__).parent_path() / "tls_goodbyeless_server.py";
    ClientProcess server(
        ClientProcess::Command{{"python3", script, certificates.certificate("server"), certificates.key("server")}});
    // The script prints the port it got as its first line, so nothing can connect before a whole
    // line has arrived.
    ASSERT_TRUE(server.waitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, "port"));
    const std::string port = server.output().substr(0, server.output().find('\n'));
    std::string typed;
    for (int i = 0; i < 2000; ++i) typed += "line " + std::to_string(i) + "\n";
    auto client = securedClient(trusting, "tls://127.0.0.1:" + port, "n\nme\n" + typed, true);
    EXPECT_EQ(client->waitForExit(), 0) << client->output();
    EXPECT_TRUE(client->output().ends_with("\nExiting: EOF\n")) << client->output();
    EXPECT_EQ(server.waitForExit(), 0);
    // The 2000 lines have 18,890 bytes, and 16,890 without their line feeds, the number the server
    // script has to report. It proves that all that was typed had arrived, which is why the
    // missing goodbye is no failure in this case.
    const std::size_t typedBytes = typed.size() - 2000;  // the line feeds stay here
    EXPECT_NE(server.output().find("\n" + std::to_string(typedBytes) + "\n"), std::string::npos) << server.output();
}

struct SlowServerCase {
    const char* name;
    const char* roomPause;  // seconds before the server answers, or "never"
    const char* namePause;
    std::string ending;  // what the output ends with, TIMEOUT standing for the timed-out read's error
    int status;
};

void PrintTo(const SlowServerCase& c, std::ostream* out) { *out << c.name; }

class TlsReplyWait : public Tls, public testing::WithParamInterface<SlowServerCase> {};

TEST_P(TlsReplyWait, ASilentServerEndsTheRunAndASlowOneDoesNot) {
    const SlowServerCase& c = GetParam();
    const std::string script = std::filesystem::path(__FILE__).parent_path() / "tls_slow_server.py";
    ClientProcess server(ClientProcess::Command{
        {"python3", script, certificates.certificate("server"), certificates.key("server"), c.roomPause, c.namePause}});
    ASSERT_TRUE(server.waitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, "port"));
    const std::string address = "127.0.0.1:" + server.output().substr(0, server.output().find('\n'));
    // Each reply may take 3 seconds. In the slow case the room and the name are answered after 1.5
    // seconds each, together as long as the whole limit, so the run succeeds only if the wait
    // starts afresh for every reply.
    auto client = securedClient(trusting, "tls://" + address, "n\nme\n", true, {"GOCL_REPLY_WAIT_MS=3000"});
    EXPECT_EQ(client->waitForExit(), c.status);
    const std::string output = client->output();
    const std::string localLabel = "local  address: ";
    const std::size_t localAt = output.find(localLabel);
    ASSERT_NE(localAt, std::string::npos) << output;
    // The error names the client's own address, whose port the system picks anew for each
    // connection. So it is cut out of the output, from after its label to the end of the line, and
    // put into the expected text.
    const std::string local =
        output.substr(localAt + localLabel.size(), output.find('\n', localAt) - localAt - localLabel.size());
    const std::string timedOut = "read tcp " + local + "->" + address + ": i/o timeout";
    std::string ending = c.ending;
    // The slow case has no TIMEOUT in its ending and is compared as it stands.
    if (const std::size_t at = ending.find("TIMEOUT"); at != std::string::npos) ending.replace(at, 7, timedOut);
    EXPECT_TRUE(output.ends_with(ending)) << output;
    EXPECT_EQ(server.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsReplyWait,
                         testing::Values(SlowServerCase{"silent_after_the_room", "never", "0",
                                                        "\nError while waiting response from the server: TIMEOUT", 1},
                                         SlowServerCase{"silent_after_the_name", "0", "never",
                                                        "Checking that this username avaliable on server\n"
                                                        "Error while reading response from server: TIMEOUT\n",
                                                        1},
                                         SlowServerCase{"slow_room_and_name_replies", "1.5", "1.5",
                                                        "Success! Claimed username me\n" + chatIntro + "Exiting: EOF\n",
                                                        0}),
                         [](const testing::TestParamInfo<SlowServerCase>& row) { return std::string(row.param.name); });

// A secured member that reads, however slowly, is paced and kept, as a plain
// one is: what counts is what its system acknowledges.
TEST_F(Tls, ASlowSecuredReaderIsKeptAndGetsEveryByteInOrder) {
    ServerProcess server([&] {
        auto options = certificates.serverOptions("server");
        // Well under the 7 s of slow reading, well over what a loaded
        // machine may keep a live reader from reading.
        options.insert(options.end(), {"--stall-ms", "5000"});
        return options;
    }());
    const std::string script = std::filesystem::path(__FILE__).parent_path() / "tls_paced_reader.py";
    const std::string address = server.tlsAddress();
    const std::size_t colon = address.rfind(':');
    // 4 KiB every 100 ms for 7 s, with an 8 KiB window.
    ClientProcess reader(ClientProcess::Command{{"python3", script, address.substr(0, colon), address.substr(colon + 1),
                                                 certificates.certificate("ca"), "s", "reader", "4096", "100", "7"}});
    ASSERT_TRUE(reader.waitForOutput("joined\n"));
    Listener talker(rawMember(server, 's', "j1", "T"));
    // A block of 64 KiB in which each letter is 7 places after the one before, so the pattern
    // repeats every 26 bytes. As 65,536 is no multiple of 26, the pattern breaks where blocks
    // meet, and pieces lost or moved show more easily.
    std::string words(64 << 10, ' ');
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<char>('a' + (i * 7) % 26);
    std::atomic<bool> talking = true;
    std::thread flood([&] {
        while (talking) talker.say(words);
    });
    // EXPECT and not ASSERT, because the lines after it have to run: leaving the test with the
    // thread still joinable would end the whole program. The flag is atomic since two threads use
    // it, and the flood stops after the block it is sending.
    EXPECT_EQ(reader.waitForExit(30s), 0) << reader.errorOutput();
    talking = false;
    flood.join();
    EXPECT_EQ(server.rawErrorOutput().find(" dropped: stalled"), std::string::npos) << "a reading member was dropped";
    const std::string output = reader.output();
    // Skips what came before the talker's first words, so the greeting and notices can't be
    // counted as speech.
    const std::size_t start = output.find("T: ");
    ASSERT_NE(start, std::string::npos) << "it heard nothing from the talker";
    const std::string said = whatEachSaid(output.substr(start))['T'];
    // At 4096 bytes every 100 ms for 7 seconds the reader takes in at most 286,720 bytes. More
    // than 204,800 of speech means that it kept reading for most of that time, longer than the 5
    // seconds after which a stalled member is dropped.
    EXPECT_GT(said.size(), 200u << 10) << "it read too little to tell";
    std::string expected;
    while (expected.size() < said.size()) expected += words;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts on a failure, each
    // over 200 KiB. The expected text is whole blocks, cut to the length that was heard.
    EXPECT_TRUE(said == expected.substr(0, said.size())) << "what it heard came altered or out of order";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, APinnedServerIsTrustedWithoutTheStore) {
    ServerProcess server(certificates.serverOptions("selfsigned"));
    // The certificate is signed by itself and the client has no authority, so the pin is the only
    // thing that can let it connect.
    pin(configuration, server.tlsAddress(), certificates.fingerprint("selfsigned"));
    const ClientSetting untrusting{"", configuration.path()};
    auto client = securedClient(untrusting, tlsUrl(server.tlsAddress()), roomAnswer('p') + "me\nhello\n", true);
    EXPECT_EQ(client->waitForExit(), 0) << client->output();
    EXPECT_NE(client->output().find("Secured with TLSv1.3; certificate CN=selfsigned"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// Whether the server serves what `offer` asks for, tried with the system's
// own TLS client.
bool serves(const ServerProcess& server, const TestCertificates& certificates, const std::vector<std::string>& offer) {
    // The exit status tells the result: s_client ends with 0 when the handshake succeeded and its
    // input is over. With -verify_return_error a certificate that doesn't verify fails too, so the
    // server must show one issued by the test authority, or a false would say nothing about the
    // offer.
    std::vector<std::string> words{"openssl",
                                   "s_client",
                                   "-connect",
                                   server.tlsAddress(),
                                   "-CAfile",
                                   certificates.certificate("ca"),
                                   "-verify_return_error"};
    words.insert(words.end(), offer.begin(), offer.end());
    ClientProcess client(ClientProcess::Command{words}, "", true);
    return client.waitForExit() == 0;
}

// What a client may offer under each policy an operator may choose: by
// default TLS 1.3, or TLS 1.2 with forward secrecy and authenticated
// encryption, nothing else; a policy narrows that, never widens it.
TEST_F(Tls, EachPolicyServesWhatItNamesAndNothingWeaker) {
    struct Offer {
        std::vector<std::string> options;
        bool served;
    };
    struct Policy {
        std::vector<std::string> options;
        std::vector<Offer> offers;
    };
    // Expected to be served under every policy below, also the one that names a single TLS 1.2
    // suite, since TLS 1.3 has its own suites and that list doesn't govern them.
    const Offer tls13{{"-tls1_3"}, true};
    const Offer noAead{{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false};
    // Security level 0 lets the openssl client offer TLS 1.1 at all. Without it the client might
    // give up by itself, and the refusal wouldn't be the server's.
    const Offer tls11{{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false};
    for (const Policy& policy : {
             Policy{{},
                    {tls13,
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
                     noAead,
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, false},
                     tls11}},
             Policy{{"--tls-min-version", "1.3"},
                    {tls13, {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, false}, noAead, tls11}},
             Policy{{"--tls-ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                    {tls13,
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
                     {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, false},
                     noAead}},
         }) {
        auto options = certificates.serverOptions("server");
        options.insert(options.end(), policy.options.begin(), policy.options.end());
        ServerProcess server(options);
        for (const Offer& offer : policy.offers) {
            // Joins the policy's options and the offer's, as in "--tls-min-version 1.3 against
            // -tls1_3", since one failing line must tell which pair it was.
            std::string shown;
            for (const std::string& word : policy.options) shown += word + " ";
            shown += "against";
            for (const std::string& word : offer.options) shown += " " + word;
            EXPECT_EQ(serves(server, certificates, offer.options), offer.served) << shown;
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

// A list that would serve something weaker, or nothing, stops the start
// with what is wrong in it.
TEST_F(Tls, APolicyThatWouldServeLessSafelyIsRefusedAtTheStart) {
    struct Case {
        std::string suites;
        std::string said;
    };
    // In the mixed list only the second suite is named as wrong, so the message points at what to
    // take out. AES256-GCM-SHA384 has authenticated encryption, but its key exchange is plain RSA
    // without forward secrecy, and lacking one of the two is enough for a refusal.
    for (const Case& c : {
             Case{"AES128-SHA", "names suites without forward secrecy or authenticated encryption: AES128-SHA"},
             Case{"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA",
                  "names suites without forward secrecy or authenticated encryption: ECDHE-ECDSA-AES128-SHA"},
             Case{"AES256-GCM-SHA384",
                  "names suites without forward secrecy or authenticated encryption: "
                  "AES256-GCM-SHA384"},
             Case{"NO-SUCH-SUITE", "this system's TLS library offers none of these"},
             Case{"ECDHE+AESGCM:@SECLEVEL=0", "lowers the TLS library's security level"},
         }) {
        std::vector<std::string> command{GOCL_SERVER_PATH};
        for (const std::string& word : certificates.serverOptions("server")) command.push_back(word);
        command.insert(command.end(), {"--tls-ciphers", c.suites});
        ClientProcess server(ClientProcess::Command{command});
        EXPECT_EQ(server.waitForExit(), 1) << c.suites;
        EXPECT_NE(server.errorOutput().find("gocl-server: --tls-ciphers " + c.suites + ": " + c.said + "\n"),
                  std::string::npos)
            << server.errorOutput();
        EXPECT_EQ(server.output(), "") << "no banner for a server that never served";
    }
}

// A hang-up changes the policy for the connections that come after it; one
// that cannot be served is refused and the running one kept, as the next
// reload's changes show.
TEST_F(Tls, AHangUpChangesThePolicyForNewcomersAndKeepsItWhenRefused) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/gocl-server.conf";
    // Writes the whole file anew, so a setting not given in this call is back at its default. The
    // stream closes with the statement, which puts everything on disk before the signal that makes
    // the server read it.
    const auto write = [&](const std::string& policy) {
        std::ofstream(path, std::ios::trunc) << "tls = 127.0.0.1:0\ntls-cert = " << certificates.certificate("server")
                                             << "\ntls-key = " << certificates.key("server") << "\n"
                                             << policy;
    };
    const std::vector<std::string> tls12{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"};
    const std::vector<std::string> tls13{"-tls1_3"};
    write("");
    ServerProcess server({"--config", path});
    auto alice = joinSecured(server, 'p', "alice");
    EXPECT_TRUE(serves(server, certificates, tls12));

    write("tls-min-version = 1.3\n");
    ::kill(server.pid(), SIGHUP);
    // The signal is handled in the server's own time, so the test waits for the log lines before
    // it tries any connection. Asking at once might still meet the old policy.
    ASSERT_TRUE(server.errorOutputHolds("setting tls-min-version: 1.2 -> 1.3\n"));
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded again: "));
    EXPECT_FALSE(serves(server, certificates, tls12));
    EXPECT_TRUE(serves(server, certificates, tls13));

    // Two changes at a time, of which only the suites can't be served. The version must be refused
    // with them and stay at 1.3, as otherwise half of a refused file would be in force. The TLS
    // 1.2 attempt below proves it from outside.
    write("tls-min-version = 1.2\ntls-ciphers = AES128-SHA\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds(
        "TLS certificate and key not loaded again, the old ones stay: --tls-ciphers AES128-SHA: names suites "
        "without forward secrecy or authenticated encryption: AES128-SHA\n"));
    ASSERT_TRUE(server.errorOutputHolds("setting tls-min-version not taken: kept 1.3\n"));
    ASSERT_TRUE(server.errorOutputHolds("setting tls-ciphers not taken: kept default\n"));
    EXPECT_FALSE(serves(server, certificates, tls12));

    // Back to the defaults: only what is really served differs from them.
    write("");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("setting tls-min-version: 1.3 -> 1.2\n"));
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded again: "));
    // The refused list never took effect, so going back to the defaults must not report a change
    // away from it.
    EXPECT_EQ(server.errorOutput().find("setting tls-ciphers: AES128-SHA"), std::string::npos) << server.errorOutput();
    EXPECT_TRUE(serves(server, certificates, tls12));

    auto bob = joinSecured(server, 'p', "bob");
    // Alice joined before the first reload and has been connected through all three, so her line
    // reaching bob shows that none of them dropped her.
    alice->type("still here\n");
    waitToHear(*bob, "alice: still here");
    for (auto* client : {alice.get(), bob.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(Tls, TheWrongKindOfPortIsSaidAndNothingHangs) {
    ServerProcess server(certificates.serverOptions("server"));
    auto securedOnPlain = securedClient(trusting, tlsUrl(server.address()), "");
    auto plainOnSecured = std::make_unique<ClientProcess>(std::vector<std::string>{server.tlsAddress()},
                                                          "y " + std::string(128, 'w') + "\nme\n");
    // A plain peer whose whole answer is there before the handshake reads
    // anything: too short for a record, so only its first byte can tell.
    ScriptedServer quick;
    auto securedOnQuick = securedClient(trusting, tlsUrl(quick.address()), "");
    Peer answered = quick.accept();
    // Two bytes are less than the five of a TLS record's header, so a client waiting for a full
    // header would wait on. The first byte is enough: a handshake record starts with 0x16, and a
    // "c" does not. The connection stays open, so no end of stream helps the client either.
    answered.send("ce");
    const std::string notTls =
        "Error while connecting to the server\nTLS handshake failed: the server does not speak TLS\n";
    for (auto* client : {securedOnPlain.get(), securedOnQuick.get()}) {
        const auto started = Clock::now();
        EXPECT_EQ(client->waitForExit(), 1);
        EXPECT_LT(Clock::now() - started, 5s) << "the handshake waited for a record that never comes";
        EXPECT_NE(client->output().find(notTls), std::string::npos) << client->output();
    }
    EXPECT_EQ(plainOnSecured->waitForExit(), 1);
    // In the other direction the plain client gets no TLS message of its own. It waits for the
    // room's answer and finds the connection ended, with status 1 as well.
    EXPECT_NE(plainOnSecured->output().find("Error while waiting response from the server"), std::string::npos)
        << plainOnSecured->output();
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, HandshakesThatStallOrFailCostOthersNothing) {
    ServerProcess server([&] {
        auto options = certificates.serverOptions("server");
        options.insert(options.end(), {"--handshake-ms", "1000"});
        return options;
    }());
    Peer silent = connectTo(server.tlsAddress());
    Peer plainText = connectTo(server.tlsAddress());
    // As much text as a plain client might send at the start. The TLS port has to end the
    // connection without a single byte of answer, which reads as an empty string.
    plainText.send(std::string(128, 'x') + "name");
    auto alice = joinSecured(server, 'b', "alice");
    auto bob = joinSecured(server, 'b', "bob");
    EXPECT_EQ(plainText.receiveSome(), "") << "plain text on the TLS port was answered";
    alice->type("still here\n");
    waitToHear(*bob, "alice: still here");
    const auto waited = Clock::now();
    EXPECT_EQ(silent.receiveSome(), "") << "a silent handshake was kept";
    // The handshake limit is 1 second, so 5 leave room for a slow machine and still fail if the
    // connection were kept. Two members join and talk meanwhile, which shows that the stalled ones
    // hold nobody up.
    EXPECT_LT(Clock::now() - waited, 5s);
    bob->type("and here\n");
    waitToHear(*alice, "bob: and here");
    for (auto* client : {alice.get(), bob.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop(), 0);
}

// The TLS handshake is the client library's, with nobody at a prompt: its
// limit is short, and a person at the room prompt afterwards is not held to it.
TEST_F(Tls, ASilentHandshakeIsCutSoonerThanAPersonAtThePrompt) {
    ServerProcess server([&] {
        auto options = certificates.serverOptions("server");
        options.insert(options.end(), {"--tls-handshake-ms", "500"});
        return options;
    }());
    auto person = securedClient(trusting, tlsUrl(server.tlsAddress()), "");
    // The prompt appears only after the handshake, so from here on the person is past the 500 ms
    // limit's reach, while the silent peer that connects next never gets there.
    person->waitForOutput("Do you know your room? (y/N): ");
    Peer silent = connectTo(server.tlsAddress());
    EXPECT_EQ(silent.receiveSome(), "") << "a silent handshake was kept";
    EXPECT_TRUE(server.errorOutputHolds(" dropped: tls_handshake_limit\n"));
    std::this_thread::sleep_for(1s);  // twice the TLS limit, at the prompt
    person->type(roomAnswer('s') + "sam\n");
    person->waitForOutput(chatReady);
    person->endInput();
    EXPECT_EQ(person->waitForExit(), 0);
    EXPECT_EQ(server.stop(), 0);
}

// A connection to the TLS port that says nothing costs about what a plain one
// does: the secured stream is made when the client speaks.
TEST_F(Tls, SilentConnectionsCostLittleAndGiveTheirMemoryBack) {
    if (GOCL_SERVER_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
    ServerProcess server([&] {
        auto options = certificates.serverOptions("server");
        // A value of 0 lifts the limit on connections per address, as all 1000 come from the same
        // one.
        options.insert(options.end(), {"--max-per-address", "0"});
        return options;
    }());
    const long atRest = residentKib(server.pid());
    constexpr int count = 1000;
    {
        std::vector<Peer> silent;
        for (int i = 0; i < count; ++i) silent.push_back(connectTo(server.tlsAddress()));
        auto alice = joinSecured(server, 'm', "alice");  // all of them accepted by now
        const long held = residentKib(server.pid()) - atRest;
        // The memory is in KiB, so this allows under 8192 bytes for each of the 1000 connections,
        // or less than 8000 KiB in all. What the server used before the wave is already taken off.
        EXPECT_LT(held * 1024 / count, 8 << 10) << held << " KiB for " << count << " silent connections";
        alice->endInput();
        EXPECT_EQ(alice->waitForExit(), 0);
    }
    const auto settled = [&] { return residentKib(server.pid()) - atRest < (16 << 10); };
    // The peers closed at the end of the block above, but the server notices it in its own time.
    // So the memory is looked at every 100 ms for up to 5 seconds, and the wait ends early once
    // growth is below 16 MiB.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !settled();) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(settled()) << "the memory of a wave stayed: " << residentKib(server.pid()) - atRest << " KiB";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, APeerAskingToRenegotiateIsRefused) {
    ServerProcess server(certificates.serverOptions("server"));
    // Renegotiation exists in TLS 1.2 only; each one is a handshake's CPU.
    ClientProcess renegotiating(
        ClientProcess::Command{{"/bin/sh", "-c",
                                "(printf 'R\\n'; sleep 2) | openssl s_client -tls1_2 -connect " + server.tlsAddress() +
                                    " -CAfile " + certificates.certificate("ca") + " 2>&1"}});
    // In s_client a line with a single R asks for renegotiation, and the sleep keeps its input
    // open until the server has answered. The shell gives the status of the last command in the
    // pipe, so the 1 is openssl's, ended by the refusal.
    EXPECT_EQ(renegotiating.waitForExit(), 1);
    EXPECT_NE(renegotiating.output().find("RENEGOTIATING"), std::string::npos) << renegotiating.output();
    EXPECT_NE(renegotiating.output().find("no renegotiation"), std::string::npos) << renegotiating.output();
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Tls, HangUpLoadsARenewedCertificateWithoutDroppingAnyone) {
    TemporaryFolder served;
    const std::string certificate = served.path() + "/cert.pem", key = served.path() + "/key.pem";
    // Copies over both files, certificate and key, so the pair fits together again before the
    // signal is sent.
    const auto serve = [&](const std::string& name) {
        std::filesystem::copy_file(certificates.certificate(name), certificate,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(certificates.key(name), key, std::filesystem::copy_options::overwrite_existing);
    };
    serve("server");
    ServerProcess server({"--tls", "127.0.0.1:0", "--tls-cert", certificate, "--tls-key", key});
    auto alice = joinSecured(server, 'h', "alice");

    serve("renewed");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded again: SHA-256 " +
                                        certificates.fingerprint("renewed") + ", expires " +
                                        certificates.expiry("renewed") + "\n"));
    auto bob = joinSecured(server, 'h', "bob");
    // Bob connected after the reload and must see the renewed certificate, while alice, who joined
    // under the old one, talks with him over her first connection.
    EXPECT_NE(bob->output().find(certificates.fingerprint("renewed")), std::string::npos);
    alice->type("from before the renewal\n");
    waitToHear(*bob, "alice: from before the renewal");
    bob->type("from after it\n");
    waitToHear(*alice, "bob: from after it");

    std::ofstream(certificate) << "not a certificate\n";
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key not loaded again, the old ones stay: "));
    auto carol = joinSecured(server, 'h', "carol");
    // The broken file must leave the renewed certificate in place, not the one from the start, so
    // a newcomer still gets in and sees the last pair that loaded.
    EXPECT_NE(carol->output().find(certificates.fingerprint("renewed")), std::string::npos);
    for (auto* client : {alice.get(), bob.get(), carol.get()}) {
        client->endInput();
        EXPECT_EQ(client->waitForExit(), 0);
    }
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// The ways a renewal puts new files at the served paths: written over the
// old ones, a new file renamed over each, or, as certbot keeps them, a link
// swapped to point at new files beside the old.
enum class Renewal { inPlace, renamedOver, linkSwapped };

class RenewedFiles {
public:
    RenewedFiles(Renewal way, const std::string& folder) : way_(way), folder_(folder) {
        if (way_ == Renewal::linkSwapped) std::filesystem::create_directories(folder_ + "/archive");
    }
    std::string certificate() const { return folder_ + "/cert.pem"; }
    std::string key() const { return folder_ + "/key.pem"; }

    void put(const std::string& certificateFrom, const std::string& keyFrom) {
        // Counted once for the pair, so certificate and key get the same number in the archive:
        // cert1.pem and key1.pem, then cert2.pem and key2.pem. Without it a swapped link would
        // lead to a file of the same name as before.
        ++generation_;
        write(certificateFrom, certificate());
        write(keyFrom, key());
    }

private:
    void write(const std::string& from, const std::string& path) {
        const std::string fresh = way_ == Renewal::linkSwapped ? archived(path) : path + ".new";
        // Only a file that exists can be written over. The first put therefore goes on below and
        // renames a new file into place, whichever of these two ways was chosen.
        if (way_ == Renewal::inPlace && std::filesystem::exists(path)) {
            // The same file, truncated and written again.
            std::ifstream source(from);
            std::ofstream(path, std::ios::trunc) << source.rdbuf();
            return;
        }
        std::filesystem::copy_file(from, fresh, std::filesystem::copy_options::overwrite_existing);
        if (way_ == Renewal::linkSwapped) {
            // A link can't be created where one exists, so it is made under another name and
            // renamed over the path. The rename replaces the old link in one step, so the path
            // never stops leading to a file.
            std::filesystem::create_symlink(fresh, path + ".link");
            std::filesystem::rename(path + ".link", path);
        } else {
            std::filesystem::rename(fresh, path);
        }
    }
    std::string archived(const std::string& path) const {
        return folder_ + "/archive/" + std::filesystem::path(path).stem().string() + std::to_string(generation_) +
               ".pem";
    }

    Renewal way_;
    std::string folder_;
    int generation_ = 0;
};

TEST_F(Tls, AHangUpLogsTheRenewedCertificateWhicheverWayItWasWritten) {
    const auto summary = [&](const std::string& name) {
        return "SHA-256 " + certificates.fingerprint(name) + ", expires " + certificates.expiry(name) + "\n";
    };
    // The log line is matched by fingerprint and expiry. If both certificates expired at the same
    // time, a server that printed the old date beside the new fingerprint would go unnoticed.
    ASSERT_NE(certificates.expiry("server"), certificates.expiry("renewed"));
    for (const auto& [way, wayName] :
         {std::pair{Renewal::inPlace, "in place"}, std::pair{Renewal::renamedOver, "renamed over"},
          std::pair{Renewal::linkSwapped, "link swapped"}}) {
        SCOPED_TRACE(wayName);
        TemporaryFolder served;
        RenewedFiles files(way, served.path());
        files.put(certificates.certificate("server"), certificates.key("server"));
        ServerProcess server({"--tls", "127.0.0.1:0", "--tls-cert", files.certificate(), "--tls-key", files.key()});
        ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded: " + summary("server")));
        auto alice = joinSecured(server, 'w', "alice");

        // A new certificate beside the old key: refused, and the old pair served on.
        files.put(certificates.certificate("renewed"), certificates.key("server"));
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(
            server.errorOutputHolds("TLS certificate and key not loaded again, the old ones stay: "
                                    "cannot use the key " +
                                    files.key() + ": key values mismatch (x509 certificate routines)\n"));
        auto carol = joinSecured(server, 'w', "carol");
        // Carol joins after the refused reload and must still be shown the first certificate. Had
        // the server taken the new certificate without a matching key, she could not have joined
        // at all.
        EXPECT_NE(carol->output().find("SHA-256 " + certificates.fingerprint("server") + "\n"), std::string::npos)
            << carol->output();

        files.put(certificates.certificate("renewed"), certificates.key("renewed"));
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(server.errorOutputHolds("TLS certificate and key loaded again: " + summary("renewed")));
        auto bob = joinSecured(server, 'w', "bob");
        EXPECT_NE(bob->output().find("SHA-256 " + certificates.fingerprint("renewed") + "\n"), std::string::npos)
            << bob->output();
        // Alice has been connected since before the refused and the accepted reload, and bob came
        // after both. Words in both directions show that the old and the new connections share a
        // room.
        alice->type("secured before both reloads\n");
        waitToHear(*bob, "alice: secured before both reloads");
        bob->type("secured after\n");
        waitToHear(*alice, "bob: secured after");
        for (auto* client : {alice.get(), bob.get(), carol.get()}) {
            client->endInput();
            EXPECT_EQ(client->waitForExit(), 0);
        }
        EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    }
}

}  // namespace
}  // namespace e2e

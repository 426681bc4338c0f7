/*
 * Runs the real client from start to exit and compares its console output and exit status, mainly
 * around how it takes an address and reaches the server. A test starts a ClientProcess with
 * arguments and typed input, accepts on a ScriptedServer where a connection is expected, and waits
 * for the exit before reading the output, because waitForExit is what makes that output complete.
 * Expected texts are assembled from the addresses in use, since most ports are known only at run
 * time. Parameterized suites cover runs that end without a connection, port numbers beyond 16 bits
 * and closed standard streams.
 */
#include "session.hpp"

namespace e2e {
namespace {

const std::string addressPrompt = "No arguments specified, what address we should connect?\n";

class Driver : public Session {};

// The input is empty and already over, so the client stops at its first question. It has had
// nothing to send by then, and the peer must see the connection close without a single byte.
TEST_F(Driver, ReportsTheConnectionAndEndsWithStatusOneWhenInputEnds) {
    start("");
    EXPECT_EQ(peer.readUntilClosed(), "");
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), connectedReport() + roomQuestion + "Error while reading CMDIN: EOF\n");
}

// Further arguments, even an empty one, must change neither output nor status, so the expectation
// equals that of the test above.
TEST_F(Driver, IgnoresArgumentsAfterTheFirst) {
    client = std::make_unique<ClientProcess>(std::vector<std::string>{server.address(), "extra", ""}, "", true);
    acceptClient();
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), connectedReport() + roomQuestion + "Error while reading CMDIN: EOF\n");
}

// This test listens on ::1 itself instead of using the fixture's server, which is why the whole
// report is spelled out rather than taken from connectedReport().
TEST_F(Driver, ReportsIpv6AddressesInBrackets) {
    ScriptedServer v6("::1");
    client = std::make_unique<ClientProcess>(std::vector<std::string>{v6.address()}, "", true);
    peer = v6.accept();
    EXPECT_EQ(client->waitForExit(), 1);
    const std::string local = peer.clientAddress();
    // With position 0, rfind can match only at the very start, which makes this a prefix check.
    // The port behind it is not known beforehand.
    EXPECT_EQ(local.rfind("[::1]:", 0), 0u) << local;
    EXPECT_EQ(client->output(), "System arguments specified, using first argument as address: " + v6.address() +
                                    "\nTrying to connect to " + v6.address() +
                                    "\n\nConnected successfully;\nremote address: " + v6.address() +
                                    "\nlocal  address: " + local + "\n\nUsing protocol version 1\n" + roomQuestion +
                                    "Error while reading CMDIN: EOF\n");
}

TEST_F(Driver, ResolvesNamesAndShorthandAddresses) {
    // Neither is a plain literal, so both go through the resolver.
    const std::string port = server.address().substr(server.address().rfind(':') + 1);
    // 127.1 is a short spelling of 127.0.0.1. The first lines of output repeat the address as
    // typed, while the remote address is the resolved one and so equals server.address() for both
    // hosts.
    for (const std::string host : {"localhost", "127.1"}) {
        const std::string typed = host + ":" + port;
        client = std::make_unique<ClientProcess>(std::vector<std::string>{typed}, "", true);
        acceptClient();
        EXPECT_EQ(client->waitForExit(), 1);
        EXPECT_EQ(client->output(), "System arguments specified, using first argument as address: " + typed +
                                        "\nTrying to connect to " + typed +
                                        "\n\nConnected successfully;\nremote address: " + server.address() +
                                        "\nlocal  address: " + clientAddress + "\n\nUsing protocol version 1\n" +
                                        roomQuestion + "Error while reading CMDIN: EOF\n");
    }
}

TEST_F(Driver, TakesTheAddressFromThePromptAndLeavesTheRestOfTheLine) {
    // Blank lines are skipped; the word after the address answers the room question.
    client = std::make_unique<ClientProcess>(std::vector<std::string>{}, "\n   \n\t" + server.address() + " n\n", true);
    peer = server.accept();
    // The client makes this id up, so the test learns it from the connection and then expects the
    // same 128 bytes in the output.
    const std::string roomId = peer.expectBytes(128);
    // Asked before close(), which gives up the descriptor the lookup needs.
    const std::string local = peer.clientAddress();
    peer.close();
    EXPECT_EQ(client->waitForExit(), 1);
    EXPECT_EQ(client->output(), addressPrompt + "Trying to connect to " + server.address() +
                                    "\n\nConnected successfully;\nremote address: " + server.address() +
                                    "\nlocal  address: " + local + "\n\nUsing protocol version 1\n" + roomQuestion +
                                    generating + "Connecting to room " + roomId +
                                    "\nError while waiting response from the server: EOF");
}

// The option comes first and an address follows it, which must not be tried. The expected text is
// compared only with the start of the output; help is also searched for two later pieces.
TEST(DriverInformation, HelpAndVersionPrintWithoutConnectingAndExitWithStatusZero) {
    const std::string version = std::string("gocl ") + GOCL_VERSION + "\n";
    for (const auto& [argument, expected] :
         std::vector<std::pair<std::string, std::string>>{{"-h", "Usage: gocl [HOST:PORT | tls://HOST:PORT]\n"},
                                                          {"--help", "Usage: gocl [HOST:PORT | tls://HOST:PORT]\n"},
                                                          {"--version", version}}) {
        ClientProcess client(std::vector<std::string>{argument, "127.0.0.1:1"}, "", true);
        EXPECT_EQ(client.waitForExit(), 0) << argument;
        const std::string output = client.output();
        EXPECT_EQ(output.substr(0, expected.size()), expected) << argument;
        if (argument != "--version") {
            EXPECT_NE(output.find("Exit status: 0"), std::string::npos) << output;
            EXPECT_NE(output.find("[::1]:7451"), std::string::npos) << output;
        }
    }
}

struct EndingCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the address of a closed port
    std::string input;
    std::string output;  // "@" likewise
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class DriverEnding : public testing::TestWithParam<EndingCase> {};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "@ @" with "a@b" gives "a@b a@b" and stops. `from` must not be empty, because an
// empty string matches at each position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_P(DriverEnding, PrintsOneMessageAndExitsWithStatusOne) {
    std::string closedAddress;
    {
        // Lives only for this block. It obtains a port number, and its destructor closes the
        // listener, so that connecting to the number is refused in the run below.
        ScriptedServer closed;
        closedAddress = closed.address();
    }
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(replaceAll(argument, "@", closedAddress));
    ClientProcess client(arguments, replaceAll(GetParam().input, "@", closedAddress), true);
    EXPECT_EQ(client.waitForExit(), 1);
    EXPECT_EQ(client.output(), replaceAll(GetParam().output, "@", closedAddress));
    if (nativeClient()) {  // an emulator adds its own diagnostics
        EXPECT_EQ(client.errorOutput(), "");
    }
}

// The data holds two rules. At the address prompt, blank input counts as no address and ends like
// empty input. An argument, by contrast, is used as the address even when it is empty or starts
// with a dash, and a --help behind it has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverEnding,
    testing::Values(
        EndingCase{"end_of_input_at_prompt", {}, "", addressPrompt + "Error occured while reading CMDIN: EOF\n"},
        EndingCase{"blank_input_at_prompt", {}, " \n\n\t", addressPrompt + "Error occured while reading CMDIN: EOF\n"},
        EndingCase{"refused_from_argument",
                   {"@"},
                   "",
                   "System arguments specified, using first argument as address: @\nTrying to connect to @\n\n"
                   "Error while connecting to the server\n"},
        EndingCase{"refused_from_prompt",
                   {},
                   "@\n",
                   addressPrompt + "Trying to connect to @\n\nError while connecting to the server\n"},
        EndingCase{"empty_argument",
                   {"", "ignored"},
                   "",
                   "System arguments specified, using first argument as address: \nTrying to connect to \n\n"
                   "Error while connecting to the server\n"},
        EndingCase{"dash_argument_is_an_address",
                   {"-v", "--help"},
                   "",
                   "System arguments specified, using first argument as address: -v\nTrying to connect to -v\n\n"
                   "Error while connecting to the server\n"},
        EndingCase{"address_without_port",
                   {"127.0.0.1"},
                   "",
                   "System arguments specified, using first argument as address: 127.0.0.1\nTrying to connect to "
                   "127.0.0.1\n\nError while connecting to the server\n"}),
    [](const testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

struct PortCase {
    const char* name;
    const char* host;
    // With a listening port of 40000, 1 gives 105536, which is 40000 again when cut to 16 bits.
    // 65536 gives 4295007296, which is 40000 even when cut to 32 bits first. The wide type keeps
    // the product itself from wrapping.
    unsigned long long wraps;  // how many times 65536 is added to the listening port
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PortCase.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class PortOutOfRange : public testing::TestWithParam<PortCase> {};

TEST_P(PortOutOfRange, IsRefusedAndNeverReachesThePortItWrapsTo) {
    ScriptedServer server;
    const std::string address =
        std::string(GetParam().host) + ":" + std::to_string(server.port() + GetParam().wraps * 65536);
    ClientProcess client({address}, "", true);
    EXPECT_EQ(client.waitForExit(), 1);
    EXPECT_EQ(client.output(), "System arguments specified, using first argument as address: " + address +
                                   "\nTrying to connect to " + address + "\n\nError while connecting to the server\n");
    // The system completes connections to a listening socket without accept(), so one made by
    // mistake would still be waiting here after the client has exited.
    EXPECT_FALSE(server.hasPendingConnection()) << "the client connected to port " << server.port();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortOutOfRange,
                         testing::Values(PortCase{"literal_host_one_past", "127.0.0.1", 1},
                                         PortCase{"named_host_one_past", "localhost", 1},
                                         PortCase{"literal_host_past_32_bits", "127.0.0.1", 65536},
                                         PortCase{"named_host_past_32_bits", "localhost", 65536}),
                         [](const testing::TestParamInfo<PortCase>& param) { return std::string(param.param.name); });

TEST(PortInRange, TheLastPortConnects) {
    ScriptedServer atTheTop("127.0.0.1", 65535);
    // Given a fixed port it cannot bind, ScriptedServer reports no failure and leaves port()
    // unset, so the check has to be made here.
    if (atTheTop.port() != 65535) GTEST_SKIP() << "port 65535 is taken on this machine";
    ClientProcess client({"127.0.0.1:65535"}, "", true);
    Peer peer = atTheTop.accept();
    EXPECT_EQ(client.waitForExit(), 1);
    EXPECT_NE(client.output().find("remote address: 127.0.0.1:65535\n"), std::string::npos) << client.output();
}

struct ClosedStreamCase {
    const char* name;
    const char* redirection;  // for the shell that starts the client
};

void PrintTo(const ClosedStreamCase& c, std::ostream* out) { *out << c.name; }

// Session already brings the gtest fixture base, so only the parameter interface is added;
// TestWithParam would bring a second one.
class ClosedStandardStream : public Session, public testing::WithParamInterface<ClosedStreamCase> {};

// A new descriptor takes the lowest free number. If a standard stream is closed at start, the
// client's socket could become 0, 1 or 2, and prompts or error texts would then travel to the
// server. The peer therefore checks for exactly the bytes of the protocol and the typed line.
TEST_P(ClosedStandardStream, NeverCarriesTheConsoleOverTheConnection) {
    const std::string roomId = roomIdOf('s');
    // The last word becomes the shell's $0, and the words appended below become "$@". exec
    // replaces the shell, so the process that is waited for is the client itself, with the
    // redirection applied over the harness's pipes.
    std::vector<std::string> command{"/bin/sh", "-c", std::string("exec \"$@\" ") + GetParam().redirection, "sh"};
    for (const std::string& word : clientCommandWords()) command.push_back(word);
    command.push_back(server.address());
    client = std::make_unique<ClientProcess>(ClientProcess::Command{command}, answers(roomId, "me") + "hello\n", true);
    acceptClient();
    const std::string stream = GetParam().redirection;
    if (stream == "<&-") {
        // Natively standard input reads as empty; the Windows build finds
        // no handle to read and says so. Either way the first prompt ends
        // the run, and nothing reaches the server.
        EXPECT_EQ(peer.readUntilClosed(), "");
        EXPECT_EQ(client->waitForExit(), 1);
        const std::string failed = connectedReport() + roomQuestion + "Error while reading CMDIN: ";
        const std::string output = client->output();
        ASSERT_TRUE(output.starts_with(failed) && output.ends_with("\n")) << output;
        if (nativeClient()) {
            EXPECT_EQ(output.substr(failed.size()), "EOF\n");
        }
        return;
    }
    createRoom(roomId);
    acceptName("me");
    EXPECT_EQ(peer.readUntilClosed(), "hello") << "the server received more than the typed line";
    // The client has already closed its sending side; this ends the other direction, so that it
    // can finish with status 0.
    peer.closeWrite();
    EXPECT_EQ(client->waitForExit(), 0);
    if (stream == ">&-") {
        EXPECT_EQ(client->output(), "");
        return;
    }
    EXPECT_EQ(client->output(), createdRoomOutput(roomId) + claimedOutput("me") + chatIntro + "Exiting: EOF\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStandardStream,
                         testing::Values(ClosedStreamCase{"input", "<&-"}, ClosedStreamCase{"output", ">&-"},
                                         ClosedStreamCase{"error", "2>&-"}),
                         [](const testing::TestParamInfo<ClosedStreamCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e

#include <memory>
#include <optional>
#include <string>

#include "chat.hpp"
#include "console.hpp"
#include "platform/process.hpp"
#include "address.hpp"
#include "room.hpp"
#include "server_key.hpp"
#include "server_trust.hpp"
#include "usage.hpp"
#include "username.hpp"
#include "wire.hpp"

namespace gocl {
namespace {

constexpr int protocolVersion = 1;

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;

struct AddressChoice {
    std::string serverAddress;
    bool ok = false;
};

AddressChoice chooseServerAddress(int argc, char** argv) {
    if (argc > 1) {
        std::string address = argv[1];
        printFormatted("System arguments specified, using first argument as address: %s\n", address);
        return {std::move(address), true};
    }
    printPlain("No arguments specified, what address we should connect?\n");
    Result<std::string> word = readWord();
    if (word.error) {
        printFormatted("Error occured while reading CMDIN: %s\n", word.error->text);
        return {};
    }
    return {std::move(word.value), true};
}

Connection& openOrEnd(const std::string& serverAddress, bool secured) {
    Result<std::unique_ptr<Connection>> opened = Connection::open(serverAddress);
    if (opened.error) {
        printLine("Error while connecting to the server");
        // A plain address says no more, as it always has; a secured one says why.
        if (secured) printLine(opened.error->text);
        endProgram(exitFailure);
    }
    return *opened.value.release();  // lives until the process ends
}

// Connects, and on a secured connection makes sure of the server; ends the
// process when either fails.
Connection& connect(const std::string& serverAddress) {
    const Scheme scheme = splitScheme(serverAddress);
    Connection* connection = &openOrEnd(serverAddress, scheme.secured);
    const platform::TlsPeer* peer = connection->securedBy();
    if (peer == nullptr) return *connection;
    const std::string server = serverKey(scheme.rest).value_or(std::string(scheme.rest));
    TrustDecision decision = confirmServerTrust(server, *peer);
    if (decision == TrustDecision::pinnedNow) {
        // The user may have taken longer than the server waits for a room:
        // connect again, and go on only with the certificate just pinned.
        connection->close();
        connection = &openOrEnd(serverAddress, true);
        decision = confirmServerTrust(server, *connection->securedBy());
    }
    if (decision == TrustDecision::refused) {
        connection->close();
        endProgram(exitFailure);
    }
    return *connection;
}

PhaseOutcome runPhases(Connection& connection) {
    for (auto* phase : {joinRoom, claimUsername, sendMessages}) {
        const PhaseOutcome outcome = phase(connection);
        if (outcome != PhaseOutcome::completed) return outcome;
    }
    return PhaseOutcome::failed;  // the chat phase never completes
}

[[noreturn]] void run(int argc, char** argv) {
    if (!platform::fillClosedStandardStreams()) {
        printLine("Error while opening the standard streams");
        endProgram(exitFailure);
    }
    if (argc > 1) {
        if (const std::optional<std::string> information = informationFor(argv[1])) {
            printPlain(*information);
            endProgram(exitSuccess);
        }
    }
    if (const auto failure = platform::startNetworking()) {
        printFormatted("Error while starting the network: %s\n", failure->text);
        endProgram(exitFailure);
    }
    const AddressChoice address = chooseServerAddress(argc, argv);
    if (!address.ok) endProgram(exitFailure);
    printFormatted("Trying to connect to %s\n\n", address.serverAddress);

    Connection& connection = connect(address.serverAddress);
    printFormatted("Connected successfully;\nremote address: %s\nlocal  address: %s\n\n", connection.remoteAddress(),
                   connection.localAddress());
    if (const platform::TlsPeer* peer = connection.securedBy()) printPlain(securedConnectionText(*peer));
    printFormatted("Using protocol version %d\n", protocolVersion);

    const PhaseOutcome outcome = runPhases(connection);
    // Shutdown order: the last message is out and the chat phase has let the
    // server take every line; then the close wakes a receiver still blocked
    // in its read, and the process ends without joining it and without
    // destructors, leaving everything the receiver uses in place.
    connection.close();
    endProgram(outcome == PhaseOutcome::inputEnded ? exitSuccess : exitFailure);
}

}  // namespace
}  // namespace gocl

int main(int argc, char** argv) { gocl::run(argc, argv); }

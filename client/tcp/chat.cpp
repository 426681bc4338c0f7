#include "chat.hpp"

#include <array>
#include <cstring>

#include "console.hpp"
#include "platform/thread.hpp"

namespace gocl {
namespace {

constexpr std::string_view roommatePrefix = "Roommate: ";

std::string_view withoutLineFeed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

void send(Connection& connection, std::string_view message) {
    const IoResult sent = connection.write(message);
    if (sent.error) printFormatted("Message wasn't sent: %s", sent.error->text);
}

// The system may refuse a thread; that is a failure to report, not a crash.
bool startReceiver(Connection& connection) {
    const auto listen = [](void* receiving) { listenForMessages(*static_cast<Connection*>(receiving)); };
    const std::optional<Error> refused = platform::startDetachedThread(listen, &connection);
    if (refused) printFormatted("Error while starting the receiver: %s\n", refused->text);
    return !refused;
}

}  // namespace

void listenForMessages(Connection& connection) {
    // Each chunk is received straight into its message, between the prefix
    // and the line feed, so printing it costs no copy.
    std::array<char, roommatePrefix.size() + chatChunkSize + 1> message{};
    std::memcpy(message.data(), roommatePrefix.data(), roommatePrefix.size());
    const std::span<char> chunk(message.data() + roommatePrefix.size(), chatChunkSize);
    for (;;) {
        const IoResult received = connection.read(chunk);
        if (received.error) {
            printFormatted("Server unexpectedly closed connection: %s\n", received.error->text);
            return;
        }
        const std::size_t length = roommatePrefix.size() + received.count;
        message[length] = '\n';  // the array holds a full chunk and its line feed
        printUnlessEnded(std::string_view(message.data(), length + 1));
    }
}

PhaseOutcome sendMessages(Connection& connection) {
    printPlain("Starting service for reading for new messages...\n\nNow you can write messages\n\n");
    if (!startReceiver(connection)) return PhaseOutcome::failed;

    for (;;) {
        const LineResult read = readLine();
        if (read.error) {
            // A last line without its line feed is still the user's message.
            if (isEndOfInput(read.error) && !read.line.empty()) send(connection, read.line);
            printLast(formatMessage("Exiting: %s\n", {read.error->text}));
            return isEndOfInput(read.error) ? PhaseOutcome::inputEnded : PhaseOutcome::failed;
        }
        send(connection, withoutLineFeed(read.line));
    }
}

}  // namespace gocl

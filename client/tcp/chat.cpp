#include "chat.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "chat_ending.hpp"
#include "console.hpp"
#include "platform/console_io.hpp"
#include "platform/thread.hpp"
#include "screen_text.hpp"

namespace gocl {
namespace {

constexpr std::string_view roommatePrefix = "Roommate: ";

std::string_view withoutLineFeed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// Returns false when the chat cannot go on: the server took nothing for the
// stall limit, and the bytes it holds are dropped for certain rather than
// perhaps delivered after we said they were not.
bool reportUnsent(Connection& connection, const IoResult& sent);

// Inline, as the per-line path: a line the system takes whole costs no call.
inline bool send(Connection& connection, std::string_view message) {
    const IoResult sent = connection.write(message);
    if (!sent.error) [[likely]]
        return true;
    return reportUnsent(connection, sent);
}

[[gnu::noinline]] bool reportUnsent(Connection& connection, const IoResult& sent) {
    if (!connection.sendingStalled()) {
        printFailure(formatMessage("Message wasn't sent: %s", {sent.error->text}));
        return true;
    }
    connection.discardUnsent();
    printLast(formatMessage("Message wasn't sent: %s\n", {sent.error->text}));
    return false;
}

// The system may refuse a thread; that is a failure to report, not a crash.
bool startReceiver(Connection& connection) {
    const auto listen = [](void* receiving) { listenForMessages(*static_cast<Connection*>(receiving)); };
    const std::optional<Error> refused = platform::startDetachedThread(listen, &connection);
    if (refused) printFormatted("Error while starting the receiver: %s\n", refused->text);
    return !refused;
}

constexpr int exitFailure = 1;

bool receiverSaidItEnded = false;  // only the receiver touches it

bool serverEndedTheChat() { return receiverSaidItEnded; }

// After the program's last word nothing more is shown, this line included:
// what arrives then is only drained, and a failure is left for the ending.
void stopReceiving(const Error& error) {
    const bool shown =
        printFailureUnlessEnded(formatMessage("Server unexpectedly closed connection: %s\n", {error.text}));
    receiverSaidItEnded = shown;
    markReceiverOver(isEndOfInput(error) ? std::nullopt : std::optional<Error>(error), shown);
}

void listenPrintingBytesAsTheyCame(Connection& connection) {
    // Each chunk is received straight into its message, between the prefix
    // and the line feed, so printing it costs no copy.
    std::array<char, roommatePrefix.size() + chatChunkSize + 1> message{};
    std::memcpy(message.data(), roommatePrefix.data(), roommatePrefix.size());
    const std::span<char> chunk(message.data() + roommatePrefix.size(), chatChunkSize);
    for (;;) {
        const IoResult received = connection.read(chunk);
        if (received.error) return stopReceiving(*received.error);
        const std::size_t length = roommatePrefix.size() + received.count;
        message[length] = '\n';  // the array holds a full chunk and its line feed
        printUnlessEnded(std::string_view(message.data(), length + 1));
    }
}

// At a terminal the server's line feeds, not its reads, end messages; a
// server that ends the chat ends the program, since nothing typed could
// reach anyone.
void listenInRows(Connection& connection) {
    RoommateRows shown(roommatePrefix);
    std::array<char, chatChunkSize> chunk{};
    std::vector<std::string> rows;
    for (;;) {
        const IoResult received = connection.read(chunk);
        rows.clear();
        if (received.error) {
            shown.finish(rows);
            showRoommateRows(rows, "");
            stopReceiving(*received.error);
            if (typingAtTerminal() && serverEndedTheChat()) endProgram(exitFailure);
            return;
        }
        shown.append(std::string_view(chunk.data(), received.count), screenColumns(), rows);
        showRoommateRows(rows, shown.liveRow());
    }
}

}  // namespace

void listenForMessages(Connection& connection) {
    if (platform::standardOutputIsConsole()) return listenInRows(connection);
    listenPrintingBytesAsTheyCame(connection);
}

PhaseOutcome sendMessages(Connection& connection) {
    printPlain("Starting service for reading for new messages...\n\nNow you can write messages\n\n");
    if (!startReceiver(connection)) return PhaseOutcome::failed;

    // A line typed at a terminal keeps its line feed, which tells the server
    // where it ends; an empty one says nothing to anyone.
    const bool typing = typingAtTerminal();
    for (;;) {
        const LineResult read = readLine();
        if (read.error) [[unlikely]] {
            // A last line without its line feed is still the user's message.
            if (isEndOfInput(read.error) && !read.line.empty() && !send(connection, read.line))
                return PhaseOutcome::failed;
            printLast(formatMessage("Exiting: %s\n", {read.error->text}));
            finishConversation(connection);
            const bool failed = !isEndOfInput(read.error) || failureShown();
            return failed ? PhaseOutcome::failed : PhaseOutcome::inputEnded;
        }
        if (typing && read.line == "\n") continue;
        if (!send(connection, typing ? read.line : withoutLineFeed(read.line))) return PhaseOutcome::failed;
    }
}

}  // namespace gocl

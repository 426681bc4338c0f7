#include "chat.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "console.hpp"
#include "platform/console_io.hpp"
#include "platform/thread.hpp"
#include "terminal_text.hpp"

namespace gocl {
namespace {

constexpr std::string_view roommatePrefix = "Roommate: ";

using Clock = std::chrono::steady_clock;

// Once the server has taken every byte, how long the ending waits for it to
// end its side: a server that stays open must not hold the exit.
constexpr std::chrono::seconds goodbyeLimit{2};

// How long the server may take none of our last bytes before the ending gives
// up on them. Longer than a server's own limit for a member that reads
// nothing, after which a room held back by that member goes on.
constexpr std::chrono::seconds deliveryStallLimit{30};

// How often the ending looks at what the server has taken.
constexpr std::chrono::milliseconds deliveryCheckInterval{100};

// Set once by the receiver when its reads are over, for the ending to wait on.
class ReceiverEnd {
public:
    // `failure`: why the reads failed, unless it was the server's goodbye;
    // `shown`: whether a message said so.
    void markOver(std::optional<Error> failure, bool shown) {
        {
            std::lock_guard guard(lock_);
            over_ = true;
            failure_ = std::move(failure);
            failureShown_ = shown;
        }
        changed_.notify_all();
    }

    // Whether the reads are over, waiting for that at most `limit`.
    bool waitAtMost(Clock::duration limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return over_; });
    }

    // Whether the reads ended in a failure rather than the server's goodbye.
    bool broken() {
        std::lock_guard guard(lock_);
        return failure_.has_value();
    }

    // That failure, when no message has shown it.
    std::optional<Error> unreportedFailure() {
        std::lock_guard guard(lock_);
        return failureShown_ ? std::nullopt : failure_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool over_ = false;
    std::optional<Error> failure_;
    bool failureShown_ = false;
};

// Never destroyed: the process ends without waiting for the receiver.
ReceiverEnd& receiverEnd() {
    static auto* end = new ReceiverEnd;
    return *end;
}

std::string_view withoutLineFeed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

void send(Connection& connection, std::string_view message) {
    const IoResult sent = connection.write(message);
    if (sent.error) printFailure(formatMessage("Message wasn't sent: %s", {sent.error->text}));
}

// The system may refuse a thread; that is a failure to report, not a crash.
bool startReceiver(Connection& connection) {
    const auto listen = [](void* receiving) { listenForMessages(*static_cast<Connection*>(receiving)); };
    const std::optional<Error> refused = platform::startDetachedThread(listen, &connection);
    if (refused) printFormatted("Error while starting the receiver: %s\n", refused->text);
    return !refused;
}

// After the program's last word nothing more is shown, this line included:
// what arrives then is only drained, and a failure is left for the ending.
void stopReceiving(const Error& error) {
    const bool shown =
        printFailureUnlessEnded(formatMessage("Server unexpectedly closed connection: %s\n", {error.text}));
    receiverEnd().markOver(isEndOfInput(error) ? std::nullopt : std::optional<Error>(error), shown);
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

void printRoommateMessage(std::string& message) {
    if (message.size() == roommatePrefix.size()) return;  // all of it held back
    message.push_back('\n');
    printUnlessEnded(message);
}

void listenShowingControls(Connection& connection) {
    TerminalText shown(roommatePrefix.size());
    std::array<char, chatChunkSize> chunk{};
    std::string message;
    for (;;) {
        const IoResult received = connection.read(chunk);
        message.assign(roommatePrefix);
        if (received.error) {
            shown.flush(message);
            printRoommateMessage(message);
            return stopReceiving(*received.error);
        }
        shown.append(message, std::string_view(chunk.data(), received.count));
        printRoommateMessage(message);
    }
}

std::string stalledDeliveryText(std::size_t notTaken) {
    return formatMessage(
        "Error while delivering the last messages: the server took nothing for %d seconds, %d bytes were not "
        "delivered\n",
        {static_cast<std::int64_t>(deliveryStallLimit.count()), static_cast<std::int64_t>(notTaken)});
}

std::optional<std::string> unreportedBreakage() {
    const std::optional<Error> failure = receiverEnd().unreportedFailure();
    if (!failure) return std::nullopt;
    return formatMessage("Error while delivering the last messages: %s\n", {failure->text});
}

// Waits while the server still takes what we sent, until it has taken it
// all and ended its side; returns the failure to report when it stops taking
// it, or when the connection breaks first.
std::optional<std::string> awaitDelivery(Connection& connection) {
    std::optional<std::size_t> lastNotTaken;
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        const bool receiverOver = receiverEnd().waitAtMost(deliveryCheckInterval);
        if (receiverEnd().broken()) return unreportedBreakage();
        const std::optional<std::size_t> notTaken = connection.bytesNotYetTaken();
        // Everything is taken, or the system cannot count (an emulator, a
        // system too old): the server has a moment to say goodbye.
        if (!notTaken || *notTaken == 0) {
            receiverEnd().waitAtMost(goodbyeLimit);
            return unreportedBreakage();
        }
        if (!lastNotTaken || *notTaken < *lastNotTaken) lastProgress = Clock::now();
        lastNotTaken = notTaken;
        if (Clock::now() - lastProgress >= deliveryStallLimit) {
            connection.discardUnsent();
            return stalledDeliveryText(*notTaken);
        }
        // A server that ended its side may still be taking our bytes.
        if (receiverOver) std::this_thread::sleep_for(deliveryCheckInterval);
    }
}

// Shutdown order: the end of the stream follows the last line out, the
// receiver drains until the server ends its side, for as long as the server
// keeps taking our bytes, and only then may the caller close, since closing
// with data unread makes the system reset the connection and drop what is
// still queued for the server.
void finishConversation(Connection& connection) {
    connection.finishSending();
    if (const std::optional<std::string> failure = awaitDelivery(connection)) printFailure(*failure);
}

}  // namespace

void listenForMessages(Connection& connection) {
    if (platform::standardOutputIsConsole()) return listenShowingControls(connection);
    listenPrintingBytesAsTheyCame(connection);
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
            finishConversation(connection);
            const bool failed = !isEndOfInput(read.error) || failureShown();
            return failed ? PhaseOutcome::failed : PhaseOutcome::inputEnded;
        }
        send(connection, withoutLineFeed(read.line));
    }
}

}  // namespace gocl

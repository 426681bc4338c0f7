#include "chat_ending.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console.hpp"
#include "format.hpp"
#include "platform/send_watch.hpp"

namespace gocl {
namespace {

using Clock = std::chrono::steady_clock;

// Once the server has taken every byte, how long the ending waits for it to
// end its side: a server that stays open must not hold the exit.
constexpr std::chrono::seconds goodbyeLimit{2};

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

std::string stalledDeliveryText(std::size_t notTaken) {
    return formatMessage(
        "Error while delivering the last messages: the server took nothing for %d seconds, %d bytes were not "
        "delivered\n",
        {static_cast<std::int64_t>(platform::sendStallLimit().count()), static_cast<std::int64_t>(notTaken)});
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
        // As long as a send may wait.
        if (Clock::now() - lastProgress >= platform::sendStallLimit()) {
            connection.discardUnsent();
            return stalledDeliveryText(*notTaken);
        }
        // A server that ended its side may still be taking our bytes.
        if (receiverOver) std::this_thread::sleep_for(deliveryCheckInterval);
    }
}

}  // namespace

void markReceiverOver(std::optional<Error> failure, bool shown) { receiverEnd().markOver(std::move(failure), shown); }

// Shutdown order: the end of the stream follows the last line out, the
// receiver drains until the server ends its side, for as long as the server
// keeps taking our bytes, and only then may the caller close, since closing
// with data unread makes the system reset the connection and drop what is
// still queued for the server.
void finishConversation(Connection& connection) {
    connection.finishSending();
    if (const std::optional<std::string> failure = awaitDelivery(connection)) printFailure(*failure);
}

}  // namespace gocl

// A server that takes the room identifier or the name and then says nothing
// must not hold a client reading a pipe forever; a slow one that answers
// within the wait, and roommates silent in the chat, must not be cut off.
#include <thread>

#include "session.hpp"

namespace e2e {
namespace {

using namespace std::literals;

// The reply wait the client is given, shortened from its 30 s.
constexpr auto replyWait = 3s;
const std::string replyWaitSetting = "GOCL_REPLY_WAIT_MS=3000";

enum class Step { room, name, chat };

struct WaitCase {
    const char* name;
    Step silentAt;  // where the server stops answering for a while
    // How long the server keeps silent there before it answers; none: it
    // never does.
    std::optional<std::chrono::milliseconds> silence;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class ReplyWait : public Session, public testing::WithParamInterface<WaitCase> {
protected:
    void startWaiting(const std::string& input) {
        std::vector<std::string> command{"/usr/bin/env", replyWaitSetting};
        for (std::string& word : clientCommandWords()) command.push_back(std::move(word));
        command.push_back(server.address());
        client = std::make_unique<ClientProcess>(ClientProcess::Command{command}, input, false);
        acceptClient();
    }

    // Keeps silent at `step` for the case's silence, then answers `reply`;
    // the time it waited for the client's end when the server never answers.
    std::optional<Clock::duration> keepSilentThenAnswer(Step step, const std::string& reply) {
        if (GetParam().silentAt != step) {
            peer.send(reply);
            return std::nullopt;
        }
        const auto started = Clock::now();
        if (!GetParam().silence) {
            EXPECT_EQ(client->waitForExit(), 1);
            return Clock::now() - started;
        }
        std::this_thread::sleep_for(*GetParam().silence);
        peer.send(reply);
        return std::nullopt;
    }

    std::string timedOut() const { return "read tcp " + clientAddress + "->" + server.address() + ": i/o timeout"; }

    const std::string roomId = roomIdOf('w');
};

TEST_P(ReplyWait, EndsTheRunOnlyWhenTheServerOwesAReplyPastTheWait) {
    startWaiting(answers(roomId, "wanda"));
    std::string expected =
        connectedReport() + roomQuestion + "Enter your room id: Right length\nConnecting to room " + roomId + "\n";
    EXPECT_EQ(peer.expectBytes(128), roomId);
    if (const auto waited = keepSilentThenAnswer(Step::room, "c")) {
        EXPECT_GE(*waited, replyWait - 500ms) << "ended before the wait was over";
        EXPECT_EQ(client->output(), expected + "Error while waiting response from the server: " + timedOut());
        return;
    }
    expected += "This room wasn't exist, created new\n" + nameIntro + namePrompt + checkingName;
    EXPECT_EQ(peer.expectBytes(5), "wanda");
    if (const auto waited = keepSilentThenAnswer(Step::name, "ok")) {
        EXPECT_GE(*waited, replyWait - 500ms) << "ended before the wait was over";
        EXPECT_EQ(client->output(), expected + "Error while reading response from server: " + timedOut() + "\n");
        return;
    }
    expected += "Success! Claimed username wanda\n" + chatIntro;
    client->waitForOutput(expected);
    // Roommates may be silent for longer than any reply wait.
    const std::string message = "after the silence"s + streamEnd;
    (void)keepSilentThenAnswer(Step::chat, message);
    client->waitForOutput("Roommate: " + message + "\n");
    client->endInput();
    client->waitForOutput("Exiting: EOF\n");
    peer.closeWrite();
    EXPECT_EQ(client->waitForExit(), 0) << client->output();
    expectChatEnding(expected + "Roommate: " + message + "\nExiting: EOF\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyWait,
    testing::Values(WaitCase{"silent_after_the_room", Step::room, std::nullopt},
                    WaitCase{"silent_after_the_name", Step::name, std::nullopt},
                    WaitCase{"slow_room_reply", Step::room, 1500ms}, WaitCase{"slow_name_reply", Step::name, 1500ms},
                    WaitCase{"chat_silent_past_the_wait", Step::chat, 2 * std::chrono::milliseconds(replyWait)}),
    [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e

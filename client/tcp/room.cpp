/*
 * Takes the user from choosing a room to the server's answer about it. joinRoom gets an identifier
 * from chooseRoom, either typed or newly generated, writes it to the connection, then waits for
 * one reply, which reportRoomReply puts into words. Each failure is printed where it happens, so
 * the caller learns only that the phase failed.
 */
#include "room.hpp"

#include <array>

#include "console.hpp"
#include "room_id.hpp"
#include "room_reply.hpp"

namespace gocl {
namespace {

// The default value means that no identifier was obtained and the reason is already printed, which
// is why the failing paths return {} and joinRoom adds no message of its own.
struct RoomChoice {
    std::string roomId;
    bool ok = false;
};

RoomChoice askForRoomId() {
    for (;;) {
        printPlain("Enter your room id: ");
        Result<std::string> word = readWord();
        if (word.error) {
            printFormatted("Error while reading CMDIN: %s\n", word.error->text);
            return {};
        }
        // A word of another length leads to a new prompt, whereas a read error ends the loop, as
        // asking again could go on failing for ever. The size is counted in bytes.
        if (word.value.size() == roomIdLength) {
            printLine("Right length");
            return {std::move(word.value), true};
        }
        printLine("Incorrect length; protocol means room id with 128 symbols");
    }
}

RoomChoice chooseRoom() {
    printPlain("Do you know your room? (y/N): ");
    Result<std::string> answer = readWord();
    if (answer.error) {
        printFormatted("Error while reading CMDIN: %s\n", answer.error->text);
        return {};
    }
    // Only the first character counts, and only a lower-case 'y' leads to the typed identifier:
    // "yes" asks for it, "n" generates one. front() requires a word that is not empty.
    if (answer.value.front() == 'y') return askForRoomId();
    printLine("Generating new room ID...");
    Result<std::string> generated = generateRandomString();
    if (generated.error) {
        printFormatted("Error while generating room ID: %s\n", generated.error->text);
        return {};
    }
    return {std::move(generated.value), true};
}

PhaseOutcome reportRoomReply(std::string_view received) {
    const RoomReply reply = classifyRoomReply(received);
    switch (reply.kind) {
        case RoomReplyKind::created:
            printLine("This room wasn't exist, created new");
            return PhaseOutcome::completed;
        case RoomReplyKind::joined: {
            printPlain("Joined existing room ");
            Result<std::int64_t> userCount = parseUserCount(reply.countText);
            if (userCount.error) {
                // The message opens with a line feed because "Joined existing room " left its line
                // unfinished. An unreadable count does not undo the join, so the phase still
                // completes.
                printFormatted("\nError while parsing userCount, proceeding without it: %s\n", userCount.error->text);
            } else {
                printFormatted("(members online: %d)\n", userCount.value);
            }
            return PhaseOutcome::completed;
        }
        // Leaves the switch for the shared failure below it.
        case RoomReplyKind::malformed:
            break;
    }
    printLine("Got malformed response from the server");
    return PhaseOutcome::failed;
}

}  // namespace

PhaseOutcome joinRoom(Connection& connection) {
    const RoomChoice choice = chooseRoom();
    if (!choice.ok) return PhaseOutcome::failed;
    printFormatted("Connecting to room %s\n", choice.roomId);

    const IoResult sent = connection.write(choice.roomId);
    if (sent.error) {
        printFormatted("Error while connecting to room (transfering packet): %s\n", sent.error->text);
        return PhaseOutcome::failed;
    }

    std::array<char, roomReplySize> reply{};
    const IoResult received = connection.readReply(reply);
    if (received.error) {
        printFormatted("Error while waiting response from the server: %s", received.error->text);
        return PhaseOutcome::failed;
    }
    // The view covers just the bytes received, and it points into the local buffer, so everything
    // taken from the reply must be used before this function returns.
    return reportRoomReply(std::string_view(reply.data(), received.count));
}

}  // namespace gocl

/*
 * Asks for a user name, sends it and reads the server's verdict, looping until a name is accepted.
 * A taken name leads to another question, while a failed read of the input, write or reply ends
 * the phase as failed.
 */
#include "username.hpp"

#include <array>

#include "console.hpp"

namespace gocl {
namespace {

constexpr char nameTakenReply = 'e';

}  // namespace

PhaseOutcome claimUsername(Connection& connection) {
    printLine("Now let's setup your username");
    for (;;) {
        printPlain("Enter your new username: ");
        Result<std::string> name = readWord();
        if (name.error) {
            printFormatted("Error while reading CMDIN: %s\n", name.error->text);
            return PhaseOutcome::failed;
        }
        printLine("Checking that this username avaliable on server");

        const IoResult sent = connection.write(name.value);
        if (sent.error) {
            printFormatted("Error while checking username (writing): %s\n", sent.error->text);
            return PhaseOutcome::failed;
        }

        // A fresh zeroed buffer each round keeps a byte of an earlier refusal from being seen
        // again.
        std::array<char, usernameReplySize> reply{};
        const IoResult received = connection.readReply(reply);
        if (received.error) {
            printFormatted("Error while reading response from server: %s\n", received.error->text);
            return PhaseOutcome::failed;
        }
        // Only the first byte decides, and any value but the refusal counts as acceptance. It has
        // surely been received, since readReply never succeeds with zero bytes.
        if (reply[0] != nameTakenReply) {
            printFormatted("Success! Claimed username %s\n", name.value);
            return PhaseOutcome::completed;
        }
        printFormatted("Username %s does already claimed, try another one\n", name.value);
    }
}

}  // namespace gocl

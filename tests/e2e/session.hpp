#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness.hpp"

namespace e2e {

inline const std::string roomQuestion = "Do you know your room? (y/N): ";
inline const std::string generating = "Generating new room ID...\n";
inline const std::string nameIntro = "Now let's setup your username\n";
inline const std::string namePrompt = "Enter your new username: ";
inline const std::string checkingName = "Checking that this username avaliable on server\n";
inline const std::string chatIntro =
    "Starting service for reading for new messages...\n\nNow you can write messages\n\n";

// The last byte of a stream a test sends: found nowhere else in the output,
// and followed by its message's line feed whichever chunk carries it.
inline constexpr char streamEnd = '~';
inline const std::string streamEndPrinted = std::string(1, streamEnd) + "\n";

// A 128-byte room identifier built from `fill`.
inline std::string roomIdOf(char fill) { return std::string(128, fill); }

// One client against one scripted server, connected with the server's
// address as the first argument. Every test ends by checking that nothing
// reached standard error.
class Session : public testing::Test {
protected:
    void TearDown() override {
        // Under an emulator, standard error also carries the emulator's own
        // diagnostics; the Windows build itself never writes there.
        if (client && nativeClient()) {
            EXPECT_EQ(client->errorOutput(), "") << "the client wrote to standard error";
        }
    }

    // Starts the client with `input` on standard input and accepts its
    // connection.
    void start(std::string_view input, bool endInput = true) {
        client = std::make_unique<ClientProcess>(std::vector<std::string>{server.address()}, input, endInput);
        acceptClient();
    }

    void acceptClient() {
        peer = server.accept();
        clientAddress = peer.clientAddress();
    }

    // Everything the client prints up to its room question.
    std::string connectedReport() const {
        const std::string address = server.address();
        return "System arguments specified, using first argument as address: " + address + "\nTrying to connect to " +
               address + "\n\nConnected successfully;\nremote address: " + address +
               "\nlocal  address: " + clientAddress + "\n\nUsing protocol version 1\n";
    }

    // Answers a typed room identifier with "c" and checks what was sent.
    void createRoom(const std::string& roomId) {
        EXPECT_EQ(peer.expectBytes(128), roomId);
        peer.send("c");
    }

    std::string createdRoomOutput(const std::string& roomId) const {
        return connectedReport() + roomQuestion + "Enter your room id: Right length\nConnecting to room " + roomId +
               "\nThis room wasn't exist, created new\n";
    }

    // Claims `name` at the first try.
    void acceptName(const std::string& name) {
        EXPECT_EQ(peer.expectBytes(name.size()), name);
        peer.send("ok");
    }

    std::string claimedOutput(const std::string& name) const {
        return nameIntro + namePrompt + checkingName + "Success! Claimed username " + name + "\n";
    }

    // Checks the whole output of a run that ended in the chat phase. The
    // receiver, woken by the final close, may or may not add its line.
    void expectChatEnding(const std::string& expected) const {
        const std::string output = client->output();
        const std::string receiverLine = "Server unexpectedly closed connection: read tcp " + clientAddress + "->" +
                                         server.address() + ": use of closed network connection\n";
        if (output == expected + receiverLine) return;
        EXPECT_EQ(output, expected);
    }

    // Typed input that answers every prompt up to the chat: room `roomId`, name `name`.
    static std::string answers(const std::string& roomId, const std::string& name) {
        return "y " + roomId + "\n" + name + "\n";
    }

    ScriptedServer server;
    std::unique_ptr<ClientProcess> client;
    Peer peer;
    std::string clientAddress;  // the client's end, as it prints it
};

}  // namespace e2e

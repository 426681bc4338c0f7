#pragma once

#include <optional>

#include "error.hpp"
#include "wire.hpp"

namespace gocl {

// The receiver's reads are over: `failure` says why, unless it was the
// server's goodbye; `shown`, whether a message said so.
void markReceiverOver(std::optional<Error> failure, bool shown);

// Ends the conversation once the last line is out: ends our side, then
// waits while the server takes what we sent, and reports a delivery that
// stalled or broke.
void finishConversation(Connection& connection);

}  // namespace gocl

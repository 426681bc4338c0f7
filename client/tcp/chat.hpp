#pragma once

#include "phase.hpp"
#include "wire.hpp"

namespace gocl {

// Starts the receiver, then sends each typed line until standard input ends.
// The receiver is left running: the caller ends the process without waiting
// for it, so `connection` must outlive every return from here.
PhaseOutcome sendMessages(Connection& connection);

// Prints whatever the server sends until a read fails.
void listenForMessages(Connection& connection);

}  // namespace gocl

#pragma once

#include "phase.hpp"
#include "wire.hpp"

namespace gocl {

// Settles the room identifier (typed or generated), sends it and reports
// whether the room was created or joined.
PhaseOutcome joinRoom(Connection& connection);

}  // namespace gocl

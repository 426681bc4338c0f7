#pragma once

#include "phase.hpp"
#include "wire.hpp"

namespace gocl {

// Offers user names to the server until it accepts one.
PhaseOutcome claimUsername(Connection& connection);

}  // namespace gocl

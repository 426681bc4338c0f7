#pragma once

namespace gocl {

// How a phase hands control back to the driver, which alone ends the program.
enum class PhaseOutcome {
    completed,   // go on to the next phase
    failed,      // a failure message is out; end with status 1
    inputEnded,  // the chat input ended normally; end with status 0
};

}  // namespace gocl

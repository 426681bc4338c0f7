#include "console.hpp"

#include <mutex>

#include "platform/console_io.hpp"

namespace gocl {
namespace {

InputReader standardInput(platform::readStandardInput);

std::mutex& outputLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

bool outputEnded = false;      // guarded by outputLock()
bool failureWasShown = false;  // guarded by outputLock()

}  // namespace

Result<std::string> readWord() { return standardInput.readWord(); }

LineResult readLine() { return standardInput.readLine(); }

void printPlain(std::string_view text) {
    std::lock_guard guard(outputLock());
    platform::writeStandardOutput(text);
}

void printLast(std::string_view text) {
    std::lock_guard guard(outputLock());
    platform::writeStandardOutput(text);
    outputEnded = true;
}

void printUnlessEnded(std::string_view text) {
    std::lock_guard guard(outputLock());
    if (!outputEnded) platform::writeStandardOutput(text);
}

void printFailure(std::string_view text) {
    std::lock_guard guard(outputLock());
    platform::writeStandardOutput(text);
    failureWasShown = true;
}

bool printFailureUnlessEnded(std::string_view text) {
    std::lock_guard guard(outputLock());
    if (outputEnded) return false;
    platform::writeStandardOutput(text);
    failureWasShown = true;
    return true;
}

bool failureShown() {
    std::lock_guard guard(outputLock());
    return failureWasShown;
}

void printLine(std::string_view text) {
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text).push_back('\n');
    printPlain(message);
}

}  // namespace gocl

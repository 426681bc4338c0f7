/*
 * Fills the span from the system's preferred generator, piece by piece, and stops at the first
 * failure with its status as text.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "random.hpp"

namespace gocl::platform {
namespace {

// The size argument is a ULONG; larger requests go in pieces.
constexpr std::size_t largestRequest = 1 << 20;

std::string statusText(NTSTATUS status) {
    constexpr char hexDigits[] = "0123456789abcdef";
    std::string text = "random source failed with status 0x";
    const auto value = static_cast<unsigned long>(status);
    // Goes from the top four bits down and keeps leading zeros, so there are always eight digits:
    // 0xC0000001 ends the text with "c0000001".
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(hexDigits[(value >> shift) & 0xF]);
    return text;
}

}  // namespace

std::optional<Error> fillSecureRandom(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), largestRequest);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return Error{statusText(status)};
        bytes = bytes.subspan(piece);
    }
    return std::nullopt;
}

}  // namespace gocl::platform

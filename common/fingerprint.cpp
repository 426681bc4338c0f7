/*
 * Writes digest bytes as colon-separated hex pairs, high half first; a length of zero gives empty
 * text.
 */
#include "fingerprint.hpp"

namespace gocl {

std::string fingerprintText(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace gocl

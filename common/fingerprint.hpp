#pragma once

#include <cstddef>
#include <string>

namespace gocl {

// A digest as both programs show a certificate's fingerprint, and as
// `openssl x509 -fingerprint` prints it: upper-case hex pairs joined by
// colons ("5E:0B:C4"), so that an operator compares them at a glance.
std::string fingerprintText(const unsigned char* bytes, std::size_t length);

}  // namespace gocl

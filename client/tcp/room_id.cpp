#include "room_id.hpp"

#include <array>

#include "platform/random.hpp"

namespace gocl {
namespace {

// Bytes from here up would make the first characters of the alphabet more
// likely than the others; they are drawn again.
constexpr unsigned unbiasedByteLimit = 256 - 256 % roomIdAlphabet.size();

// Enough bytes for one identifier in nearly every draw: about 3% are skipped.
constexpr std::size_t randomBatchSize = 160;

}  // namespace

Result<std::string> generateRandomString(const RandomSource& source) {
    // Built in place and returned as it stands: moving the finished string
    // out makes the optimiser see a copy into a small buffer that never happens.
    Result<std::string> generated;
    std::string& id = generated.value;
    id.reserve(roomIdLength);
    std::array<unsigned char, randomBatchSize> batch{};
    while (id.size() < roomIdLength) {
        if (std::optional<Error> failure = source(batch)) {
            id.clear();
            generated.error = std::move(failure);
            return generated;
        }
        for (const unsigned char byte : batch) {
            if (byte >= unbiasedByteLimit) continue;
            id.push_back(roomIdAlphabet[byte % roomIdAlphabet.size()]);
            if (id.size() == roomIdLength) break;
        }
    }
    return generated;
}

Result<std::string> generateRandomString() { return generateRandomString(platform::fillSecureRandom); }

}  // namespace gocl

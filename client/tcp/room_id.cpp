#include "room_id.hpp"

#include <chrono>
#include <random>

namespace gocl {
namespace {

// A uniform index below `bound`, by rejection, so that no index is favoured
// and the draw is the same with every standard library.
std::size_t uniformIndex(std::mt19937_64& generator, std::uint64_t bound) {
    const std::uint64_t unbiasedLimit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
    for (;;) {
        const std::uint64_t draw = generator();
        if (draw <= unbiasedLimit) return static_cast<std::size_t>(draw % bound);
    }
}

}  // namespace

std::string generateRandomString(std::int64_t seed) {
    std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
    std::string id;
    id.reserve(roomIdLength);
    for (std::size_t i = 0; i < roomIdLength; ++i)
        id.push_back(roomIdAlphabet[uniformIndex(generator, roomIdAlphabet.size())]);
    return id;
}

std::string generateRandomString() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return generateRandomString(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

}  // namespace gocl

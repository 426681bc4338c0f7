/*
 * Translates unacknowledged socket bytes into plain bytes through a queue of running totals, one
 * mark for each noted write. Both totals must never fall from one note to the next, because
 * plainNotTaken searches the marks by halving and forgetTaken drops them from the front.
 */
#include "sent_records.hpp"

#include <algorithm>

namespace gocl {

void SentRecords::note(std::uint64_t wireTotal, std::uint64_t plainTotal) {
    marks_.push_back({wireTotal, plainTotal});
    plainTotal_ = plainTotal;
}

std::uint64_t SentRecords::plainNotTaken(std::uint64_t wireTotal, std::uint64_t wireNotTaken) const {
    // The min keeps the unsigned subtraction from wrapping when more is reported outstanding than
    // was written.
    const std::uint64_t wireTaken = wireTotal - std::min(wireTotal, wireNotTaken);
    // The last write whose records all lie within what was taken.
    const auto firstNotTaken =
        std::upper_bound(marks_.begin(), marks_.end(), wireTaken,
                         [](std::uint64_t taken, const Mark& mark) { return taken < mark.wire; });
    // With marks (100, 60) and (220, 150) and 50 of 220 wire bytes outstanding, 170 are taken;
    // only the first mark fits, leaving 150 - 60 = 90 plain bytes.
    const std::uint64_t plainTaken = firstNotTaken == marks_.begin() ? plainTaken_ : std::prev(firstNotTaken)->plain;
    return plainTotal_ - plainTaken;
}

void SentRecords::forgetTaken(std::uint64_t wireTotal, std::uint64_t wireNotTaken) {
    const std::uint64_t wireTaken = wireTotal - std::min(wireTotal, wireNotTaken);
    while (!marks_.empty() && marks_.front().wire <= wireTaken) {
        plainTaken_ = marks_.front().plain;
        marks_.pop_front();
    }
}

}  // namespace gocl

#pragma once

#include <cstdint>
#include <deque>

namespace gocl {

// Over a secured stream the system counts encrypted records while the user
// typed plain text: this keeps, for each write, how far both counts had
// gone, so that bytes the peer has not acknowledged can be told as typed
// bytes. A write counts as taken only once its last record is.
class SentRecords {
public:
    // After a write: every byte written to the socket so far, and every
    // plain byte given to the stream so far.
    void note(std::uint64_t wireTotal, std::uint64_t plainTotal);

    // How many plain bytes are not wholly taken when `wireNotTaken` of the
    // `wireTotal` bytes written to the socket are not yet acknowledged.
    std::uint64_t plainNotTaken(std::uint64_t wireTotal, std::uint64_t wireNotTaken) const;

    // Forgets the writes wholly taken by then, so that memory stays bounded
    // however long the chat; called when the record of writes grows long.
    void forgetTaken(std::uint64_t wireTotal, std::uint64_t wireNotTaken);

    bool growingLong() const { return marks_.size() >= forgetAfter; }

private:
    static constexpr std::size_t forgetAfter = 4096;

    struct Mark {
        std::uint64_t wire;
        std::uint64_t plain;
    };
    // The plain count of the last write wholly taken when the marks before
    // were forgotten.
    std::uint64_t plainTaken_ = 0;
    std::uint64_t plainTotal_ = 0;
    std::deque<Mark> marks_;
};

}  // namespace gocl

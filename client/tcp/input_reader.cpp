/*
 * Cuts a source of bytes into words and lines through one buffer, whose unread bytes lie from
 * `begin_` up to `end_`. Words are decoded character by character and ask the source for one byte
 * at a time, while lines ask for as much as fits. `fill` adds bytes at the end and `consume` gives
 * them up at the front. A returned line is a view into the buffer or `longLine_`, which is why the
 * next read ends its life.
 */
#include "input_reader.hpp"

#include <cstring>
#include <utility>

#include "utf8.hpp"

namespace gocl {

InputReader::InputReader(Source source) : source_(std::move(source)) {}

unsigned char InputReader::byteAt(std::size_t offset) const {
    return static_cast<unsigned char>(buffer_[begin_ + offset]);
}

// Offsets counted from `begin_` still hold after the move, but pointers into the buffer do not.
void InputReader::makeRoom() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

IoResult InputReader::fill(std::size_t maxBytes) {
    if (end_ == buffer_.size()) makeRoom();
    const std::size_t room = buffer_.size() - end_;
    const std::size_t wanted = maxBytes < room ? maxBytes : room;
    IoResult result = source_(std::span<char>(buffer_.data() + end_, wanted));
    if (result.count > wanted) result.count = wanted;  // a source may not overrun us
    end_ += result.count;
    // An empty read becomes the end of input, so callers can loop on the count. They must
    // therefore never call with a buffer full of unread bytes, where no room is left to ask for.
    if (result.count == 0 && !result.error) result.error = endOfInput();
    return result;
}

InputReader::Peeked InputReader::peekByte(std::size_t offset) {
    while (end_ - begin_ <= offset) {
        IoResult read = fill(1);
        if (read.count > 0) continue;
        // The end of input is no error here, so that `decodeNext` can turn a character cut short
        // by it into a replacement.
        if (isEndOfInput(read.error)) return {};
        return {false, std::move(read.error)};
    }
    return {true, std::nullopt};
}

// Leaves the bytes unconsumed, so that the caller can still copy them out of the buffer.
InputReader::Decoded InputReader::decodeNext() {
    Peeked first = peekByte(0);
    if (!first.available) return {0, 0, std::move(first.error)};

    const unsigned char lead = byteAt(0);
    const std::size_t length = utf8::sequenceLength(lead);
    if (length == 0) return {utf8::replacementCharacter, 1, std::nullopt};
    // Each byte is checked before the next is requested. After E2, a 28 ends the attempt at once:
    // E2 is replaced, and 28 is decoded next time.
    for (std::size_t i = 1; i < length; ++i) {
        Peeked next = peekByte(i);
        if (next.error) return {0, 0, std::move(next.error)};
        // A sequence cut short is one invalid byte; what follows stays for later.
        if (!next.available || !utf8::continues(lead, i, byteAt(i))) {
            return {utf8::replacementCharacter, 1, std::nullopt};
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    return {utf8::decodeValid(bytes, length), length, std::nullopt};
}

Result<std::string> InputReader::readWord() {
    std::string word;
    for (;;) {
        Decoded next = decodeNext();
        if (next.error) return {{}, std::move(next.error)};
        if (next.length == 0) {
            // A word cut off by the end of input is returned without an error; the end is reported
            // by the next call.
            if (word.empty()) return {{}, endOfInput()};
            return {std::move(word), std::nullopt};
        }
        // Take the character's own bytes before consuming them; a replaced
        // byte becomes U+FFFD.
        const bool replaced = next.codePoint == utf8::replacementCharacter && next.length == 1;
        const bool space = utf8::isWordSpace(next.codePoint);
        if (!space) {
            if (replaced)
                utf8::append(word, next.codePoint);
            else
                word.append(buffer_.data() + begin_, next.length);
        }
        consume(next.length);
        // Whitespace before the word is consumed while `word` is still empty, and the loop goes
        // on.
        if (space && !word.empty()) return {std::move(word), std::nullopt};
    }
}

LineResult InputReader::readLineAcrossReads() {
    longLine_.clear();
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const std::size_t buffered = end_ - begin_;
        if (const void* found = std::memchr(start, '\n', buffered)) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - start) + 1;
            // This may reset the offsets to 0, but the bytes stay where they are, so `start` can
            // still be used.
            consume(length);
            if (longLine_.empty()) return {std::string_view(start, length), std::nullopt};
            longLine_.append(start, length);
            return {longLine_, std::nullopt};
        }
        if (end_ == buffer_.size()) {
            // No room left behind a partial line: gather it aside, so that the
            // next read fills the whole buffer and a long line comes back whole.
            longLine_.append(start, buffered);
            consume(buffered);
        }
        IoResult read = fill(buffer_.size());
        if (read.count > 0) continue;
        // The end of input or a failure hands over the unfinished line together with the error.
        longLine_.append(buffer_.data() + begin_, end_ - begin_);
        consume(end_ - begin_);
        return {longLine_, std::move(read.error)};
    }
}

}  // namespace gocl

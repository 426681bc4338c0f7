// Whatever a roommate sends and however the reads cut it, what a terminal is
// shown holds no byte it would act on, every line it continues on is
// indented, and text with nothing to escape passes unchanged.
#include <array>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "quote.hpp"
#include "terminal_text.hpp"
#include "utf8.hpp"

namespace {

constexpr std::size_t indent = 10;
const std::string lineBreak = "\n" + std::string(indent, ' ');

bool isC1(char32_t c) { return c >= 0x80 && c <= 0x9F; }
bool isBidirectionalControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Whether a terminal would act on anything in `shown`, one message's text,
// or a line in it would start where the client's own lines start.
bool holdsAControl(std::string_view shown) {
    for (std::size_t at = 0; at < shown.size();) {
        const auto byte = static_cast<unsigned char>(shown[at]);
        if (byte == '\n' && shown.substr(at, lineBreak.size()) != lineBreak) return true;
        if (byte < 0x80) {
            const bool lineEnd = at + 1 == shown.size() || shown[at + 1] == '\n';
            if (byte == '\r' ? !lineEnd : (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) return true;
            ++at;
            continue;
        }
        const std::size_t length = gocl::validSequenceLength(shown.substr(at));
        if (length == 0) {
            if (byte <= 0x9F) return true;
            ++at;
            continue;
        }
        const char32_t c = gocl::utf8::decodeValid(reinterpret_cast<const unsigned char*>(shown.data() + at), length);
        if (isC1(c) || isBidirectionalControl(c)) return true;
        at += length;
    }
    return false;
}

// Valid UTF-8 on one line with nothing a terminal acts on, carriage returns
// included.
bool needsNoEscape(std::string_view bytes) {
    if (bytes.find_first_of("\r\n") != std::string_view::npos) return false;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = gocl::validSequenceLength(bytes.substr(at));
        if (length == 0) return false;
        at += length;
    }
    return !holdsAControl(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gocl::fuzz::PiecewiseInput input(data, size);
    gocl::TerminalText text(indent);
    std::string allShown;
    std::array<char, 16> chunk{};
    for (;;) {
        const gocl::IoResult read = input.read(chunk);
        std::string shown;
        if (read.error) {
            text.flush(shown);
        } else {
            text.append(shown, std::string_view(chunk.data(), read.count));
        }
        if (holdsAControl(shown)) std::abort();
        allShown += shown;
        if (read.error) break;
    }
    if (needsNoEscape(input.bytes()) && allShown != input.bytes()) std::abort();
    return 0;
}

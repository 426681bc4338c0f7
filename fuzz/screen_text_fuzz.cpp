// Whatever a roommate sends and however the reads cut it, the rows a
// terminal is shown hold no byte it would act on, never outgrow the width,
// and only a line feed from the server starts a row with the prefix; text
// with nothing to escape comes back whole, but for blanks at a row's end.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "display_width.hpp"
#include "fuzz_input.hpp"
#include "quote.hpp"
#include "screen_text.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view prefix = "R: ";
constexpr std::size_t columns = 24;

bool isC1(char32_t c) { return c >= 0x80 && c <= 0x9F; }
bool isBidirectionalControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Whether a terminal would act on anything in `row`, or it is wider than
// the terminal leaves room for.
bool breaksTheScreen(std::string_view row) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < row.size();) {
        const auto byte = static_cast<unsigned char>(row[at]);
        if (byte < 0x20 || byte == 0x7F) return true;
        const std::size_t length = gocl::validSequenceLength(row.substr(at));
        if (length == 0) return true;
        const char32_t c = gocl::utf8::decodeValid(reinterpret_cast<const unsigned char*>(row.data() + at), length);
        if (isC1(c) || isBidirectionalControl(c)) return true;
        width += static_cast<std::size_t>(gocl::columnsOf(c));
        at += length;
    }
    return width > columns - 1;
}

// Printable ASCII only, so that what is shown is what was sent.
bool isPlain(std::string_view bytes) {
    for (const char c : bytes) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::string withoutBlanks(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        if (c != ' ') kept.push_back(c);
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gocl::fuzz::PiecewiseInput input(data, size);
    gocl::RoommateRows shown(prefix);
    std::vector<std::string> rows;
    std::array<char, 16> chunk{};
    for (;;) {
        const gocl::IoResult read = input.read(chunk);
        if (read.error) {
            shown.finish(rows);
            break;
        }
        shown.append(std::string_view(chunk.data(), read.count), columns, rows);
        if (breaksTheScreen(shown.liveRow())) std::abort();
    }
    const std::string_view sent = input.bytes();
    const std::size_t lineFeeds = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\n'));
    std::size_t messages = 0;
    std::string joined;
    for (const std::string& row : rows) {
        if (breaksTheScreen(row)) std::abort();
        if (row.substr(0, prefix.size()) == prefix) {
            ++messages;
        } else if (row.substr(0, prefix.size()) != std::string(prefix.size(), ' ')) {
            std::abort();  // every row is a message's first, or one indented under it
        }
        joined.append(row.substr(prefix.size()));
    }
    // What follows the last line feed is a message still open, unless it is
    // carriage returns only, which may all be dropped.
    const std::string_view tail = sent.substr(sent.rfind('\n') + 1);
    if (messages < lineFeeds || messages > lineFeeds + 1) std::abort();
    if (tail.find_first_not_of('\r') != std::string_view::npos && messages != lineFeeds + 1) std::abort();
    // A blank that falls where a row is full is not carried to the next,
    // which never starts with one; nothing else goes.
    if (isPlain(sent) && (withoutBlanks(joined) != withoutBlanks(sent) || joined.size() > sent.size())) std::abort();
    return 0;
}

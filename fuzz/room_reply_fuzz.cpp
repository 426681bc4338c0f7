// Any reply is classified without harm, and a count that does not parse is
// quoted so that unquoting the text gives back the received bytes exactly.
#include <cstdlib>
#include <optional>
#include <string>

#include "room_reply.hpp"
#include "utf8.hpp"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not ours
}

// Reverses the quoting, or gives nothing when the text is not well formed.
std::optional<std::string> unquote(std::string_view quoted) {
    // The size is tested first, because a lone quote is both front and back and would make size()
    // - 2 wrap.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '"') return std::nullopt;
        if (quoted[i] != '\\') {
            out.push_back(quoted[i]);
            continue;
        }
        // Steps from the backslash to the character after it; a backslash at the very end has
        // none.
        if (++i == quoted.size()) return std::nullopt;
        const char kind = quoted[i];
        // The two strings pair up by position: 'n' is at 3 in the first, and the line feed is at 3
        // in the second.
        const std::string_view simple = "abfnrtv\\\"";
        const std::string_view meaning = "\a\b\f\n\r\t\v\\\"";
        if (const auto at = simple.find(kind); at != std::string_view::npos) {
            out.push_back(meaning[at]);
            continue;
        }
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits == 0 || i + digits >= quoted.size() + 1 || i + digits > quoted.size()) return std::nullopt;
        char32_t value = 0;
        // i still stands on the kind letter, so the digits are at i + 1 to i + digits. Eight of
        // them fill 32 bits, which char32_t can hold.
        for (std::size_t k = 1; k <= digits; ++k) {
            const int digit = i + k < quoted.size() ? hexValue(quoted[i + k]) : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | char32_t(digit);
        }
        i += digits;
        if (kind == 'x') {
            out.push_back(static_cast<char>(value));
        } else {
            gocl::utf8::append(out, value);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const gocl::RoomReply reply = gocl::classifyRoomReply(received);
    if (reply.kind != gocl::RoomReplyKind::joined) return 0;

    const gocl::Result<std::int64_t> count = gocl::parseUserCount(reply.countText);
    if (!count.error) return 0;
    const std::string& text = count.error->text;
    const std::string prefix = "parseUserCount: parsing ";
    // The quoted bytes may hold ": " themselves, so the last one is taken; the reason after it
    // must therefore hold none.
    const std::size_t suffixAt = text.rfind(": ");
    // The prefix has a ": " of its own at 14. If the text had no other, suffixAt would lie below
    // the prefix's 24 characters and the length below would wrap.
    if (text.rfind(prefix, 0) != 0 || suffixAt == std::string::npos || suffixAt < prefix.size()) std::abort();
    const std::optional<std::string> original =
        unquote(std::string_view(text).substr(prefix.size(), suffixAt - prefix.size()));
    if (!original || *original != reply.countText) std::abort();
    return 0;
}

/*
 * Writes and reads both directions of the control socket's text, and holds the helpers that shape
 * what goes into an answer. On the ctl side, parseCtlLine turns command-line words into a request
 * and controlRequestLine joins it into one line; parseControlRequest takes that line apart on the
 * server. The result goes back through okAnswer or errorAnswer, and readAnswer tells the two
 * apart. Tabs and line feeds are the framing, so parseCtlLine refuses words holding them before
 * controlRequestLine, which doesn't look, joins them. Nothing is remembered between calls.
 */
#include "control_protocol.hpp"

#include <algorithm>
#include <bit>

#include "utf8.hpp"

namespace gocl::server {
namespace {

constexpr char wordSeparator = '\t';
constexpr std::string_view okLine = "ok\n";
constexpr std::string_view errorStart = "error\t";
// Hex digits shown of a room's hash: enough to tell a node's rooms apart.
constexpr std::size_t roomDigestDigits = 6;

// Empty words are kept, so "json", two tabs and "x" give three words, the middle one empty, and an
// empty line gives one empty word. The words are views into `line` and must not outlive it.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(wordSeparator, start);
        words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return words;
        start = end + 1;
    }
}

// Columns line up by characters; a name's characters all take one cell.
std::size_t characters(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long,
    // counts as one.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool fitsTheWire(std::string_view word) {
    return word.find(wordSeparator) == std::string_view::npos && word.find('\n') == std::string_view::npos;
}

// SipHash-2-4: a keyed hash made for short inputs, which nobody without the
// key can invert or steer.
class SipHash {
public:
    explicit SipHash(const std::array<std::uint64_t, 2>& key)
        : v0_(key[0] ^ 0x736f6d6570736575ULL),
          v1_(key[1] ^ 0x646f72616e646f6dULL),
          v2_(key[0] ^ 0x6c7967656e657261ULL),
          v3_(key[1] ^ 0x7465646279746573ULL) {}

    // Hashing uses up the keyed state, so an object gives the right hash for one text only;
    // roomDigest makes a new one each time.
    std::uint64_t hash(std::string_view text) {
        const std::size_t whole = text.size() / 8 * 8;
        for (std::size_t at = 0; at < whole; at += 8) absorb(word(text.substr(at, 8)));
        // The last block holds the length modulo 256 in its top byte and up to seven left-over
        // bytes below it. 13 bytes make one whole block and a tail of 5. It is absorbed even when
        // the tail is empty.
        std::uint64_t last = static_cast<std::uint64_t>(text.size() & 0xff) << 56;
        const std::string_view tail = text.substr(whole);
        for (std::size_t i = 0; i < tail.size(); ++i) {
            last |= static_cast<std::uint64_t>(static_cast<unsigned char>(tail[i])) << (8 * i);
        }
        absorb(last);
        v2_ ^= 0xff;
        for (int round = 0; round < 4; ++round) mix();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static std::uint64_t word(std::string_view eight) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            // Built by shifts, lowest byte first, so the hash is the same whatever the machine's
            // byte order.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(eight[i])) << (8 * i);
        }
        return value;
    }
    void absorb(std::uint64_t value) {
        v3_ ^= value;
        mix();
        mix();
        v0_ ^= value;
    }
    void mix() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
};

}  // namespace

std::optional<ControlRequest> parseControlRequest(std::string_view line, std::string& error) {
    if (line.size() > controlRequestLimit) {
        error = "the request is longer than " + std::to_string(controlRequestLimit) + " bytes";
        return std::nullopt;
    }
    const std::vector<std::string_view> words = split(line);
    // An empty verb is refused, but empty arguments pass. Whether the verb exists is for the
    // caller to decide.
    if (words.size() < 2 || (words[0] != "json" && words[0] != "table") || words[1].empty()) {
        error = "not a request: FORM, a tab and a verb expected";
        return std::nullopt;
    }
    ControlRequest request{.json = words[0] == "json", .verb = std::string(words[1]), .arguments = {}};
    for (std::size_t i = 2; i < words.size(); ++i) request.arguments.emplace_back(words[i]);
    return request;
}

std::string controlRequestLine(const ControlRequest& request) {
    std::string line = request.json ? "json" : "table";
    line.append(1, wordSeparator).append(request.verb);
    for (const std::string& argument : request.arguments) line.append(1, wordSeparator).append(argument);
    line.push_back('\n');
    return line;
}

std::string okAnswer(std::string_view body) { return std::string(okLine).append(body); }

std::string errorAnswer(std::string_view text) {
    std::string answer(errorStart);
    // One line, whatever the reason quotes.
    for (const char c : text) answer.push_back(c == '\n' ? ' ' : c);
    answer.push_back('\n');
    return answer;
}

bool readAnswer(std::string_view answer, std::string& bodyOrReason) {
    if (answer.starts_with(okLine)) {
        bodyOrReason = answer.substr(okLine.size());
        return true;
    }
    // The closing line feed shows that the reason came whole. For "error", a tab, "no" and a line
    // feed, 9 bytes, the reason's length is 9 - 6 - 1 = 2.
    if (answer.starts_with(errorStart) && answer.ends_with('\n')) {
        bodyOrReason = answer.substr(errorStart.size(), answer.size() - errorStart.size() - 1);
        return false;
    }
    bodyOrReason =
        answer.empty() ? "the server closed the control socket without an answer" : "the server's answer is not one";
    return false;
}

CtlLine parseCtlLine(const std::vector<std::string_view>& arguments) {
    CtlLine line;
    const auto usage = [&line](std::string problem) {
        line.action = CtlLine::Action::usageError;
        line.problem = std::move(problem);
        return line;
    };
    std::size_t i = 0;
    // Options count only before the verb. The first word without "--" ends them, so the
    // "--cluster" of `announce --cluster TEXT` travels to the server as an argument.
    for (; i < arguments.size() && arguments[i].starts_with("--"); ++i) {
        const std::string_view option = arguments[i];
        if (option == "--help") {
            line.action = CtlLine::Action::help;
            return line;
        }
        if (option == "--json") {
            line.request.json = true;
        } else if (option == "--control" && i + 1 < arguments.size() && !arguments[i + 1].empty()) {
            // Stepping over the path here keeps the loop from reading it as an option, even if it
            // starts with "--".
            line.path = arguments[++i];
        } else if (option == "--control") {
            return usage("--control needs a path");
        } else {
            return usage("unknown option " + std::string(option));
        }
    }
    if (i == arguments.size()) return usage("no verb given");
    line.request.verb = arguments[i++];
    for (; i < arguments.size(); ++i) {
        if (!fitsTheWire(arguments[i])) return usage("an argument holds a tab or a line feed");
        line.request.arguments.emplace_back(arguments[i]);
    }
    if (!fitsTheWire(line.request.verb)) return usage("the verb holds a tab or a line feed");
    return line;
}

bool holdsControls(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Whole sequences are decoded because a byte alone doesn't tell: 0x85 is part of "Å" (c3 85)
    // but also of the control U+0085 (c2 85). The length is checked before the continuation bytes
    // are read, and decodeValid runs only once they have passed.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8::sequenceLength(bytes[at]);
        if (length == 0 || at + length > text.size()) return true;
        for (std::size_t i = 1; i < length; ++i) {
            if (!utf8::continues(bytes[at], i, bytes[at + i])) return true;
        }
        const char32_t codePoint = utf8::decodeValid(bytes + at, length);
        if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) return true;
        at += length;
    }
    return false;
}

std::string jsonString(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out.append("\\u00").push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// The header fixes the number of columns: a row's extra cells are dropped and its missing ones
// written empty. Every row is measured before any is written, so the padding can't fall below two
// blanks. In a column 4 wide, "Jo" is followed by 4 - 2 + 2 = 4.
std::string formatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size(), 0);
    const auto measure = [&widths](const std::vector<std::string>& row) {
        for (std::size_t column = 0; column < row.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], characters(row[column]));
        }
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    std::string out;
    const auto write = [&](const std::vector<std::string>& row) {
        for (std::size_t column = 0; column < widths.size(); ++column) {
            const std::string& cell = column < row.size() ? row[column] : std::string();
            out.append(cell);
            if (column + 1 < widths.size()) out.append(widths[column] - characters(cell) + 2, ' ');
        }
        out.push_back('\n');
    };
    write(header);
    for (const auto& row : rows) write(row);
    return out;
}

std::string roomDigest(const std::array<std::uint64_t, 2>& key, std::string_view roomId) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::uint64_t hash = SipHash(key).hash(roomId);
    std::string digits;
    // Takes the top four bits first, with shifts 60, 56 and so on down to 40, so a hash starting
    // 0x1a2b3c shows as "1a2b3c". That is 24 bits, so two rooms can share digits.
    for (std::size_t i = 0; i < roomDigestDigits; ++i) digits.push_back(hex[(hash >> (60 - 4 * i)) & 0xf]);
    return digits;
}

}  // namespace gocl::server

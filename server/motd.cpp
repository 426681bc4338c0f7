#include "motd.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/bounded_file.hpp"
#include "utf8.hpp"

namespace gocl::server {
namespace {

// "U+001B", as the operator looks it up.
std::string codePointText(char32_t codePoint) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
    return text;
}

bool isControl(char32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F); }

// Why `line` cannot be shown as it is, if it cannot.
std::optional<std::string> problemIn(std::string_view line) {
    while (!line.empty()) {
        const utf8::Decoded decoded = utf8::decodeFirst(line);
        if (decoded.length == 0) return "not valid UTF-8";
        if (isControl(decoded.codePoint)) return "a control character (" + codePointText(decoded.codePoint) + ")";
        line.remove_prefix(decoded.length);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> parseMotd(std::string_view text, std::string& error) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const std::string number = "line " + std::to_string(lines.size() + 1) + ": ";
        if (lines.size() == motdLineLimit) {
            error = number + "more than " + std::to_string(motdLineLimit) + " lines";
            return std::nullopt;
        }
        if (std::min(end + 1, text.size()) > motdByteLimit) {
            error = number + "more than " + std::to_string(motdByteLimit) + " bytes";
            return std::nullopt;
        }
        if (const auto problem = problemIn(line)) {
            error = number + *problem;
            return std::nullopt;
        }
        lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

std::optional<std::vector<std::string>> loadMotd(const std::string& path, std::string& error) {
    // A FIFO or a device would hold the loop, or never end. One byte past
    // the bound lets the check say which line passes it.
    const gocl::platform::BoundedRead read = gocl::platform::readBoundedFile(path, motdByteLimit);
    std::string why;
    std::optional<std::vector<std::string>> lines;
    if (read.refusal) {
        why = read.refusal->text;
    } else {
        lines = parseMotd(read.text, why);
    }
    if (!lines) error = "cannot load the MOTD " + path + ": " + why;
    return lines;
}

}  // namespace gocl::server

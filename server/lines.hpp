#pragma once

#include <string_view>

namespace gocl::server {

// Cuts what one read of a talker brought into the lines it holds, calling
// `onLine` with each in order. A line feed ends a line; what follows the
// last one is a line too, and goes at once: clients write each line in one
// piece, older ones without its line feed, so nothing waits for a line feed
// that may never come. A carriage return before a line feed, or at the end,
// is dropped, one in the middle kept; empty lines are skipped. The bytes are
// passed as they are, valid UTF-8 or not.
template <typename OnLine>
void forEachLine(std::string_view chunk, OnLine&& onLine) {
    while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        std::string_view line = chunk.substr(0, end);
        chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) onLine(line);
    }
}

}  // namespace gocl::server

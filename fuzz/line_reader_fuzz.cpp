// The lines read back, joined, are the input; every line but the last ends
// in its one line feed.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "input_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gocl::fuzz::PiecewiseInput input(data, size);
    gocl::InputReader reader([&input](std::span<char> buffer) { return input.read(buffer); });
    std::string joined;
    for (;;) {
        const gocl::LineResult line = reader.readLine();
        joined.append(line.line);
        if (line.error) {
            if (line.line.find('\n') != std::string_view::npos) std::abort();
            break;
        }
        if (line.line.empty() || line.line.find('\n') != line.line.size() - 1) std::abort();
    }
    if (joined != input.bytes()) std::abort();
    return 0;
}

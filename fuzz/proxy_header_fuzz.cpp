// A PROXY header read in arbitrary pieces must be judged as the whole
// stream is, take no byte past its end, and name an address only when done.
#include <array>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gocl::fuzz::PiecewiseInput input(data, size);
    const std::string_view stream = input.bytes();

    gocl::server::ProxyHeaderReader whole;
    const gocl::server::ProxyHeaderStep expected = whole.feed(stream);

    gocl::server::ProxyHeaderReader pieces;
    std::array<char, 64> buffer{};
    for (;;) {
        const gocl::IoResult read = input.read(buffer);
        if (read.error || read.count == 0) break;
        pieces.feed(std::string_view(buffer.data(), read.count));
    }
    const gocl::server::ProxyHeaderStep& step = pieces.step();
    if (step.kind != expected.kind || step.why != expected.why || step.source != expected.source ||
        step.consumed != expected.consumed)
        std::abort();
    using Kind = gocl::server::ProxyHeaderStep::Kind;
    if (step.kind == Kind::done &&
        (step.consumed == 0 || step.consumed > stream.size() || step.consumed > gocl::server::proxyHeaderLongest))
        std::abort();
    if (step.kind != Kind::done && step.source) std::abort();
    if (step.kind == Kind::refused && step.why.empty()) std::abort();
    // Too few bytes to judge only while they could still begin a header.
    if (step.kind == Kind::needMore && stream.size() >= gocl::server::proxyHeaderLongest) std::abort();
    return 0;
}

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "asio_config.hpp"
#include <asio/ip/tcp.hpp>

namespace gocl::server {

// The longest v1 line, its CRLF included.
inline constexpr std::size_t proxyV1Longest = 107;
// The fixed part of a v2 header: signature, version and command, family and
// protocol, length.
inline constexpr std::size_t proxyV2Fixed = 16;
// The most address and TLV bytes a v2 header may carry here: a balancer's
// TLVs are a few dozen bytes, and the whole header must fit one look at the
// socket so that none of the chat after it is taken.
inline constexpr std::size_t proxyV2LongestBody = 1024;
// The most bytes a header may take, for whoever looks at the socket for one.
inline constexpr std::size_t proxyHeaderLongest = proxyV2Fixed + proxyV2LongestBody;

// Whether `bytes`, a connection's first, begin a PROXY header of either
// version, for a source that may not send one. Too few bytes to tell: false.
bool beginsProxyHeader(std::string_view bytes);

// What the header said so far.
struct ProxyHeaderStep {
    enum class Kind { needMore, done, refused };
    Kind kind = Kind::needMore;
    // done: where the client is; nothing for LOCAL, UNKNOWN or an address
    // family that is not IP, for which the connection's own address stands.
    std::optional<asio::ip::tcp::endpoint> source;
    // done: the bytes the header took, from the connection's first; what
    // follows is the client's own.
    std::size_t consumed = 0;
    // refused: why, worded for the log.
    std::string why;
};

// Reads a PROXY header, v1 or v2, from a connection's first bytes, however
// the network cuts them: each call gives the bytes that came since the last.
// Once done or refused, it stays so.
class ProxyHeaderReader {
public:
    const ProxyHeaderStep& feed(std::string_view bytes);
    const ProxyHeaderStep& step() const { return step_; }

private:
    void judge();
    void judgeV1();
    void judgeV2();
    void refuse(std::string why);

    std::string held_;  // never more than a header's worth
    ProxyHeaderStep step_;
};

}  // namespace gocl::server

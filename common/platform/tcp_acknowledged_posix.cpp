// Apart from the socket files: the kernel's own header, which has the count
// of acknowledged bytes, clashes with the C library's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "tcp_acknowledged.hpp"

namespace gocl::platform {

std::optional<std::uint64_t> acknowledgedOnDescriptor(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels older than the field fill less of the structure.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace gocl::platform

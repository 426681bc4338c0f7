#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>

// What the system says of a connection's progress; the server's platform
// layer reads it too.
namespace gocl::platform::tcp_info {

// What SIO_TCP_INFO reports (version 0, Windows 10 1703 and later); declared
// here because the headers show it only to builds that require that version.
inline constexpr DWORD control = _WSAIORW(IOC_VENDOR, 39);
struct Version0 {
    int state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};

// Every data byte the peer has acknowledged; nothing when the system cannot tell.
inline std::optional<std::uint64_t> acknowledged(SOCKET socket) {
    DWORD version = 0;
    Version0 info{};
    DWORD returned = 0;
    if (WSAIoctl(socket, control, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) != 0 ||
        returned < sizeof info) {
        return std::nullopt;
    }
    // Bytes out counts retransmissions again; what is still in flight is
    // sent but not yet acknowledged.
    const ULONG64 sentOnce = info.bytesOut - std::min<ULONG64>(info.bytesOut, info.bytesRetrans);
    return sentOnce - std::min<ULONG64>(sentOnce, info.bytesInFlight);
}

}  // namespace gocl::platform::tcp_info

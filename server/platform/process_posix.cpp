/*
 * Gives the server its Linux side of process setup, signal masks, socket options, socket queries
 * and whole-file replacement. prepareProcess has to run before descriptorLimit is read, since it
 * raises the limit from which the room server derives how many connections it takes. Failures come
 * back as text or as an empty optional where a caller can act on them, and are dropped where the
 * server can go on without the result.
 */
#include <malloc.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "../asio_config.hpp"
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include "platform/tcp_acknowledged.hpp"
#include "process.hpp"

namespace gocl::server::platform {
namespace {

// Output buffers at least this large get pages of their own, which go back
// to the system as soon as a backlog drains.
constexpr int ownPagesFrom = 64 << 10;

// Raising the soft limit up to the hard one needs no privilege. A failure leaves the limit as it
// was, which descriptorLimit then reports.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::optional<std::string> prepareProcess() {
    // By default SIGPIPE ends the process on a write to a peer that has closed; ignored, the same
    // write fails with EPIPE.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return std::string(std::strerror(errno));
    raiseDescriptorLimit();
#ifdef M_MMAP_THRESHOLD
    ::mallopt(M_MMAP_THRESHOLD, ownPagesFrom);
#endif
    return std::nullopt;
}

// This hint switches off asio's own locking, so the context may be used from one thread only; even
// asio::post from another would race.
int loopConcurrencyHint() { return ASIO_CONCURRENCY_HINT_UNSAFE; }

// The iterator holds a descriptor of its own while it runs, so 8 entries mean 7 open otherwise. An
// error on the way gives nothing instead of a partial count.
std::optional<std::size_t> openDescriptors() {
    std::error_code failure;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", failure), end; !failure && entry != end;
         entry.increment(failure)) {
        ++count;
    }
    if (failure) return std::nullopt;
    return count > 0 ? count - 1 : 0;  // less the one that lists them
}

std::optional<std::size_t> descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::vector<int> stopSignals() { return {SIGINT, SIGTERM}; }

std::vector<int> reloadSignals() { return {SIGHUP}; }

namespace {

// The mask belongs to the calling thread and passes to threads it starts afterwards. A blocked
// signal goes to another thread that accepts it, or stays pending.
void blockStopAndReloadSignals() {
    ::sigset_t held;
    ::sigemptyset(&held);
    for (const int signal : stopSignals()) ::sigaddset(&held, signal);
    for (const int signal : reloadSignals()) ::sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace

// Helper threads keep them blocked all along, so the loop's thread is the
// last that could take one.
void holdSignalsUntilExit() { blockStopAndReloadSignals(); }

void keepSignalsFromThisThread() { blockStopAndReloadSignals(); }

bool reuseAddressIsSafe() { return true; }

// Has to run after the socket is opened and before it is bound, as RoomServer::Loop::listen does;
// Linux shares a port only among sockets that all set this beforehand.
std::optional<std::string> shareListeningAddress(asio::ip::tcp::acceptor& listener) {
    const int on = 1;
    if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

void shortenKeepAlive(asio::ip::tcp::socket& socket) {
    // Probes after 2 s of silence, one a second, three unanswered: about 5 s.
    const int on = 1, idle = 2, interval = 1, probes = 3;
    const int fd = socket.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool isOutOfResources(const std::error_code& error) {
    if (error.category() != asio::error::get_system_category()) return false;
    const int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

std::optional<std::size_t> bytesInFlight(asio::ip::tcp::socket::native_handle_type socket) {
    int unacknowledged = 0;
    // For TCP, SIOCOUTQ counts everything written but not yet acknowledged by the peer, whether
    // already sent or still queued.
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
    return static_cast<std::size_t>(unacknowledged);
}

bool everythingSentIsAcknowledged(asio::ip::tcp::socket::native_handle_type socket) {
    const std::optional<std::size_t> inFlight = bytesInFlight(socket);
    // A socket that cannot be asked counts as done, so that nobody waits for an answer that will
    // not come.
    return !inFlight || *inFlight == 0;
}

void notifyServiceManager(const std::string& state) {
    // The service manager's documented datagram: the socket's path is in
    // NOTIFY_SOCKET, "@" standing for the abstract namespace's leading NUL.
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Every byte of an abstract name counts, trailing zeros included, so the size stops where the
    // name does: "@abc" gives 2 for the family plus 4, not sizeof address.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // A manager that is gone or busy is not the server's failure.
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
}

bool standardErrorIs(std::uint64_t device, std::uint64_t inode) {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    return static_cast<std::uint64_t>(status.st_dev) == device && static_cast<std::uint64_t>(status.st_ino) == inode;
}

void writeStandardError(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // Another process that shares the stream may have made it
        // non-blocking: wait for room as a blocking write would.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
            // The wait has no time limit. A hang-up or error on the stream also ends it, and the
            // next write then meets the failure and leaves the loop.
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return;
    }
}

void onConsoleClose(const std::function<void()>& /*stop*/) {}

std::optional<std::uint64_t> bytesAcknowledged(asio::ip::tcp::socket::native_handle_type socket) {
    return gocl::platform::acknowledgedOnDescriptor(socket);
}

// Writes a neighbour file, flushes it, then renames it over the path, so a reader sees either the
// old text or the new, never a mix. Gives nothing on success, otherwise the reason.
std::optional<std::string> replaceFileWhole(const std::string& path, std::string_view text) {
    const std::string beside = path + ".new";
    // The neighbour lies in the same folder because rename cannot cross file systems.
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return beside + ": " + std::strerror(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) {
            // Kept now because close and unlink may overwrite errno.
            const int failure = errno;
            ::close(fd);
            ::unlink(beside.c_str());
            return beside + ": " + std::strerror(failure);
        }
        written += static_cast<std::size_t>(step);
    }
    // Flushed before the rename, or a crash could leave the path naming a file whose contents
    // never reached the disk.
    if (::fsync(fd) != 0) {
        const int failure = errno;
        ::close(fd);
        ::unlink(beside.c_str());
        return beside + ": " + std::strerror(failure);
    }
    ::close(fd);
    if (::rename(beside.c_str(), path.c_str()) != 0) {
        const int failure = errno;
        ::unlink(beside.c_str());
        return std::strerror(failure);
    }
    // The rename itself lasts only once the folder is flushed.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare name such as "bans" has an empty parent, which means the current folder.
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return std::nullopt;
}

}  // namespace gocl::server::platform

/*
 * Serves one request line per connection on a Unix socket, and holds the blocking client that asks
 * it. `open` makes the socket's file and sets who may reach it, then `start` begins the accept
 * loop. Each connection passes through `serve`, which counts it, arms its deadline, checks the
 * peer and reads the line; `reply` writes the answer and `finish` closes and uncounts. The
 * handlers share `busy_` and the exchange's flags without a lock, so answers must be given on the
 * loop's thread.
 */
#include "control_socket.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "../control_protocol.hpp"
#include "../log.hpp"

namespace gocl::server::platform {
namespace {

using Local = asio::local::stream_protocol;

std::string systemError(int code) { return std::strerror(code); }

// The id of the group named `name`; none, and why, when there is none.
std::optional<gid_t> groupNamed(const std::string& name, std::string& error) {
    std::vector<char> buffer(1024);
    group found{};
    group* result = nullptr;
    for (;;) {
        const int code = ::getgrnam_r(name.c_str(), &found, buffer.data(), buffer.size(), &result);
        // The entry did not fit: the buffer doubles from 1 KiB up to 1 MiB, where ERANGE is
        // reported like any other failure.
        if (code == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (code != 0) {
            error = "cannot look up the group " + name + ": " + systemError(code);
            return std::nullopt;
        }
        // A lookup that succeeds but finds no entry returns 0 and leaves `result` null.
        if (result == nullptr) {
            error = "no group named " + name;
            return std::nullopt;
        }
        return found.gr_gid;
    }
}

// The supplementary groups the peer had when it connected; none when the
// system cannot say.
std::optional<std::vector<gid_t>> peerGroups(int fd) {
    std::vector<gid_t> groups(64);
    for (;;) {
        auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            // The size comes back in bytes: with a four-byte gid_t, 12 bytes are 3 groups.
            groups.resize(size / sizeof(gid_t));
            return groups;
        }
        // Too small: the size needed is what came back.
        if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) return std::nullopt;
        // The test above lets only a larger size through, so each round grows the list and the
        // loop cannot spin on one size.
        groups.resize(size / sizeof(gid_t));
    }
}

// Whether a server answers at `path`: a connect that is refused means the
// file outlived its server.
bool someoneAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `open` has already refused a path that would not fit; the zeroed rest of the structure ends
    // the string.
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// One ctl's connection: its request, its answer, and the deadline for both.
struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(Local::socket connection, asio::io_context& loop) : socket(std::move(connection)), deadline(loop) {}
    Local::socket socket;
    asio::steady_timer deadline;
    // The request handed to the answerer is a view into this string.
    std::string received;
    std::string answer;
    bool answering = false;  // the request is read; its answer is awaited
    // Set once, by `finish`, so that the connection is uncounted once however many handlers end
    // it.
    bool finished = false;
};

class PosixControlSocket final : public ControlSocket {
public:
    PosixControlSocket(asio::io_context& loop, std::string path, const ControlLimits& limits, ControlAnswerer answerer)
        : loop_(loop), acceptor_(loop), path_(std::move(path)), limits_(limits), answerer_(std::move(answerer)) {}

    bool open(std::string& error) {
        // A path of exactly the array's size is refused too, as it would leave no room for the
        // closing zero.
        if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
            error = "the path is longer than a socket's path may be";
            return false;
        }
        // Before anything is removed or made: a group mistyped ends the start.
        if (limits_.group) {
            group_ = groupNamed(*limits_.group, error);
            if (!group_) return false;
        }
        struct stat found {};
        // `lstat` looks at a symbolic link itself, so a link is refused as not a socket, wherever
        // it points.
        if (::lstat(path_.c_str(), &found) == 0) {
            if (!S_ISSOCK(found.st_mode)) {
                error = "a file that is not a socket is there";
                return false;
            }
            if (someoneAnswers(path_)) {
                error = "another server answers on it";
                return false;
            }
            if (::unlink(path_.c_str()) != 0) {
                error = "cannot remove the socket a stopped server left: " + systemError(errno);
                return false;
            }
            inform("control socket " + path_ + ": replacing the one a stopped server left");
        }
        std::error_code failure;
        acceptor_.open(Local(), failure);
        // The socket is made with no access for others, before it can be
        // reached: the system grants a connect by the file's mode.
        const mode_t before = ::umask(0177);
        // The mask leaves at most 0600 on the new file. It belongs to the whole process, so it is
        // put back right after the bind.
        if (!failure) acceptor_.bind(Local::endpoint(path_), failure);
        ::umask(before);
        if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
        if (failure) {
            error = failure.message();
            return false;
        }
        struct stat made {};
        // A user id of -1 leaves the owner as it is. The group is changed before the mode, so that
        // 0660 never opens the socket to the group it was created with.
        if (group_ && ::chown(path_.c_str(), static_cast<uid_t>(-1), *group_) != 0) {
            error = "cannot give the socket to the group " + *limits_.group + ": " + systemError(errno);
            return false;
        }
        if (::chmod(path_.c_str(), group_ ? 0660 : 0600) != 0 || ::stat(path_.c_str(), &made) != 0) {
            error = "cannot set the socket's mode: " + systemError(errno);
            return false;
        }
        // Kept for `stop`, which compares it with the file then at the path.
        inode_ = made.st_ino;
        return true;
    }

    void start() override { acceptNext(); }

    void stop() override {
        // Makes a second call harmless, as when the destructor follows an explicit stop. Exchanges
        // already accepted are not ended here.
        if (!acceptor_.is_open()) return;
        std::error_code ignored;
        acceptor_.close(ignored);
        // Only our own file: a later server may have replaced it.
        struct stat found {};
        if (::stat(path_.c_str(), &found) == 0 && found.st_ino == inode_) ::unlink(path_.c_str());
    }

    ~PosixControlSocket() override { stop(); }

private:
    void acceptNext() {
        acceptor_.async_accept([this](const std::error_code& error, Local::socket connection) {
            // Closing the acceptor completes the pending accept with operation_aborted. That is
            // tested first, because the object may be gone by the time the handler runs.
            if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (!error) serve(std::move(connection));
            acceptNext();
        });
    }

    // Why the peer is refused, unless it runs as root, as this process's
    // user, or in the operators' group; the credentials are those it had
    // when it connected.
    std::optional<std::string> refusal(Local::socket& connection) const {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            return "its credentials cannot be read: " + systemError(errno);
        }
        // The user is settled first, then the first group; the supplementary groups cost another
        // system call and are read only when neither decides.
        if (peer.uid == 0 || peer.uid == ::geteuid()) return std::nullopt;
        const std::string who = "uid " + std::to_string(peer.uid);
        if (!group_) return who + " is neither root nor the server's user";
        if (peer.gid == *group_) return std::nullopt;
        const std::optional<std::vector<gid_t>> groups = peerGroups(connection.native_handle());
        if (!groups) return "the groups of " + who + " cannot be read: " + systemError(errno);
        if (std::ranges::find(*groups, *group_) != groups->end()) return std::nullopt;
        return who + " is neither root nor the server's user, nor of the group " + *limits_.group;
    }

    void serve(Local::socket connection) {
        auto exchange = std::make_shared<Exchange>(std::move(connection), loop_);
        // Refused before it is counted, so `finish` must not run for it: the socket closes without
        // an answer as the exchange goes out of scope. A limit of 0 refuses every connection.
        if (busy_ >= limits_.atOnce) {
            warn("control socket: a connection refused, " + std::to_string(limits_.atOnce) + " are open already");
            return;
        }
        // Each way out from here must end in `finish`, or the place stays taken.
        ++busy_;
        exchange->deadline.expires_after(limits_.requestTime);
        exchange->deadline.async_wait([this, exchange](const std::error_code& error) {
            // An error means the timer was cancelled, which `finish` does.
            if (error) return;
            std::error_code ignored;
            exchange->socket.close(ignored);  // whatever it waits on ends now
            // An answer still to come, from Redis say, finds it finished.
            if (exchange->answering) finish(exchange);
        });
        if (const auto why = refusal(exchange->socket)) {
            warn("control socket: a peer refused: " + *why);
            return reply(exchange, errorAnswer("refused: " + *why));
        }
        asio::async_read_until(
            exchange->socket, asio::dynamic_buffer(exchange->received, limits_.requestBytes + 1), '\n',
            [this, exchange](const std::error_code& error, std::size_t length) {
                if (error == asio::error::not_found) {
                    const std::string why =
                        "the request is longer than " + std::to_string(limits_.requestBytes) + " bytes";
                    inform("control socket: a request refused: " + why);
                    return reply(exchange, errorAnswer(why));
                }
                // Reached when the peer closes before its line feed, and when the deadline closes
                // the socket.
                if (error) return finish(exchange);
                // Set before the call, since the answerer may reply at once: set after it, the
                // flag would stay true with no answer awaited.
                exchange->answering = true;
                // `length` counts up to and including the line feed: "abc" and its feed give 4,
                // and the view is "abc". The callback holds the exchange, which keeps the viewed
                // bytes alive.
                answerer_(std::string_view(exchange->received).substr(0, length - 1),
                          [this, exchange](std::string answer) { reply(exchange, std::move(answer)); });
            });
    }

    void reply(const std::shared_ptr<Exchange>& exchange, std::string answer) {
        // From now on a write is pending, so the deadline's close is enough to bring `finish`
        // about.
        exchange->answering = false;
        if (exchange->finished) return;
        // The write only refers to the bytes, so they are kept in the exchange until it completes.
        exchange->answer = std::move(answer);
        asio::async_write(exchange->socket, asio::buffer(exchange->answer),
                          [this, exchange](const std::error_code&, std::size_t) { finish(exchange); });
    }

    void finish(const std::shared_ptr<Exchange>& exchange) {
        if (exchange->finished) return;
        exchange->finished = true;
        --busy_;
        // The timer's handler holds the exchange too; cancelling lets it go now rather than at the
        // deadline.
        exchange->deadline.cancel();
        std::error_code ignored;
        exchange->socket.shutdown(Local::socket::shutdown_both, ignored);
        exchange->socket.close(ignored);
    }

    asio::io_context& loop_;
    Local::acceptor acceptor_;
    std::string path_;
    ControlLimits limits_;
    ControlAnswerer answerer_;
    ino_t inode_ = 0;
    // Empty when the limits name no group; then the mode is 0600 and only the user id counts.
    std::optional<gid_t> group_;
    // Exchanges counted by `serve` and not yet finished.
    std::size_t busy_ = 0;
};

}  // namespace

std::unique_ptr<ControlSocket> openControlSocket(asio::io_context& loop, const std::string& path,
                                                 const ControlLimits& limits, ControlAnswerer answerer,
                                                 std::string& error) {
    auto socket = std::make_unique<PosixControlSocket>(loop, path, limits, std::move(answerer));
    // The socket listens once this succeeds, so connections made before `start` wait in the
    // system's queue.
    if (!socket->open(error)) return nullptr;
    return socket;
}

// Blocks the calling thread and uses no loop. The request is sent as given, and the server reads
// up to a line feed, so it must hold one.
std::optional<std::string> askControlSocket(const std::string& path, std::string_view request,
                                            std::chrono::milliseconds limit, std::string& error) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "cannot reach " + path + ": the path is longer than a socket's path may be";
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot make a socket: " + systemError(errno);
        return std::nullopt;
    }
    // Closes the descriptor as well, so a path that returns through it must not.
    const auto fail = [&](const std::string& what, int code) {
        error = what + ": " + systemError(code);
        ::close(fd);
        return std::nullopt;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("cannot reach " + path, errno);
    }
    timeval wait{};
    // 1500 ms become 1 s and 500000 µs, as the second field must stay below a million.
    wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    for (std::size_t sent = 0; sent < request.size();) {
        // Without MSG_NOSIGNAL, writing to a server that has closed would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server that refuses us may close before taking it all; its answer
        // still waits to be read.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // This is how a receive that ran past SO_RCVTIMEO reports it.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            error = "the server did not answer within " + std::to_string(limit.count()) + " ms";
            ::close(fd);
            return std::nullopt;
        }
        // A server that closes with part of the request unread can cause a reset; what it had
        // answered by then is kept.
        if (got < 0 && errno == ECONNRESET && !answer.empty()) break;
        if (got < 0) return fail("cannot read the answer", errno);
        // The close marks the end of the answer. If nothing came before it, the result is an empty
        // string and not a failure.
        if (got == 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

}  // namespace gocl::server::platform

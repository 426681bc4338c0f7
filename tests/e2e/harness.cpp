/*
 * Runs the programs under test as child processes and plays the other end of their connections
 * over plain sockets. ClientProcess starts a command on three pipes, each served by a thread of
 * its own, and the text they carry is shared under one lock and one condition variable.
 * ServerProcess builds on it: it completes the options, reads the addresses from the banner and
 * ends the server by signals. Peer holds a connected socket and ScriptedServer a listening one.
 * Timeouts are reported as test failures and not thrown, so callers go on with whatever arrived.
 * Started processes stay in one set until reaped, so that ending the test binary ends them too.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp takes the environment as an argument; passing this one on gives the children the
// environment of the tests.
extern char** environ;

namespace e2e {
namespace {

// Never negative, because poll takes a negative timeout as no limit at all. Parts of a millisecond
// are cut off, so 0.9 ms left gives 0.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True as soon as poll reports anything, a hang-up or an error included, so the caller's next read
// tells what happened. The deadline is a point in time, so retries after a signal do not lengthen
// the wait.
bool waitReadable(int fd, Clock::time_point deadline) {
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, remainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The words of the command in environment variable `variable`, or else the
// program built here.
std::vector<std::string> commandWords(const char* variable, const char* builtProgram) {
    std::vector<std::string> command;
    if (const char* custom = std::getenv(variable); custom != nullptr && *custom != '\0') {
        // Split at blanks with no regard to quotes: "emu server.exe" gives two words, and a path
        // holding a blank cannot be given. A variable that is set but empty counts as not set.
        std::istringstream words(custom);
        for (std::string word; words >> word;) command.push_back(word);
        return command;
    }
    command.emplace_back(builtProgram);
    return command;
}

std::vector<std::string> clientCommandImpl() { return commandWords("GOCL_CLIENT_COMMAND", GOCL_CLIENT_PATH); }

// Every process the harness started and has not reaped. A test that ends
// its binary without unwinding (a thread left joinable by an ASSERT, an
// exception nobody caught, an exit) would leave them running, the ports
// and the CPU they hold with them: ending the binary ends them too.
std::mutex liveLock;
std::set<pid_t>& livePids() {
    static auto* pids = new std::set<pid_t>;  // never destroyed: an exit handler reads it
    return *pids;
}

// Kills without waiting, as the test binary is about to end itself. It serves both as exit handler
// and from the terminate handler.
void killLive() {
    // On the way out another thread may hold the lock for ever.
    std::unique_lock guard(liveLock, std::try_to_lock);
    for (const pid_t pid : livePids()) ::kill(pid, SIGKILL);
}

// The handler that was in place before ours. It is called once the children are killed, so its own
// report still appears.
std::terminate_handler terminateBefore = nullptr;

void started(pid_t pid) {
    // Runs once, with the first process started, even if several threads start processes together.
    static const bool watching = [] {
        livePids();
        std::atexit(killLive);
        // The terminate path needs its own call, since abort does not run the atexit handlers. The
        // abort at the end covers an earlier handler that is missing or returns.
        terminateBefore = std::set_terminate([] {
            killLive();
            if (terminateBefore != nullptr) terminateBefore();
            std::abort();
        });
        return true;
    }();
    (void)watching;
    std::lock_guard guard(liveLock);
    livePids().insert(pid);
}

// Once `pid` is reaped.
void ended(pid_t pid) {
    std::lock_guard guard(liveLock);
    // A reaped pid may be given to another process, so it must not stay in the set that killLive
    // signals.
    livePids().erase(pid);
}

// Kills `pid` and waits for it.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // A signal can interrupt the wait, and giving up then would leave a zombie; so it is tried
    // again until the child is reaped.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended(pid);
}

// Its constructor runs before main. Writing to a pipe whose reader has gone then fails with EPIPE,
// which feedInput handles, instead of ending the whole test binary.
struct IgnoreSigpipe {
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

}  // namespace

namespace {

// Goes by ".exe" anywhere in the custom command, so an emulator in front of the program does not
// matter. With no custom command the client is the one built here.
bool clientIsWindowsBuild() {
    const char* custom = std::getenv("GOCL_CLIENT_COMMAND");
    return custom != nullptr && std::string_view(custom).find(".exe") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> clientCommandWords() { return clientCommandImpl(); }

// The highest resident memory so far, which Linux gives in a line such as "VmHWM:   1234 kB"; stol
// skips the blanks, stops at the unit and gives 1234. If the process or the line is not there, the
// result is -1.
long peakMemoryKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// User and system time together, in clock ticks and not in milliseconds.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);  // one line
    // Fields after the command name, which may hold blanks, start past ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    // Counted as in proc(5), from 1: the pid and the name are fields 1 and 2, so the first one
    // read here is number 3. Number 14 is the user time and 15 the system time.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

std::string receiveCallName() { return clientIsWindowsBuild() ? "wsarecv" : "read"; }

std::string sendCallName() { return clientIsWindowsBuild() ? "wsasend" : "write"; }

bool nativeClient() { return !clientIsWindowsBuild(); }

Peer::~Peer() { close(); }

// Returns exactly `count` bytes, or fewer together with a test failure. One deadline covers them
// all, however many pieces they come in.
std::string Peer::expectBytes(std::size_t count) {
    std::string bytes;
    const auto deadline = Clock::now() + waitLimit;
    while (bytes.size() < count) {
        if (!waitReadable(fd_, deadline)) {
            ADD_FAILURE() << "timed out waiting for " << count << " bytes; got " << bytes.size();
            return bytes;
        }
        char buffer[65536];
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // call: with 1 of 4 bytes read, at most 3 are taken.
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (n <= 0) {
            ADD_FAILURE() << "connection ended after " << bytes.size() << " of " << count << " bytes";
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// A reset counts as closing too: what came before it is returned without a failure. One deadline
// covers the whole reading.
std::string Peer::readUntilClosed() {
    std::string bytes;
    const auto deadline = Clock::now() + waitLimit;
    for (;;) {
        if (!waitReadable(fd_, deadline)) {
            ADD_FAILURE() << "timed out waiting for the client to close";
            return bytes;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Here each piece gets a full time limit of its own, since reading slowly may rightly take long in
// total. `piece` must be above 0: a read of no bytes returns 0, which would pass for the end.
std::string Peer::readSlowlyUntilClosed(std::size_t piece, std::chrono::milliseconds pause) {
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
        if (!waitReadable(fd_, Clock::now() + waitLimit)) {
            ADD_FAILURE() << "timed out waiting for the client to close";
            return bytes;
        }
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
    }
}

// One read of at most 65536 bytes, without a time limit. An empty result means that the connection
// ended or failed.
std::string Peer::receiveSome(std::size_t most) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, std::min(most, sizeof buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
}

// Goes on after partial sends until everything is handed over. On false, some of the bytes may
// already be gone. It has no time limit, so it blocks while the other side does not read and the
// buffers are full.
bool Peer::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Peer::send(std::string_view bytes) {
    if (!sendAll(bytes)) ADD_FAILURE() << "send to the client failed: " << std::strerror(errno);
}

// The failing send is the expected way out, so it is no test failure. `chunk` must not be empty:
// sending nothing succeeds each time and the loop would not end.
void Peer::floodUntilClosed(std::string_view chunk, std::chrono::milliseconds pause) {
    while (sendAll(chunk)) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

std::string Peer::clientAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// Linux doubles the value and keeps it within its own bounds, so it sets the rough size and not an
// exact one.
void Peer::limitSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

// Closes one direction alone: the other side sees the end of what we send, while its own bytes can
// still be read here.
void Peer::closeWrite() { ::shutdown(fd_, SHUT_WR); }

// May be called again, because the descriptor is set to -1. The destructor relies on that after an
// explicit close or reset.
void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Lingering for zero seconds makes close drop unsent data and send a reset, so the other side sees
// an error instead of an orderly end.
void Peer::reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

// Takes numeric addresses, not host names. The last colon divides off the port, as an IPv6 address
// has colons of its own.
Peer connectTo(const std::string& address, int receiveBuffer) {
    const std::size_t colon = address.rfind(':');
    const auto port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    sockaddr_storage target{};
    socklen_t length = 0;
    if (address.starts_with('[')) {
        // The brackets are left out of the address: in "[::1]:80" the dividing colon is at 5, so 3
        // characters from position 1 give "::1".
        auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        ::inet_pton(AF_INET6, address.substr(1, colon - 2).c_str(), &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(target);
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &v4.sin_addr);
        length = sizeof v4;
    }
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, the window it implies holds from the start.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        ADD_FAILURE() << "cannot connect to " << address << ": " << std::strerror(errno);
    }
    // Returned after a failed connect as well, so that the descriptor has an owner that closes it;
    // the failure is already reported.
    return Peer(fd);
}

LoopbackRoute loopbackRoute(const std::string& source, const std::string& address) {
    const std::size_t colon = address.rfind(':');
    LoopbackRoute route;
    route.from.sin_family = route.to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &route.from.sin_addr);
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &route.to.sin_addr);
    route.to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    return route;
}

Peer connectFrom(const std::string& source, const std::string& address) {
    const auto [from, to] = loopbackRoute(source, address);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before connecting fixes the source address; otherwise the kernel would choose it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ADD_FAILURE() << "cannot bind " << source << ": " << std::strerror(errno);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "cannot connect to " << address << " from " << source << ": " << std::strerror(errno);
    }
    return Peer(fd);
}

// A colon in `host` means IPv6. With port 0 the kernel picks a free port, which is read back with
// getsockname below.
ScriptedServer::ScriptedServer(const char* host, unsigned port) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, host, &a.sin6_addr);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        length = sizeof a;
    }
    // Once listening, the kernel completes connections by itself and queues them, so a client can
    // connect before accept is called.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0) {
        if (port != 0) return;  // the caller checks `port()`
        ADD_FAILURE() << "cannot listen on " << host << ": " << std::strerror(errno);
        return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    address_ = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port_);
}

ScriptedServer::~ScriptedServer() { stopListening(); }

// From here on new connections are refused, while a Peer accepted earlier has its own descriptor
// and stays open.
void ScriptedServer::stopListening() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A timeout of 0 asks without waiting, and the connection stays in the queue for accept.
bool ScriptedServer::hasPendingConnection() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

Peer ScriptedServer::accept() {
    if (!waitReadable(fd_, Clock::now() + waitLimit)) {
        ADD_FAILURE() << "the client never connected";
        // A Peer on -1 holds nothing, and its close passes over it.
        return Peer(-1);
    }
    return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

ClientProcess::ClientProcess(const std::vector<std::string>& arguments, std::string_view input, bool closeInput) {
    std::vector<std::string> command = clientCommandImpl();
    command.insert(command.end(), arguments.begin(), arguments.end());
    spawn(std::move(command), input, closeInput);
}

// Takes the whole command, so it can run any program; ServerProcess starts the server through it.
ClientProcess::ClientProcess(Command command, std::string_view input, bool closeInput) {
    spawn(std::move(command.words), input, closeInput);
}

void ClientProcess::spawn(std::vector<std::string> command, std::string_view input, bool closeInput) {
    int inputPipe[2], outputPipe[2], errorPipe[2];
    // With close-on-exec no other child inherits these ends. A copy held elsewhere would keep a
    // pipe open after its own process had gone. The copies made by dup2 lose the flag, so the
    // child still gets its three streams.
    if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    // argv points into the strings of `command`, which live until the spawn has returned.
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Returns the error number instead of setting errno, hence strerror(spawned) below. The
    // program is looked up in PATH if its name has no slash.
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The child has its own copies by now, so ours of its three ends are closed next: while we
    // held a write end, the readers would not see the output end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inputPipe[0]);
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        pid_ = -1;
    } else {
        started(pid_);
    }
    // The threads start even if the spawn failed, so that the destructor can join them. The
    // readers then find the pipes closed and finish at once.
    inputFd_ = inputPipe[1];
    inputWriter_ = std::thread([this] { feedInput(); });
    outputReader_ = std::thread([this, fd = outputPipe[0]] { collect(fd, output_); });
    errorReader_ = std::thread([this, fd = errorPipe[0]] { collect(fd, errorOutput_); });
    type(input);
    if (closeInput) endInput();
}

// The order matters. The writer may be stuck on a full pipe that nobody reads, so the process is
// killed before the writer is joined; the readers are joined last, once the output can end.
ClientProcess::~ClientProcess() {
    endInput();
    if (!exited_ && pid_ > 0) ::kill(pid_, SIGKILL);  // unblocks the input writer
    inputWriter_.join();
    if (!exited_ && pid_ > 0) killAndReap(pid_);
    finishCollecting();
}

void ClientProcess::collect(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // Wakes every 100 ms to look at stopCollecting_, as the pipe may stay open in another
        // process after the child has gone. The flag is heeded only when nothing is waiting, so
        // output already in the pipe is still read.
        const int ready = ::poll(&waiting, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (stopCollecting_) break;
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard guard(lock_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
        // The address tells standard output from standard error, so just the former is closed
        // early; the program's later writes then fail.
        if (&into == &output_ && closeOutputEarly_ && into.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    // finishCollecting waits for this count to reach 0.
    --openStreams_;
    changed_.notify_all();
}

void ClientProcess::finishCollecting() {
    {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, waitLimit, [&] { return openStreams_ == 0; })) {
            ADD_FAILURE() << "the client has exited but its output stays open: another process holds it";
        }
    }
    // The lock is released by now, and must be: a reader needs it to store its last bytes and to
    // count itself out before it can be joined.
    stopCollecting_ = true;
    outputReader_.join();
    errorReader_.join();
}

// Looked at after each read, so if the first line is already in, the pipe closes after the next
// output.
void ClientProcess::closeOutputAfterFirstLine() {
    std::lock_guard guard(lock_);
    closeOutputEarly_ = true;
}

// Writes on a thread of its own, so that a test handing over input does not block when the program
// reads slowly or not at all.
void ClientProcess::feedInput() {
    for (;;) {
        std::string bytes;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return !pendingInput_.empty() || inputEnded_; });
            // Nothing pending after the wait means that the input has ended. Bytes queued before
            // endInput are therefore written first.
            if (pendingInput_.empty()) break;
            // Taken out under the lock and written without it, so that a blocked write holds up
            // neither the readers nor type.
            bytes.swap(pendingInput_);
        }
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(inputFd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the client is gone; its output tells the story
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::close(inputFd_);
}

void ClientProcess::type(std::string_view bytes) {
    std::lock_guard guard(lock_);
    pendingInput_.append(bytes);
    changed_.notify_all();
}

void ClientProcess::endInput() {
    std::lock_guard guard(lock_);
    inputEnded_ = true;
    changed_.notify_all();
}

bool ClientProcess::waitForOutput(std::string_view text) {
    std::unique_lock guard(lock_);
    // Search only what is new since the last look, so a flood stays cheap.
    std::size_t from = 0;
    const auto seen = [&] {
        if (output_.find(text, from) != std::string::npos) return true;
        // Steps back by one less than the length of the text, as a match may have begun at the
        // very end. With 5 characters sought and 100 read, the next search starts at 96.
        from = output_.size() >= text.size() ? output_.size() - text.size() + 1 : 0;
        return false;
    };
    // The watchdog counts from the latest output, so a slow but steady
    // flood (under an emulator, say) is not cut short.
    for (;;) {
        const std::size_t before = output_.size();
        // Each round gets the full limit again, so the wait gives up just when a whole limit
        // passes without any new output.
        if (changed_.wait_for(guard, waitLimit, seen)) return true;
        if (output_.size() == before) break;
    }
    ADD_FAILURE() << "timed out waiting for output \"" << text << "\"; the last of the output:\n"
                  << outputTail(output_);
    return false;
}

// Looks every 20 ms at a copy of the output, so `done` runs without the lock. It is asked before
// the clock is, hence at least once.
bool ClientProcess::waitUntil(const std::function<bool(const std::string&)>& done, std::string_view what) {
    const auto deadline = Clock::now() + waitLimit;
    for (;;) {
        if (done(output())) return true;
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; output so far:\n" << output().substr(0, 4000);
    return false;
}

// At most the last 4000 bytes, to keep failure messages readable; a shorter text is returned
// whole.
std::string_view outputTail(std::string_view output) {
    return output.substr(output.size() - std::min<std::size_t>(output.size(), 4000));
}

// Takes finished lines alone: "Roommate: hi\nRoommate: yo" gives "hi" until the second line has
// its line feed. The pieces are views into `output`, which must outlive them.
std::vector<std::string_view> roommateChunks(std::string_view output) {
    constexpr std::string_view prefix = "Roommate: ";
    std::vector<std::string_view> chunks;
    for (std::size_t at = output.find(prefix); at != std::string_view::npos; at = output.find(prefix, at)) {
        const std::size_t end = output.find('\n', at);
        if (end == std::string_view::npos) break;
        chunks.push_back(output.substr(at + prefix.size(), end - at - prefix.size()));
        at = end;
    }
    return chunks;
}

// Joined without anything in between, so a comparison does not depend on how the text was divided
// into lines.
std::string roommateText(std::string_view output) {
    std::string text;
    for (std::string_view chunk : roommateChunks(output)) text.append(chunk);
    return text;
}

// Returns a copy, because the reader thread may add to the original at any time.
std::string ClientProcess::output() const {
    std::lock_guard guard(lock_);
    return output_;
}

std::string ClientProcess::errorOutput() const {
    std::lock_guard guard(lock_);
    return errorOutput_;
}

bool ClientProcess::hasExited() const {
    if (pid_ <= 0 || exited_) return true;
    // Zeroed, because waitid also succeeds when nothing has ended yet; si_pid then stays 0, and
    // the comparison tells the cases apart.
    siginfo_t info{};
    // Looks without reaping, so that waitForExit still gets the status.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Returns the exit status, or -1 if the process never started, ran out of time or was ended by a
// signal. It polls, since waitpid has no time limit of its own.
int ClientProcess::waitForExit(Clock::duration limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended(pid_);
            break;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the client did not exit in time; output so far:\n" << output();
            killAndReap(pid_);
            // Keeps the destructor from killing and reaping again, when the pid may belong to
            // another process. The threads are still left for it to join.
            exited_ = true;
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    // Standard output is complete once the process and its pipe are done.
    finishCollecting();
    // The readers are joined already, but the destructor joins them once more, and joining a
    // finished thread object throws. Two threads that do nothing take their place.
    outputReader_ = std::thread([] {});
    errorReader_ = std::thread([] {});
    if (WIFSIGNALED(status)) {
        killedBySignal_ = true;
        // Set by killWith, where ending by a signal is what the test asked for.
        if (signalExpected_) return -1;
        ADD_FAILURE() << "the client was ended by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status))
                      << ")";
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace e2e

namespace e2e {

bool nativeServer() {
    // Another build of this machine's program (the release one) is native too.
    const char* custom = std::getenv("GOCL_SERVER_COMMAND");
    return custom == nullptr || std::string_view(custom).find(".exe") == std::string_view::npos;
}

// GOCL_TESTS_REAL_TIMINGS wins whatever its value. Otherwise a number from 10 to 100 is taken, and
// anything else gives 50: "5" is out of range, and atoi reads "abc" as 0.
int clusterTimingsPercent() {
    if (std::getenv("GOCL_TESTS_REAL_TIMINGS") != nullptr) return 100;
    const char* chosen = std::getenv("GOCL_TESTS_CLUSTER_TIMINGS_PERCENT");
    const int percent = chosen != nullptr ? std::atoi(chosen) : 50;
    return percent >= 10 && percent <= 100 ? percent : 50;
}

ServerProcess::ServerProcess(std::vector<std::string> options, std::optional<int> descriptorLimit,
                             const std::string& listenAddress) {
    std::vector<std::string> command;
    if (descriptorLimit) {
        // The shell lowers its own limit and then becomes the server through exec, so the limit
        // spares the tests and the pid is the server's own. "server" fills $0; the words added
        // below become "$@".
        command = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*descriptorLimit) + " && exec \"$@\"", "server"};
    }
    for (std::string& word : commandWords("GOCL_SERVER_COMMAND", GOCL_SERVER_PATH)) command.push_back(std::move(word));
    if (!listenAddress.empty()) command.push_back(listenAddress);
    command.insert(command.end(), options.begin(), options.end());
    // Matches whole words, so an option counts as given when its name is a word of its own, apart
    // from its value.
    const auto given = [&options](const char* option) {
        return std::find(options.begin(), options.end(), option) != options.end();
    };
    // Tests open connections from one address far faster than people do;
    // those of the limit itself ask for it.
    if (!given("--connect-rate")) {
        command.emplace_back("--connect-rate");
        command.emplace_back("0");
    }
    // A percentage passed by the test itself stays; this one is added just for servers that use
    // Redis.
    if (given("--redis") && !given("--test-timings-percent")) {
        command.emplace_back("--test-timings-percent");
        command.push_back(std::to_string(clusterTimingsPercent()));
    }
    process_ = std::make_unique<ClientProcess>(ClientProcess::Command{command});
    const bool plain = !given("--no-plain");
    const bool secured = given("--tls");
    const std::string plainBanner = "gocl-server listening on ", tlsBanner = "gocl-server listening for TLS on ";
    // The last line must be complete, or half an address could be read. A server with both kinds
    // of listener must have shown both banners.
    const auto bannerShown = [&](const std::string& output) {
        return !output.empty() && output.back() == '\n' && (!plain || output.find(plainBanner) != std::string::npos) &&
               (!secured || output.find(tlsBanner) != std::string::npos);
    };
    if (!process_->waitUntil(bannerShown, "the server's banner")) return;
    const std::string output = process_->output();
    const auto addressAfter = [&output](const std::string& banner) {
        const std::size_t at = output.find(banner);
        if (at == std::string::npos) return std::string();
        return output.substr(at + banner.size(), output.find('\n', at) - at - banner.size());
    };
    address_ = addressAfter(plainBanner);
    tlsAddress_ = addressAfter(tlsBanner);
    if ((plain && address_.empty()) || (secured && tlsAddress_.empty()))
        ADD_FAILURE() << "unexpected server banner: " << output;
}

// Strips the time and the level from each log line, so that tests can compare the message alone.
// Lines without a time are kept as they are.
std::string logText(std::string_view raw, bool everyLevel) {
    std::string text;
    while (!raw.empty()) {
        const std::size_t end = raw.find('\n');
        std::string_view line = raw.substr(0, end == std::string_view::npos ? raw.size() : end + 1);
        raw.remove_prefix(line.size());
        // Tells a stamp by its fixed places: with milliseconds the Z falls at 23, a blank follows,
        // and the level starts at 25.
        const bool timed = line.size() > 25 && line[4] == '-' && line[10] == 'T' && line.find("Z ") == 23;
        if (timed) {
            line.remove_prefix(25);
            const std::string_view level = line.substr(0, line.find(' '));
            // Removes the level and its blank, so "warn lost\n" becomes "lost\n". The bound covers
            // a line that ends with the level.
            line.remove_prefix(std::min(line.size(), level.size() + 1));
            if (!everyLevel && (level == "info" || level == "debug")) continue;
        }
        text += line;
    }
    return text;
}

// Searches messages of every level with time and level already stripped, so `text` must be given
// without them.
bool ServerProcess::errorOutputHolds(const std::string& text) {
    const auto deadline = Clock::now() + waitLimit;
    while (process_ && Clock::now() < deadline) {
        if (logText(process_->errorOutput(), true).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the server never said \"" << text << "\"; it said: " << errorOutput();
    return false;
}

// A test that leaves its server running still gets the orderly stop with its checks. After stop or
// kill there is no process left and nothing happens here.
ServerProcess::~ServerProcess() {
    if (process_) stop();
}

int ServerProcess::stop(const std::string& expectedErrors) {
    return stop([&expectedErrors](const std::string& errors) {
        // An emulator writes diagnostics of its own there.
        if (nativeServer()) {
            EXPECT_EQ(errors, expectedErrors);
        }
    });
}

int ServerProcess::stop(const std::function<void(const std::string&)>& checkErrors) {
    if (!process_) return -1;
    // The emulator passes SIGINT on as the console's Ctrl-C; SIGTERM would
    // end the emulated program outright.
    const int stopSignal = nativeServer() ? SIGTERM : SIGINT;
    ::kill(process_->pid(), stopSignal);
    // The first signal lets members take what is queued, which is quick
    // when they read; a test's raw peers may take nothing, so a second, once
    // that has had a moment, ends it at once. (A signal that comes as the
    // emulated program exits may wake the emulator's debugger.)
    const auto drainStarted = [this] {
        return process_->errorOutput().find("gocl-server: stopping: ") != std::string::npos;
    };
    // Waits up to 5 s for the server to say that it is stopping, so that the second signal does
    // not arrive before the first has taken effect.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !drainStarted() && !process_->hasExited();) {
        std::this_thread::sleep_for(10ms);
    }
    const auto stopped = [this] {
        return process_->hasExited() || process_->output().find("gocl-server stopped\n") != std::string::npos;
    };
    // Then one more second to finish by itself; if it does, no second signal is sent.
    for (auto grace = Clock::now() + 1s; Clock::now() < grace && !stopped();) std::this_thread::sleep_for(10ms);
    if (stopped()) return awaitExit(checkErrors);
    ::kill(process_->pid(), stopSignal);
    // The second signal is this harness's own doing: the members it cut off
    // are said, with status 1, and that much is checked here and kept from
    // the caller, who sees a clean stop.
    const std::string cutMark = " had not taken everything at a second stop signal and ";
    bool cutShort = false;
    const int status = awaitExit([&](const std::string& errors) {
        std::string rest = errors;
        // Cuts out the one line that holds the mark, from after the line feed before it to its
        // own. In "x\nroom had not...\ny\n" that leaves "x\ny\n".
        if (const std::size_t at = rest.find(cutMark); at != std::string::npos) {
            const std::size_t lineFeed = rest.rfind('\n', at);
            const std::size_t start = lineFeed == std::string::npos ? 0 : lineFeed + 1;
            const std::size_t end = rest.find('\n', at);
            rest.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
            cutShort = true;
        }
        checkErrors(rest);
    });
    if (cutShort) {
        EXPECT_EQ(status, 1) << "members cut off, yet a clean status";
        // Status 1 is turned into 0 just for this expected cut. Any other status goes to the
        // caller unchanged.
        return status == 1 ? 0 : status;
    }
    return status;
}

int ServerProcess::awaitExit(const std::function<void(const std::string&)>& checkErrors) {
    if (!process_) return -1;
    const int status = process_->waitForExit();
    // Checked after the exit, when the readers have finished and the text is complete. Messages of
    // level info and debug are left out.
    checkErrors(logText(process_->errorOutput(), false));
    if (testing::Test::HasFailure()) std::cerr << "server output:\n" << process_->output();
    // Marks the server as gone, so that a later stop returns -1 and the destructor does nothing.
    process_.reset();
    return status;
}

// Ends the server at once, as a crash would, and does not check what it wrote to standard error.
void ServerProcess::kill() {
    if (!process_) return;
    process_->killWith(SIGKILL);
    process_.reset();
}

void ClientProcess::killWith(int signal) {
    // Set before the signal is sent, so that waitForExit does not report the death as a failure.
    signalExpected_ = true;
    ::kill(pid_, signal);
    waitForExit();
}

}  // namespace e2e

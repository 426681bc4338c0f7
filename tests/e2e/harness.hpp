#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any single wait may take before the test fails: the watchdog.
inline constexpr auto waitLimit = 15s;

// The share, in percent, of a cluster's real lifetimes and periods that the
// nodes under test run at: all of them when GOCL_TESTS_REAL_TIMINGS is set,
// else GOCL_TESTS_CLUSTER_TIMINGS_PERCENT (10 to 100), else half, so that
// waits for lifetimes and outages take half as long.
// Every node started with --redis is given it; a test's own waits for those
// lifetimes scale with `clusterTime`.
int clusterTimingsPercent();
template <typename Duration>
Duration clusterTime(Duration real) {
    return real * clusterTimingsPercent() / 100;
}

// One accepted connection, seen from the server's side.
class Peer {
public:
    explicit Peer(int fd = -1) : fd_(fd) {}
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&& other) noexcept {
        close();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Peer();

    // Reads exactly `count` bytes, failing the test on timeout or close.
    std::string expectBytes(std::size_t count);
    // Keeps the system's buffering of what this side sends small, so that
    // the other side's holding back shows at once. (Shrinking the receive
    // buffer of a live connection instead stalls it for seconds.)
    void limitSendBuffer(int bytes);
    // Reads until the client closes; returns everything that came.
    std::string readUntilClosed();
    // Like `readUntilClosed`, taking at most `piece` bytes at a time with a
    // pause after each: a server that reads slowly.
    std::string readSlowlyUntilClosed(std::size_t piece, std::chrono::milliseconds pause);
    // One receive, waiting as long as it takes; empty at the end of the stream.
    std::string receiveSome(std::size_t most = 65536);
    void send(std::string_view bytes);
    // False when the connection refuses, with errno telling why.
    bool sendAll(std::string_view bytes);
    // Sends `chunk` again and again, pausing `pause` after each, until the
    // client goes away or this side's sending is shut down.
    void floodUntilClosed(std::string_view chunk, std::chrono::milliseconds pause = {});
    // The client's end of the connection, as the client prints it.
    std::string clientAddress() const;
    void closeWrite();
    void close();
    // Closes with a reset instead of an orderly goodbye.
    void reset();

private:
    int fd_;
};

// A raw connection to "127.0.0.1:PORT" or "[::1]:PORT", for playing a misbehaving client;
// with `receiveBuffer`, the system holds little for it that it has not read.
Peer connectTo(const std::string& address, int receiveBuffer = 0);
// The same to "127.0.0.1:PORT" from `source`, another address of the
// loopback network, so that a test plays clients of many places.
Peer connectFrom(const std::string& source, const std::string& address);
// The IPv4 ends of a connection from `source` to `address` ("127.0.0.1:PORT"),
// for tests that connect in ways of their own.
struct LoopbackRoute {
    sockaddr_in from{};
    sockaddr_in to{};
};
LoopbackRoute loopbackRoute(const std::string& source, const std::string& address);

// A listener on loopback whose conversation the test scripts step by step.
class ScriptedServer {
public:
    // On `port`, or on a free one when it is 0. A given port that is taken
    // leaves `port()` 0.
    explicit ScriptedServer(const char* host = "127.0.0.1", unsigned port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "127.0.0.1:PORT" or "[::1]:PORT".
    const std::string& address() const { return address_; }
    Peer accept();
    // Whether a connection is waiting to be accepted, without waiting for one.
    bool hasPendingConnection() const;
    unsigned port() const { return port_; }
    // Stops listening, so that a connect to the port is refused.
    void stopListening();

private:
    int fd_ = -1;
    unsigned port_ = 0;
    std::string address_;
};

// The client program under test, with its standard input and output on
// pipes. Runs the built binary, or the command in GOCL_CLIENT_COMMAND (for
// example the Windows build under an emulator), with `arguments` after it.
class ClientProcess {
public:
    explicit ClientProcess(const std::vector<std::string>& arguments, std::string_view input = {},
                           bool closeInput = false);
    // Runs exactly `command`, for programs other than the client.
    struct Command {
        std::vector<std::string> words;
    };
    explicit ClientProcess(Command command, std::string_view input = {}, bool closeInput = false);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    void type(std::string_view bytes);
    // Stops reading standard output after the first line and closes it, as
    // `| head -1` would.
    void closeOutputAfterFirstLine();
    void endInput();
    // Waits until standard output holds `text`, failing the test when the
    // output stops growing for the wait limit without it.
    bool waitForOutput(std::string_view text);
    // Waits until `done(output)` holds, checking now and then; fails the
    // test on timeout.
    bool waitUntil(const std::function<bool(const std::string&)>& done, std::string_view what);
    std::string output() const;
    std::string errorOutput() const;
    // Waits for the exit, at most `limit`; the status, or -1 on timeout
    // (then the process is killed) or when a signal ended it.
    int waitForExit(Clock::duration limit = waitLimit);
    // Whether it has ended, without waiting.
    bool hasExited() const;
    bool killedBySignal() const { return killedBySignal_; }
    // Ends the process with `signal` and waits for it, as a test that means to.
    void killWith(int signal);
    pid_t pid() const { return pid_; }

private:
    void spawn(std::vector<std::string> command, std::string_view input, bool closeInput);
    void collect(int fd, std::string& into);
    // Waits for both output pipes to close; fails the test and stops reading
    // if another process (an emulator's helper, say) keeps them open.
    void finishCollecting();
    void feedInput();

    pid_t pid_ = -1;
    int inputFd_ = -1;
    bool exited_ = false;
    bool killedBySignal_ = false;
    bool signalExpected_ = false;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
    std::string errorOutput_;
    // Input is written by a thread of its own, so that a test never blocks on
    // a client that is not reading yet.
    std::string pendingInput_;
    bool inputEnded_ = false;
    bool closeOutputEarly_ = false;
    int openStreams_ = 2;
    std::atomic<bool> stopCollecting_ = false;
    std::thread inputWriter_;
    std::thread outputReader_;
    std::thread errorReader_;
};

// The companion server on a free loopback port, stopped with SIGTERM at the
// end. Runs the built server, or the command in GOCL_SERVER_COMMAND (for
// example the Windows build under an emulator).
// The server's log as a reader of its text sees it: each line's time and
// level taken off, and its info and debug lines left out unless
// `everyLevel`.
std::string logText(std::string_view raw, bool everyLevel);

class ServerProcess {
public:
    // `descriptorLimit`, when given, caps the descriptors the server may open;
    // an empty `listenAddress` gives none.
    explicit ServerProcess(std::vector<std::string> options = {}, std::optional<int> descriptorLimit = {},
                           const std::string& listenAddress = "127.0.0.1:0");
    ~ServerProcess();
    const std::string& address() const { return address_; }
    // The TLS listener's "127.0.0.1:PORT", when the options asked for one.
    const std::string& tlsAddress() const { return tlsAddress_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::string output() const { return process_ ? process_->output() : std::string(); }
    // Waits until the server's standard error holds `text`; fails the test
    // when it never does.
    bool errorOutputHolds(const std::string& text);
    // Its warnings and errors, without their times and levels.
    std::string errorOutput() const { return logText(rawErrorOutput(), false); }
    // Its log as written, every level, times and levels included.
    std::string rawErrorOutput() const { return process_ ? process_->errorOutput() : std::string(); }
    // Stops the server and returns its exit status; its standard error must
    // then hold exactly `expectedErrors`.
    int stop(const std::string& expectedErrors = {});
    // Stops the server and hands its standard error to `checkErrors`.
    int stop(const std::function<void(const std::string&)>& checkErrors);
    // Waits for the server to end by itself, after a signal the test sent.
    int awaitExit(const std::function<void(const std::string&)>& checkErrors);
    // Ends the server outright, as a crash or a power cut would.
    void kill();

private:
    std::unique_ptr<ClientProcess> process_;
    std::string address_;
    std::string tlsAddress_;
};

// Whether the server is the native build, whose /proc figures mean what
// they say.
bool nativeServer();

// The last few thousand bytes of `output`, for failure messages.
std::string_view outputTail(std::string_view output);

// The payloads of the complete "Roommate: " messages in `output`, in order,
// as views into it; for data without line feeds.
std::vector<std::string_view> roommateChunks(std::string_view output);

// What the roommates said, as one text: the payloads joined, since the
// stream has no boundaries of its own.
std::string roommateText(std::string_view output);

// The system call names that connection errors carry on the client's
// platform: "read"/"write" natively, "wsarecv"/"wsasend" for a Windows build.
std::string receiveCallName();

// The words that start the client, before its arguments.
std::vector<std::string> clientCommandWords();

// Facts about a running native process, from /proc: its peak resident
// memory in KiB and the CPU time it has used in clock ticks.
long peakMemoryKib(pid_t pid);
long cpuTicks(pid_t pid);
std::string sendCallName();

// Whether the client is the native build (not a Windows build under an
// emulator): some checks read /proc or rely on the native error texts.
bool nativeClient();

}  // namespace e2e

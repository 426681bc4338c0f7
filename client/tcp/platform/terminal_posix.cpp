#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console_io.hpp"
#include "platform/system_error_posix.hpp"
#include "terminal.hpp"

namespace gocl::platform {
namespace {

// How long the rest of an escape sequence may take to come.
constexpr int escapeWaitMilliseconds = 50;
constexpr std::size_t defaultColumns = 80;

termios original{};
termios keyByKey{};
std::atomic<bool> active{false};
int wakePipe[2] = {-1, -1};
// Set by the signal handlers, taken by the reader.
std::atomic<bool> resized{false};
std::atomic<bool> resumed{false};

constexpr int endingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGPIPE};

void wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
}

void giveBack() {
    if (active.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &original);
}

// Bracketed paste: the terminal marks where pasted text starts and ends.
constexpr std::string_view pasteMarksOn = "\x1b[?2004h";
constexpr std::string_view pasteMarksOff = "\x1b[?2004l";

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

// Everything here is safe in a signal handler: tcsetattr, write, sigaction and
// raise.
void onEndingSignal(int signal) {
    giveBack();
    if (active.load()) writeStandardOutput(pasteMarksOff);
    handle(signal, SIG_DFL);
    (void)::raise(signal);
}

void onStopSignal(int /*signal*/) {
    const int saved = errno;
    giveBack();
    if (active.load()) writeStandardOutput(pasteMarksOff);
    handle(SIGTSTP, SIG_DFL);
    (void)::raise(SIGTSTP);  // delivered when this handler returns
    errno = saved;
}

void onContinue(int /*signal*/) {
    const int saved = errno;
    handle(SIGTSTP, onStopSignal);
    if (active.load()) {
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &keyByKey);
        writeStandardOutput(pasteMarksOn);
    }
    resumed.store(true);
    wake();
    errno = saved;
}

void onResize(int /*signal*/) {
    const int saved = errno;
    resized.store(true);
    wake();
    errno = saved;
}

// Once per process: the wake-up pipe and the handlers that give the
// terminal back, or take it again.
bool setUpOnce() {
    static bool done = false;
    if (done) return true;
    if (::tcgetattr(STDIN_FILENO, &original) != 0) return false;
    if (::pipe(wakePipe) != 0) return false;
    for (const int end : wakePipe) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    keyByKey = original;
    keyByKey.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON | INLCR | IGNCR);
    keyByKey.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    keyByKey.c_cflag |= CS8;
    keyByKey.c_cc[VMIN] = 1;
    keyByKey.c_cc[VTIME] = 0;
    for (const int signal : endingSignals) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_DFL) handle(signal, onEndingSignal);
    }
    handle(SIGTSTP, onStopSignal);
    handle(SIGCONT, onContinue);
    handle(SIGWINCH, onResize);
    done = true;
    return true;
}

}  // namespace

// Taking and giving back the terminal exclude each other: the receiver may
// give it back for good while the main thread takes it again after a stop.
std::mutex& modeLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
bool givenBackForGood = false;  // guarded by modeLock()

bool startKeyInput() {
    std::lock_guard guard(modeLock());
    if (givenBackForGood) return false;
    if (active.load()) return true;
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return false;
    if (!setUpOnce()) return false;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keyByKey) != 0) return false;
    active.store(true);
    writeStandardOutput(pasteMarksOn);
    return true;
}

void stopKeyInput(bool forGood) {
    std::lock_guard guard(modeLock());
    givenBackForGood = givenBackForGood || forGood;
    // Cleared first, so that no handler takes the terminal again meanwhile.
    if (!active.exchange(false)) return;
    writeStandardOutput(pasteMarksOff);
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &original);
}

KeyRead readKeys(std::span<char> buffer, bool briefly) {
    for (;;) {
        if (resumed.exchange(false)) return {0, true, true, std::nullopt};
        if (resized.exchange(false)) return {0, true, false, std::nullopt};
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(watched, 2, briefly ? escapeWaitMilliseconds : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {0, false, false, Error{systemErrorText(errno)}};
        if (ready == 0) return {};
        if ((watched[1].revents & POLLIN) != 0) {
            char drained[64];
            while (::read(wakePipe[0], drained, sizeof drained) > 0) {
            }
            continue;
        }
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count > 0) return {static_cast<std::size_t>(count), false, false, std::nullopt};
        if (count == 0) return {0, false, false, endOfInput()};  // the terminal hung up
        if (errno == EINTR || errno == EAGAIN) continue;
        return {0, false, false, Error{systemErrorText(errno)}};
    }
}

std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return defaultColumns;
    return size.ws_col;
}

void updateScreen(const ScreenUpdate& update) {
    std::string bytes;
    bytes.reserve(update.text.size() + 24);
    if (update.erasedRows > 0) {
        bytes.push_back('\r');
        if (update.erasedRows > 1) bytes.append("\x1b[").append(std::to_string(update.erasedRows - 1)).append("A");
        bytes.append("\x1b[J");
    }
    bytes.append(update.text);
    bytes.push_back('\r');
    if (update.cursorColumn > 0) bytes.append("\x1b[").append(std::to_string(update.cursorColumn)).append("C");
    writeStandardOutput(bytes);
}

void endAsInterrupted() {
    stopKeyInput(true);
    handle(SIGINT, SIG_DFL);
    (void)::raise(SIGINT);
    ::_exit(130);  // should the signal be blocked
}

void suspendProcess() {
    stopKeyInput();
    handle(SIGTSTP, SIG_DFL);
    (void)::raise(SIGTSTP);
    // Going on: SIGCONT's handler has put the handler back and asked for a
    // fresh drawing; the keys are ours again.
    startKeyInput();
}

}  // namespace gocl::platform

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "../asio_config.hpp"
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include "process.hpp"
#include "tcp_info_win32.hpp"

namespace gocl::server::platform {
namespace {

std::mutex closeLock;
std::function<void()> closeAction;  // guarded by closeLock

BOOL WINAPI onControlEvent(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
    {
        std::lock_guard guard(closeLock);
        if (closeAction) closeAction();
    }
    // The system ends the process when this returns; the main thread ends it
    // first, once the server has stopped.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

std::optional<std::string> prepareProcess() {
    // Line feeds go out as they are, as on every other system.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return std::nullopt;
}

// Waits for socket readiness run on a helper thread of the loop library here.
int loopConcurrencyHint() { return 1; }

// Ctrl-C arrives as SIGINT and Ctrl-Break as SIGBREAK.
std::vector<int> stopSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }

std::vector<int> reloadSignals() { return {}; }

// Sockets are handles here, bounded by memory rather than a set number.
std::optional<std::size_t> descriptorLimit() { return std::nullopt; }

std::optional<std::size_t> openDescriptors() { return std::nullopt; }

// Ctrl-C and Ctrl-Break are taken and ignored from now on; closing the
// console still ends the process, as it always does.
void holdSignalsUntilExit() {
    SetConsoleCtrlHandler(
        [](DWORD event) -> BOOL { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE; }, TRUE);
}

// Console events come on a thread of their own here.
void keepSignalsFromThisThread() {}

// Here the option would let another program take over a port in use.
bool reuseAddressIsSafe() { return false; }

// Nothing of the cluster runs here, which alone needs it.
void shortenKeepAlive(asio::ip::tcp::socket&) {}

// Sharing one address would let any program take over the port here.
std::optional<std::string> shareListeningAddress(asio::ip::tcp::acceptor&) {
    return std::string("not available on this system");
}

bool isOutOfResources(const std::error_code& error) {
    if (error.category() != asio::error::get_system_category()) return false;
    const int code = error.value();
    return code == WSAEMFILE || code == WSAENOBUFS || code == ERROR_NOT_ENOUGH_MEMORY ||
           code == ERROR_NO_SYSTEM_RESOURCES;
}

// Not told here: every write goes out at once.
std::optional<std::size_t> bytesInFlight(asio::ip::tcp::socket::native_handle_type) { return std::nullopt; }

// A graceful close here sends what is left in the background.
bool everythingSentIsAcknowledged(asio::ip::tcp::socket::native_handle_type) { return true; }

// From the connection's statistics (Windows 10 1703 and later); on an older
// system a member's progress is what the server could write.
std::optional<std::uint64_t> bytesAcknowledged(asio::ip::tcp::socket::native_handle_type socket) {
    return gocl::platform::tcp_info::acknowledged(socket);
}

// Windows services are told apart by other means; none is used here.
void notifyServiceManager(const std::string&) {}

// No service manager of Windows names a stream so.
bool standardErrorIs(std::uint64_t, std::uint64_t) { return false; }

void writeStandardError(std::string_view bytes) {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == INVALID_HANDLE_VALUE || stream == nullptr) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD asked = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
        if (!WriteFile(stream, bytes.data(), asked, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void onConsoleClose(const std::function<void()>& stop) {
    std::lock_guard guard(closeLock);
    const bool first = !closeAction && stop;
    closeAction = stop;
    if (first) SetConsoleCtrlHandler(onControlEvent, TRUE);
}

std::optional<std::string> replaceFileWhole(const std::string& path, std::string_view text) {
    const std::string beside = path + ".new";
    {
        std::ofstream file(beside, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
        if (!file) return beside + ": cannot be written";
    }
    if (!MoveFileExA(beside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(beside.c_str());
        return "cannot be replaced (error " + std::to_string(GetLastError()) + ")";
    }
    return std::nullopt;
}

}  // namespace gocl::server::platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../asio_config.hpp"
#include <asio/ip/tcp.hpp>

// What the server needs of its operating system beyond the loop library.
namespace gocl::server::platform {

// Readies the process once: a peer that goes away never raises a signal,
// every descriptor the system allows is ours, and memory a burst used goes
// back. Returns why that failed, if it did.
std::optional<std::string> prepareProcess();

// What the loop library is told of the threads that touch it: none but the
// loop's own where it needs no helper thread, so that it can skip locking.
int loopConcurrencyHint();

// The signals that stop the server cleanly.
std::vector<int> stopSignals();

// Holds back, until the process exits, the stop and reload signals that come
// once the loop has ended: one repeated as the server finishes is no cause of
// death, and its exit status stays the one it chose.
void holdSignalsUntilExit();

// Keeps the stop and reload signals from the calling helper thread, so that
// the system gives them to the loop's, which alone acts on them and holds
// them back at the end.
void keepSignalsFromThisThread();

// The signals that load the TLS certificate and key again; none where the
// system has no such signal.
std::vector<int> reloadSignals();

// Whether a listener may reuse an address still in its closing wait: safe
// where it cannot take over a port another program listens on.
bool reuseAddressIsSafe();

// Lets other processes of the same user listen on the same address, the
// system spreading new connections among them. Returns why not, if it cannot.
std::optional<std::string> shareListeningAddress(asio::ip::tcp::acceptor& listener);

// Makes the system notice a dead peer within seconds, where it can, rather
// than after its default two hours of silence.
void shortenKeepAlive(asio::ip::tcp::socket& socket);

// How many descriptors the process may hold, once prepareProcess raised it;
// nothing where the system sets no such limit.
std::optional<std::size_t> descriptorLimit();

// How many descriptors the process holds now; nothing where the system does
// not tell.
std::optional<std::size_t> openDescriptors();

// Whether a failed accept means the system has no descriptor, buffer or
// memory left for one more connection.
bool isOutOfResources(const std::error_code& error);

// What the system still holds of the bytes written to `socket`: not sent
// yet, or sent and not acknowledged by the peer; nothing where it does not
// tell.
std::optional<std::size_t> bytesInFlight(asio::ip::tcp::socket::native_handle_type socket);

// Whether the peer has acknowledged every byte sent on `socket`, so that
// closing it now loses nothing on the way; true where the system cannot tell,
// its close sending what is left by itself.
bool everythingSentIsAcknowledged(asio::ip::tcp::socket::native_handle_type socket);

// How many bytes sent on `socket` its peer has acknowledged so far, a count
// that only grows; nothing where the system does not tell.
std::optional<std::uint64_t> bytesAcknowledged(asio::ip::tcp::socket::native_handle_type socket);

// Tells the service manager how the service stands ("READY=1",
// "STOPPING=1", ...), when one started it and listens; nothing otherwise.
void notifyServiceManager(const std::string& state);

// Writes all of `bytes` to standard error, waiting for as long as it takes,
// past the C library's buffers and locks, so that a writer stuck on a paused
// terminal never holds anyone else up; gives up only when the stream fails.
void writeStandardError(std::string_view bytes);

// Whether standard error is the file with this device and inode number (as
// the service manager names the journal's stream); false where the system
// has no such numbers.
bool standardErrorIs(std::uint64_t device, std::uint64_t inode);

// Runs `stop` (on another thread) when the console window closes; nothing
// where consoles have no such event. An empty function removes it.
void onConsoleClose(const std::function<void()>& stop);

// Replaces the file at `path` with `text` so that a crash leaves either the
// old file or the new one whole: a file beside it, flushed, renamed over it.
// Returns why that failed, if it did.
std::optional<std::string> replaceFileWhole(const std::string& path, std::string_view text);

}  // namespace gocl::server::platform

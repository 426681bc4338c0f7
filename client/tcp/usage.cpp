/*
 * Holds the help and version texts and picks one by the first argument, returning it for the
 * caller to print.
 */
#include "usage.hpp"

namespace gocl {
namespace {

constexpr std::string_view usageText =
    "Usage: gocl [HOST:PORT | tls://HOST:PORT]\n"
    "\n"
    "Console chat client for a room-based chat server. It connects over TCP,\n"
    "puts you in a room named by a 128-byte identifier (typed, or generated\n"
    "for you), claims a user name, then sends each line you type to the room\n"
    "and prints what the room sends as \"Roommate: ...\".\n"
    "\n"
    "The address is the first argument or, without one, asked for at a prompt:\n"
    "  127.0.0.1:7451       an IPv4 address and a port\n"
    "  [::1]:7451           an IPv6 address in brackets and a port\n"
    "  chat.example:7451    a host name and a port\n"
    "  :7451                this machine\n"
    "  tls://chat.example:7453  the same, secured with TLS (1.2 or later)\n"
    "The port is 0 to 65535 or a service name. Later arguments are ignored.\n"
    "\n"
    "A secured connection goes on when the system's certificate authorities\n"
    "vouch for the server's certificate and its name, or when the certificate\n"
    "is the one pinned for HOST:PORT in the known-servers file\n"
    "($XDG_CONFIG_HOME/gocl/known_servers, else ~/.config/gocl/known_servers;\n"
    "%APPDATA%\\gocl\\known_servers on Windows). An unknown certificate is shown\n"
    "with its SHA-256 fingerprint and, at a terminal, you are asked whether to\n"
    "pin it (answer yes or no); without a terminal it is refused. A pinned\n"
    "server that shows another certificate is always refused. Each pin is a\n"
    "line of that file: list them with cat, remove one by deleting its line.\n"
    "Ask the server's operator for the fingerprint out of band; they read it\n"
    "with: openssl x509 -noout -fingerprint -sha256 -in CERTIFICATE\n"
    "\n"
    "The chat ends when standard input ends: Ctrl-D on Linux, Ctrl-Z then\n"
    "Enter on Windows, or the end of a pipe or file. The client then waits\n"
    "while the server takes what is still queued for it, and gives up after\n"
    "30 seconds in which the server took nothing. A server that takes\n"
    "nothing of a line for 30 seconds in the chat ends it the same way.\n"
    "\n"
    "Exit status: 0 when the input ended, no failure message was printed and\n"
    "the server took every byte; 1 after any failure message, in the chat\n"
    "too (a line not sent, the server ending the connection, last lines not\n"
    "delivered).\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n";

}  // namespace

std::optional<std::string> informationFor(std::string_view firstArgument) {
    // The comparison is exact and minds capitals, so "--HELP" or "-help" falls through and is
    // treated as an address. The explicit std::string is needed because a string_view does not
    // convert to one implicitly.
    if (firstArgument == "-h" || firstArgument == "--help") return std::string(usageText);
    // Adjacent string literals are joined at compile time, so GOCL_VERSION must be defined as a
    // quoted literal; a bare number would not compile.
    if (firstArgument == "--version") return "gocl " GOCL_VERSION "\n";
    // Nothing means go on and run the client; an empty argument ends up here too.
    return std::nullopt;
}

}  // namespace gocl

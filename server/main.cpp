// gocl-server: the room chat server that gocl talks to.
//
//   gocl-server [HOST:PORT] [--handshake-ms N] [--stall-ms N] [--output-limit BYTES]
//   gocl-server --help | --version
//
// HOST:PORT defaults to 127.0.0.1:7451; port 0 picks a free one. A connection
// that has not named its room and claimed a name after --handshake-ms
// (30000) is dropped, and so is a member that takes none of its waiting
// output for --stall-ms (10000) or lets more than --output-limit bytes
// (1 MiB) pile up.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "room_server.hpp"

namespace {

constexpr const char* usage =
    "usage: gocl-server [HOST:PORT] [--handshake-ms N] [--stall-ms N] [--output-limit BYTES]\n"
    "       gocl-server --help | --version";

void sayTo(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

void say(const std::string& line) { sayTo(STDOUT_FILENO, line); }

// Every connection needs a descriptor; take as many as the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool parseAddress(const std::string& text, gocl::server::Settings& settings) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    settings.host = host;
    settings.port = text.substr(colon + 1);
    return !settings.port.empty();
}

bool parseNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0;
}

bool parseArguments(int argc, char** argv, gocl::server::Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        unsigned long long value = 0;
        if (argument == "--handshake-ms" && i + 1 < argc && parseNumber(argv[++i], value)) {
            settings.handshakeLimit = std::chrono::milliseconds(value);
        } else if (argument == "--stall-ms" && i + 1 < argc && parseNumber(argv[++i], value)) {
            settings.stallLimit = std::chrono::milliseconds(value);
        } else if (argument == "--output-limit" && i + 1 < argc && parseNumber(argv[++i], value)) {
            settings.outputLimit = value;
        } else if (i != 1 || !parseAddress(argument, settings)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        say(usage);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        say("gocl-server " GOCL_VERSION);
        return 0;
    }
    gocl::server::Settings settings;
    if (!parseArguments(argc, argv, settings)) {
        sayTo(STDERR_FILENO, usage);
        return 2;
    }
    raiseDescriptorLimit();
    std::string error;
    auto server = gocl::server::RoomServer::start(settings, error);
    if (!server) {
        say("gocl-server: cannot listen on " + settings.host + ":" + settings.port + ": " + error);
        return 1;
    }
    say("gocl-server listening on " + server->address());
    server->run();
    say("gocl-server stopped");
    return 0;
}

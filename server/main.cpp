// gocl-server: the room chat server that gocl talks to. See --help.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "config_file.hpp"
#include "control_protocol.hpp"
#include "log.hpp"
#include "names.hpp"
#include "platform/control_socket.hpp"
#include "platform/process.hpp"
#include "room_server.hpp"

namespace {

constexpr int exitServed = 0;
constexpr int exitCannotServe = 1;
// Members were cut off by a second stop signal before they had everything.
constexpr int exitCutShort = 1;
constexpr int exitUsage = 2;

// How long the log's last lines may take to reach standard error once the
// server is done; a paused terminal must not keep the process alive.
constexpr auto lastLogLinesLimit = std::chrono::seconds(1);

void write(std::FILE* stream, std::string_view text) {
    // Nobody is left to tell when the console itself fails.
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

void say(const std::string& line) { write(stdout, line + "\n"); }

// A line that ends the server, with the journal's "err" priority under it.
void fail(const std::string& line) { write(stderr, gocl::server::fatalLinePrefix() + "gocl-server: " + line + "\n"); }

// How long ctl waits for the server's answer: a verb is done at once, on
// the server's loop.
constexpr auto ctlAnswerLimit = std::chrono::seconds(10);

// `gocl-server ctl ...`: one request to a running server, its answer shown.
int runCtl(const std::vector<std::string_view>& arguments) {
    const gocl::server::CtlLine line = gocl::server::parseCtlLine(arguments);
    switch (line.action) {
        case gocl::server::CtlLine::Action::help:
            write(stdout, gocl::server::usageText);
            return exitServed;
        case gocl::server::CtlLine::Action::usageError:
            write(stderr, "gocl-server ctl: " + line.problem + "\n");
            write(stderr, gocl::server::usageText);
            return exitUsage;
        case gocl::server::CtlLine::Action::ask:
            break;
    }
    const std::string path = line.path.empty() ? std::string(gocl::server::defaultControlPath) : line.path;
    std::string error;
    const auto answer = gocl::server::platform::askControlSocket(
        path, gocl::server::controlRequestLine(line.request),
        std::chrono::duration_cast<std::chrono::milliseconds>(ctlAnswerLimit), error);
    if (!answer) {
        write(stderr, "gocl-server ctl: " + error + "\n");
        return exitCannotServe;
    }
    std::string bodyOrReason;
    if (!gocl::server::readAnswer(*answer, bodyOrReason)) {
        write(stderr, "gocl-server ctl: " + bodyOrReason + "\n");
        return exitCannotServe;
    }
    write(stdout, bodyOrReason);
    return exitServed;
}

// Under systemd the service's runtime folder holds the control socket unless
// the command line names another place.
void takeServiceControlPath(gocl::server::Settings& settings) {
    if (settings.controlPath) return;
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders == nullptr || *folders == '\0') return;
    // Several folders are joined by colons; the first is the service's own.
    const std::string_view all(folders);
    settings.controlPath =
        std::string(all.substr(0, all.find(':'))) + "/" + std::string(gocl::server::controlSocketName);
}

// Under systemd the service's state folder keeps the bans unless the
// command line names another place.
void takeServiceStateDir(gocl::server::Settings& settings) {
    if (settings.stateDir) return;
    const char* folders = std::getenv("STATE_DIRECTORY");
    if (folders == nullptr || *folders == '\0') return;
    const std::string_view all(folders);
    settings.stateDir = std::string(all.substr(0, all.find(':')));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "ctl") return runCtl({arguments.begin() + 1, arguments.end()});
    gocl::server::CommandLine line = gocl::server::readSettings(arguments);
    takeServiceControlPath(line.settings);
    takeServiceStateDir(line.settings);
    switch (line.action) {
        case gocl::server::CommandLine::Action::help:
            write(stdout, gocl::server::usageText);
            return exitServed;
        case gocl::server::CommandLine::Action::version:
            say("gocl-server " GOCL_VERSION);
            say("names by " + gocl::server::nameRulesVersion());
            return exitServed;
        case gocl::server::CommandLine::Action::usageError:
            fail(line.problem);
            write(stderr, gocl::server::usageText);
            return exitUsage;
        case gocl::server::CommandLine::Action::fileError:
            fail(line.problem);
            return exitUsage;
        case gocl::server::CommandLine::Action::serve:
            break;
    }
    if (const auto failure = gocl::server::platform::prepareProcess()) {
        fail("cannot start: " + *failure);
        return exitCannotServe;
    }
    gocl::server::setLogLevel(line.settings.logLevel);
    std::string error;
    const auto server = gocl::server::RoomServer::start(line.settings, error);
    if (!server) {
        // After what was logged while starting, as it happened.
        (void)gocl::server::flushLog(lastLogLinesLimit);
        fail(error);
        return exitCannotServe;
    }
    if (line.configFile) server->readSettingsFrom(std::vector<std::string>(arguments.begin(), arguments.end()));
    // One write, so that whoever waits for the banner sees all of it at once.
    std::string banner;
    for (const std::string& listening : server->banner()) banner += "gocl-server " + listening + "\n";
    write(stdout, banner);
    const bool allLetGo = server->run();
    gocl::server::platform::holdSignalsUntilExit();
    // Whoever waits for the last line below has the whole log by then.
    (void)gocl::server::flushLog(lastLogLinesLimit);
    say("gocl-server stopped");
    return allLetGo ? exitServed : exitCutShort;
}

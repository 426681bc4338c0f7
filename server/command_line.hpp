/*
 * Carries what the operator typed from the raw arguments to the server's start. parseCommandLine
 * reads them into a CommandLine, whose action says what to do next and whose other members hold
 * the settings or the reason they were refused. The names of the options given and the path of a
 * configuration file travel along, so that a file's settings can be joined with these and the
 * command line's win. The usage text and the list of options without a value repeat by hand what
 * the parser accepts, so a change to the parser may call for a change to them.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace gocl::server {

// One string: the compiler joins the adjacent literals, so each line needs its own \n, and a
// missing one runs two lines together. Defaults and bounds are written out as prose, not taken
// from the constants the parser checks against, so changing a limit or a default means changing it
// here as well. The ctl lines describe a separate form of the command that parseCommandLine does
// not know: it would take the word ctl for an address to listen on. The view points at literals,
// so it stays valid for the whole run.
inline constexpr std::string_view usageText =
    "usage: gocl-server [--config FILE] [HOST:PORT]... [--handshake-ms N] [--stall-ms N]\n"
    "                   [--output-limit BYTES] [--max-per-address N] [--max-handshakes N]\n"
    "                   [--max-connections N] [--connect-rate N[:BURST]]\n"
    "                   [--talk-rate BYTES[:BURST]]\n"
    "                   [--drain-ms N] [--motd FILE]\n"
    "                   [--proxy-from CIDR[,CIDR...]]... [--proxy-header-ms N]\n"
    "                   [--log-level LEVEL] [--no-log-addresses] [--metrics HOST:PORT]\n"
    "                   [--tls HOST:PORT [--tls HOST:PORT]... --tls-cert FILE --tls-key FILE\n"
    "                    [--no-plain] [--tls-handshake-ms N]]\n"
    "                   [--redis ADDRESS [--redis-ca FILE] [--redis-password-file FILE]\n"
    "                    [--redis-user NAME] [--redis-namespace NAME]\n"
    "                    [--redis-sentinel-password-file FILE]]\n"
    "                   [--control PATH]\n"
    "       gocl-server ctl [--control PATH] [--json] VERB [ARGUMENT...]\n"
    "       gocl-server --help | --version\n"
    "  where Redis's ADDRESS is [tls://]HOST:PORT,\n"
    "  sentinel[+tls]://HOST:PORT[,HOST:PORT...]/NAME or cluster[+tls]://HOST:PORT[,HOST:PORT...]\n"
    "\n"
    "Hosts chat rooms for gocl clients on each HOST:PORT (default 127.0.0.1:7451;\n"
    "port 0 picks a free port; ports are decimal, at most 65535), IPv4 or IPv6\n"
    "([::1]:7451); members of every listener share rooms, and every limit below\n"
    "counts across all of them. On SIGINT or SIGTERM (Ctrl-C) it stops\n"
    "accepting, tells every member \"* the server is shutting down\", delivers\n"
    "what is queued, then exits; a second signal ends it at once, with status 1\n"
    "and how many were cut off when some had not taken everything. SIGHUP never\n"
    "ends it.\n"
    "\n"
    "  --config FILE         take the settings from FILE first (none is read\n"
    "                        without it), one \"key = value\" a line: each key an\n"
    "                        option's name without its dashes, \"listen\" for a\n"
    "                        plain address, repeated for more, yes or no for\n"
    "                        --no-plain and --no-log-addresses, # starting a\n"
    "                        comment line; an option given here replaces the\n"
    "                        file's. SIGHUP reads it again: limits, rates, timings,\n"
    "                        the log, the MOTD and TLS files change at once (a\n"
    "                        lower limit closes nobody already in), each change\n"
    "                        logged; addresses, metrics and Redis wait for a\n"
    "                        restart; a file with any error changes nothing\n"
    "  --tls HOST:PORT       also listen there for connections secured with TLS\n"
    "                        (1.2 or later); may be given again for more addresses.\n"
    "                        The Windows build serves plain connections only\n"
    "  --tls-cert FILE       the server's certificate chain, PEM, its own first\n"
    "  --tls-key FILE        its private key, PEM; SIGHUP loads both files again\n"
    "                        for new connections, keeping the old on failure\n"
    "  --no-plain            serve the TLS listeners alone\n"
    "  --tls-handshake-ms N  drop a connection to the TLS listener that has not\n"
    "                        finished its TLS handshake within N ms (default 10000)\n"
    "  --handshake-ms N      drop a connection that has not chosen its room and\n"
    "                        name within N ms (default 1800000: 30 minutes, so a\n"
    "                        person may take their time at the prompts; at most\n"
    "                        86400000)\n"
    "  --stall-ms N          drop a member that takes none of its waiting output\n"
    "                        for N ms (default 10000, at most 86400000)\n"
    "  --output-limit BYTES  drop a member with more than BYTES waiting\n"
    "                        (default 1048576, at least 524288: twice the mark\n"
    "                        past which a room's talkers wait for its listeners)\n"
    "  --max-per-address N   at most N connections at once from one client address\n"
    "                        (an IPv6 /64; loopback too); more are closed at once\n"
    "                        (default 32, 0: no limit)\n"
    "  --connect-rate N[:BURST]\n"
    "                        at most N new connections a second from one client\n"
    "                        address (an IPv6 /64), BURST at once (default 10:20;\n"
    "                        BURST defaults to N; 0: no limit); more are closed at\n"
    "                        once\n"
    "  --max-handshakes N    at most N connections at once that have not joined a\n"
    "                        room yet (default 1024, 0: no limit); past it, the\n"
    "                        oldest of them from the address (IPv6: the /64) that\n"
    "                        holds the most is closed for the newcomer\n"
    "  --max-connections N   at most N connections at once; more are closed at\n"
    "                        once (default: the descriptor limit less 64 kept\n"
    "                        for the metrics port, Redis and the listeners;\n"
    "                        0: no limit)\n"
    "  --talk-rate BYTES[:BURST]\n"
    "                        read each talker at most BYTES a second, BURST saved\n"
    "                        while it is quiet (default BYTES); slower, never lost\n"
    "  --drain-ms N          deliver what is queued for at most N ms when asked to\n"
    "                        stop (default 5000, at most 86400000)\n"
    "  --motd FILE           tell each newcomer the lines of FILE as \"* \" notices\n"
    "                        after who is here (at most 64 lines, 4096 bytes,\n"
    "                        UTF-8 without controls: refused at the start with its\n"
    "                        line); SIGHUP reads it again, keeping the old on failure\n"
    "  --proxy-from CIDR[,CIDR...]\n"
    "                        connections from these networks (a bare address:\n"
    "                        itself alone; may be given again) are a load\n"
    "                        balancer's, and begin with a PROXY header, v1 or v2,\n"
    "                        before any TLS: the client it names stands for the\n"
    "                        balancer in every limit and the log (LOCAL or\n"
    "                        UNKNOWN: the balancer itself). One without a valid\n"
    "                        header is closed, and so is a header from anyone else\n"
    "  --proxy-header-ms N   close a balancer's connection whose PROXY header has\n"
    "                        not come whole within N ms (default 5000)\n"
    "  --log-level LEVEL     error, warn, info (default: connections and why they\n"
    "                        ended) or debug; on standard error, each line timed\n"
    "                        (UTC), or with the journal's priority under systemd;\n"
    "                        never waited for: lines it does not take in time are\n"
    "                        dropped, and how many is said once it takes them\n"
    "  --no-log-addresses    name no client's address in the log\n"
    "  --metrics HOST:PORT   serve GET /metrics (Prometheus text) and GET /healthz\n"
    "                        (200 while joins are served, else 503) over HTTP;\n"
    "                        16 at once, 4 from one address (an IPv6 /64), each\n"
    "                        request's head within 2 s\n"
    "  --redis HOST:PORT     share rooms with the other nodes that use this Redis;\n"
    "                        nodes on one machine may listen on one address; a\n"
    "                        Redis not there yet is waited for, joins refused;\n"
    "                        tls://HOST:PORT speaks TLS to it, verified against\n"
    "                        the system's certificate authorities\n"
    "  --redis sentinel://HOST:PORT[,HOST:PORT...]/NAME\n"
    "                        ...or the primary these sentinels watch as NAME,\n"
    "                        followed when they fail over to a replica;\n"
    "                        sentinel+tls://... speaks TLS to both\n"
    "  --redis cluster://HOST:PORT[,HOST:PORT...]\n"
    "                        ...or the Redis Cluster these nodes belong to: each\n"
    "                        room lives on the shard serving its slot, followed\n"
    "                        through failovers and resharding; cluster+tls://...\n"
    "                        speaks TLS to every node\n"
    "  --redis-ca FILE       ...or against the authority in FILE, PEM\n"
    "  --redis-password-file FILE\n"
    "                        authenticate to Redis with the password in FILE\n"
    "  --redis-user NAME     ...as this ACL user (default: Redis's default user)\n"
    "  --redis-sentinel-password-file FILE\n"
    "                        authenticate to the sentinels with the password in FILE\n"
    "  --redis-namespace NAME\n"
    "                        start every key and channel with NAME: (default gocl;\n"
    "                        letters, digits, _ - .), so deployments can share Redis\n"
    "  --control PATH        answer the operator's `gocl-server ctl` on a Unix\n"
    "                        socket at PATH, mode 0600, for root and the server's\n"
    "                        own user only (default under systemd:\n"
    "                        $RUNTIME_DIRECTORY/control; else none); a socket a\n"
    "                        stopped server left is replaced, one another server\n"
    "                        answers on is refused. Not in the Windows build\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "gocl-server ctl asks the server at --control PATH (default\n"
    "/run/gocl-server/control) and prints its answer as a table, or as the\n"
    "server's JSON with --json. Exits 0 when done, 1 when refused or failed (the\n"
    "reason on standard error), 2 on a usage error. Verbs:\n"
    "  connections [--names]\n"
    "                        each connection: id, address, TLS, state\n"
    "                        (handshake, prompt, chatting, draining), bytes\n"
    "                        waiting, its room as a few digits of a hash kept\n"
    "                        within this process, and with --names its name\n"
    "  kick ID [REASON]      the member's room, here and on other nodes, and the\n"
    "                        member read \"* NAME was removed by the operator\"\n"
    "                        (\": REASON\" after it); then it is closed\n"
    "  announce TEXT         \"* TEXT\" to every member on this node\n"
    "  close-room ROOM       the room's members here read \"* the room was\n"
    "                        closed by the operator\" and are closed; ROOM is its\n"
    "                        id or the digits connections shows\n"
    "  reload                as SIGHUP; answers each change, or exits 1 with why\n"
    "                        the file was refused\n";

// What parseCommandLine returns. Names and paths are copied out of the arguments, so the result
// may outlive them. Read `action` first: the settings have passed every check only when it is
// serve, and `problem` is filled by the parser only for a usage error. Under help and version the
// settings hold whatever came before that option, not yet checked against each other. The parser
// ends with serve, help, version or usageError; it does not set fileError, which belongs to the
// reading of the configuration file.
struct CommandLine {
    // A bad configuration file is said without the usage that follows a bad
    // command line.
    enum class Action { serve, help, version, usageError, fileError };
    // Starts as serve and changes only when something else is found, so a parse that meets no
    // problem ends as serve. The first of help, version or a bad argument to be reached decides,
    // and what follows it is not read: "--help --bogus" is help, while "--bogus --help" is a usage
    // error. Rules between options are checked after the last argument, so "--no-plain --help" is
    // still help, although --no-plain by itself would be refused.
    Action action = Action::serve;
    // Begins with the defaults of Settings, and each option writes over its own part. A default
    // looks no different here from the same value given, which is why `given` is kept beside it.
    // Repeating --stall-ms keeps the last value, while --tls, --proxy-from and plain addresses add
    // up. After a usage error the work is half done: "--stall-ms 5 --bogus" leaves a stall limit
    // of 5 ms here, and the TLS and Redis options held back until the end of the loop are missing.
    // Use it to serve only when `action` is serve.
    Settings settings;
    // For one bad argument it names the option and its value, as in "bad value for --stall-ms: 0",
    // or says "--stall-ms needs a value". For options that do not fit together it names what is
    // lacking, as in "--tls needs --tls-cert and --tls-key". It tells of the first problem found
    // and no other, since parsing stops there.
    std::string problem;  // for a usage error: which option, and what is wrong
    // Which argument the problem is in; none when it lies between several.
    std::optional<std::size_t> problemAt;
    // The options given, named without their dashes, "listen" for a plain
    // address: what the command line takes over from a configuration file.
    std::vector<std::string> given;
    // Only noted here: parseCommandLine does not open the file, so a path to nothing can still end
    // as serve. Given twice, the last path counts, though `given` then lists "config" twice. An
    // empty path is refused as a bad value, so together with serve this is either none or a path
    // of at least one character. None means that --config was not given; the parser puts no
    // default path in its place.
    std::optional<std::string> configFile;  // --config
};

// The options that take no value; a configuration file sets them with
// yes or no.
inline constexpr std::string_view flagOptions[] = {"--no-plain", "--no-log-addresses"};

// Reads the arguments after the program's name. A value out of range is a
// usage error, like an unknown option.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments);

}  // namespace gocl::server

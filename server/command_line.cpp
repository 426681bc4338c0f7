/*
 * Turns the argument list into a CommandLine in two stages. One loop matches each argument and
 * hands an option's value to a small parser, which checks the text and either writes the result or
 * answers false. Values that mean something only beside another option wait in locals until the
 * loop ends; then the TLS, listener and Redis groups are checked as wholes and copied into the
 * settings, so that a --redis-* option may come before --redis itself. The first mistake found
 * ends the work with a usage error, worded by problemWith when a single argument is to blame.
 */
#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "address.hpp"

namespace gocl::server {
namespace {

// A positive decimal number no larger than `largest`; nothing else.
std::optional<unsigned long long> parseCount(std::string_view text, unsigned long long largest) {
    // from_chars takes no leading blank or plus sign, and no minus for an unsigned type, so the
    // digits must start at the first character. The end check refuses whatever follows them: "10s"
    // stops at the s and fails. A number too large for the type comes back as an error rather than
    // wrapped round.
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > largest) return std::nullopt;
    return value;
}

// HOST:PORT, the host in brackets when it is an IPv6 address, by the
// client's own rules; `smallestPort` is 0 where that means "any free port".
bool parseAddress(std::string_view text, std::string& host, std::string& port, unsigned long long smallestPort) {
    // The outputs are written only after both halves pass, so a failed call leaves them as they
    // were. The port is kept as text, its number serving for the range check alone. An empty host
    // is not tested here; the Redis callers do that themselves.
    const std::optional<HostPort> split = splitHostPort(text);
    if (!split) return false;
    const std::optional<std::uint16_t> number = decimalPort(split->port);
    if (!number || *number < smallestPort) return false;
    host = split->host;
    port = split->port;
    return true;
}

// What a sentinel calls a primary: no blanks, commas or slashes, which
// would end it in the address, and nothing unprintable.
bool isPrimaryName(std::string_view name) {
    // Bytes of 128 and up fail whether char is signed or not: as negatives they fall below the
    // blank, as positives they are not under 127.
    return !name.empty() && name.size() <= 128 &&
           std::ranges::all_of(name, [](char c) { return c > ' ' && c < 127 && c != ',' && c != '/'; });
}

// HOST:PORT[,HOST:PORT...]
bool parseAddressList(std::string_view list, std::vector<RedisAddress>& addresses) {
    // Takes one address a round: for "a:1,b:2" the comma is at 3, "a:1" is read, four characters
    // are dropped, and "b:2" ends the loop, having no comma. Addresses read before a bad one stay
    // in the vector, so the callers pass one that they discard on failure.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        RedisAddress address;
        if (!parseAddress(list.substr(0, comma), address.host, address.port, 1) || address.host.empty()) return false;
        addresses.push_back(address);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
        // A comma with nothing after it is refused here; otherwise the loop would simply end and
        // "a:1," would pass as a list of one.
        if (list.empty()) return false;
    }
    return !addresses.empty();
}

// sentinel://HOST:PORT[,HOST:PORT...]/PRIMARY, the scheme already taken off.
bool parseSentinels(std::string_view text, RedisSettings& redis) {
    // The last slash divides the list from the name, which may hold none itself: "h:1,k:2/main"
    // gives the name "main" and two sentinels. Without a slash, or with nothing after it, the
    // address fails before any sentinel is read.
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || !isPrimaryName(text.substr(slash + 1))) return false;
    redis.primaryName = text.substr(slash + 1);
    return parseAddressList(text.substr(0, slash), redis.sentinels);
}

// Chooses the kind of deployment by the scheme and fills a fresh RedisSettings, copied into the
// settings only when the whole address is good. A failure thus leaves them alone, and a second
// --redis replaces the first entirely rather than mixing, say, cluster seeds with a single host.
// The form read shows in what is filled: clusterSeeds, sentinels with primaryName, or host and
// port.
bool parseRedisAddress(std::string_view text, Settings& settings) {
    RedisSettings redis;
    constexpr std::string_view tlsScheme = "tls://";
    constexpr std::string_view sentinelScheme = "sentinel://";
    constexpr std::string_view securedSentinelScheme = "sentinel+tls://";
    constexpr std::string_view clusterScheme = "cluster://";
    constexpr std::string_view securedClusterScheme = "cluster+tls://";
    if (text.starts_with(clusterScheme) || text.starts_with(securedClusterScheme)) {
        redis.tls = text.starts_with(securedClusterScheme);
        text.remove_prefix(redis.tls ? securedClusterScheme.size() : clusterScheme.size());
        if (!parseAddressList(text, redis.clusterSeeds)) return false;
        settings.redis = redis;
        return true;
    }
    if (text.starts_with(sentinelScheme) || text.starts_with(securedSentinelScheme)) {
        redis.tls = text.starts_with(securedSentinelScheme);
        text.remove_prefix(redis.tls ? securedSentinelScheme.size() : sentinelScheme.size());
        if (!parseSentinels(text, redis)) return false;
        settings.redis = redis;
        return true;
    }
    redis.tls = text.starts_with(tlsScheme);
    if (redis.tls) text.remove_prefix(tlsScheme.size());
    if (!parseAddress(text, redis.host, redis.port, 1) || redis.host.empty()) return false;
    settings.redis = redis;
    return true;
}

// Reads milliseconds from 1 to longestTimeLimit. parseCount refuses zero, so a limit read this way
// cannot be switched off with 0. On failure `limit` keeps its old value.
bool parseTimeLimit(std::string_view text, std::chrono::milliseconds& limit) {
    const auto value = parseCount(text, static_cast<unsigned long long>(longestTimeLimit.count()));
    if (!value) return false;
    limit = std::chrono::milliseconds(*value);
    return true;
}

bool parseSize(std::string_view text, std::size_t& size) {
    const auto value = parseCount(text, std::numeric_limits<std::size_t>::max());
    if (!value) return false;
    size = static_cast<std::size_t>(*value);
    return true;
}

// A count where 0 means "no limit".
bool parseLimit(std::string_view text, std::size_t& limit) {
    // parseCount refuses zero, so it is let in here, and only as this single character: "00" goes
    // on to parseSize and fails.
    if (text == "0") {
        limit = 0;
        return true;
    }
    return parseSize(text, limit);
}

// RATE or RATE:BURST, both positive; the burst is a second's worth unless
// given.
bool parseRate(std::string_view text, std::size_t& rate, std::size_t& burst) {
    // Without a colon substr takes the whole text, and "10" sets both numbers to 10; "10:20" sets
    // 10 and 20. "10:" leaves an empty burst, which fails. The rate is already written when the
    // burst is refused; the caller then ends with a usage error.
    const std::size_t colon = text.find(':');
    if (!parseSize(text.substr(0, colon), rate)) return false;
    if (colon == std::string_view::npos) {
        burst = rate;
        return true;
    }
    return parseSize(text.substr(colon + 1), burst);
}

// New connections a second, as a rate; 0 for no limit.
bool parseConnectRate(std::string_view text, Settings& settings) {
    if (text == "0") {
        settings.connectRate = 0;
        return true;
    }
    return parseRate(text, settings.connectRate, settings.connectBurst);
}

// CIDR[,CIDR...], each added to what is given already.
bool parsePrefixList(std::string_view list, std::vector<AddressPrefix>& prefixes) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::optional<AddressPrefix> prefix = parseAddressPrefix(list.substr(0, comma));
        if (!prefix) return false;
        // A network named again, in this list or by an earlier --proxy-from, is kept once.
        // Equality is that of the parsed prefix, not of its text.
        if (std::ranges::find(prefixes, *prefix) == prefixes.end()) prefixes.push_back(*prefix);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// Letters, digits, '_', '-' and '.': it becomes part of every key, inside
// the scripts Redis runs, so nothing in it may quote or escape.
bool isNamespace(std::string_view text) {
    constexpr std::size_t longest = 64;
    if (text.empty() || text.size() > longest) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// A list of suites in OpenSSL's words: names, and the few signs it combines
// them with; nothing a settings file's line could carry besides.
bool isSuiteList(std::string_view text) {
    constexpr std::size_t longest = 1024;
    if (text.empty() || text.size() > longest) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_:+!@=,.").find(c) != std::string_view::npos;
    });
}

// A Redis user name: printable, without blanks.
bool isUserName(std::string_view text) {
    constexpr std::size_t longest = 128;
    if (text.empty() || text.size() > longest) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// Why `argument` (with `value` after it, if any) was not understood.
std::string problemWith(std::string_view argument, const std::string_view* value) {
    constexpr std::string_view optionsWithValues[] = {"--handshake-ms",
                                                      "--stall-ms",
                                                      "--output-limit",
                                                      "--max-per-address",
                                                      "--max-handshakes",
                                                      "--drain-ms",
                                                      "--log-level",
                                                      "--metrics",
                                                      "--redis",
                                                      "--redis-password-file",
                                                      "--redis-ca",
                                                      "--tls",
                                                      "--tls-cert",
                                                      "--tls-key",
                                                      "--redis-sentinel-password-file",
                                                      "--tls-handshake-ms",
                                                      "--tls-min-version",
                                                      "--tls-ciphers",
                                                      "--max-connections",
                                                      "--test-timings-percent",
                                                      "--connect-rate",
                                                      "--talk-rate",
                                                      "--motd",
                                                      "--control",
                                                      "--control-group",
                                                      "--state-dir",
                                                      "--config",
                                                      "--proxy-from",
                                                      "--proxy-header-ms"};
    // An option found in the table got here in one of two ways: nothing followed it, so `value` is
    // null, or its value was refused, and is then quoted. An argument that matches no entry is
    // judged by its first character: a dash makes it an option, anything else an address.
    for (const std::string_view option : optionsWithValues) {
        if (argument != option) continue;
        if (value == nullptr) return std::string(argument) + " needs a value";
        return "bad value for " + std::string(argument) + ": " + std::string(*value);
    }
    if (argument.starts_with("-")) return "unknown option: " + std::string(argument);
    return "bad address to listen on: " + std::string(argument);
}

// The same address twice would fail to bind, or, with the cluster's shared
// addresses, take the same connections twice; port 0 is a new port each time.
std::optional<std::string> addressGivenTwice(const std::vector<ListenerSettings>& listeners) {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const Endpoint& address = listeners[i].address;
        if (address.port == "0") continue;
        for (std::size_t j = i + 1; j < listeners.size(); ++j) {
            if (listeners[j].address.host == address.host && listeners[j].address.port == address.port) {
                return joinHostPort(address.host, address.port);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// After the loop the checks run in a fixed order: the output limit, the TLS options, the list of
// listeners, then the Redis options. When several rules are broken, the first in that order is the
// one reported.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
    CommandLine line;
    const auto usageError = [&line](std::string problem) {
        line.action = CommandLine::Action::usageError;
        line.problem = std::move(problem);
        return line;
    };
    // Held here until the loop is over, since parseRedisAddress replaces settings.redis as a whole
    // and would lose a password file set before it, and there may be no settings.redis yet to put
    // one in. An empty string means the option was not given, which holds because the loop refuses
    // an empty value for each of these.
    std::string passwordFile;
    std::string sentinelPasswordFile;
    std::string redisCaFile;
    std::string keyNamespace;
    std::string user;
    std::string certificateFile;
    std::string keyFile;
    bool servesPlain = true;
    std::vector<ListenerSettings> plainListeners;
    std::vector<ListenerSettings> tlsListeners;
    bool tlsHandshakeLimitGiven = false;
    std::optional<TlsSettings::Version> oldestTls;
    std::optional<std::string> tls12Suites;
    std::optional<int> timingsPercent;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const std::size_t at = i;
        // Help and version are answered as soon as they are reached as options. After an option
        // that takes a value they are that value instead: "--motd --help" names a file called
        // --help.
        if (argument == "--help") {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (argument == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
        // Says only that another argument follows, whatever it looks like. Without one, no branch
        // that needs a value matches, `understood` stays false, and the option ends in the error
        // below the branches.
        const bool hasValue = i + 1 < arguments.size();
        line.given.emplace_back(argument.starts_with("--") ? argument.substr(2) : std::string_view("listen"));
        bool understood = false;
        if (argument == "--handshake-ms" && hasValue) {
            understood = parseTimeLimit(arguments[++i], line.settings.handshakeLimit);
        } else if (argument == "--tls-handshake-ms" && hasValue) {
            understood = parseTimeLimit(arguments[++i], line.settings.tlsHandshakeLimit);
            tlsHandshakeLimitGiven = true;
        } else if (argument == "--proxy-from" && hasValue) {
            understood = parsePrefixList(arguments[++i], line.settings.proxyFrom);
        } else if (argument == "--proxy-header-ms" && hasValue) {
            understood = parseTimeLimit(arguments[++i], line.settings.proxyHeaderLimit);
        } else if (argument == "--stall-ms" && hasValue) {
            understood = parseTimeLimit(arguments[++i], line.settings.stallLimit);
        } else if (argument == "--talk-rate" && hasValue) {
            understood = parseRate(arguments[++i], line.settings.talkRate, line.settings.talkBurst);
        } else if (argument == "--drain-ms" && hasValue) {
            understood = parseTimeLimit(arguments[++i], line.settings.drainLimit);
        } else if (argument == "--log-level" && hasValue) {
            const auto level = parseLogLevel(arguments[++i]);
            understood = level.has_value();
            if (level) line.settings.logLevel = *level;
        } else if (argument == "--metrics" && hasValue) {
            Endpoint metrics;
            understood = parseAddress(arguments[++i], metrics.host, metrics.port, 0);
            line.settings.metrics = metrics;
        } else if (argument == "--max-per-address" && hasValue) {
            understood = parseLimit(arguments[++i], line.settings.maxPerAddress);
        } else if (argument == "--connect-rate" && hasValue) {
            understood = parseConnectRate(arguments[++i], line.settings);
        } else if (argument == "--max-handshakes" && hasValue) {
            understood = parseLimit(arguments[++i], line.settings.maxHandshakes);
        } else if (argument == "--max-connections" && hasValue) {
            std::size_t most = 0;
            understood = parseLimit(arguments[++i], most);
            line.settings.maxConnections = most;
        } else if (argument == "--output-limit" && hasValue) {
            understood = parseSize(arguments[++i], line.settings.outputLimit);
        } else if (argument == "--redis" && hasValue) {
            understood = parseRedisAddress(arguments[++i], line.settings);
        } else if (argument == "--redis-sentinel-password-file" && hasValue) {
            sentinelPasswordFile = arguments[++i];
            understood = !sentinelPasswordFile.empty();
        } else if (argument == "--redis-password-file" && hasValue) {
            passwordFile = arguments[++i];
            understood = !passwordFile.empty();
        } else if (argument == "--redis-namespace" && hasValue) {
            keyNamespace = arguments[++i];
            understood = isNamespace(keyNamespace);
        } else if (argument == "--redis-user" && hasValue) {
            user = arguments[++i];
            understood = isUserName(user);
        } else if (argument == "--redis-ca" && hasValue) {
            redisCaFile = arguments[++i];
            understood = !redisCaFile.empty();
        } else if (argument == "--tls" && hasValue) {
            ListenerSettings tls{.kind = ListenerSettings::Kind::tls, .address = {}};
            understood = parseAddress(arguments[++i], tls.address.host, tls.address.port, 0);
            tlsListeners.push_back(std::move(tls));
        } else if (argument == "--config" && hasValue) {
            line.configFile = std::string(arguments[++i]);
            understood = !line.configFile->empty();
        } else if (argument == "--motd" && hasValue) {
            line.settings.motdFile = std::string(arguments[++i]);
            understood = !line.settings.motdFile->empty();
        } else if (argument == "--tls-cert" && hasValue) {
            certificateFile = arguments[++i];
            understood = !certificateFile.empty();
        } else if (argument == "--tls-key" && hasValue) {
            keyFile = arguments[++i];
            understood = !keyFile.empty();
        } else if (argument == "--tls-min-version" && hasValue) {
            const std::string_view version = arguments[++i];
            understood = version == "1.2" || version == "1.3";
            oldestTls = version == "1.3" ? TlsSettings::Version::tls13 : TlsSettings::Version::tls12;
        } else if (argument == "--tls-ciphers" && hasValue) {
            // OpenSSL reads the list; it is checked when the files are loaded.
            tls12Suites = std::string(arguments[++i]);
            understood = isSuiteList(*tls12Suites);
        } else if (argument == "--test-timings-percent" && hasValue) {
            // For tests alone, and left out of the help: every timing of the
            // cluster shortened together, so that waits for lifetimes and
            // outages take a share of their real time.
            const auto percent = parseCount(arguments[++i], largestTimingsPercent);
            // parseCount has already refused anything over 100, so 10 to 100 is what remains: "9"
            // and "101" both end as bad values.
            understood = percent && *percent >= smallestTimingsPercent;
            if (understood) timingsPercent = static_cast<int>(*percent);
        } else if (argument == "--no-plain") {
            servesPlain = false;
            understood = true;
        } else if (argument == "--control" && hasValue && !arguments[i + 1].empty()) {
            // An empty value is tested in the branch's own condition, so --control followed by an
            // empty argument matches no branch and comes out as a bad value, with the path never
            // set. --control-group and --state-dir work the same way.
            line.settings.controlPath = std::string(arguments[++i]);
            understood = true;
        } else if (argument == "--control-group" && hasValue && !arguments[i + 1].empty()) {
            line.settings.controlGroup = std::string(arguments[++i]);
            understood = true;
        } else if (argument == "--state-dir" && hasValue && !arguments[i + 1].empty()) {
            line.settings.stateDir = std::string(arguments[++i]);
            understood = true;
        } else if (argument == "--no-log-addresses") {
            line.settings.logsAddresses = false;
            understood = true;
        } else if (!argument.starts_with("-")) {
            ListenerSettings plain;
            understood = parseAddress(argument, plain.address.host, plain.address.port, 0);
            plainListeners.push_back(std::move(plain));
        }
        if (!understood) {
            line.problemAt = at;
            return usageError(problemWith(argument, at + 1 < arguments.size() ? &arguments[at + 1] : nullptr));
        }
    }
    // Below this, a listener would be dropped before the room's pace could
    // hold its talkers back.
    if (line.settings.outputLimit < smallestOutputLimit(line.settings)) {
        // The smallest limit is worked out from the settings as the loop left them, so the order
        // of the options does not matter. The check covers a default limit as well as a given one.
        return usageError("--output-limit must be at least " + std::to_string(smallestOutputLimit(line.settings)));
    }
    // A TLS listener needs its certificate and key, and they need it; with
    // the plain listener off there must be another, and no address for it.
    if (!tlsListeners.empty()) {
        if (certificateFile.empty() || keyFile.empty()) return usageError("--tls needs --tls-cert and --tls-key");
        line.settings.tls = TlsSettings{.certificateFile = certificateFile,
                                        .keyFile = keyFile,
                                        .oldest = oldestTls.value_or(TlsSettings::Version::tls12),
                                        .tls12Suites = tls12Suites.value_or(std::string())};
    } else if (!certificateFile.empty() || !keyFile.empty()) {
        // From here down there is no --tls address, so an option that only shapes TLS is refused
        // rather than ignored in silence. One is named at a time, the certificate and key first.
        return usageError("--tls-cert and --tls-key need --tls");
    } else if (tlsHandshakeLimitGiven) {
        // Told by a flag, because the limit's value cannot show whether it is the default or the
        // same number given on the command line.
        return usageError("--tls-handshake-ms needs --tls");
    } else if (oldestTls || tls12Suites) {
        return usageError(std::string(oldestTls ? "--tls-min-version" : "--tls-ciphers") + " needs --tls");
    } else if (!servesPlain) {
        return usageError("--no-plain needs --tls");
    }
    if (!servesPlain && !plainListeners.empty()) return usageError("--no-plain takes no plain address");
    // The plain ones first, so that the first line of the banner is the
    // plain address it always was.
    if (!plainListeners.empty() || !servesPlain) line.settings.listeners = std::move(plainListeners);
    // With plain service on and no plain address given, the listeners the settings began with stay
    // in front of the TLS ones; with --no-plain they have just been replaced by an empty list. So
    // one --tls address alone is added to the default, and with --no-plain it stands by itself.
    line.settings.listeners.insert(line.settings.listeners.end(), tlsListeners.begin(), tlsListeners.end());
    // Run on the joined list, so that a plain address equal to a TLS one, or to a default left in
    // place, is caught too.
    if (const auto twice = addressGivenTwice(line.settings.listeners)) {
        return usageError("an address to listen on is given twice: " + *twice);
    }
    if (!passwordFile.empty()) {
        // settings.redis must hold a value before the next line may reach into it, so a missing
        // --redis is refused first. The blocks below keep the same order.
        if (!line.settings.redis) return usageError("--redis-password-file needs --redis");
        line.settings.redis->passwordFile = passwordFile;
    }
    if (!sentinelPasswordFile.empty()) {
        if (!line.settings.redis || line.settings.redis->sentinels.empty())
            return usageError("--redis-sentinel-password-file needs --redis sentinel://...");
        line.settings.redis->sentinelPasswordFile = sentinelPasswordFile;
    }
    if (!keyNamespace.empty()) {
        if (!line.settings.redis) return usageError("--redis-namespace needs --redis");
        line.settings.redis->keyNamespace = keyNamespace;
    }
    if (!user.empty()) {
        // Looks for the password file in the settings, where the --redis-password-file block above
        // has put it, so this block must stay after that one.
        if (!line.settings.redis || line.settings.redis->passwordFile.empty())
            return usageError("--redis-user needs --redis and --redis-password-file");
        line.settings.redis->user = user;
    }
    if (timingsPercent) {
        if (!line.settings.redis) return usageError("--test-timings-percent needs --redis");
        // Scales fresh production values: 20 percent makes the heartbeat 200 ms and the node
        // lifetime 1000 ms. The floor of 10 ms does not distort the proportions in the range
        // allowed, as the shortest timings scaled, 100 ms, come to exactly 10 at 10 percent.
        line.settings.redis->timings = ClusterTimings{}.scaledTo(*timingsPercent);
    }
    if (!redisCaFile.empty()) {
        // parseRedisAddress set `tls` from the scheme. A plain connection has no certificate to
        // verify, so an authority file beside one is refused.
        if (!line.settings.redis || !line.settings.redis->tls)
            return usageError("--redis-ca needs --redis tls://..., sentinel+tls://... or cluster+tls://...");
        line.settings.redis->caFile = redisCaFile;
    }
    return line;
}

}  // namespace gocl::server

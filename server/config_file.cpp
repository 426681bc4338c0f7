/*
 * Merges a settings file with the command line, and finds what differs between two sets of
 * settings. readSettings parses the command line, loads the file it names and hands the text to
 * combineWithFile, which turns the lines into options, puts them ahead of the command line's own
 * arguments and has parseCommandLine judge the whole. A list of line numbers kept beside those
 * options leads a problem back to its line. Failures travel as a CommandLine whose action is
 * fileError, not as exceptions. The second half spells two Settings as text through one table and
 * reports the names whose texts differ.
 */
#include "config_file.hpp"

#include <algorithm>

#include "address.hpp"
#include "address_prefix.hpp"
#include "platform/bounded_file.hpp"

namespace gocl::server {
namespace {

// Spaces and tabs go, a '\r' does not. The result is a view into the caller's text, empty if that
// was all blanks, and must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The caller passes the option with its dashes, "--" + key, not the bare key.
bool isFlag(std::string_view option) { return std::ranges::find(flagOptions, option) != std::end(flagOptions); }

// One line of the file, as the option and value it stands for.
struct Entry {
    // Copies, not views, so an entry does not depend on the line it was read from.
    std::string key;
    std::string value;
    // Counted from 1 by combineWithFile, for its messages.
    std::size_t line = 0;
};

// A key only the command line may give: the file cannot name another file,
// and asking for help is no setting.
bool isCommandLineOnly(std::string_view key) { return key == "config" || key == "help" || key == "version"; }

// The arguments the file's lines stand for.
struct Arguments {
    // Runs in step with `lines`: whatever is pushed here needs a push there, as an index into this
    // list is used to look up the line.
    std::vector<std::string> texts;
    std::vector<std::size_t> lines;  // each argument's line in the file; 0: the command line
};

// Why the line numbered `number` cannot be read as a setting, if it cannot;
// otherwise adds what it stands for to `entries` (nothing for a comment).
std::optional<std::string> readLine(std::string_view line, std::size_t number, std::vector<Entry>& entries) {
    // Lines are split at '\n' alone, so CRLF line ends leave a '\r' here. It goes before the
    // length is measured: 1024 bytes and a '\r' still pass.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Measured before blanks are trimmed and comments skipped, so an overlong comment is refused
    // too.
    if (line.size() > configLineLimit) return "longer than " + std::to_string(configLineLimit) + " bytes";
    line = trimmed(line);
    // A '#' counts just as the first character after the blanks: in "motd = a # b" it belongs to
    // the value.
    if (line.empty() || line.starts_with('#')) return std::nullopt;
    // The first '=' divides the line, so a value may hold more of them: "motd = a=b" gives the key
    // "motd" and the value "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return "not key = value: " + std::string(line);
    const std::string_view key = trimmed(line.substr(0, equals));
    if (key.empty()) return "not key = value: " + std::string(line);
    // A key with dashes, or that only the command line takes, is no setting.
    if (key.starts_with('-') || isCommandLineOnly(key)) return "unknown setting: " + std::string(key);
    // An empty value is passed on, to be judged later. A key written twice makes two entries, in
    // the file's order, as several "listen" lines need.
    entries.push_back(Entry{std::string(key), std::string(trimmed(line.substr(equals + 1))), number});
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readConfigFile(const std::string& path, std::string& error) {
    // A FIFO or a device would hold the start, or a reload, for ever.
    gocl::platform::BoundedRead read = gocl::platform::readBoundedFile(path, configByteLimit);
    if (read.refusal) {
        error = "cannot read " + path + ": " + read.refusal->text;
        return std::nullopt;
    }
    // A file over the limit is refused whole, since text cut at the limit could lose settings or
    // end in half a line.
    if (gocl::platform::passesLimit(read, configByteLimit)) {
        error = "cannot read " + path + ": more than " + std::to_string(configByteLimit) + " bytes";
        return std::nullopt;
    }
    // A member of a local is not moved on return by itself, so without the move the text would be
    // copied.
    return std::move(read.text);
}

// Parses twice: the command line alone, then the file's options followed by the command line's
// arguments. A problem in the first pass is thus the command line's own, and one in the second
// comes from the file or from the two together.
CommandLine combineWithFile(const std::string& path, std::string_view text,
                            const std::vector<std::string_view>& arguments) {
    CommandLine combined;
    const auto fileError = [&](std::size_t number, const std::string& problem) {
        combined.action = CommandLine::Action::fileError;
        combined.problem = path + (number == 0 ? "" : ":" + std::to_string(number)) + ": " + problem;
        return combined;
    };
    CommandLine alone = parseCommandLine(arguments);
    // Any action but serve, a failure included, goes back as it is, before the file's text is
    // looked at.
    if (alone.action != CommandLine::Action::serve) return alone;
    std::vector<Entry> entries;
    // `at` may equal the size: an empty text, or one ending in a newline, gives a last empty line
    // that readLine skips. "a=1\nb=2" has 7 bytes: the lines run from 0 to 3 and from 4 to 7, then
    // `at` is 8 and the loop ends.
    for (std::size_t at = 0, number = 1; at <= text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (const auto problem = readLine(text.substr(at, end - at), number, entries)) {
            return fileError(number, *problem);
        }
        at = end + 1;
    }
    Arguments file;
    // Entries are dropped by key before their values are looked at, so a bad value the command
    // line overrides is not reported.
    for (const Entry& entry : entries) {
        // The command line's word for it wins, key by key.
        if (std::ranges::find(alone.given, entry.key) != alone.given.end()) continue;
        const std::string option = "--" + entry.key;
        // The address has no option before it, so it takes one text and one line number where a
        // setting with a value takes two.
        if (entry.key == "listen") {
            // An address alone, as on the command line; a dash would make
            // it an option there.
            if (entry.value.empty() || entry.value.starts_with('-')) {
                return fileError(entry.line, "bad address to listen on: " + entry.value);
            }
            file.texts.push_back(entry.value);
            file.lines.push_back(entry.line);
            continue;
        }
        // A flag takes no value on the command line, so a yes becomes the bare option and a no
        // becomes nothing.
        if (isFlag(option)) {
            const bool yes = entry.value == "yes" || entry.value == "true";
            if (!yes && entry.value != "no" && entry.value != "false") {
                return fileError(entry.line, "bad value for " + option + ": " + entry.value + " (yes or no)");
            }
            if (!yes) continue;
            file.texts.push_back(option);
            file.lines.push_back(entry.line);
            continue;
        }
        // Two arguments, and so the line number twice: with one push fewer, later problems would
        // be laid to the wrong line.
        file.texts.push_back(option);
        file.texts.push_back(entry.value);
        file.lines.push_back(entry.line);
        file.lines.push_back(entry.line);
    }
    // The views are taken once file.texts has its final size, as growth could move the strings and
    // leave the views dangling. The list must stay unchanged while `all` is in use.
    std::vector<std::string_view> all(file.texts.begin(), file.texts.end());
    // The file's arguments come first, so an index below file.lines.size() is the file's and needs
    // no offset.
    all.insert(all.end(), arguments.begin(), arguments.end());
    combined = parseCommandLine(all);
    // Set after the parse, which replaces `combined` whole.
    combined.configFile = path;
    if (combined.action == CommandLine::Action::serve) return combined;
    if (!combined.problemAt) {
        // Between options, some perhaps from the file: said with the file's
        // name, since the command line alone was fine.
        return fileError(0, combined.problem);
    }
    const std::size_t at = *combined.problemAt;
    if (at >= file.lines.size()) return combined;  // not the file's (cannot happen: the line alone was fine)
    const std::size_t number = file.lines[at];
    // The file's keys have no dashes, so the message is made again with the bare key; substr(2)
    // drops the "--" put on above.
    if (combined.problem.starts_with("unknown option: ")) {
        return fileError(number, "unknown setting: " + file.texts[at].substr(2));
    }
    return fileError(number, combined.problem);
}

CommandLine readSettings(const std::vector<std::string_view>& arguments) {
    // This pass serves to find the file's path. combineWithFile parses the same arguments again,
    // so the views must stay valid until it returns.
    CommandLine line = parseCommandLine(arguments);
    if (line.action != CommandLine::Action::serve || !line.configFile) return line;
    std::string error;
    const std::optional<std::string> text = readConfigFile(*line.configFile, error);
    if (!text) {
        // The settings already parsed stay in `line`; the action is what tells the caller that
        // they are not complete.
        line.action = CommandLine::Action::fileError;
        line.problem = error;
        return line;
    }
    return combineWithFile(*line.configFile, *text, arguments);
}

namespace {

std::string countText(std::size_t count) { return std::to_string(count); }
// The bare number, without a unit, as the names of these settings end in "-ms".
std::string timeText(std::chrono::milliseconds limit) { return std::to_string(limit.count()); }
// 5 with a burst of 10 gives "5:10". A rate of 0 is spelt without its burst, so a change to that
// burst alone is no difference.
std::string rateText(std::size_t rate, std::size_t burst) {
    return rate == 0 ? "0" : std::to_string(rate) + ":" + std::to_string(burst);
}
std::string fileText(const std::optional<std::string>& path) { return path ? *path : "none"; }
std::string yesNo(bool yes) { return yes ? "yes" : "no"; }

// Keeps the order of settings.listeners, so the same addresses in another order count as a change.
std::string listenersText(const Settings& settings, ListenerSettings::Kind kind) {
    std::string text;
    for (const ListenerSettings& listener : settings.listeners) {
        if (listener.kind != kind) continue;
        if (!text.empty()) text += " ";
        text += joinHostPort(listener.address.host, listener.address.port);
    }
    return text.empty() ? "none" : text;
}

std::string addressesText(const std::vector<RedisAddress>& addresses) {
    std::string text;
    for (const RedisAddress& address : addresses) {
        if (!text.empty()) text += ",";
        text += joinHostPort(address.host, address.port);
    }
    return text;
}

// The first form that is filled decides: cluster seeds, then sentinels, then the single host. The
// user, the namespace and the files for Redis are not in this text; they have rows of their own in
// settingChanges.
std::string redisText(const std::optional<RedisSettings>& redis) {
    if (!redis) return "none";
    if (!redis->clusterSeeds.empty()) {
        return (redis->tls ? "cluster+tls://" : "cluster://") + addressesText(redis->clusterSeeds);
    }
    if (!redis->sentinels.empty()) {
        return (redis->tls ? "sentinel+tls://" : "sentinel://") + addressesText(redis->sentinels) + "/" +
               redis->primaryName;
    }
    return (redis->tls ? "tls://" : "") + joinHostPort(redis->host, redis->port);
}

// A Redis setting, "none" without Redis or without the setting.
std::string redisPart(const std::optional<RedisSettings>& redis, std::string RedisSettings::*part) {
    if (!redis || ((*redis).*part).empty()) return "none";
    return (*redis).*part;
}

}  // namespace

// Compares the spelt texts, not the fields, and follows the table's order. A field that no row
// spells goes unnoticed, so a new setting needs its row here.
std::vector<SettingChange> settingChanges(const Settings& running, const Settings& read) {
    struct Spelt {
        std::string_view name;
        // A lambda without captures converts to a plain function pointer, which lets the table be
        // a compile-time constant.
        std::string (*text)(const Settings&);
        bool needsRestart;
    };
    // Those read at each event follow at once; the addresses and Redis are
    // taken once, at the start.
    static constexpr Spelt spelt[] = {
        {"listen", [](const Settings& s) { return listenersText(s, ListenerSettings::Kind::plain); }, true},
        {"tls", [](const Settings& s) { return listenersText(s, ListenerSettings::Kind::tls); }, true},
        {"tls-cert", [](const Settings& s) { return s.tls ? s.tls->certificateFile : "none"; }, false},
        {"tls-key", [](const Settings& s) { return s.tls ? s.tls->keyFile : "none"; }, false},
        {"tls-min-version",
         [](const Settings& s) {
             if (!s.tls) return std::string("none");
             return std::string(s.tls->oldest == TlsSettings::Version::tls13 ? "1.3" : "1.2");
         },
         false},
        {"tls-ciphers",
         [](const Settings& s) {
             if (!s.tls) return std::string("none");
             // An empty list is spelt "default", which leaves "none" to mean that there is no TLS.
             return s.tls->tls12Suites.empty() ? std::string("default") : s.tls->tls12Suites;
         },
         false},
        {"tls-handshake-ms", [](const Settings& s) { return timeText(s.tlsHandshakeLimit); }, false},
        {"handshake-ms", [](const Settings& s) { return timeText(s.handshakeLimit); }, false},
        {"stall-ms", [](const Settings& s) { return timeText(s.stallLimit); }, false},
        {"output-limit", [](const Settings& s) { return countText(s.outputLimit); }, false},
        {"max-per-address", [](const Settings& s) { return countText(s.maxPerAddress); }, false},
        {"connect-rate", [](const Settings& s) { return rateText(s.connectRate, s.connectBurst); }, false},
        {"max-handshakes", [](const Settings& s) { return countText(s.maxHandshakes); }, false},
        {"max-connections",
         [](const Settings& s) { return s.maxConnections ? countText(*s.maxConnections) : std::string("default"); },
         false},
        {"talk-rate",
         [](const Settings& s) { return s.talkRate == 0 ? std::string("none") : rateText(s.talkRate, s.talkBurst); },
         false},
        {"drain-ms", [](const Settings& s) { return timeText(s.drainLimit); }, false},
        {"motd", [](const Settings& s) { return fileText(s.motdFile); }, false},
        {"log-level", [](const Settings& s) { return std::string(logLevelName(s.logLevel)); }, false},
        {"proxy-from",
         [](const Settings& s) {
             std::string text;
             for (const AddressPrefix& prefix : s.proxyFrom) {
                 if (!text.empty()) text += ',';
                 text += prefix.text();
             }
             return text.empty() ? std::string("none") : text;
         },
         false},
        {"proxy-header-ms", [](const Settings& s) { return timeText(s.proxyHeaderLimit); }, false},
        {"no-log-addresses", [](const Settings& s) { return yesNo(!s.logsAddresses); }, false},
        {"metrics",
         [](const Settings& s) {
             return s.metrics ? joinHostPort(s.metrics->host, s.metrics->port) : std::string("none");
         },
         true},
        {"control", [](const Settings& s) { return fileText(s.controlPath); }, true},
        {"control-group", [](const Settings& s) { return fileText(s.controlGroup); }, true},
        {"state-dir", [](const Settings& s) { return fileText(s.stateDir); }, true},
        {"redis", [](const Settings& s) { return redisText(s.redis); }, true},
        {"redis-ca", [](const Settings& s) { return redisPart(s.redis, &RedisSettings::caFile); }, true},
        {"redis-password-file", [](const Settings& s) { return redisPart(s.redis, &RedisSettings::passwordFile); },
         true},
        {"redis-user", [](const Settings& s) { return redisPart(s.redis, &RedisSettings::user); }, true},
        {"redis-sentinel-password-file",
         [](const Settings& s) { return redisPart(s.redis, &RedisSettings::sentinelPasswordFile); }, true},
        {"redis-namespace", [](const Settings& s) { return redisPart(s.redis, &RedisSettings::keyNamespace); }, true},
    };
    std::vector<SettingChange> changes;
    for (const Spelt& setting : spelt) {
        std::string before = setting.text(running);
        std::string after = setting.text(read);
        if (before == after) continue;
        // The table's answer can be raised below but not lowered. The test by prefix takes in
        // tls-handshake-ms as well as the certificate settings.
        bool needsRestart = setting.needsRestart;
        // Certificates for TLS listeners that come or go wait with them.
        if (!running.tls || !read.tls) needsRestart = needsRestart || setting.name.starts_with("tls-");
        changes.push_back(SettingChange{std::string(setting.name), std::move(before), std::move(after), needsRestart});
    }
    return changes;
}

// A list of names and not a test for "tls-", which would take in tls-handshake-ms, a time limit.
bool isTlsFileSetting(std::string_view name) {
    return name == "tls-cert" || name == "tls-key" || name == "tls-min-version" || name == "tls-ciphers";
}

// A stall-ms going from 500 to 900 reads "setting stall-ms: 500 -> 900". With a restart due, the
// new value is left out, as the old one stays in force.
std::string changeText(const SettingChange& change) {
    if (change.needsRestart) return "setting " + change.name + " needs a restart: kept " + change.before;
    return "setting " + change.name + ": " + change.before + " -> " + change.after;
}

}  // namespace gocl::server

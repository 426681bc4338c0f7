/*
 * Checks how settings are put together from a file of key = value lines and the command line. Most
 * tests hand text straight to combineWithFile through fromFile and look at the CommandLine that
 * comes back: its action says whether to serve, show help or report a fault, problem holds the
 * words, and settings the values. Reading from disk is tested apart, through readConfigFile and
 * readSettings. The last tests compare two Settings, to see what a reload would change and that
 * the shipped file changes nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config_file.hpp"

namespace gocl::server {
namespace {

using Action = CommandLine::Action;

// Just a name for messages in these tests: fromFile passes the text along with it, so nothing is
// read from this place.
const std::string path = "/etc/gocl-server/gocl-server.conf";

CommandLine fromFile(std::string_view text, const std::vector<std::string_view>& arguments = {}) {
    return combineWithFile(path, text, arguments);
}

TEST(ConfigFile, ReadsEveryKindOfSetting) {
    // Spaces and tabs around a key and its value are dropped, a second listen adds an address
    // instead of replacing the first, and the last line counts although no line feed ends it. In
    // talk-rate the part before the colon is the rate and the part after it the burst.
    const CommandLine line = fromFile(
        "# a comment, then a blank line\n"
        "\n"
        "   # an indented comment\n"
        "listen = 127.0.0.1:7451\n"
        "listen=[::1]:0\n"
        "  max-per-address   =   8  \n"
        "stall-ms\t=\t2500\n"
        "talk-rate = 4096:8192\r\n"
        "log-level = debug\n"
        "motd = /etc/gocl-server/motd # not a comment\n"
        "no-log-addresses = yes\n"
        "metrics = 127.0.0.1:9451");
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    ASSERT_EQ(line.settings.listeners.size(), 2U);
    EXPECT_EQ(line.settings.listeners[0].address.host, "127.0.0.1");
    EXPECT_EQ(line.settings.listeners[1].address.host, "::1");
    EXPECT_EQ(line.settings.maxPerAddress, 8U);
    EXPECT_EQ(line.settings.stallLimit, std::chrono::milliseconds(2500));
    EXPECT_EQ(line.settings.talkRate, 4096U);
    EXPECT_EQ(line.settings.talkBurst, 8192U) << "a carriage return before the line feed is no part of it";
    EXPECT_EQ(line.settings.logLevel, LogLevel::debug);
    EXPECT_EQ(line.settings.motdFile, "/etc/gocl-server/motd # not a comment") << "only whole lines are comments";
    // The key is worded as a negative and the field as a positive, so yes gives false.
    EXPECT_FALSE(line.settings.logsAddresses);
    ASSERT_TRUE(line.settings.metrics);
    EXPECT_EQ(line.settings.metrics->port, "9451");
    EXPECT_EQ(line.configFile, path);

    struct Flag {
        std::string value;
        bool logsAddresses;
    };
    for (const Flag& flag : {Flag{"yes", false}, Flag{"true", false}, Flag{"no", true}, Flag{"false", true}}) {
        const CommandLine read = fromFile("no-log-addresses = " + flag.value + "\n");
        ASSERT_EQ(read.action, Action::serve) << flag.value << ": " << read.problem;
        EXPECT_EQ(read.settings.logsAddresses, flag.logsAddresses) << flag.value;
    }
    // An empty file is no error: it serves with the default limit and one default listener.
    const CommandLine empty = fromFile("");
    ASSERT_EQ(empty.action, Action::serve);
    EXPECT_EQ(empty.settings.maxPerAddress, 32U) << "the defaults";
    ASSERT_EQ(empty.settings.listeners.size(), 1U);
    EXPECT_EQ(empty.settings.listeners[0].address.port, "7451");

    const CommandLine tls = fromFile(
        "tls = 127.0.0.1:0\ntls = 127.0.0.2:0\ntls-cert = /c.pem\ntls-key = /k.pem\nno-plain = yes\n"
        "redis = 127.0.0.1:6379\nredis-namespace = staging\n");
    ASSERT_EQ(tls.action, Action::serve) << tls.problem;
    // The two listeners are the two tls lines: with no-plain set, the default plain one is not
    // added beside them.
    ASSERT_EQ(tls.settings.listeners.size(), 2U);
    EXPECT_EQ(tls.settings.listeners[1].kind, ListenerSettings::Kind::tls);
    ASSERT_TRUE(tls.settings.tls);
    EXPECT_EQ(tls.settings.tls->keyFile, "/k.pem");
    ASSERT_TRUE(tls.settings.redis);
    EXPECT_EQ(tls.settings.redis->keyNamespace, "staging");
}

TEST(ConfigFile, RefusesABadLineWithItsNumber) {
    struct Case {
        std::string text;
        std::string problem;
    };
    // One byte string longer than allowed whatever the prefix: the 8 bytes of "motd = /" and 1024
    // more make 1032.
    const std::string longLine = "motd = /" + std::string(configLineLimit, 'a') + "\n";
    // Comment and blank lines count towards the number. A bad value is reported under the option's
    // name with its dashes, yet a key written with dashes is unknown, and so are config and help,
    // which belong to the command line. A value is never taken for an option: "--no-plain" after
    // listen is read as an address and refused as one. A fault that lies between settings names
    // the path without a line.
    for (const Case& c : {
             Case{"# fine\nfoo = 1\n", path + ":2: unknown setting: foo"},
             Case{"max-per-address = x\n", path + ":1: bad value for --max-per-address: x"},
             Case{"\n\nstall-ms = 0\n", path + ":3: bad value for --stall-ms: 0"},
             Case{"log-level = loud\n", path + ":1: bad value for --log-level: loud"},
             Case{"talk-rate = 10:\n", path + ":1: bad value for --talk-rate: 10:"},
             Case{"max-per-address 8\n", path + ":1: not key = value: max-per-address 8"},
             Case{" = 8\n", path + ":1: not key = value: = 8"},
             Case{"listen = 127.0.0.1:99999\n", path + ":1: bad address to listen on: 127.0.0.1:99999"},
             Case{"listen = --no-plain\n", path + ":1: bad address to listen on: --no-plain"},
             Case{"no-plain = maybe\n", path + ":1: bad value for --no-plain: maybe (yes or no)"},
             Case{"config = /etc/other.conf\n", path + ":1: unknown setting: config"},
             Case{"help = yes\n", path + ":1: unknown setting: help"},
             Case{"--max-per-address = 8\n", path + ":1: unknown setting: --max-per-address"},
             Case{"listen = 127.0.0.1:7451\n# x\n" + longLine, path + ":3: longer than 1024 bytes"},
             // Between settings, no one line is at fault.
             Case{"tls = 127.0.0.1:0\n", path + ": --tls needs --tls-cert and --tls-key"},
             Case{"listen = 127.0.0.1:7000\nlisten = 127.0.0.1:7000\n",
                  path + ": an address to listen on is given twice: 127.0.0.1:7000"},
         }) {
        const CommandLine line = fromFile(c.text);
        // A fault in the file gives fileError, while one in the arguments gives usageError, so the
        // caller can tell where it lies.
        EXPECT_EQ(line.action, Action::fileError) << c.text;
        EXPECT_EQ(line.problem, c.problem) << c.text;
    }
    // The bound is inclusive and leaves the line feed out: 8 bytes of prefix and 1016 more are
    // exactly 1024.
    EXPECT_EQ(fromFile("motd = /" + std::string(configLineLimit - 8, 'a') + "\n").action, Action::serve)
        << "a line at the bound";
}

TEST(ConfigFile, TheCommandLineOverridesItKeyByKey) {
    const std::string text =
        "listen = 127.0.0.1:7000\nlisten = 127.0.0.1:7001\nmax-per-address = 8\nstall-ms = 2500\n"
        "no-log-addresses = yes\n";
    // One text meets each way of overriding: listen and max-per-address are given in both places,
    // while stall-ms and no-log-addresses stand in the file alone and must survive. The --config
    // argument is accepted here although the text has already been read.
    const CommandLine line = fromFile(text, {"127.0.0.1:7100", "--max-per-address", "16", "--config", path});
    ASSERT_EQ(line.action, Action::serve) << line.problem;
    // Listeners are replaced as a whole, not merged: the one address given leaves neither 7000 nor
    // 7001.
    ASSERT_EQ(line.settings.listeners.size(), 1U) << "a plain address replaces every listen";
    EXPECT_EQ(line.settings.listeners[0].address.port, "7100");
    EXPECT_EQ(line.settings.maxPerAddress, 16U);
    EXPECT_EQ(line.settings.stallLimit, std::chrono::milliseconds(2500)) << "what the command line leaves";
    EXPECT_FALSE(line.settings.logsAddresses);

    // A value the command line replaces is still never read.
    EXPECT_EQ(fromFile("max-per-address = 8\n", {"--max-per-address", "x"}).action, Action::usageError);
    // The x would be refused if it were read, so getting 4 shows that the file's line was passed
    // over.
    EXPECT_EQ(fromFile("max-per-address = x\n", {"--max-per-address", "4"}).settings.maxPerAddress, 4U);
    EXPECT_EQ(fromFile("", {"--help"}).action, Action::help);
}

TEST(ConfigFile, IsReadOnlyFromABoundedRegularFile) {
    // The random number keeps runs at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("gocl-config-test-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the path is returned.
        std::ofstream(folder / name, std::ios::binary) << text;
        return (folder / name).string();
    };
    enum class Kind { file, directory, fifo, absent };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;  // of the file
        // After "cannot read PATH: "; none when read, empty for the system's
        // words, whatever they are.
        std::optional<std::string> error;
    };
    // The size bound is inclusive: 65536 bytes are read and 65537 refused. The long texts are made
    // of # alone, which does not matter here, since readConfigFile returns the bytes without
    // looking for settings in them.
    for (const Case& c : {
             Case{"good.conf", Kind::file, "max-per-address = 2\n", std::nullopt},
             Case{"full.conf", Kind::file, std::string(configByteLimit, '#'), std::nullopt},
             Case{"big.conf", Kind::file, std::string(configByteLimit + 1, '#'), "more than 65536 bytes"},
             Case{"folder", Kind::directory, "", "not a regular file"},
#ifndef _WIN32
             // A FIFO would hold the server.
             Case{"fifo", Kind::fifo, "", "not a regular file"},
#endif
             Case{"missing.conf", Kind::absent, "", ""},
         }) {
        const std::filesystem::path at = folder / c.name;
        if (c.kind == Kind::file) write(c.name, c.text);
        if (c.kind == Kind::directory) std::filesystem::create_directory(at);
#ifndef _WIN32
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        }
#endif
        std::string error;
        const std::optional<std::string> read = readConfigFile(at.string(), error);
        if (c.error) {
            EXPECT_FALSE(read) << c.name;
            const std::string said = "cannot read " + at.string() + ": ";
            // The system's words differ between platforms, so for these rows it is enough that the
            // message starts with the path and says something after it.
            if (c.error->empty()) {
                EXPECT_TRUE(error.starts_with(said) && error.size() > said.size()) << error;
                continue;
            }
            EXPECT_EQ(error, said + *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << error;
        EXPECT_EQ(*read, c.text) << c.name;
    }

    // From here on the whole way is taken: readSettings finds --config among the arguments, reads
    // that file and combines the two. A file that cannot be read is a fileError, not a start with
    // defaults.
    const CommandLine missing = readSettings({"--config", (folder / "missing.conf").string()});
    EXPECT_EQ(missing.action, Action::fileError);
    // Uses the good.conf that the loop above wrote, so the folder can go only after this.
    const std::string good = (folder / "good.conf").string();
    const CommandLine read = readSettings({"--config", good});
    ASSERT_EQ(read.action, Action::serve) << read.problem;
    EXPECT_EQ(read.settings.maxPerAddress, 2U);
    EXPECT_EQ(readSettings({"--max-per-address", "3"}).settings.maxPerAddress, 3U) << "no file without --config";
    std::filesystem::remove_all(folder);
}

// A refused text fails the test but still returns its settings, so the comparison that called this
// goes on.
Settings settingsOf(std::string_view text) {
    const CommandLine line = fromFile(text);
    EXPECT_EQ(line.action, Action::serve) << line.problem;
    return line.settings;
}

TEST(ConfigFile, NamesWhatAReloadChangesAndWhatWaitsForARestart) {
    struct Case {
        std::string before;
        std::string after;
        std::vector<std::string> lines;
    };
    // The smallest text that turns TLS on: an address together with its certificate and key.
    const std::string tls = "tls = 127.0.0.1:7453\ntls-cert = /a.pem\ntls-key = /a.key\n";
    for (const Case& c : {
             Case{"", "", {}},
             Case{"max-per-address = 32\n", "", {}},  // the default, spelt out
             Case{"", "max-per-address = 2\n", {"setting max-per-address: 32 -> 2"}},
             Case{"talk-rate = 100\n", "talk-rate = 4096:8192\n", {"setting talk-rate: 100:100 -> 4096:8192"}},
             Case{"talk-rate = 100\n", "", {"setting talk-rate: 100:100 -> none"}},
             Case{"", "connect-rate = 0\n", {"setting connect-rate: 10:20 -> 0"}},
             Case{"",
                  "log-level = debug\nstall-ms = 500\nmax-connections = 9\n",
                  {"setting stall-ms: 10000 -> 500", "setting max-connections: default -> 9",
                   "setting log-level: info -> debug"}},
             Case{"motd = /a\n", "", {"setting motd: /a -> none"}},
             Case{"", "no-log-addresses = yes\n", {"setting no-log-addresses: no -> yes"}},
             Case{tls,
                  "tls = 127.0.0.1:7453\ntls-cert = /b.pem\ntls-key = /a.key\n",
                  {"setting tls-cert: /a.pem -> /b.pem"}},
             Case{tls,
                  tls + "tls-min-version = 1.3\ntls-ciphers = ECDHE-RSA-AES128-GCM-SHA256\n",
                  {"setting tls-min-version: 1.2 -> 1.3",
                   "setting tls-ciphers: default -> ECDHE-RSA-AES128-GCM-SHA256"}},
             Case{tls + "tls-min-version = 1.3\n",
                  tls + "tls-min-version = 1.2\n",
                  {"setting tls-min-version: 1.3 -> 1.2"}},
             Case{"listen = 127.0.0.1:7000\n",
                  "listen = 127.0.0.1:7001\nmax-handshakes = 5\n",
                  {"setting listen needs a restart: kept 127.0.0.1:7000", "setting max-handshakes: 1024 -> 5"}},
             Case{"",
                  tls,
                  {"setting tls needs a restart: kept none", "setting tls-cert needs a restart: kept none",
                   "setting tls-key needs a restart: kept none", "setting tls-min-version needs a restart: kept none",
                   "setting tls-ciphers needs a restart: kept none"}},
             Case{"",
                  tls + "tls-ciphers = ECDHE-RSA-AES128-GCM-SHA256\n",
                  {"setting tls needs a restart: kept none", "setting tls-cert needs a restart: kept none",
                   "setting tls-key needs a restart: kept none", "setting tls-min-version needs a restart: kept none",
                   "setting tls-ciphers needs a restart: kept none"}},
             Case{"", "metrics = 127.0.0.1:9451\n", {"setting metrics needs a restart: kept none"}},
             Case{"control = /run/a\n", "control = /run/b\n", {"setting control needs a restart: kept /run/a"}},
             Case{"", "control-group = operators\n", {"setting control-group needs a restart: kept none"}},
             // The balancers trusted are asked at each connection.
             Case{"",
                  "proxy-from = 10.0.0.0/8,192.0.2.7\nproxy-header-ms = 800\n",
                  {"setting proxy-from: none -> 10.0.0.0/8,192.0.2.7/32", "setting proxy-header-ms: 5000 -> 800"}},
             Case{"redis = 127.0.0.1:6379\n",
                  "redis = sentinel://127.0.0.1:26379,127.0.0.2:26379/main\nredis-namespace = b\n",
                  {"setting redis needs a restart: kept 127.0.0.1:6379",
                   "setting redis-namespace needs a restart: kept gocl"}},
             Case{"redis = tls://127.0.0.1:6379\n",
                  "redis = cluster+tls://127.0.0.1:7000\n",
                  {"setting redis needs a restart: kept tls://127.0.0.1:6379"}},
         }) {
        std::vector<std::string> lines;
        for (const SettingChange& change : settingChanges(settingsOf(c.before), settingsOf(c.after))) {
            lines.push_back(changeText(change));
        }
        // Compares the order too, which comes from settingChanges and not from the file: log-level
        // is written first in one row and reported last.
        EXPECT_EQ(lines, c.lines) << c.before << "->\n" << c.after;
    }
}

// The file the package installs: as shipped it changes no default, and
// every key it shows commented out is one the server knows.
TEST(ConfigFile, TheShippedFileHoldsTheDefaults) {
    std::string error;
    // The build supplies this path, so the test reads the very file that is shipped and not a copy
    // of its text.
    const std::optional<std::string> text = readConfigFile(GOCL_SHIPPED_SETTINGS, error);
    ASSERT_TRUE(text) << error;
    const CommandLine shipped = fromFile(*text);
    ASSERT_EQ(shipped.action, Action::serve) << shipped.problem;
    // Settings{} holds the built-in defaults, so a shipped value that drifts from them shows up
    // here as a change.
    EXPECT_TRUE(settingChanges(Settings{}, shipped.settings).empty());
    std::size_t keys = 0;
    for (std::size_t at = 0; at < text->size();) {
        // Without a further line feed find returns npos, which min turns into the end of the text;
        // at then passes the size and the loop ends.
        const std::size_t end = std::min(text->find('\n', at), text->size());
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        // Keeps the settings that are commented out, such as "#key = value", with nothing between
        // the # and the key. Lines that start with "# " are prose, even if they hold an equals
        // sign.
        if (!line.starts_with('#') || line.find(" = ") == std::string::npos || line.starts_with("# ")) continue;
        ++keys;
        // Dropping the # makes the line a setting again, read as a file of its own.
        const CommandLine alone = fromFile(line.substr(1));
        // Looks for these two complaints instead of asking for Action::serve, because a setting on
        // its own may break a rule between settings: a lone tls line is refused for want of its
        // certificate and key.
        EXPECT_EQ(alone.problem.find("unknown setting"), std::string::npos) << alone.problem;
        EXPECT_EQ(alone.problem.find("bad value"), std::string::npos) << alone.problem;
    }
    // Without this count the loop would also pass if it found no commented settings at all.
    EXPECT_GE(keys, 25U) << "every option shown";
}

}  // namespace
}  // namespace gocl::server

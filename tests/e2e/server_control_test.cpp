// The operator's control socket and `gocl-server ctl`, against the real
// server with real members.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <vector>

#include "server_peers.hpp"

namespace e2e {
namespace {

// A fresh folder of the test's for control sockets, gone at the end.
class ControlFolder {
public:
    // mkdtemp writes the folder's real name over the X's of the buffer it is given, so the pattern
    // has to be a writable string and path_ is taken from it after the call. A failure is recorded
    // with ADD_FAILURE because gtest's ASSERT macros return, which a constructor cannot do with
    // them; construction therefore goes on.
    ControlFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gocl-control-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = pattern;
        // Another user may need to reach a socket inside it.
        std::filesystem::permissions(path_, std::filesystem::perms::all);
    }
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of a destructor. Whatever the tests put beside the socket goes too: names made as
    // `socket + ".conf"` or `socket + "-state"` all land in this folder.
    ~ControlFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // This is a path and no more; nothing stands there until a server, or a test itself, binds it.
    std::string socket() const { return (path_ / "control").string(); }

private:
    std::filesystem::path path_;
};

// The rows of a table answer that hold `text`.
std::vector<std::string> rowsWith(const std::string& table, const std::string& text) {
    // A row counts once its line feed is found, so text after the last line feed is not looked at:
    // "a x\nb\nc x" searched for "x" gives just "a x". Rows come back without their line feed,
    // which the close-room test relies on when it takes a row's last six characters.
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string row = table.substr(start, end - start);
        if (row.find(text) != std::string::npos) rows.push_back(row);
    }
    return rows;
}

// gtest builds a new fixture object for each test, so each one gets a folder and a socket path of
// its own and no server meets the socket of another test.
class Control : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so the bodies can take a native
        // server for granted.
        if (!nativeServer()) GTEST_SKIP() << "Unix sockets of the native server";
    }
    // Has to stay declared above `socket`: members are initialised in the order of their
    // declaration, and the path is read out of the folder.
    ControlFolder folder;
    std::string socket = folder.socket();
};

// The reply to a room id of 128 characters tells the place found: "c" for the first in the room,
// "j" and the number of members already there for the others. So gina gets "c", hugo "j1", and the
// third connection "j2", although it has not given a name and is no member yet.
TEST_F(Control, ConnectionsShowStatesAndNeitherNamesNorRoomsUnlessAsked) {
    ServerProcess server({"--control", socket});
    Peer gina = rawMember(server, 'g', "c", "gina");
    Peer hugo = rawMember(server, 'g', "j1", "hugo");
    EXPECT_EQ(expectLine(gina), "* hugo joined the room\n");
    Peer waiting = connectTo(server.address());
    waiting.send(std::string(128, 'g'));  // at the name prompt from now on
    EXPECT_EQ(waiting.expectBytes(2), "j2");

    const CtlRun table = runCtl(socket, {"connections"});
    EXPECT_EQ(table.status, 0) << table.errors;
    EXPECT_TRUE(table.output.starts_with("ID  ADDRESS")) << table.output;
    EXPECT_EQ(rowsWith(table.output, "chatting").size(), 2u) << table.output;
    EXPECT_EQ(rowsWith(table.output, "prompt").size(), 1u) << table.output;
    // The run of g's is a stretch of the room's id, far shorter than its 128 characters, so an id
    // shown cut off would be caught as well as a whole one.
    for (const std::string secret : {"gina", "hugo", "ggggggggggggggggg"}) {
        EXPECT_EQ(table.output.find(secret), std::string::npos) << secret << " in " << table.output;
    }
    // The three share one room, shown as the same few digits.
    const std::regex row(R"((\d+) +127\.0\.0\.1:\d+ +no +(chatting|prompt) +0 +([0-9a-f]{6})\n)");
    // Equal digests fall together in the set. A size of one thus says that at least one row had
    // the expected form and that all rows of that form showed the same six digits.
    std::set<std::string> digests;
    for (auto match = std::sregex_iterator(table.output.begin(), table.output.end(), row);
         match != std::sregex_iterator(); ++match) {
        digests.insert((*match)[3]);
    }
    EXPECT_EQ(digests.size(), 1u) << table.output;

    const CtlRun named = runCtl(socket, {"--json", "connections", "--names"});
    EXPECT_EQ(named.status, 0) << named.errors;
    // The digits taken from the table are looked for in the JSON answer, which ties the two forms
    // together: a room has the same short digest in both. The name now shows because --names asked
    // for it.
    EXPECT_NE(named.output.find("\"state\":\"chatting\",\"waiting\":0,\"room\":\"" + *digests.begin() +
                                "\",\"name\":\"gina\"}"),
              std::string::npos)
        << named.output;
    EXPECT_NE(named.output.find("\"state\":\"prompt\""), std::string::npos) << named.output;
    // The connection at the prompt has no name to give, and the JSON says so with null instead of
    // leaving the field out or sending an empty string.
    EXPECT_NE(named.output.find("\"name\":null"), std::string::npos) << named.output;
    EXPECT_EQ(server.stop(), 0);
}

// The option reaches the answers of ctl as well as the log: the address field stays in the JSON
// but holds "-". The check is made on that answer, with a member connected so that there is an
// address to hide.
TEST_F(Control, TheLogNamesNoAddressWhenToldNotTo) {
    ServerProcess server({"--control", socket, "--no-log-addresses"});
    Peer gina = rawMember(server, 'g', "c", "gina");
    const CtlRun table = runCtl(socket, {"--json", "connections"});
    EXPECT_EQ(table.status, 0) << table.errors;
    EXPECT_NE(table.output.find("\"address\":\"-\""), std::string::npos) << table.output;
    EXPECT_EQ(table.output.find("127.0.0.1"), std::string::npos) << table.output;
    EXPECT_EQ(server.stop(), 0);
}

// The reason is given as separate words, as a shell would pass them, and the server's notice joins
// them with single spaces: "spamming" and "links" become "spamming links". An empty vector means
// no reason, and then the notice has no colon either. The notice is kept without its line feed,
// which the test adds.
struct KickCase {
    std::vector<std::string> reason;
    std::string notice;
};

class Kick : public Control, public testing::WithParamInterface<KickCase> {};

// Connection ids count up from 1 in the order of connecting, so ann is 1, bob 2 and cat 3, and
// `kick 2` means bob. The members must therefore be connected in this order.
TEST_P(Kick, TheRoomAndTheMemberHearItAndNoLeaveFollows) {
    ServerProcess server({"--control", socket});
    Peer ann = rawMember(server, 'k', "c", "ann");
    Peer bob = rawMember(server, 'k', "j1", "bob");
    Peer cat = rawMember(server, 'k', "j2", "cat");
    // The join notices are read off first. What each member reads next is then the removal itself,
    // and a stray line in between would fail the comparison.
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    EXPECT_EQ(expectLine(ann), "* cat joined the room\n");
    EXPECT_EQ(expectLine(bob), "* cat joined the room\n");

    std::vector<std::string> words{"kick", "2"};
    // Without a reason nothing is appended and the command stays `kick 2`; with one it becomes
    // `kick 2 spamming links`.
    words.insert(words.end(), GetParam().reason.begin(), GetParam().reason.end());
    const CtlRun kick = runCtl(socket, words);
    EXPECT_EQ(kick.status, 0) << kick.errors;
    EXPECT_EQ(kick.output, "connection 2 removed\n");
    // Reading until the close and comparing the whole text shows three things at once: the notice
    // came, nothing else did, and the connection was then closed.
    EXPECT_EQ(bob.readUntilClosed(), GetParam().notice + "\n");
    EXPECT_EQ(expectLine(ann), GetParam().notice + "\n");
    EXPECT_EQ(expectLine(cat), GetParam().notice + "\n");
    // Once it is gone, a leave told too would come before this.
    EXPECT_TRUE(server.errorOutputHolds(" closed by the operator\n"));
    // A message from cat is used as a marker. Ann reads lines in order, so finding it right after
    // the removal notice shows that no separate leave was told for bob.
    cat.send("still here\n");
    EXPECT_EQ(expectLine(ann), "cat: still here\n");
    const std::string log = logText(server.rawErrorOutput(), true);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"((^|\n)gocl-server: connection 2 from 127\.0\.0\.1:\d+ closed by the operator\n)")))
        << log;
    EXPECT_NE(log.find("control: connection 2 removed from its room"), std::string::npos) << log;
    // The log speaks of the removed member by connection id and address; the name shown to the
    // room must not appear in it.
    EXPECT_EQ(log.find("bob"), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reasons, Kick,
                         testing::Values(KickCase{{}, "* bob was removed by the operator"},
                                         KickCase{{"spamming", "links"},
                                                  "* bob was removed by the operator: spamming links"}),
                         [](const testing::TestParamInfo<KickCase>& kick) {
                             return kick.param.reason.empty() ? std::string("WithoutAReason")
                                                              : std::string("WithAReason");
                         });

// Ann and bob in a room, bob's system taking little and sent more than it
// takes, so that whatever ends bob finds lines still queued for him.
class BackedUpMember : public Control {
protected:
    // Control options go in front of the test's own. The server has to be running before the
    // members connect, and ann has to be first so that bob is connection 2, the id the tests
    // remove. The 60 lines reach bob with "ann: " before them, 206 bytes each with the line feed,
    // about 12 KB in all, while bob reads nothing.
    void start(std::vector<std::string> options) {
        options.insert(options.begin(), {"--control", socket});
        server.emplace(std::move(options));
        ann = rawMember(*server, 'r', "c", "ann");
        bob = rawMember(*server, 'r', "j1", "bob", 1024);
        EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
        // Enough to fill what bob's system takes, not the server's own.
        for (int i = 0; i < 60; ++i) ann.send(lineSent + "\n");
        // Gives the server time to pass the lines on until bob's system stops taking them; a
        // removal sent sooner could find nothing waiting yet.
        std::this_thread::sleep_for(300ms);
    }
    // A line of one repeated letter and known length lets a test check that the last line before a
    // notice arrived uncut.
    const std::string lineSent = std::string(200, 'x');
    // Held in an optional because the options are not known until start() is called. Being
    // declared before the two peers, it is destroyed after them.
    std::optional<ServerProcess> server;
    Peer ann;
    Peer bob;
};

// A removed member whose system takes nothing more is closed once the drain
// limit has passed since its removal, its name free again; the stall limit,
// far away here, is not what ends it.
TEST_F(BackedUpMember, IsClosedWithinTheDrainLimitOfItsRemoval) {
    // The two limits are set far apart so that the time taken tells which one acted: a close
    // within 5 s fits the drain limit of 1 s and cannot come from the stall limit of 120 s.
    start({"--drain-ms", "1000", "--stall-ms", "120000"});
    const auto kicked = Clock::now();
    const CtlRun kick = runCtl(socket, {"kick", "2"});
    EXPECT_EQ(kick.status, 0) << kick.errors;
    EXPECT_TRUE(server->errorOutputHolds(" closed by the operator\n"));
    EXPECT_LT(Clock::now() - kicked, 5s) << "the removed member stayed";
    // Ann is still connected, so the table has a row; what must be gone is any row in the draining
    // state.
    EXPECT_EQ(rowsWith(runCtl(socket, {"connections"}).output, "draining").size(), 0u);
    // Joining under the name bob with the reply "j1" shows both that the name is free and that ann
    // alone is counted in the room.
    Peer newcomer = rawMember(*server, 'r', "j1", "bob");
    EXPECT_EQ(server->stop([](const std::string&) {}), 0);
}

// A member already on its way out (here, the server's drain) is not cut
// short by a removal: the answer says so, and it still gets its notice.
TEST_F(BackedUpMember, AlreadyLeavingIsNotRemovedAgain) {
    // Three seconds of drain leave time for the removal to be asked and answered while bob, who is
    // not reading yet, still holds the server in its drain.
    start({"--drain-ms", "3000"});
    ::kill(server->pid(), SIGTERM);
    // The signal is handled in the server's own time. Waiting for its log line makes sure that the
    // drain has begun before the removal is asked for; otherwise bob could still be removed in the
    // ordinary way.
    EXPECT_TRUE(server->errorOutputHolds("stopping"));
    const CtlRun first = runCtl(socket, {"kick", "2"});
    EXPECT_EQ(first.status, 1) << first.output;
    EXPECT_EQ(first.errors, "gocl-server ctl: connection 2 is leaving already\n");
    // Bob starts to read here, which lets the queued lines through. The shutdown notice has to be
    // the last of them, and no removal notice may be among them, since the removal was refused.
    const std::string rest = bob.readUntilClosed();
    EXPECT_TRUE(rest.ends_with("* the server is shutting down\n"))
        << rest.substr(rest.size() > 200 ? rest.size() - 200 : 0);
    EXPECT_EQ(rest.find("removed by the operator"), std::string::npos);
    EXPECT_EQ(server->awaitExit([](const std::string&) {}), 0);
}

// The other way round: a member removed just before the server stops still
// gets its removal notice last, whole, and no shutdown notice after it.
TEST_F(BackedUpMember, RemovedBeforeTheServerStopsGetsItsNoticeWhole) {
    start({"--drain-ms", "3000"});
    // The answer to the removal is awaited before the signal is sent, which fixes the order of the
    // two. Swapped, this would be the case of a member already leaving.
    EXPECT_EQ(runCtl(socket, {"kick", "2"}).status, 0);
    ::kill(server->pid(), SIGTERM);
    const std::string rest = bob.readUntilClosed();
    // The expected ending starts with the full text of the last chat line, so a line cut in the
    // middle fails too. Anything after the removal notice, such as a shutdown notice, would also
    // break the match.
    EXPECT_TRUE(rest.ends_with(lineSent + "\n* bob was removed by the operator\n"))
        << rest.substr(rest.size() > 300 ? rest.size() - 300 : 0);
    EXPECT_EQ(server->awaitExit([](const std::string&) {}), 0);
}

TEST_F(Control, AConnectionStillJoiningIsClosedAtOnce) {
    ServerProcess server({"--control", socket});
    Peer silent = connectTo(server.address());
    // A connect can succeed in the system before the server has accepted the connection and given
    // it an id. The log line shows that id 1 exists, so the removal cannot come too early.
    EXPECT_TRUE(server.errorOutputHolds("connection 1 from"));
    const CtlRun kick = runCtl(socket, {"kick", "1"});
    EXPECT_EQ(kick.status, 0) << kick.errors;
    // With no room joined there is nobody to tell, so the answer says "closed" where a member
    // would be "removed", and the peer reads no byte before the end.
    EXPECT_EQ(kick.output, "connection 1 closed\n");
    EXPECT_EQ(silent.readUntilClosed(), "");
    EXPECT_EQ(server.stop(), 0);
}

// The two members are in different rooms, a and b, so the count of 2 is across rooms. The words
// are joined with spaces, and the log keeps the whole text of an announcement, unlike the reason
// for a ban.
TEST_F(Control, AnAnnouncementReachesEveryRoom) {
    ServerProcess server({"--control", socket});
    Peer ann = rawMember(server, 'a', "c", "ann");
    Peer bob = rawMember(server, 'b', "c", "bob");
    const CtlRun told = runCtl(socket, {"announce", "maintenance", "at", "noon"});
    EXPECT_EQ(told.status, 0) << told.errors;
    EXPECT_EQ(told.output, "told 2 members\n");
    EXPECT_EQ(expectLine(ann), "* maintenance at noon\n");
    EXPECT_EQ(expectLine(bob), "* maintenance at noon\n");
    EXPECT_TRUE(server.errorOutputHolds("control: announced to 2 members: maintenance at noon\n"));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Control, AClosedRoomsMembersAreToldAndClosedAndOtherRoomsGoOn) {
    ServerProcess server({"--control", socket});
    Peer ann = rawMember(server, 'r', "c", "ann");
    Peer bob = rawMember(server, 'r', "j1", "bob");
    // Reading the join notice here leaves the closing notice as the one thing ann has yet to read,
    // so the whole rest can be compared below.
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    Peer cat = rawMember(server, 's', "c", "cat");
    Peer dan = rawMember(server, 's', "j1", "dan");
    EXPECT_EQ(expectLine(cat), "* dan joined the room\n");

    // By the digits the list shows for the room, then by its id.
    const CtlRun listed = runCtl(socket, {"connections"});
    const std::vector<std::string> rows = rowsWith(listed.output, "chatting");
    // This is an ASSERT because the next step indexes the first row; the test has to end here if
    // the table is not as expected.
    ASSERT_EQ(rows.size(), 4u) << listed.output;
    // The room is the last column and the row has lost its line feed, so the last six characters
    // are its digits. The first row must belong to room r, whose members connected first, since
    // the checks that follow expect ann and bob to be closed.
    const std::string digits = rows[0].substr(rows[0].size() - 6);
    const CtlRun closed = runCtl(socket, {"close-room", digits});
    EXPECT_EQ(closed.status, 0) << closed.errors;
    EXPECT_EQ(closed.output, "closed the room's 2 connections\n");
    EXPECT_EQ(ann.readUntilClosed(), "* the room was closed by the operator\n");
    EXPECT_EQ(bob.readUntilClosed(), "* the room was closed by the operator\n");
    // Cat's next line being dan's message shows that room s kept its members and heard nothing of
    // the other room's closing.
    dan.send("we go on\n");
    EXPECT_EQ(expectLine(cat), "dan: we go on\n");

    // The full id is accepted in place of the digits. The log then tells of the closing without
    // the id, which is checked after the server's own line about it has appeared.
    const CtlRun byId = runCtl(socket, {"close-room", std::string(128, 's')});
    EXPECT_EQ(byId.status, 0) << byId.errors;
    EXPECT_EQ(cat.readUntilClosed(), "* the room was closed by the operator\n");
    EXPECT_TRUE(server.errorOutputHolds("control: a room closed, 2 connections told\n"));
    EXPECT_EQ(server.rawErrorOutput().find(std::string(128, 's')), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// Status 1 goes with a request the server refused, and the test then looks for the same text in
// the server's log. Status 2 goes with command lines that ctl itself turns down, for which no log
// line is looked for.
struct Refusal {
    std::vector<std::string> words;
    int status;
    std::string error;  // on standard error
};

class Refused : public Control, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, WithItsTextAndStatus) {
    ServerProcess server({"--control", socket});
    Peer ann = rawMember(server, 'x', "c", "ann");
    const CtlRun run = runCtl(socket, GetParam().words);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.output, "");
    // The comparison is with the start of the output, so ctl may print more after the first line;
    // the error itself must be complete up to its line feed.
    EXPECT_TRUE(run.errors.starts_with("gocl-server ctl: " + GetParam().error + "\n")) << run.errors;
    if (GetParam().status == 1) {
        EXPECT_TRUE(server.errorOutputHolds(" refused: " + GetParam().error + "\n"));
    }
    // Nothing reached the member.
    ann.send("after\n");
    // Bob's reply "j1" needs ann to be in the room still, and her first unread line being his join
    // shows that no announcement or notice got to her before it.
    Peer bob = rawMember(server, 'x', "j1", "bob");
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    testing::Values(
        Refusal{{"kick", "7"}, 1, "no connection 7"}, Refusal{{"kick", "one"}, 1, "not a connection's id: one"},
        Refusal{{"kick"}, 1, "kick needs a connection's id"},
        Refusal{{"kick", "1", "bad\x1b[2Jreason"}, 1, "the reason holds a control character"},
        Refusal{{"announce", "\x1b]0;title\x07"}, 1, "the text holds a control character"},
        Refusal{{"announce"}, 1, "announce needs a text"},
        Refusal{{"announce", "--cluster"}, 1, "announce needs a text"},
        Refusal{{"announce", "--cluster", "bad\x1b[2Jtext"}, 1, "the text holds a control character"},
        Refusal{{"announce", "--cluster", "maintenance"},
                1,
                "not sent cluster-wide: this server shares its rooms with no other (no --redis)"},
        Refusal{{"close-room", "nowhere"}, 1, "no such room on this node"},
        Refusal{{"connections", "--all"}, 1, "connections takes only --names"},
        Refusal{{"shutdown"},
                1,
                "unknown verb shutdown (connections, kick, announce, close-room, reload, ban, unban, bans)"},
        Refusal{{"reload", "now"}, 1, "reload takes no argument"},
        Refusal{{"ban"}, 1, "ban needs an address or a network"},
        Refusal{{"ban", "127.0.0.1/8"}, 1, "not an address or network: 127.0.0.1/8"},
        Refusal{{"ban", "localhost"}, 1, "not an address or network: localhost"},
        Refusal{{"ban", "127.0.0.0/8", "5x"}, 1, "not a duration: 5x (a number and s, m, h or d: 90s, 30m, 2h, 7d)"},
        Refusal{{"ban", "127.0.0.0/8", "0s"}, 1, "not a duration: 0s (a number and s, m, h or d: 90s, 30m, 2h, 7d)"},
        Refusal{{"ban", "127.0.0.0/8", "9999d"}, 1, "a duration of at most 3650d"},
        Refusal{{"ban", "127.0.0.0/8", "2h", "bad\x1b[2Jreason"}, 1, "the reason holds a control character"},
        Refusal{{"unban", "10.0.0.0/8"}, 1, "no ban on 10.0.0.0/8"},
        Refusal{{"unban", "10.0.0.0/33"}, 1, "not an address or network: 10.0.0.0/33"},
        Refusal{{"bans", "--all"}, 1, "bans takes no argument"},
        Refusal{{"announce", std::string(5000, 'a')}, 1, "the request is longer than 4096 bytes"},
        Refusal{{}, 2, "no verb given"}, Refusal{{"--verbose", "connections"}, 2, "unknown option --verbose"},
        Refusal{{"announce", "two\tcolumns"}, 2, "an argument holds a tab or a line feed"}),
    [](const testing::TestParamInfo<Refusal>& refusal) { return "Case" + std::to_string(refusal.index); });

// The operator's settings file, written whole.
std::string writeSettings(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the path is returned and a server started or reloaded next reads it whole.
    // Truncating makes a second call replace the earlier text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
}

TEST_F(Control, AReloadAnswersWithWhatChanged) {
    const std::string path = writeSettings(socket + ".conf", "max-per-address = 4\n");
    ServerProcess server({"--config", path, "--control", socket});
    Peer ann = rawMember(server, 'v', "c", "ann");
    // Changing the file does nothing by itself; the new limit is read when the reload is asked
    // for.
    writeSettings(path, "max-per-address = 1\n");
    const CtlRun run = runCtl(socket, {"reload"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "setting max-per-address: 4 -> 1\n");
    EXPECT_TRUE(server.errorOutputHolds("control: reload asked, 1 line said\n"));
    // It took: a second connection from ann's address is one too many.
    Peer bob = connectTo(server.address());
    // Ann fills the one place there now is and keeps it, since the lower limit is applied to
    // newcomers. Bob is closed without a byte.
    EXPECT_EQ(bob.readUntilClosed(), "");
    ann.send("still here\n");
    // The file is unchanged since the last reload, so no setting is reported. What remains is the
    // line about TLS files, and the reload still counts as a success.
    const CtlRun json = runCtl(socket, {"--json", "reload"});
    EXPECT_EQ(json.status, 0) << json.errors;
    EXPECT_EQ(json.output,
              "{\"reloaded\":true,\"lines\":[\"hang-up signal: no TLS files to load again, serving on\"]}\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// A MOTD that no longer loads stays as it was, and the answer's status says
// the reload did not take whole.
TEST_F(Control, AReloadThatKeptAnOldFileSaysSoAndFails) {
    // The MOTD is good when the server starts and is broken afterwards by an escape character. The
    // setting is changed at the same time, to show that one part of a reload can be taken while
    // the other is kept as it was.
    const std::string motd = writeSettings(socket + ".motd", "be kind\n");
    const std::string path = writeSettings(socket + ".conf", "max-per-address = 4\n");
    ServerProcess server({"--config", path, "--control", socket, "--motd", motd});
    writeSettings(path, "max-per-address = 3\n");
    writeSettings(motd, "be \x1b[2Jkind\n");
    const CtlRun run = runCtl(socket, {"reload"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    // The start and the end of the message are checked and the part between is left open. The
    // change from 4 to 3 must be reported although the status is 1.
    EXPECT_TRUE(run.errors.starts_with("gocl-server ctl: reloaded in part: setting max-per-address: 4 -> 3; "))
        << run.errors;
    EXPECT_TRUE(run.errors.ends_with("; newcomers are told the old one\n")) << run.errors;
    Peer ann = rawMember(server, 'w', "c", "ann");
    // A newcomer is the proof that the old text is still in use: it is sent on joining, after the
    // line that says who is here.
    EXPECT_EQ(expectLine(ann), "* be kind\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(Control, AReloadOfABrokenFileIsRefusedWithItsLine) {
    const std::string path = writeSettings(socket + ".conf", "max-per-address = 4\n");
    ServerProcess server({"--config", path, "--control", socket});
    writeSettings(path, "max-per-address = 1\nlog-level = loud\n");
    const CtlRun run = runCtl(socket, {"reload"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "gocl-server ctl: not reloaded: " + path + ":2: bad value for --log-level: loud\n");
    EXPECT_TRUE(server.errorOutputHolds("control: reload refused: not reloaded: " + path + ":2:"));
    // Nothing changed: four places still.
    Peer ann = rawMember(server, 'w', "c", "ann");
    // Bob comes from the same address as ann. Under the limit of 1 from the broken file he would
    // be turned away, so his joining shows that 4 still holds.
    Peer bob = rawMember(server, 'w', "j1", "bob");
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// As rawMember, from `source`.
Peer memberFrom(const std::string& source, const ServerProcess& server, char room, const std::string& roomReply,
                const std::string& name) {
    Peer peer = connectFrom(source, server.address());
    peer.send(std::string(128, room));
    // An empty `roomReply`: any count of members.
    const std::string reply = peer.expectBytes(roomReply.empty() ? 2 : roomReply.size());
    // Two bytes are read in this case, "j" and one digit. The room must therefore have a member
    // already, or the reply would be "c", and fewer than ten of them.
    if (roomReply.empty()) {
        EXPECT_EQ(reply[0], 'j') << reply;
    } else {
        EXPECT_EQ(reply, roomReply);
    }
    peer.send(name);
    EXPECT_EQ(peer.expectBytes(4), "okay");
    // This line is taken off here so that the caller's next read gives what happened after the
    // join.
    expectLine(peer);  // who is here
    return peer;
}

TEST_F(Control, ABanRemovesTheNetworksMembersAndRefusesItsNewcomers) {
    ServerProcess server({"--control", socket});
    Peer ann = rawMember(server, 'n', "c", "ann");
    Peer bob = memberFrom("127.0.0.2", server, 'n', "j1", "bob");
    Peer cat = memberFrom("127.0.0.3", server, 'n', "j2", "cat");
    // This one shares its address with cat but has sent no room id. The ban has to treat it as a
    // connection and not as a member: it is counted apart and closed without a notice.
    Peer waiting = connectFrom("127.0.0.3", server.address());  // not yet a member
    EXPECT_EQ(expectLine(ann), "* bob joined the room\n");
    EXPECT_EQ(expectLine(ann), "* cat joined the room\n");
    EXPECT_EQ(expectLine(bob), "* cat joined the room\n");
    // The ban must find all four connections. Waiting for the fourth in the log keeps the count of
    // closed connections from depending on how fast the server accepts.
    EXPECT_TRUE(server.errorOutputHolds("connection 4 from 127.0.0.3:"));

    const CtlRun ban = runCtl(socket, {"ban", "127.0.0.2/31", "flooding", "the", "room"});
    // A /31 leaves one bit free, so the network holds the addresses ending in .2 and .3: bob, cat
    // and the waiting connection. Ann's ends in .1 and dan's below in .4, both outside it.
    EXPECT_EQ(ban.status, 0) << ban.errors;
    EXPECT_EQ(ban.output,
              "banned 127.0.0.2/31 for good: 2 members removed, 1 connection closed; kept in memory only (no "
              "--state-dir)\n");
    // Just the end is compared for bob and cat, because either may hear of the other's removal
    // before its own connection closes.
    EXPECT_TRUE(bob.readUntilClosed().ends_with("* bob was removed by the operator: flooding the room\n"));
    EXPECT_TRUE(cat.readUntilClosed().ends_with("* cat was removed by the operator: flooding the room\n"));
    EXPECT_EQ(waiting.readUntilClosed(), "");
    // Collected in a set because the order of the two removals is not part of what is promised;
    // both must be told, and each in full.
    const std::set<std::string> heard{expectLine(ann), expectLine(ann)};
    EXPECT_EQ(heard, (std::set<std::string>{"* bob was removed by the operator: flooding the room\n",
                                            "* cat was removed by the operator: flooding the room\n"}));

    // A newcomer from the network is closed before it is read; one from
    // elsewhere is served, and ann chats on.
    Peer again = connectFrom("127.0.0.3", server.address());
    again.send(std::string(128, 'n'));
    EXPECT_EQ(again.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 127.0.0.3: its network is banned (ctl ban)\n"));
    // Those removed may still be leaving the room's count.
    Peer dan = memberFrom("127.0.0.4", server, 'n', "", "dan");
    EXPECT_EQ(expectLine(ann), "* dan joined the room\n");
    ann.send("still here\n");
    EXPECT_EQ(expectLine(dan), "ann: still here\n");
    const std::string log = logText(server.rawErrorOutput(), true);
    // The log says that there was a reason without giving it, while the members are told it in
    // full.
    EXPECT_NE(log.find("control: 127.0.0.2/31 banned for good, with a reason; 2 members removed, 1 connection "
                       "closed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("flooding"), std::string::npos) << "the reason stays out of the log";
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

// Behind a balancer, the client its PROXY header names is the one judged,
// never the balancer, whose other clients stay.
TEST_F(Control, ABanJudgesTheClientABalancerNames) {
    // Connections from this address must open with a PROXY header, and every peer in this test
    // comes from it. The server can tell them apart by what their headers say alone.
    ServerProcess server({"--control", socket, "--proxy-from", "127.0.0.1/32"});
    // Builds a version 1 header: protocol, source address, destination address, source port,
    // destination port, ended by CR LF. The source is the client being played; the destination
    // stands for the server.
    const auto header = [](const std::string& client, int port) {
        return "PROXY TCP4 " + client + " 127.0.0.1 " + std::to_string(port) + " 7451\r\n";
    };
    // The header has to be the first thing on the connection, so joining is kept apart from
    // connecting: each peer sends its header and is then led through room id and name.
    const auto join = [](Peer& peer, const std::string& roomReply, const std::string& name) {
        peer.send(std::string(128, 'p'));
        EXPECT_EQ(peer.expectBytes(roomReply.size()), roomReply) << name;
        peer.send(name);
        EXPECT_EQ(peer.expectBytes(4), "okay") << name;
        expectLine(peer);
    };
    Peer far = connectTo(server.address());
    far.send(header("203.0.113.7", 50001));
    join(far, "c", "far");
    Peer near = connectTo(server.address());
    near.send(header("198.51.100.9", 50002));
    join(near, "j1", "near");
    EXPECT_EQ(expectLine(far), "* near joined the room\n");
    // The /24 covers every address beginning with 203.0.113, so it takes in far and the later
    // newcomer ending in .8. Near and other are outside it and must stay served.
    const CtlRun ban = runCtl(socket, {"ban", "203.0.113.0/24"});
    EXPECT_EQ(ban.status, 0) << ban.errors;
    EXPECT_TRUE(ban.output.starts_with("banned 203.0.113.0/24 for good: 1 member removed, 0 connections closed"))
        << ban.output;
    EXPECT_EQ(far.readUntilClosed(), "* far was removed by the operator\n");
    EXPECT_EQ(expectLine(near), "* far was removed by the operator\n");
    // Gone from the room's count once it is closed.
    EXPECT_TRUE(server.errorOutputHolds("connection 1 from 203.0.113.7:50001 closed by the operator\n"));
    Peer again = connectTo(server.address());
    // The header and the room id go out together, as a client in a hurry would send them. The
    // address in the header decides, and the peer is closed without a reply to the id.
    again.send(header("203.0.113.8", 50003) + std::string(128, 'p'));
    EXPECT_EQ(again.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from 203.0.113.8: its network is banned (ctl ban)\n"));
    Peer other = connectTo(server.address());
    other.send(header("198.51.100.10", 50004));
    // The reply "j1" counts near alone, which holds because the wait above made sure that far had
    // left the room.
    join(other, "j1", "other");
    EXPECT_EQ(expectLine(near), "* other joined the room\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(Control, ABanEndsByItself) {
    ServerProcess server({"--control", socket, "--no-log-addresses"});
    // A bare address is taken as a network of one, shown as /32 in the answers.
    const CtlRun ban = runCtl(socket, {"ban", "127.0.0.2", "2s"});
    EXPECT_EQ(ban.status, 0) << ban.errors;
    EXPECT_TRUE(ban.output.starts_with("banned 127.0.0.2/32 for 2s: 0 members removed")) << ban.output;
    // Taken after the answer to the ban, so this moment is no earlier than the ban's start.
    // Waiting 2.5 s from here is then past the 2 s whatever the answer itself took.
    const auto banned = Clock::now();
    Peer refused = connectFrom("127.0.0.2", server.address());
    EXPECT_EQ(refused.readUntilClosed(), "");
    EXPECT_TRUE(server.errorOutputHolds("refused a connection from an address: its network is banned (ctl ban)\n"));
    const CtlRun listed = runCtl(socket, {"bans"});
    // The time left may read 1s or 2s, depending on how much of the first second is gone. A ban
    // without a reason shows "-" in that column.
    EXPECT_TRUE(std::regex_match(listed.output, std::regex("NETWORK +LEFT +REASON\n127\\.0\\.0\\.2/32 +[12]s +-\n")))
        << listed.output;
    std::this_thread::sleep_until(banned + 2500ms);
    // The reply "c" shows that the room is new: the refused connection never got as far as one.
    // The list is then empty but for its header, so the ended ban is not shown either.
    Peer served = memberFrom("127.0.0.2", server, 'e', "c", "eve");
    EXPECT_EQ(runCtl(socket, {"bans"}).output, "NETWORK  LEFT  REASON\n");
    const std::string log = logText(server.rawErrorOutput(), true);
    EXPECT_NE(log.find("control: a network banned for 2s; 0 members removed"), std::string::npos) << log;
    // The address is kept out of the log by --no-log-addresses, even though the answers to the
    // operator's own commands name it.
    EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << log;
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(Control, BansAreKeptAcrossARestartUntilLifted) {
    // The folder is made by the test before the server is told of it, and both servers below are
    // given the same one.
    const std::string state = socket + "-state";
    std::filesystem::create_directory(state);
    {
        // The inner scope ends the first server before the second starts. They use the same
        // control socket and the same folder, so they must not overlap.
        ServerProcess server({"--control", socket, "--state-dir", state});
        const CtlRun ban = runCtl(socket, {"ban", "127.0.0.2", "7d", "spam"});
        EXPECT_EQ(ban.status, 0) << ban.errors;
        EXPECT_EQ(ban.output, "banned 127.0.0.2/32 for 7d: 0 members removed, 0 connections closed\n");
        // A second ban, without a duration, gives the list and the file an entry of the other
        // kind: one that has no end.
        EXPECT_EQ(runCtl(socket, {"ban", "10.1.0.0/16"}).status, 0);
        EXPECT_EQ(server.stop(), 0);
    }
    ServerProcess server({"--control", socket, "--state-dir", state});
    EXPECT_TRUE(server.errorOutputHolds("bans kept in " + state + "/bans: 2 bans\n"));
    Peer refused = connectFrom("127.0.0.2", server.address());
    EXPECT_EQ(refused.readUntilClosed(), "");
    const CtlRun listed = runCtl(socket, {"bans"});
    // Within the second it was made, or just past.
    EXPECT_TRUE(
        std::regex_match(listed.output, std::regex("NETWORK       LEFT      REASON\n127\\.0\\.0\\.2/32  "
                                                   "(7d    |6d 23h)    spam\n10\\.1\\.0\\.0/16   for good  -\n")))
        << listed.output;
    // The time left is in seconds here. Seven days are 604800, and the pattern accepts 600000 to
    // 609999, so the test may take its time without failing. A ban for good has null instead of a
    // number, and no reason is an empty string.
    const CtlRun json = runCtl(socket, {"--json", "bans"});
    EXPECT_TRUE(
        std::regex_match(json.output, std::regex(R"(\{"bans":\[\{"network":"127\.0\.0\.2/32","left":60\d{4},)"
                                                 R"("reason":"spam"\},\{"network":"10\.1\.0\.0/16","left":null,)"
                                                 R"("reason":""\}\]\}\n)")))
        << json.output;
    // The network must be named as it was banned: the bare address and its /32 form are the same
    // ban.
    const CtlRun lifted = runCtl(socket, {"unban", "127.0.0.2/32"});
    EXPECT_EQ(lifted.status, 0) << lifted.errors;
    EXPECT_EQ(lifted.output, "unbanned 127.0.0.2/32\n");
    Peer served = memberFrom("127.0.0.2", server, 'k', "c", "kim");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
    // Read after the server has stopped. An entry is the network, its end and its reason with tabs
    // between; "-" stands for no end. The lifted ban must be gone from the file and the other one
    // still there.
    std::ifstream file(state + "/bans");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(text.find("127.0.0.2"), std::string::npos) << text;
    EXPECT_NE(text.find("10.1.0.0/16\t-\t\n"), std::string::npos) << text;
    std::filesystem::remove_all(state);
}

TEST_F(Control, ABansFileThatIsNotOneEndsTheStartAndIsKept) {
    const std::string state = socket + "-state";
    std::filesystem::create_directory(state);
    const std::string broken = "# bans\n127.0.0.2/32\tsoon\t\n";
    std::ofstream(state + "/bans", std::ios::binary) << broken;
    // Run as a plain process because it is expected to exit with an error and not to come up and
    // serve.
    ClientProcess refused(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--state-dir", state}});
    EXPECT_EQ(refused.waitForExit(), 1);
    EXPECT_NE(refused.errorOutput().find("gocl-server: cannot read the bans: " + state + "/bans:2: not a time: soon\n"),
              std::string::npos)
        << refused.errorOutput();
    std::ifstream file(state + "/bans", std::ios::binary);
    // Compared byte for byte: a start that failed must not have written an empty or partial list
    // over the operator's bans.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), broken);
    std::filesystem::remove_all(state);
}

// What stands where the server reads a file whole: nobody may hold the
// server with it, whatever it is.
enum class StandIn { fifo, tooLarge, folder };
// The settings and the MOTD are read again at each reload; the bans are read at the start. The
// test goes two different ways on this value.
enum class ReadFile { settings, motd, bans };

// The name is also the suffix of the test's name, so it has to be unique among the cases and made
// of letters, digits and underscores.
struct StandInCase {
    const char* name;
    ReadFile file;
    StandIn standIn;
    std::string why;  // after "PATH: "
};

// gtest finds this through the type's namespace and prints the case by its name; without it the
// raw bytes of the struct would be shown.
void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.name; }

// A reload that would wait on its file would keep the control socket from
// answering; one that does not answers at once.
constexpr auto reloadAnswerBound = 1s;

class FileStandIn : public Control, public testing::WithParamInterface<StandInCase> {
protected:
    // Puts the stand-in at `path`, with nobody writing to a FIFO.
    void standInAt(const std::string& path, std::size_t bound) {
        // Clears whatever is there, a file written earlier or nothing. mkfifo would fail on a path
        // that exists, and a folder cannot be made over a file.
        std::filesystem::remove_all(path);
        switch (GetParam().standIn) {
            case StandIn::fifo:
                // Opening a FIFO to read normally waits until someone opens it to write, which
                // here nobody does. A server that opened it in the plain way would hang.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
                return;
            case StandIn::tooLarge:
                // Past the bound in text of the kind it holds, so that the bound is what refuses it.
                std::ofstream(path, std::ios::binary) << std::string(std::min<std::size_t>(bound + 1, 1 << 20), 'x');
                // No more than 1 MiB is really written; a larger file is then grown to its size
                // with zeros. For the settings, 65537 bytes are written and this step is skipped;
                // for the bans the file is extended to 41600001 bytes.
                if (bound + 1 > (1 << 20)) std::filesystem::resize_file(path, bound + 1);
                return;
            case StandIn::folder:
                std::filesystem::create_directory(path);
                return;
        }
    }
    // Just the path; the folder is created in the cases about the bans and removed there again.
    std::string state = socket + "-state";
};

TEST_P(FileStandIn, IsRefusedWithItsReasonAndTheServerGoesOn) {
    const StandInCase& c = GetParam();
    if (c.file == ReadFile::bans) {
        // Read once, at the start, which it ends.
        std::filesystem::create_directory(state);
        const std::string bans = state + "/bans";
        // The bound has to be the server's own, the number its message gives, so that the file is
        // one byte too long and no more.
        standInAt(bans, 41600000);
        ClientProcess refused(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--state-dir", state}});
        EXPECT_EQ(refused.waitForExit(), 1) << "the start waited on " << bans;
        EXPECT_NE(refused.errorOutput().find("gocl-server: cannot read the bans: " + bans + ": " + c.why + "\n"),
                  std::string::npos)
            << refused.errorOutput();
        std::filesystem::remove_all(state);
        return;
    }
    const std::string settings = writeSettings(socket + ".conf", "max-per-address = 4\n");
    const std::string motd = writeSettings(socket + ".motd", "be kind\n");
    ServerProcess server({"--config", settings, "--motd", motd, "--control", socket});
    Peer ann = rawMember(server, 'f', "c", "ann");
    const std::string path = c.file == ReadFile::settings ? settings : motd;
    standInAt(path, c.file == ReadFile::settings ? 65536 : 4096);

    std::vector<std::string> command{GOCL_SERVER_PATH, "ctl", "--control", socket, "reload"};
    // Started directly so that the wait can be limited to the one second allowed; a status of -1
    // means that it had not ended by then.
    ClientProcess reload(ClientProcess::Command{command});
    const int status = reload.waitForExit(reloadAnswerBound);
    ASSERT_NE(status, -1) << "the reload waited on " << path;
    // The two files fail differently. Settings that cannot be read refuse the reload as a whole,
    // while an MOTD that cannot be read keeps its old text and leaves the rest of the reload
    // standing.
    const std::string said = c.file == ReadFile::settings
                                 ? "not reloaded: cannot read " + path + ": " + c.why
                                 : "cannot load the MOTD " + path + ": " + c.why + "; newcomers are told the old one";
    // Either way something was not taken, and the status says so.
    EXPECT_EQ(status, 1) << reload.errorOutput();
    EXPECT_NE((reload.output() + reload.errorOutput()).find(said), std::string::npos)
        << reload.output() << reload.errorOutput();
    EXPECT_TRUE(server.errorOutputHolds(said));
    // The loop is free: a newcomer joins, and is told the MOTD it had.
    Peer bob = connectTo(server.address());
    bob.send(std::string(128, 'f'));
    EXPECT_EQ(bob.expectBytes(2), "j1");
    bob.send("bob");
    EXPECT_EQ(bob.expectBytes(4), "okay");
    EXPECT_EQ(expectLine(bob), "* here: ann\n");
    EXPECT_EQ(expectLine(bob), "* be kind\n");
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileStandIn,
    testing::Values(StandInCase{"settings_fifo", ReadFile::settings, StandIn::fifo, "not a regular file"},
                    StandInCase{"settings_too_large", ReadFile::settings, StandIn::tooLarge, "more than 65536 bytes"},
                    StandInCase{"settings_folder", ReadFile::settings, StandIn::folder, "not a regular file"},
                    StandInCase{"motd_fifo", ReadFile::motd, StandIn::fifo, "not a regular file"},
                    StandInCase{"motd_too_large", ReadFile::motd, StandIn::tooLarge, "line 1: more than 4096 bytes"},
                    StandInCase{"motd_folder", ReadFile::motd, StandIn::folder, "not a regular file"},
                    StandInCase{"bans_fifo", ReadFile::bans, StandIn::fifo, "not a regular file"},
                    StandInCase{"bans_too_large", ReadFile::bans, StandIn::tooLarge, "longer than 41600000 bytes"},
                    StandInCase{"bans_folder", ReadFile::bans, StandIn::folder, "not a regular file"}),
    [](const testing::TestParamInfo<StandInCase>& param) { return std::string(param.param.name); });

TEST_F(Control, TheSocketIsTheOwnersAloneAndGoesWithTheServer) {
    ServerProcess server({"--control", socket});
    struct stat made {};
    // lstat looks at the path itself and would not follow a symbolic link, so what is checked is
    // the socket the server made. It is an ASSERT because the fields read next mean nothing if the
    // call fails.
    ASSERT_EQ(::lstat(socket.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    // The mask leaves the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    EXPECT_NE(server.output().find("gocl-server control socket at " + socket + "\n"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    // A server that stops in order takes its socket file with it; one that was killed cannot,
    // which is the case a later test covers.
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(Control, UnderTheServiceTheRuntimeFolderHoldsTheSocket) {
    // Cuts the file's name off the path again, since the environment variable names a folder and
    // the server adds "control" to it.
    const std::string folderOnly = socket.substr(0, socket.size() - std::string("/control").size());
    ::setenv("RUNTIME_DIRECTORY", (folderOnly + ":/nonexistent").c_str(), 1);
    // No --control is given, so the place can come from the environment alone. The variable may
    // list several folders with colons between; the first is the one used, and the second does not
    // exist. The child gets the environment when it is started, so the variable can be unset right
    // after and does not reach later tests.
    ServerProcess server;
    ::unsetenv("RUNTIME_DIRECTORY");
    const CtlRun run = runCtl(socket, {"connections"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // The header alone: nobody has joined, and the connection ctl makes to ask is not listed among
    // the members' connections.
    EXPECT_EQ(run.output, "ID  ADDRESS  TLS  STATE  WAITING  ROOM\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Control, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs ctl as another user, which takes root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ServerProcess server({"--control", socket});
    // The mode keeps others out already; opened to all, the peer check alone
    // still refuses them.
    std::filesystem::permissions(socket, std::filesystem::perms::all);
    // The last argument is put in front of the ctl command, so that setpriv starts it under the
    // other user and without groups.
    const CtlRun run = runCtl(socket, {"connections"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "gocl-server ctl: refused: uid 65534 is neither root nor the server's user\n");
    EXPECT_EQ(
        server.stop("gocl-server: control socket: a peer refused: uid 65534 is neither root nor the server's user\n"),
        0);
}

// A user of no group of the server's, under each set of groups setpriv
// gives it, against a socket shared with the operators' group.
struct GroupCase {
    // Names the case in the messages of a failed check, since all cases run inside one test.
    std::string what;
    std::vector<std::string> groups;  // setpriv's words for them; GROUP: the operators' id
    // Whether the server lets this set of groups in, both with the file's own mode and with the
    // socket opened to all.
    bool answered;
};

TEST_F(Control, TheOperatorsGroupIsLetInByItsFirstOrAnyGroupAndNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs ctl as another user, which takes root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // A group of the system's that the user below is not of.
    const ::group* operators = ::getgrgid(1);
    if (operators == nullptr) GTEST_SKIP() << "no group 1 to share the socket with";
    const std::string name = operators->gr_name;
    const std::string gid = std::to_string(operators->gr_gid);
    const std::string path = writeSettings(socket + ".conf", "control-group = " + name + "\n");
    ServerProcess server({"--config", path, "--control", socket});
    struct stat made {};
    ASSERT_EQ(::lstat(socket.c_str(), &made), 0);
    // With a group set the mode gains read and write for it, and the file belongs to that group;
    // others still get nothing.
    EXPECT_EQ(made.st_mode & 0777, 0660u);
    EXPECT_EQ(made.st_gid, operators->gr_gid);

    // The operators' group is tried as the first group, as the one supplementary group, and in the
    // middle of several, so that a check which looks at just the first entry of the list fails.
    // The last two cases lack it altogether.
    const std::vector<GroupCase> cases{
        {"its first group", {"--regid=" + gid, "--clear-groups"}, true},
        {"a supplementary group", {"--regid=65534", "--groups=" + gid}, true},
        {"one group among others", {"--regid=65534", "--groups=3," + gid + ",4"}, true},
        {"no group", {"--regid=65534", "--clear-groups"}, false},
        {"other groups", {"--regid=65534", "--groups=3,4"}, false},
    };
    // Runs the same question each time as uid 65534; what differs is the groups alone, so a
    // different outcome can be put down to them.
    const auto ask = [&](const GroupCase& c) {
        std::vector<std::string> before{"setpriv", "--reuid=65534"};
        before.insert(before.end(), c.groups.begin(), c.groups.end());
        return runCtl(socket, {"connections"}, before);
    };
    // The file's mode keeps the others out; opened to all, the peer check
    // alone does.
    for (const bool openToAll : {false, true}) {
        // The second round takes the file's mode out of the way. The five cases must come out the
        // same as before, now decided by the server itself.
        if (openToAll) std::filesystem::permissions(socket, std::filesystem::perms::all);
        for (const GroupCase& c : cases) {
            const CtlRun run = ask(c);
            if (c.answered) {
                EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
                EXPECT_EQ(run.output, "ID  ADDRESS  TLS  STATE  WAITING  ROOM\n") << c.what;
                continue;
            }
            EXPECT_EQ(run.status, 1) << c.what;
            EXPECT_EQ(run.output, "") << c.what;
            // Who refuses shows in the text. With the mode closed, ctl cannot even connect and
            // reports the system's error; with it open, the server answers and names the user and
            // the group.
            const std::string refused = openToAll ? "gocl-server ctl: refused: uid 65534 is neither root nor the "
                                                    "server's user, nor of the group " +
                                                        name + "\n"
                                                  : "gocl-server ctl: cannot reach " + socket + ": Permission denied\n";
            EXPECT_EQ(run.errors, refused) << c.what;
        }
    }
    EXPECT_EQ(server.stop([](const std::string&) {}), 0);
}

TEST_F(Control, AnOperatorsGroupThatDoesNotExistEndsTheStart) {
    ClientProcess server(ClientProcess::Command{
        {GOCL_SERVER_PATH, "127.0.0.1:0", "--control", socket, "--control-group", "gocl-no-such-group"}});
    // A group that cannot be found is an error at the start and not a socket left open to the
    // owner alone. No file may remain at the path either.
    EXPECT_EQ(server.waitForExit(), 1);
    EXPECT_NE(server.errorOutput().find("gocl-server: cannot open the control socket " + socket +
                                        ": no group named gocl-no-such-group\n"),
              std::string::npos)
        << server.errorOutput();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(Control, ASocketAStoppedServerLeftIsReplaced) {
    // A socket bound and never unlinked, as a killed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The structure is zeroed first, so the path copied below without its terminator is still
    // followed by a zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    // bind is what creates the file. Closing the descriptor afterwards does not remove it, so a
    // socket remains at the path with nobody listening behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket));
    ServerProcess server({"--control", socket});
    const CtlRun run = runCtl(socket, {"connections"});
    EXPECT_EQ(run.status, 0) << run.errors;
    // The replacement is told in the log, so an operator can see that the earlier server did not
    // stop in order.
    EXPECT_TRUE(server.errorOutputHolds("control socket " + socket + ": replacing the one a stopped server left\n"));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Control, ASocketAnotherServerAnswersOnIsKept) {
    ServerProcess first({"--control", socket});
    ClientProcess second(ClientProcess::Command{{GOCL_SERVER_PATH, "127.0.0.1:0", "--control", socket}});
    // The second server must give up with an error; taking the path over would cut the first one
    // off from its operator.
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(second.errorOutput().find("gocl-server: cannot open the control socket " + socket +
                                        ": another server answers on it\n"),
              std::string::npos)
        << second.errorOutput();
    // An answer here shows that the path still leads to the first server, which a mere check for
    // the file would not.
    const CtlRun run = runCtl(socket, {"connections"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(first.stop(), 0);
}

TEST_F(Control, ASilentCtlHoldsNobodyUp) {
    ServerProcess server({"--control", socket});
    // Connected and silent past the server's limit for a request.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    // Once this connect succeeds the connection waits for the server, and not a byte is sent on
    // it. It stays open through the join and the announcement that follow.
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    Peer ann = rawMember(server, 'q', "c", "ann");
    // A second ctl is answered while the first is silent, and ann hears the announcement: neither
    // the members nor other requests wait for it.
    const CtlRun run = runCtl(socket, {"announce", "hello"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(expectLine(ann), "* hello\n");
    // Then the server ends it, without an answer.
    char byte = 0;
    // This blocks until the server hangs up. A result of 0 is an orderly end without data; 1 would
    // mean that an answer was sent after all, and -1 an error.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace e2e

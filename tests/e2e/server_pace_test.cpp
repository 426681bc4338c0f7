// Rooms keep their own pace: a slow listener slows its room's talkers and no
// one else, and no connection, whatever it sends, holds the loop.
#include <algorithm>
#include <atomic>
#include <map>

#include "server_peers.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// What talker `tag` says: lower-case letters only, so that the "X: " the
// server puts before each piece can be found again in what a listener heard.
std::string wordsOf(char tag, std::size_t size) {
    std::string words(size, ' ');
    for (std::size_t i = 0; i < size; ++i) words[i] = static_cast<char>('a' + (i * 7 + tag) % 26);
    return words;
}

// A talker that says `words` as fast as the server takes them, with small
// system buffers, so that a room held back shows at once.
class Talker {
public:
    Talker(const ServerProcess& server, char room, const std::string& roomReply, char tag)
        : listener_(bufferedLittle(rawMember(server, room, roomReply, std::string(1, tag)))) {}

    void start(std::string words) {
        words_ = std::move(words);
        thread_ = std::thread([this] {
            for (std::size_t at = 0; at < words_.size(); at += 4096) listener_.say(words_.substr(at, 4096));
        });
    }
    void finish() { thread_.join(); }
    Listener& listener() { return listener_; }

private:
    static Peer bufferedLittle(Peer peer) {
        peer.limitSendBuffer(16 << 10);
        return peer;
    }

    Listener listener_;
    std::string words_;
    std::thread thread_;
};

// A listener taking 64 KiB every 20 ms, far slower than talkers can talk.
constexpr ReadingPace slowButLive{64 << 10, 20ms};

void expectHeardInOrder(Listener& listener, const std::map<char, std::string>& said) {
    const std::map<char, std::string> heard = whatEachSaid(listener.heard());
    for (const auto& [tag, words] : said) {
        const auto found = heard.find(tag);
        ASSERT_NE(found, heard.end()) << "nothing heard from " << tag;
        EXPECT_EQ(found->second.size(), words.size()) << "from " << tag;
        EXPECT_TRUE(found->second == words) << "what " << tag << " said arrived altered or out of order";
    }
}

TEST(ServerPace, TwoTalkersWaitForASlowListenerWhoIsNeverDropped) {
    ServerProcess server;
    Listener slow(rawMember(server, 'p', "c", "slow"), slowButLive);
    Talker a(server, 'p', "j1", 'A');
    Talker b(server, 'p', "j2", 'B');
    const std::size_t each = 6 << 20;
    a.start(wordsOf('A', each));
    b.start(wordsOf('B', each));
    a.finish();
    b.finish();
    // No talker's words hold a letter twice in a row.
    a.listener().say("zz");
    b.listener().say("qq");
    slow.waitToHear("zz");
    slow.waitToHear("qq");
    EXPECT_FALSE(slow.dropped());
    expectHeardInOrder(slow, {{'A', wordsOf('A', each) + "zz"}, {'B', wordsOf('B', each) + "qq"}});
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerPace, ARoomChattingElsewhereDoesNotHurryAnother) {
    // Another room's listeners keep catching up all the time; that must not
    // let this room's talker run ahead of its slow listener.
    ServerProcess server;
    Listener slow(rawMember(server, 'q', "c", "slow"), slowButLive);
    Talker talker(server, 'q', "j1", 'T');
    Talker elsewhere(server, 'o', "c", 'E');
    Listener fastElsewhere(rawMember(server, 'o', "j1", "fast"));
    std::atomic<bool> chatting = true;
    std::thread otherRoom([&] {
        while (chatting) {
            elsewhere.listener().say(std::string(1024, 'x'));
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::size_t size = 8 << 20;
    talker.start(wordsOf('T', size));
    talker.finish();
    talker.listener().say("zz");
    slow.waitToHear("zz");
    chatting = false;
    otherRoom.join();
    EXPECT_FALSE(slow.dropped());
    EXPECT_FALSE(fastElsewhere.dropped());
    expectHeardInOrder(slow, {{'T', wordsOf('T', size) + "zz"}});
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerPace, ANameStepThatStreamsCannotHoldTheLoop) {
    ServerProcess server;
    Listener alice(rawMember(server, 'r', "c", "alice"));
    Listener bob(rawMember(server, 'r', "j1", "bob"));
    Peer streamer = connectTo(server.address());
    streamer.send(std::string(128, 's'));
    EXPECT_EQ(streamer.expectBytes(1), "c");
    std::thread stream([&] { streamer.floodUntilClosed(std::string(64 << 10, 'n')); });

    auto worstWait = Clock::duration::zero();
    for (int round = 0; round < 200; ++round) {
        const auto sent = Clock::now();
        const std::string ping = "ping " + std::to_string(round) + ".";
        alice.say(ping);
        bob.waitToHear("alice: " + ping);
        worstWait = std::max(worstWait, Clock::now() - sent);
    }
    stream.join();  // the server dropped the streamer, else this waits forever
    // Before, one streaming name froze every room for seconds at a time.
    EXPECT_LT(worstWait, 1s) << "worst round trip "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(worstWait).count() << " ms";
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerPace, ANewMemberOfABusyRoomHearsWholeMessages) {
    // The claim reply is exactly the 4 bytes the client reads for it, so the
    // line saying who is there, and the room's chatter that follows it at
    // once, are never cut.
    ServerProcess server;
    Talker zed(server, 'z', "c", 'Z');
    std::atomic<bool> chatting = true;
    std::thread chatter([&] {
        while (chatting) {
            zed.listener().say("hello");
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int join = 0; join < 8; ++join) {
        auto newcomer = joinAs(server, 'z', "new" + std::to_string(join));
        const std::string roster = "* here: Z\n";
        newcomer->waitUntil([&](const std::string& output) { return roomBytes(output).size() >= roster.size() + 3; },
                            "the room's chatter");
        const std::string heard = roomBytes(newcomer->output());
        EXPECT_EQ(heard.substr(0, roster.size() + 3), roster + "Z: ")
            << "join " << join << " heard " << heard.substr(0, 40);
        newcomer->endInput();
        EXPECT_EQ(newcomer->waitForExit(), 0);
    }
    chatting = false;
    chatter.join();
    EXPECT_EQ(server.stop(), 0);
}

struct StallCase {
    const char* name;
    ReadingPace pace;
    std::chrono::milliseconds readingFor;  // then it stops reading
    bool dropped;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class Stall : public testing::TestWithParam<StallCase> {};

// Whether a member reads is what its system acknowledges, not whether the
// server could write at a given moment: a full send buffer wakes its writer
// only once much of it has drained, which at 40 KB/s takes longer than the
// stall limit.
TEST_P(Stall, OnlyAMemberWhoTakesNothingIsDropped) {
    const StallCase& c = GetParam();
    if (!nativeServer() && !c.dropped) GTEST_SKIP() << "the emulator keeps no count of acknowledged bytes";
    ServerProcess server({"--stall-ms", "2000"});
    // A small fixed window, so that its system acknowledges as the member
    // reads; a large one on loopback is acknowledged seconds apart.
    Peer reader = rawMember(server, 's', "c", "reader", 8 << 10);
    Talker talker(server, 's', "j1", 'T');
    std::atomic<bool> talking = true;
    std::thread flood([&] {
        const std::string words = wordsOf('T', 64 << 10);
        while (talking) talker.listener().say(words);
    });
    std::string heard;
    bool ended = false;
    // Reading at full speed first grows the system's buffers on both sides,
    // as a busy room does; a slower pace then leaves megabytes to drain.
    for (const auto until = Clock::now() + 1s; Clock::now() < until && !ended;) {
        const std::string piece = reader.receiveSome();
        ended = piece.empty();
        heard += piece;
    }
    for (const auto until = Clock::now() + c.readingFor; Clock::now() < until && !ended;) {
        const std::string piece = reader.receiveSome(c.pace.piece);
        ended = piece.empty();
        heard += piece;
        std::this_thread::sleep_for(c.pace.pause);
    }
    // A dropped member may still read for a long while what its system
    // holds, so the server's word tells. Whoever stopped reading is dropped
    // within the limit and a sweep.
    const auto saidStalled = [&server] {
        return server.rawErrorOutput().find(" dropped: stalled") != std::string::npos;
    };
    for (const auto deadline = Clock::now() + 4s; c.dropped && !saidStalled() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
    }
    talking = false;
    EXPECT_EQ(saidStalled(), c.dropped) << (c.dropped ? "a member that took nothing was kept"
                                                      : "a reading member was dropped");
    if (!c.dropped) {
        const std::string tail = heard.substr(heard.find("T: "));
        const std::string said = whatEachSaid(tail)['T'];
        EXPECT_GT(said.size(), 200u << 10) << "it read too little to tell";
        std::string expected;
        while (expected.size() < said.size()) expected += wordsOf('T', 64 << 10);
        EXPECT_TRUE(said == expected.substr(0, said.size())) << "what it heard came altered or out of order";
    }
    flood.join();
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, Stall,
                         testing::Values(StallCase{"reads_40_kb_a_second", {4096, 100ms}, 7s, false},
                                         StallCase{"stops_reading", {65536, 0ms}, 1s, true}),
                         [](const testing::TestParamInfo<StallCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e

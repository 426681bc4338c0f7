#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "asio_config.hpp"
#include "settings.hpp"
// The loop library, after its configuration above.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

struct redisReader;
struct redisReply;

namespace gocl::server::cluster {

// How long a link waits before its next try: between half its back-off and
// all of it, as `draw` (any 32-bit number) falls, so that the nodes that
// lost one Redis together do not all come back in the same instant.
std::chrono::milliseconds jittered(std::chrono::milliseconds backOff, std::uint32_t draw);

// How long what a link was given waits before its write: nothing when the
// last write began at least `gather` ago (or there was none), else the rest
// of that time.
std::chrono::steady_clock::duration gatherWait(std::optional<std::chrono::steady_clock::time_point> lastWrite,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration gather);

struct RedisTarget {
    std::string host;
    std::string port;
    std::string password;  // empty: no AUTH
    std::string user;      // with the password: an ACL user; empty: the default user
    // With it, the link speaks TLS and checks Redis's certificate for `host`.
    std::shared_ptr<asio::ssl::context> tls;
    // With these, `host` and `port` are found by asking them where the
    // primary named `primaryName` is, before each connection.
    std::vector<RedisAddress> sentinels;
    std::string primaryName;
    std::string sentinelPassword;  // empty: no AUTH to the sentinels
    // With these, the node reads where each slot of a Redis Cluster is
    // served from any of them, and each shard gets links of its own.
    std::vector<RedisAddress> clusterSeeds;
    ClusterTimings timings;
};

// One connection to Redis, driven by the loop: commands go out in order,
// replies come back to their callers in the same order, and the replies
// nobody asked for (what a subscription delivers) go to `onPush`. The reply
// reader is the Redis client library's; the socket, the timers and the
// reconnecting with back-off are the loop's. A lost connection answers every
// waiting caller with no reply, then tries again.
class RedisLink {
public:
    // The reply, or null when the connection went away first.
    using OnReply = std::function<void(const redisReply*)>;

    // An argument may come in two pieces, sent as one.
    struct Word {
        template <typename Text>
        requires std::convertible_to<const Text&, std::string_view> Word(const Text& text)
            : head(text) {}  // NOLINT: words are written as plain strings
        Word(std::string_view first, std::string_view second) : head(first), tail(second) {}
        std::string_view head;
        std::string_view tail;
    };

    // Where the next connection goes, when something must be asked first.
    struct Location {
        std::string host;
        std::string port;
        std::string error;     // set: nowhere, for this reason
        bool refused = false;  // the error is an answer, not a silence

        static Location at(std::string host, std::string port) { return {std::move(host), std::move(port), {}, false}; }
        static Location nowhere(std::string why, bool refused = false) { return {{}, {}, std::move(why), refused}; }
    };
    using Locate = std::function<void(std::function<void(const Location&)>)>;

    RedisLink(asio::io_context& loop, RedisTarget target);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Starts connecting, also after `stop`.
    void start();
    void stop();
    bool isUp() const { return state_ == State::up; }
    // Waiting to try again after a failure.
    bool isDown() const { return state_ == State::down; }
    // Whether a connection to Redis was ever made, before any failure in it:
    // when not, Redis was not there, rather than refusing this node.
    bool everConnected() const { return everConnected_; }

    // Queues a command; `onReply`, if given, hears its reply. Without a
    // callback, the command's reply is taken to be a push.
    void send(std::initializer_list<Word> words, OnReply onReply);
    void send(const std::vector<Word>& words, OnReply onReply);
    void sendExpectingPush(std::initializer_list<Word> words);
    // Queues a command whose reply nobody needs; Redis is asked to leave it
    // out where it can.
    void sendUnanswered(std::initializer_list<Word> words);
    // Whether Redis has sent something the loop has not read yet.
    bool hasUnreadInput() const;
    // Bytes queued for Redis and not yet written.
    std::size_t backlog() const { return output_.size() + writing_.size(); }
    // The same while a write is under way: what Redis, or the connection to
    // it, has not taken yet. What waits only for its gathering time is none.
    std::size_t backlogBehindWrite() const { return writing_.empty() ? 0 : backlog(); }

    // Ends the connection as broken, saying why, and tries again later.
    void fail(const std::string& why);
    // Ends the connection, if there is one, and makes a new one at once.
    void reconnectNow(const std::string& why);
    // Where the connection goes: HOST:PORT.
    std::string address() const;

    // Asked before each connection where it goes; without it, the target's
    // host and port.
    Locate locate;
    // Up only on a primary: a replica, or a primary being demoted, is
    // refused with the reason.
    bool primaryOnly = false;

    // Sends something Redis answers (PING); the link calls it when it has
    // heard nothing for a while, and is made again when the answer does not
    // come. Without it, a PING whose reply nobody waits for.
    std::function<void()> onProbe;
    std::function<void()> onUp;
    // Everything queued has been written.
    std::function<void()> onDrained;
    std::function<void(const std::string& why)> onDown;
    std::function<void(const redisReply& reply)> onPush;

private:
    enum class State { down, connecting, up, stopped };

    struct HostLookup;
    using Clock = std::chrono::steady_clock;

    void connect();
    void connectToTarget(unsigned generation);
    // Looks `target_`'s host up on a thread of its own, never on the loop.
    void lookUp(unsigned generation);
    void awaitLookup(std::shared_ptr<HostLookup> lookup, unsigned generation);
    void connectTo(const std::vector<asio::ip::tcp::endpoint>& endpoints, unsigned generation);
    void onConnected();
    // Over TLS: the handshake, then `onSecured`.
    void secure(unsigned generation);
    void onSecured();
    // Calls `use` with the stream commands and replies travel on.
    template <class Use>
    void withStream(Use use) {
        if (secured_) return use(*secured_);
        use(socket_);
    }
    void askWhetherRepliesCanBeSkipped();
    // The next command's reply is left out.
    void appendReplySkip();
    void onFirstAnswer(const redisReply* reply);
    void checkRole();
    void becomeUp();
    void watch();
    void checkLiveness();
    void probe();
    void retryLater();
    void send(const Word* words, std::size_t count, OnReply onReply);
    // Queues a command whose reply `onReply` hears, whatever the state.
    void enqueue(const Word* words, std::size_t count, OnReply onReply);
    void append(const Word* words, std::size_t count);
    void flushSoon();
    void flush();
    void readMore();
    void takeWhatIsWaiting(unsigned generation);
    void take(std::size_t count);

    asio::io_context& loop_;
    RedisTarget target_;
    State state_ = State::down;
    unsigned generation_ = 0;  // ends the handlers of a connection that is gone
    unsigned watchRounds_ = 0;
    bool flushPlanned_ = false;
    bool everConnected_ = false;
    bool repliesSkipped_ = false;  // this connection leaves out unneeded replies
    asio::ip::tcp::socket socket_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> secured_;  // over `socket_`, with TLS
    asio::steady_timer retryTimer_;
    asio::steady_timer lookupTimer_;
    asio::steady_timer watchdog_;
    asio::steady_timer flushTimer_;
    std::optional<Clock::time_point> lastWrite_;
    Clock::time_point connectStarted_;
    Clock::time_point lastHeard_;
    Clock::time_point lastProbe_;
    std::chrono::milliseconds backOff_;
    std::mt19937 draws_{std::random_device{}()};
    redisReader* reader_ = nullptr;
    std::deque<OnReply> waiting_;
    std::string output_;
    std::string writing_;
    std::array<char, 16384> input_{};
};

}  // namespace gocl::server::cluster

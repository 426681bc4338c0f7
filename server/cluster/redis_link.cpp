#include "redis_link.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <openssl/x509v3.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>
#include <span>
#include <utility>

#include "../platform/process.hpp"

namespace gocl::server::cluster {
namespace {

// How often the loop looks whether a host lookup has finished.
constexpr auto lookupPollInterval = std::chrono::milliseconds(10);

// A reply still incomplete past this size is no reply of ours: the
// connection is dropped rather than buffered without end.
constexpr std::size_t largestPartialReply = 8 << 20;

// "3 s", or "0.75 s" for a time that is no whole number of seconds.
std::string secondsText(std::chrono::milliseconds time) {
    const auto whole = time.count() / 1000, part = time.count() % 1000;
    if (part == 0) return std::to_string(whole) + " s";
    std::string fraction = std::to_string(1000 + part).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(whole) + "." + fraction + " s";
}

void appendNumberLine(std::string& output, char kind, std::size_t number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    output.push_back(kind);
    output.append(digits.data(), end);
    output.append("\r\n");
}

}  // namespace

// What a lookup thread hands back to the loop. The loop runs without locks,
// so nothing is posted to it from the thread: the loop looks here instead.
struct RedisLink::HostLookup {
    std::mutex lock;
    bool done = false;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string error;
};

std::chrono::milliseconds jittered(std::chrono::milliseconds backOff, std::uint32_t draw) {
    const auto half = static_cast<std::uint64_t>(backOff.count()) / 2;
    return std::chrono::milliseconds(backOff.count() - static_cast<std::int64_t>((half * draw) >> 32));
}

std::chrono::steady_clock::duration gatherWait(std::optional<std::chrono::steady_clock::time_point> lastWrite,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration gather) {
    if (!lastWrite || now - *lastWrite >= gather) return std::chrono::steady_clock::duration::zero();
    // A clock read before the write it follows waits the whole time, no more.
    if (now < *lastWrite) return gather;
    return gather - (now - *lastWrite);
}

RedisLink::RedisLink(asio::io_context& loop, RedisTarget target)
    : loop_(loop),
      target_(std::move(target)),
      socket_(loop),
      retryTimer_(loop),
      lookupTimer_(loop),
      watchdog_(loop),
      flushTimer_(loop),
      backOff_(target_.timings.firstRetry) {}

RedisLink::~RedisLink() {
    if (reader_ != nullptr) redisReaderFree(reader_);
}

void RedisLink::start() {
    if (state_ == State::stopped) {
        state_ = State::down;
        backOff_ = target_.timings.firstRetry;
    } else if (state_ != State::down) {
        return;
    }
    connect();
    watch();
}

void RedisLink::stop() {
    state_ = State::stopped;
    ++generation_;
    std::error_code ignored;
    socket_.close(ignored);
    retryTimer_.cancel();
    lookupTimer_.cancel();
    watchdog_.cancel();
    ++watchRounds_;
    waiting_.clear();
}

void RedisLink::connect() {
    state_ = State::connecting;
    connectStarted_ = Clock::now();
    const unsigned generation = ++generation_;
    if (!locate) return connectToTarget(generation);
    locate([this, generation](const Location& where) {
        if (generation != generation_) return;
        if (!where.error.empty()) {
            // Something answered and said no: not a Redis that is not there yet.
            if (where.refused) everConnected_ = true;
            return fail(where.error);
        }
        target_.host = where.host;
        target_.port = where.port;
        connectToTarget(generation);
    });
}

void RedisLink::connectToTarget(unsigned generation) {
    std::error_code notLiteral;
    const asio::ip::address literal = asio::ip::make_address(target_.host, notLiteral);
    if (notLiteral) return lookUp(generation);
    unsigned short port = 0;
    std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
    connectTo({asio::ip::tcp::endpoint(literal, port)}, generation);
}

std::string RedisLink::address() const { return joinHostPort(target_.host, target_.port); }

void RedisLink::reconnectNow(const std::string& why) {
    if (state_ == State::stopped) return;
    if (state_ != State::down) fail(why);
    retryTimer_.cancel();
    backOff_ = target_.timings.firstRetry;
    if (state_ == State::down) connect();
}

void RedisLink::lookUp(unsigned generation) {
    auto lookup = std::make_shared<HostLookup>();
    std::thread([lookup, host = target_.host, port = target_.port] {
        platform::keepSignalsFromThisThread();
        asio::io_context own;
        asio::ip::tcp::resolver resolver(own);
        std::error_code error;
        const auto results = resolver.resolve(host, port, error);
        std::lock_guard guard(lookup->lock);
        for (const auto& result : results) lookup->endpoints.push_back(result.endpoint());
        if (error) lookup->error = error.message();
        lookup->done = true;
    }).detach();
    awaitLookup(std::move(lookup), generation);
}

void RedisLink::awaitLookup(std::shared_ptr<HostLookup> lookup, unsigned generation) {
    lookupTimer_.expires_after(lookupPollInterval);
    lookupTimer_.async_wait([this, lookup = std::move(lookup), generation](const std::error_code& error) {
        if (error || generation != generation_) return;
        std::vector<asio::ip::tcp::endpoint> endpoints;
        std::string failure;
        {
            std::lock_guard guard(lookup->lock);
            if (!lookup->done) return awaitLookup(lookup, generation);
            endpoints = std::move(lookup->endpoints);
            failure = lookup->error;
        }
        if (!failure.empty()) return fail("cannot find " + target_.host + ": " + failure);
        connectTo(endpoints, generation);
    });
}

void RedisLink::connectTo(const std::vector<asio::ip::tcp::endpoint>& endpoints, unsigned generation) {
    asio::async_connect(socket_, endpoints,
                        [this, generation](const std::error_code& failure, const asio::ip::tcp::endpoint&) {
                            if (generation != generation_) return;
                            if (failure) return fail(failure.message());
                            onConnected();
                        });
}

void RedisLink::onConnected() {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    platform::shortenKeepAlive(socket_);
    socket_.non_blocking(true, ignored);
    lastHeard_ = Clock::now();
    everConnected_ = true;
    if (target_.tls) return secure(generation_);
    onSecured();
}

void RedisLink::secure(unsigned generation) {
    // The last connection's stream is gone by now: closing its socket ended
    // its operations before this connection was made.
    secured_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *target_.tls);
    SSL* ssl = secured_->native_handle();
    // The library's macro for the server name casts in the old style.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(target_.host.c_str()));
    secured_->set_verify_mode(asio::ssl::verify_peer);
    std::error_code notAddress;
    asio::ip::make_address(target_.host, notAddress);
    if (notAddress) {
        SSL_set1_host(ssl, target_.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    }
    secured_->async_handshake(asio::ssl::stream_base::client, [this, generation](const std::error_code& error) {
        if (generation != generation_) return;
        if (error) return fail("TLS handshake failed: " + error.message());
        onSecured();
    });
}

void RedisLink::onSecured() {
    reader_ = redisReaderCreate();
    if (reader_ == nullptr) return fail("out of memory");
    readMore();
    if (!target_.password.empty()) {
        std::vector<Word> auth{Word("AUTH"), Word(target_.password)};
        if (!target_.user.empty()) auth.insert(auth.begin() + 1, Word(target_.user));
        enqueue(auth.data(), auth.size(), [this](const redisReply* reply) {
            if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
                fail("the password was refused: " + std::string(reply->str, reply->len));
            }
        });
    }
    askWhetherRepliesCanBeSkipped();
    // Up only once Redis answers a command: a server that wants a password
    // and was given none says so here, not at the first room.
    const std::array<Word, 1> ping{Word("PING")};
    enqueue(ping.data(), ping.size(), [this](const redisReply* reply) {
        if (reply == nullptr) return;
        if (reply->type == REDIS_REPLY_ERROR && repliesSkipped_) {
            // CLIENT REPLY is unknown here (or refused): this was its error,
            // and the echo and this PING's own answer are still to come.
            repliesSkipped_ = false;
            waiting_.emplace_back();
            waiting_.emplace_back([this](const redisReply* pong) { onFirstAnswer(pong); });
            return;
        }
        onFirstAnswer(reply);
    });
    flush();
}

// Where Redis can leave out the replies to a command (CLIENT REPLY SKIP),
// the commands whose replies say nothing useful are sent so: reading them
// cost a publishing node about a quarter of its time. Asked once per
// connection: with it, the echo's reply is left out and the first reply is
// the PING's; without it, an error and the echo come first.
void RedisLink::askWhetherRepliesCanBeSkipped() {
    repliesSkipped_ = true;
    appendReplySkip();
    const std::array<Word, 2> echo{Word("ECHO"), Word("left out")};
    append(echo.data(), echo.size());
}

void RedisLink::appendReplySkip() {
    const std::array<Word, 3> skip{Word("CLIENT"), Word("REPLY"), Word("SKIP")};
    append(skip.data(), skip.size());
}

void RedisLink::onFirstAnswer(const redisReply* reply) {
    if (reply == nullptr) return;
    if (reply->type == REDIS_REPLY_ERROR) return fail("refused: " + std::string(reply->str, reply->len));
    if (primaryOnly) return checkRole();
    becomeUp();
}

// A sentinel may name a primary that has just died or been demoted: the
// server itself says what it is now.
void RedisLink::checkRole() {
    const std::array<Word, 1> question{Word("ROLE")};
    enqueue(question.data(), question.size(), [this](const redisReply* reply) {
        if (reply == nullptr) return;
        const bool listed =
            reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 &&
            (reply->element[0]->type == REDIS_REPLY_STRING || reply->element[0]->type == REDIS_REPLY_STATUS);
        const std::string role = listed ? std::string(reply->element[0]->str, reply->element[0]->len) : "";
        if (role == "master") return becomeUp();
        fail(address() + " is not the primary: it is " +
             (role == "slave" ? "a replica"
              : role.empty()  ? "of no known role"
                              : "a " + role));
    });
    flush();
}

void RedisLink::becomeUp() {
    state_ = State::up;
    lastHeard_ = Clock::now();
    backOff_ = target_.timings.firstRetry;
    if (onUp) onUp();
}

void RedisLink::fail(const std::string& why) {
    if (state_ == State::stopped || state_ == State::down) return;
    state_ = State::down;
    ++generation_;
    std::error_code ignored;
    socket_.close(ignored);
    if (reader_ != nullptr) redisReaderFree(reader_);
    reader_ = nullptr;
    output_.clear();
    writing_.clear();
    std::deque<OnReply> unanswered;
    unanswered.swap(waiting_);
    for (const OnReply& answer : unanswered) {
        if (answer) answer(nullptr);
    }
    if (onDown) onDown(why);
    retryLater();
}

void RedisLink::watch() {
    watchdog_.expires_after(target_.timings.linkWatch);
    // A stop ends this round of watching even when its wait has run out already.
    watchdog_.async_wait([this, round = watchRounds_](const std::error_code& error) {
        if (error || state_ == State::stopped || round != watchRounds_) return;
        checkLiveness();
        watch();
    });
}

void RedisLink::checkLiveness() {
    const Clock::time_point now = Clock::now();
    const ClusterTimings& timings = target_.timings;
    if (state_ == State::connecting && now - connectStarted_ > timings.connect) {
        return fail("no connection in " + secondsText(timings.connect));
    }
    if (state_ != State::up) return;
    // Bytes waiting unread mean Redis spoke; only the loop was busy.
    if (hasUnreadInput()) lastHeard_ = now;
    if (now - lastHeard_ > timings.linkSilence) {
        return fail("nothing heard for " + secondsText(timings.linkSilence));
    }
    if (now - lastHeard_ > timings.probeAfter && now - lastProbe_ > timings.probeAfter) {
        lastProbe_ = now;
        probe();
    }
}

bool RedisLink::hasUnreadInput() const {
    std::error_code error;
    return socket_.is_open() && socket_.available(error) > 0 && !error;
}

void RedisLink::probe() {
    if (onProbe) return onProbe();
    send({"PING"}, [](const redisReply*) {});
}

void RedisLink::retryLater() {
    if (state_ != State::down) return;
    retryTimer_.expires_after(jittered(backOff_, static_cast<std::uint32_t>(draws_())));
    backOff_ = std::min(backOff_ * 2, target_.timings.longestRetry);
    retryTimer_.async_wait([this](const std::error_code& error) {
        if (!error && state_ == State::down) connect();
    });
}

void RedisLink::send(std::initializer_list<Word> words, OnReply onReply) {
    send(words.begin(), words.size(), std::move(onReply));
}

void RedisLink::send(const std::vector<Word>& words, OnReply onReply) {
    send(words.data(), words.size(), std::move(onReply));
}

void RedisLink::send(const Word* words, std::size_t count, OnReply onReply) {
    if (state_ != State::up) {
        if (onReply) onReply(nullptr);
        return;
    }
    enqueue(words, count, std::move(onReply));
    flushSoon();
}

void RedisLink::enqueue(const Word* words, std::size_t count, OnReply onReply) {
    append(words, count);
    waiting_.push_back(std::move(onReply));
}

void RedisLink::sendUnanswered(std::initializer_list<Word> words) {
    if (state_ != State::up) return;
    if (repliesSkipped_) {
        appendReplySkip();
        append(words.begin(), words.size());
    } else {
        enqueue(words.begin(), words.size(), {});
    }
    flushSoon();
}

void RedisLink::sendExpectingPush(std::initializer_list<Word> words) {
    if (state_ != State::up) return;
    append(words.begin(), words.size());
    flushSoon();
}

void RedisLink::flushSoon() {
    // Commands given in one round of the loop (a message for each of many
    // rooms, say) go out in one write, and so do those given until the
    // gathering time since the last write has passed.
    if (flushPlanned_) return;
    flushPlanned_ = true;
    const auto wait = gatherWait(lastWrite_, Clock::now(), target_.timings.writeGather);
    if (wait == Clock::duration::zero()) {
        asio::post(loop_, [this] {
            flushPlanned_ = false;
            if (state_ == State::up) flush();
        });
        return;
    }
    flushTimer_.expires_after(wait);
    flushTimer_.async_wait([this](const std::error_code& error) {
        if (error) return;  // only the link's end cancels it
        flushPlanned_ = false;
        if (state_ == State::up) flush();
    });
}

void RedisLink::append(const Word* words, std::size_t count) {
    appendNumberLine(output_, '*', count);
    for (const Word& word : std::span(words, count)) {
        appendNumberLine(output_, '$', word.head.size() + word.tail.size());
        output_.append(word.head).append(word.tail).append("\r\n");
    }
}

void RedisLink::flush() {
    if (!writing_.empty() || output_.empty()) return;
    writing_.swap(output_);
    lastWrite_ = Clock::now();
    const unsigned generation = generation_;
    withStream([this, generation](auto& stream) {
        asio::async_write(stream, asio::buffer(writing_),
                          [this, generation](const std::error_code& error, std::size_t) {
                              if (generation != generation_) return;
                              if (error) return fail(error.message());
                              writing_.clear();
                              flush();
                              if (backlog() == 0 && onDrained) onDrained();
                          });
    });
}

void RedisLink::readMore() {
    const unsigned generation = generation_;
    withStream([this, generation](auto& stream) {
        stream.async_read_some(asio::buffer(input_),
                               [this, generation](const std::error_code& error, std::size_t count) {
                                   if (generation != generation_) return;
                                   if (error == asio::error::eof) return fail("Redis closed the connection");
                                   if (error) return fail(error.message());
                                   lastHeard_ = Clock::now();
                                   take(count);
                                   // A secured stream is read through its own buffer, one record at a time;
                                   // a read that left room took all there was.
                                   if (generation == generation_ && !secured_ && count == input_.size()) {
                                       takeWhatIsWaiting(generation);
                                   }
                                   if (generation == generation_) readMore();
                               });
    });
}

void RedisLink::takeWhatIsWaiting(unsigned generation) {
    // Redis drops a subscriber whose output piles up past its limit, so what
    // it has sent is taken at once, not one buffer per round of the loop.
    for (;;) {
        std::error_code error;
        const std::size_t count = socket_.read_some(asio::buffer(input_), error);
        if (error == asio::error::would_block || error == asio::error::try_again || count == 0) return;
        if (error) return;  // the pending read meets it and says why
        take(count);
        if (count < input_.size()) return;
        if (generation != generation_) return;
    }
}

void RedisLink::take(std::size_t count) {
    const unsigned generation = generation_;
    if (redisReaderFeed(reader_, input_.data(), count) != REDIS_OK) return fail("out of memory");
    for (;;) {
        void* parsed = nullptr;
        if (redisReaderGetReply(reader_, &parsed) != REDIS_OK) {
            return fail("a malformed reply: " + std::string(redisReaderGetError(reader_)));
        }
        if (parsed == nullptr) break;
        auto* reply = static_cast<redisReply*>(parsed);
        if (!waiting_.empty() && waiting_.front()) {
            const OnReply answer = std::move(waiting_.front());
            waiting_.pop_front();
            answer(reply);
        } else {
            if (!waiting_.empty())
                waiting_.pop_front();
            else if (onPush)
                onPush(*reply);
        }
        freeReplyObject(reply);
        // An answer may have ended this connection.
        if (generation != generation_) return;
    }
    if (reader_->len - reader_->pos > largestPartialReply) fail("a reply larger than the limit");
}

}  // namespace gocl::server::cluster

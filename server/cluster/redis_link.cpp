#include "redis_link.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

namespace gocl::server::cluster {
namespace {

constexpr auto firstRetry = std::chrono::milliseconds(100);
constexpr auto longestRetry = std::chrono::milliseconds(5000);

// A reply still incomplete past this size is no reply of ours: the
// connection is dropped rather than buffered without end.
constexpr std::size_t largestPartialReply = 8 << 20;

void appendNumberLine(std::string& output, char kind, std::size_t number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    output.push_back(kind);
    output.append(digits.data(), end);
    output.append("\r\n");
}

}  // namespace

RedisLink::RedisLink(asio::io_context& loop, RedisTarget target)
    : loop_(loop),
      target_(std::move(target)),
      resolver_(loop),
      socket_(loop),
      retryTimer_(loop),
      backOff_(firstRetry) {}

RedisLink::~RedisLink() {
    if (reader_ != nullptr) redisReaderFree(reader_);
}

void RedisLink::start() {
    if (state_ == State::down) connect();
}

void RedisLink::stop() {
    state_ = State::stopped;
    ++generation_;
    std::error_code ignored;
    socket_.close(ignored);
    retryTimer_.cancel();
    waiting_.clear();
}

void RedisLink::connect() {
    state_ = State::connecting;
    const unsigned generation = ++generation_;
    // Looked up in place: the loop runs without the helper thread that
    // asynchronous lookups need, and Redis is usually named by its address.
    std::error_code error;
    const auto endpoints = resolver_.resolve(target_.host, target_.port, error);
    if (error) return fail("cannot find " + target_.host + ": " + error.message());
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
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    reader_ = redisReaderCreate();
    if (reader_ == nullptr) return fail("out of memory");
    readMore();
    if (!target_.password.empty()) {
        const std::array<Word, 2> auth{Word("AUTH"), Word(target_.password)};
        enqueue(auth.data(), auth.size(), [this](const redisReply* reply) {
            if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
                fail("the password was refused: " + std::string(reply->str, reply->len));
            }
        });
    }
    // Up only once Redis answers a command: a server that wants a password
    // and was given none says so here, not at the first room.
    const std::array<Word, 1> ping{Word("PING")};
    enqueue(ping.data(), ping.size(), [this](const redisReply* reply) {
        if (reply == nullptr) return;
        if (reply->type == REDIS_REPLY_ERROR) return fail("refused: " + std::string(reply->str, reply->len));
        state_ = State::up;
        backOff_ = firstRetry;
        if (onUp) onUp();
    });
    flush();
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

void RedisLink::retryLater() {
    if (state_ != State::down) return;
    retryTimer_.expires_after(backOff_);
    backOff_ = std::min(backOff_ * 2, longestRetry);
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

void RedisLink::sendExpectingPush(std::initializer_list<Word> words) {
    if (state_ != State::up) return;
    append(words.begin(), words.size());
    flushSoon();
}

void RedisLink::flushSoon() {
    // Commands given in one round of the loop (a message for each of many
    // rooms, say) go out in one write.
    if (flushPlanned_) return;
    flushPlanned_ = true;
    asio::post(loop_, [this] {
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
    const unsigned generation = generation_;
    asio::async_write(socket_, asio::buffer(writing_), [this, generation](const std::error_code& error, std::size_t) {
        if (generation != generation_) return;
        if (error) return fail(error.message());
        writing_.clear();
        flush();
    });
}

void RedisLink::readMore() {
    const unsigned generation = generation_;
    socket_.async_read_some(asio::buffer(input_), [this, generation](const std::error_code& error, std::size_t count) {
        if (generation != generation_) return;
        if (error == asio::error::eof) return fail("Redis closed the connection");
        if (error) return fail(error.message());
        take(count);
        if (generation == generation_) readMore();
    });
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

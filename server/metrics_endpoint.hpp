#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio_config.hpp"
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include "log.hpp"
#include "settings.hpp"

namespace gocl::server {

// A small HTTP/1.x responder on the server's own loop: GET /metrics and
// GET /healthz, one request per connection, each bounded in size, time and
// number, so that a scraper can never hold the chat back. Each address
// (an IPv6 /64) holds a share of the places, and a request head must come
// whole within seconds, so that idle sockets from a few addresses cannot
// keep a health check out.
class MetricsEndpoint {
public:
    struct Sources {
        std::function<std::string()> metrics;  // the exposition text
        std::function<bool()> healthy;         // whether joins are served now
    };

    // Its time limits and whether its log lines name addresses come from
    // `settings`, which outlives it; the latter is looked at as each line is said.
    MetricsEndpoint(asio::io_context& loop, Sources sources, const Settings& settings);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on `where`; false, with why, when it cannot.
    bool listen(const Endpoint& where, std::string& error);
    // "HOST:PORT", the real port when 0 was asked for.
    const std::string& address() const { return address_; }
    void start();
    void stop();

private:
    struct Exchange;
    void acceptNext();
    // Serves `socket` from `group` in a place of its own or one made for
    // it, or closes it at once.
    void seat(asio::ip::tcp::socket socket, const std::string& group);

    asio::io_context& loop_;
    Sources sources_;
    std::chrono::milliseconds headLimit_;
    std::chrono::milliseconds answerLimit_;
    const bool& logsAddresses_;  // the server's own, which a reload may change
    Warning refused_;
    Warning crowding_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer rest_;
    std::string address_;
    std::vector<std::weak_ptr<Exchange>> exchanges_;
};

// The response to one request's head, status line to body.
std::string metricsResponse(const std::string& head, const MetricsEndpoint::Sources& sources);

}  // namespace gocl::server

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio_config.hpp"
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include "settings.hpp"

namespace gocl::server {

// A small HTTP/1.x responder on the server's own loop: GET /metrics and
// GET /healthz, one request per connection, each bounded in size, time and
// number, so that a scraper can never hold the chat back.
class MetricsEndpoint {
public:
    struct Sources {
        std::function<std::string()> metrics;  // the exposition text
        std::function<bool()> healthy;         // whether joins are served now
    };

    MetricsEndpoint(asio::io_context& loop, Sources sources);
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

    asio::io_context& loop_;
    Sources sources_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer rest_;
    std::string address_;
    std::vector<std::weak_ptr<Exchange>> exchanges_;
};

// The response to one request's head, status line to body.
std::string metricsResponse(const std::string& head, const MetricsEndpoint::Sources& sources);

}  // namespace gocl::server

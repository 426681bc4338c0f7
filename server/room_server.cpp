#include "room_server.hpp"

#include <csignal>
#include <cstdio>
#include <optional>

#include "hub.hpp"
#include "platform/process.hpp"

namespace gocl::server {
namespace {

using asio::ip::tcp;

// How often handshake deadlines and stalled members are looked for.
constexpr auto sweepInterval = std::chrono::milliseconds(100);

// How long accepting rests when the system has no descriptor or buffer left
// for a new connection, unless a connection closes first.
constexpr auto acceptBackOff = std::chrono::milliseconds(250);

// A server at its limit goes in and out of it with every connection that
// closes; it says so again only after this long.
constexpr auto exhaustionReportInterval = std::chrono::minutes(1);

std::string endpointText(const tcp::endpoint& endpoint) {
    const std::string host = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

void warn(const std::string& text) {
    const std::string line = "gocl-server: " + text + "\n";
    (void)std::fputs(line.c_str(), stderr);
}

}  // namespace

struct RoomServer::Loop {
    Loop(const Settings& chosen) : settings(chosen), hub(context, settings) {}

    bool listen(std::string& error);
    void acceptNext();
    void onAccepted(const std::error_code& error, Socket socket);
    void restAccepting();
    void sweepSoon();
    void stop();

    Settings settings;
    asio::io_context context{platform::loopConcurrencyHint()};
    Hub hub;
    tcp::acceptor acceptor{context};
    asio::signal_set signals{context};
    asio::steady_timer sweeper{context};
    asio::steady_timer acceptRest{context};
    bool sweeping = false;
    bool accepting = false;
    bool resting = false;
    std::optional<std::chrono::steady_clock::time_point> lastExhaustionReport;
    ClientId nextId = 1;
    std::string address;
};

bool RoomServer::Loop::listen(std::string& error) {
    std::error_code failure;
    tcp::resolver resolver(context);
    const auto candidates = resolver.resolve(settings.host, settings.port, tcp::resolver::passive, failure);
    if (failure) {
        error = failure.message();
        return false;
    }
    for (const auto& candidate : candidates) {
        acceptor.open(candidate.endpoint().protocol(), failure);
        if (failure) continue;
        if (platform::reuseAddressIsSafe()) acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
        acceptor.bind(candidate.endpoint(), failure);
        if (!failure) acceptor.listen(asio::socket_base::max_listen_connections, failure);
        if (!failure) {
            address = endpointText(acceptor.local_endpoint());
            return true;
        }
        error = failure.message();
        acceptor.close();
    }
    if (error.empty()) error = "no address to listen on";
    return false;
}

void RoomServer::Loop::acceptNext() {
    accepting = true;
    acceptor.async_accept(context, [this](const std::error_code& error, Socket socket) {
        accepting = false;
        onAccepted(error, std::move(socket));
    });
}

void RoomServer::Loop::onAccepted(const std::error_code& error, Socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (platform::isOutOfResources(error)) return restAccepting();
    if (!error) {
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        auto session = std::make_shared<Session>(std::move(socket), nextId++, hub, settings);
        hub.add(session);
        session->start();
        sweepSoon();
    }
    // Any other failure belongs to one connection, never to the listener.
    acceptNext();
}

void RoomServer::Loop::restAccepting() {
    // The listener stays readable while nothing can be accepted, so asking
    // again at once would spin; rest, and say so once, not at every try.
    const auto now = std::chrono::steady_clock::now();
    if (!lastExhaustionReport || now - *lastExhaustionReport > exhaustionReportInterval) {
        warn("out of descriptors or buffers; new connections wait until one closes");
        lastExhaustionReport = now;
    }
    resting = true;
    acceptRest.expires_after(acceptBackOff);
    acceptRest.async_wait([this](const std::error_code&) {
        resting = false;
        if (acceptor.is_open() && !accepting) acceptNext();
    });
}

void RoomServer::Loop::sweepSoon() {
    if (sweeping) return;
    sweeping = true;
    sweeper.expires_after(sweepInterval);
    sweeper.async_wait([this](const std::error_code& error) {
        sweeping = false;
        if (error) return;
        hub.dropOverdue(Session::Clock::now());
        if (hub.connectionCount() > 0) sweepSoon();
    });
}

void RoomServer::Loop::stop() {
    std::error_code ignored;
    acceptor.close(ignored);
    acceptRest.cancel();
    sweeper.cancel();
    signals.cancel();
    platform::onConsoleClose(nullptr);
    hub.closeAll();  // the loop ends once their last handlers have run
}

std::unique_ptr<RoomServer> RoomServer::start(const Settings& settings, std::string& error) {
    auto loop = std::make_unique<Loop>(settings);
    if (!loop->listen(error)) return nullptr;
    for (const int stopSignal : platform::stopSignals()) loop->signals.add(stopSignal);
    return std::unique_ptr<RoomServer>(new RoomServer(std::move(loop)));
}

RoomServer::RoomServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

RoomServer::~RoomServer() = default;

const std::string& RoomServer::address() const { return loop_->address; }

void RoomServer::run() {
    Loop& loop = *loop_;
    loop.hub.onConnectionGone = [&loop] {
        // A closed connection frees what a new one needs.
        if (loop.resting) loop.acceptRest.cancel();
    };
    loop.signals.async_wait([&loop](const std::error_code& error, int) {
        if (!error) loop.stop();
    });
    platform::onConsoleClose([&loop] { asio::post(loop.context, [&loop] { loop.stop(); }); });
    loop.acceptNext();
    loop.context.run();
}

}  // namespace gocl::server

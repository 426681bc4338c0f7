#include "room_server.hpp"

#include <csignal>

#include "cluster/cluster.hpp"
#include "hub.hpp"
#include "log.hpp"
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

}  // namespace

struct RoomServer::Loop {
    explicit Loop(const Settings& chosen) : settings(chosen) {}

    bool findRooms(std::string& error);
    bool listen(std::string& error);
    void acceptNext();
    void onAccepted(const std::error_code& error, Socket socket);
    void restAccepting();
    void sweepSoon();
    void stop();

    Settings settings;
    asio::io_context context{platform::loopConcurrencyHint()};
    std::unique_ptr<Directory> directory;
    std::unique_ptr<Hub> hub;
    tcp::acceptor acceptor{context};
    asio::signal_set signals{context};
    asio::steady_timer sweeper{context};
    asio::steady_timer acceptRest{context};
    bool sweeping = false;
    bool accepting = false;
    bool resting = false;
    Warning exhaustion{exhaustionReportInterval};
    ClientId nextId = 1;
    std::string address;
};

bool RoomServer::Loop::findRooms(std::string& error) {
    if (settings.redis) {
        directory = cluster::joinCluster(context, *settings.redis, error);
        if (!directory) return false;
    } else {
        directory = std::make_unique<LocalDirectory>();
    }
    hub = std::make_unique<Hub>(context, *directory);
    return true;
}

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
        // The nodes of a cluster on one machine may serve one address.
        if (settings.redis) {
            if (const auto refused = platform::shareListeningAddress(acceptor)) {
                error = "cannot share the address: " + *refused;
                acceptor.close();
                return false;
            }
        }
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
        auto session = std::make_shared<Session>(std::move(socket), nextId++, *hub, settings);
        hub->add(session);
        session->start();
        sweepSoon();
    }
    // Any other failure belongs to one connection, never to the listener.
    acceptNext();
}

void RoomServer::Loop::restAccepting() {
    // The listener stays readable while nothing can be accepted, so asking
    // again at once would spin; rest, and say so once, not at every try.
    exhaustion.raise("out of descriptors or buffers; new connections wait until one closes");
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
        hub->dropOverdue(Session::Clock::now());
        if (hub->connectionCount() > 0) sweepSoon();
    });
}

void RoomServer::Loop::stop() {
    std::error_code ignored;
    acceptor.close(ignored);
    acceptRest.cancel();
    sweeper.cancel();
    signals.cancel();
    platform::onConsoleClose(nullptr);
    hub->closeAll();  // the loop ends once their last handlers have run
    directory->stop();
}

std::unique_ptr<RoomServer> RoomServer::start(const Settings& settings, std::string& error) {
    auto loop = std::make_unique<Loop>(settings);
    if (!loop->findRooms(error)) return nullptr;
    if (!loop->listen(error)) {
        error = "cannot listen on " + settings.host + ":" + settings.port + ": " + error;
        return nullptr;
    }
    for (const int stopSignal : platform::stopSignals()) loop->signals.add(stopSignal);
    return std::unique_ptr<RoomServer>(new RoomServer(std::move(loop)));
}

RoomServer::RoomServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

RoomServer::~RoomServer() = default;

const std::string& RoomServer::address() const { return loop_->address; }

void RoomServer::run() {
    Loop& loop = *loop_;
    loop.hub->onConnectionGone = [&loop] {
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

#include "room_server.hpp"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <unordered_map>

#include "address.hpp"
#include "address_limit.hpp"
#include "cluster/cluster.hpp"
#include "bans.hpp"
#include "control.hpp"
#include "config_file.hpp"
#include "deadlines.hpp"
#include "hub.hpp"
#include "log.hpp"
#include "metrics_endpoint.hpp"
#include "metrics_text.hpp"
#include "motd.hpp"
#include "names.hpp"
#include "notices.hpp"
#include "platform/control_socket.hpp"
#include "platform/process.hpp"
#include "proxy_header.hpp"
#include "service_status.hpp"
#include "session.hpp"

namespace gocl::server {
namespace {

using asio::ip::tcp;

// How soon after a connection comes or goes a count of the lines about
// connections left out of the log is looked at, and again while one is owed.
constexpr auto sweepInterval = std::chrono::milliseconds(100);

// How long accepting rests when the system has no descriptor or buffer left
// for a new connection, unless a connection closes first.
constexpr auto acceptBackOff = std::chrono::milliseconds(250);

// A server at its limit goes in and out of it with every connection that
// closes; it says so again only after this long.
constexpr auto exhaustionReportInterval = std::chrono::minutes(1);

// One address that keeps knocking past its limit is said once in this time.
constexpr auto crowdedReportInterval = std::chrono::seconds(10);

std::string endpointText(const tcp::endpoint& endpoint) {
    return joinHostPort(endpoint.address().to_string(), endpoint.port());
}

// "1 connection", "2 connections".
std::string connectionCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// The service manager's clock for a reload: the system's monotonic one.
long long monotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One listening address; its connections are plain or secured.
struct Listener {
    Listener(asio::io_context& context, bool securedConnections) : acceptor(context), secured(securedConnections) {}
    tcp::acceptor acceptor;
    bool secured;
    bool accepting = false;
    std::string address;
};

struct RoomServer::Loop {
    explicit Loop(const Settings& chosen) : settings(chosen) {}

    bool findRooms(std::string& error);
    bool loadCredentials(std::string& error);
    // The notices of the MOTD file, if there is one.
    std::optional<std::vector<std::string>> loadMotd(std::string& error);
    // A file that fails keeps the message newcomers are told now.
    void loadMotdAgain(RoomServer::Reload& reload);
    void reloadCredentials(RoomServer::Reload& reload, const std::vector<SettingChange>& waiting,
                           const std::optional<TlsSettings>& before);
    // Takes on what can change while members stay from `read`, saying each
    // change, and keeps the rest.
    // Returns the TLS changes, which are said once their files load.
    std::vector<SettingChange> applySettings(const Settings& read, RoomServer::Reload& reload);
    RoomServer::Reload reload();
    void awaitHangUp();
    bool listen(Listener& listener, const std::string& host, const std::string& port, std::string& error);
    void acceptNext(Listener& listener);
    void onAccepted(Listener& listener, const std::error_code& error, Socket socket);
    // Serves the connection as from `peer`, once it is known where it comes from.
    void serve(bool secured, Socket socket, ClientId id, const tcp::endpoint& peer);
    // Whether the connection's peer is a balancer that --proxy-from names.
    bool isBalancer(const tcp::endpoint& peer) const;
    // A balancer's connection: its PROXY header is read before anything else.
    void awaitProxyHeader(ClientId id);
    void readProxyHeader(ClientId id);
    void refuseProxy(ClientId id, ProxyRefusal why, const std::string& text);
    void timeProxyHeaders();
    // Counts the connection against its address and returns the address;
    // nothing, when it is one too many, having closed it.
    std::optional<std::string> admit(Socket& socket, ClientId id, const tcp::endpoint& peer);
    // Every place for a connection still joining is taken: closes the one
    // `whichToCrowdOut` picks, so that a newcomer is served.
    void crowdOutOne();
    void restAccepting();
    void sweepSoon();
    bool serveMetrics(std::string& error);
    bool openControl(std::string& error);
    // The bans the state folder keeps, if there is one; a file that is not
    // one ends the start, and is left as it is for the operator.
    bool loadBans(std::string& error);
    std::string metrics() const;
    bool acceptsJoins() const;
    // Tells the service manager whom the server serves, or why nobody, when
    // that changed, at most once a `statusInterval`.
    void tellStatus();
    // Redis says nothing when it goes: looked at once a `statusInterval`.
    void watchRedis();
    void awaitStopSignal();
    // Stops accepting, waits for what members here said to reach the other
    // nodes, then lets every member take what is queued for it; all within
    // the drain limit; then stops.
    void drain();
    void stopOnceDrained();
    // A second stop signal: whoever has not taken everything is cut off
    // now, said and shown in the exit status.
    void cutShort();
    void stop();

    Settings settings;
    std::optional<std::vector<std::string>> arguments;  // read again at each reload
    asio::io_context context{platform::loopConcurrencyHint()};
    std::unique_ptr<Directory> directory;
    std::unique_ptr<Hub> hub;
    std::shared_ptr<TlsCredentials> credentials;  // for connections still to come
    std::vector<std::unique_ptr<Listener>> listeners;
    asio::signal_set signals{context};
    asio::signal_set reloadSignals{context};
    asio::steady_timer sweeper{context};
    asio::steady_timer acceptRest{context};
    asio::steady_timer drainLimit{context};
    std::unique_ptr<MetricsEndpoint> metricsEndpoint;
    std::unique_ptr<Control> control;
    std::unique_ptr<platform::ControlSocket> controlSocket;
    bool draining = false;
    bool membersLetGo = false;  // told of the shutdown
    bool membersCut = false;    // by a second signal, before they had everything
    bool stopped = false;
    bool sweeping = false;
    bool resting = false;
    Warning exhaustion{exhaustionReportInterval};
    AddressLimit perAddress{settings.maxPerAddress};
    ConnectRate connectRate{settings.connectRate, settings.connectBurst};
    Warning hurried{crowdedReportInterval};
    // Each connection's client address, judged by the bans, whose group it
    // counts against: one entry a connection, kept as long as it is.
    std::unordered_map<ClientId, asio::ip::address_v6> addressOf;  // an IPv4 one mapped
    Bans bans;
    std::optional<std::string> bansFile;  // in the state folder, when there is one
    Warning banned{crowdedReportInterval};
    Warning crowded{crowdedReportInterval};
    Warning full{crowdedReportInterval};
    const std::uint64_t startTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    bool lastReloadTook = true;
    // The most connections at once; 0: no limit.
    std::size_t connectionLimitOf() const {
        if (settings.maxConnections) return *settings.maxConnections;
        const std::optional<std::size_t> descriptors = platform::descriptorLimit();
        return descriptors ? connectionsWithin(*descriptors) : 0;
    }
    std::size_t connectionLimit = connectionLimitOf();
    // Connections still joining, and since when; each leaves it as it joins.
    struct Joining {
        std::string group;
        Session::Clock::time_point since;
        std::weak_ptr<Session> session;
    };
    std::unordered_map<ClientId, Joining> stillJoining;
    Warning crowding{crowdedReportInterval};
    ClientId nextId = 1;
    // A balancer's connections whose PROXY header has not come whole yet.
    struct ProxyWait {
        Socket socket;
        bool secured;
        tcp::endpoint balancer;
        ProxyHeaderReader reader;
        std::size_t taken = 0;  // the header's bytes read off the socket
    };
    std::unordered_map<ClientId, std::unique_ptr<ProxyWait>> proxyWaits;
    Deadlines proxyDeadlines;
    asio::steady_timer proxyTimer{context};
    bool proxyTimed = false;
    Warning proxyInvalid{crowdedReportInterval};
    Warning proxyLate{crowdedReportInterval};
    StatusThrottle statusThrottle;
    std::optional<ServiceState::Phase> toldPhase;
    asio::steady_timer statusDue{context};
    bool statusWaits = false;
    asio::steady_timer redisWatch{context};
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

bool RoomServer::Loop::loadCredentials(std::string& error) {
    if (!settings.tls) return true;
    credentials = loadTlsCredentials(*settings.tls, error);
    if (credentials == nullptr) return false;
    inform("TLS certificate and key loaded: " + certificateSummary(*credentials));
    return true;
}

std::optional<std::vector<std::string>> RoomServer::Loop::loadMotd(std::string& error) {
    if (!settings.motdFile) return std::vector<std::string>();
    const auto lines = gocl::server::loadMotd(*settings.motdFile, error);
    if (!lines) return std::nullopt;
    std::vector<std::string> notices;
    for (const std::string& line : *lines) notices.push_back(motdNotice(line));
    return notices;
}

void RoomServer::Loop::loadMotdAgain(RoomServer::Reload& reload) {
    std::string failure;
    auto notices = loadMotd(failure);
    if (!notices) {
        reload.whole = false;
        reload.lines.push_back(failure + "; newcomers are told the old one");
        return warn(reload.lines.back());
    }
    reload.lines.push_back("MOTD loaded again from " + *settings.motdFile + ": " + std::to_string(notices->size()) +
                           (notices->size() == 1 ? " line" : " lines"));
    inform(reload.lines.back());
    hub->setGreeting(std::move(*notices));
}

void RoomServer::Loop::reloadCredentials(RoomServer::Reload& reload, const std::vector<SettingChange>& waiting,
                                         const std::optional<TlsSettings>& before) {
    // A renewal: connections already secured keep what they began with.
    std::string failure;
    if (auto renewed = loadTlsCredentials(*settings.tls, failure)) {
        credentials = std::move(renewed);
        lastReloadTook = true;
        for (const SettingChange& change : waiting) {
            reload.lines.push_back(changeText(change));
            inform(reload.lines.back());
        }
        reload.lines.push_back("TLS certificate and key loaded again: " + certificateSummary(*credentials));
        inform(reload.lines.back());
        return;
    }
    // What is served stays what the settings say, so that the next reload
    // compares against the truth.
    lastReloadTook = false;
    reload.whole = false;
    if (before) settings.tls = before;
    reload.lines.push_back("TLS certificate and key not loaded again, the old ones stay: " + failure);
    warn(reload.lines.back());
    for (const SettingChange& change : waiting) {
        reload.lines.push_back("setting " + change.name + " not taken: kept " + change.before);
        warn(reload.lines.back());
    }
}

std::vector<SettingChange> RoomServer::Loop::applySettings(const Settings& read, RoomServer::Reload& reload) {
    const std::vector<SettingChange> changes = settingChanges(settings, read);
    Settings next = read;
    std::vector<SettingChange> waiting;
    for (const SettingChange& change : changes) {
        // These hold only if the files load with them.
        if (!change.needsRestart && isTlsFileSetting(change.name)) {
            waiting.push_back(change);
            continue;
        }
        reload.lines.push_back(changeText(change));
        inform(reload.lines.back());
    }
    // What is taken once, at the start, stays as it began.
    next.listeners = settings.listeners;
    next.metrics = settings.metrics;
    next.redis = settings.redis;
    next.controlPath = settings.controlPath;  // the socket is opened once; the service's folder comes from outside
    next.controlGroup = settings.controlGroup;
    next.stateDir = settings.stateDir;
    if (!settings.tls || !read.tls) next.tls = settings.tls;
    const bool motdWas = settings.motdFile.has_value();
    // Sessions read their limits from here at each event.
    settings = std::move(next);
    setLogLevel(settings.logLevel);
    // Counts already held stay: a lower limit closes nobody already in.
    perAddress.setMost(settings.maxPerAddress);
    connectRate.setRate(settings.connectRate, settings.connectBurst);
    connectionLimit = connectionLimitOf();
    // A shorter time limit holds for connections already timed as well.
    if (std::ranges::any_of(changes, [](const SettingChange& change) { return change.name.ends_with("-ms"); })) {
        hub->lookAgainAtEveryone();
    }
    if (motdWas && !settings.motdFile) {
        hub->setGreeting({});
        reload.lines.push_back("no MOTD: newcomers are told none");
        inform(reload.lines.back());
    }
    return waiting;
}

RoomServer::Reload RoomServer::Loop::reload() {
    RoomServer::Reload result;
    const std::optional<TlsSettings> tlsBefore = settings.tls;
    std::vector<SettingChange> waiting;
    platform::notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicMicroseconds()));
    if (arguments) {
        const std::vector<std::string_view> words(arguments->begin(), arguments->end());
        const CommandLine line = readSettings(words);
        if (line.action != CommandLine::Action::serve) {
            // A file half read would leave a mix nobody wrote.
            result.took = false;
            result.failure = line.problem;
            warn("not reloaded: " + line.problem);
            platform::notifyServiceManager("READY=1");
            return result;
        }
        Settings read = line.settings;
        // Where the service's folder put the socket, when nothing names one.
        if (!read.controlPath) read.controlPath = settings.controlPath;
        if (!read.stateDir) read.stateDir = settings.stateDir;
        waiting = applySettings(read, result);
    }
    if (settings.motdFile) loadMotdAgain(result);
    if (settings.tls) reloadCredentials(result, waiting, tlsBefore);
    if (result.lines.empty()) {
        result.lines.emplace_back("hang-up signal: no TLS files to load again, serving on");
        inform(result.lines.back());
    }
    platform::notifyServiceManager("READY=1");
    return result;
}

void RoomServer::Loop::awaitHangUp() {
    reloadSignals.async_wait([this](const std::error_code& error, int) {
        if (error) return;
        // A hang-up never ends the server: a closed terminal or a reload
        // habit must not take the service down.
        reload();
        awaitHangUp();
    });
}

bool RoomServer::Loop::listen(Listener& listener, const std::string& host, const std::string& port,
                              std::string& error) {
    tcp::acceptor& acceptor = listener.acceptor;
    std::error_code failure;
    tcp::resolver resolver(context);
    const auto candidates = resolver.resolve(host, port, tcp::resolver::passive, failure);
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
            listener.address = endpointText(acceptor.local_endpoint());
            return true;
        }
        error = failure.message();
        acceptor.close();
    }
    if (error.empty()) error = "no address to listen on";
    return false;
}

void RoomServer::Loop::acceptNext(Listener& listener) {
    listener.accepting = true;
    listener.acceptor.async_accept(context, [this, &listener](const std::error_code& error, Socket socket) {
        listener.accepting = false;
        onAccepted(listener, error, std::move(socket));
    });
}

void RoomServer::Loop::onAccepted(Listener& listener, const std::error_code& error, Socket socket) {
    if (error == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
    if (platform::isOutOfResources(error)) return restAccepting();
    std::error_code failure;
    const tcp::endpoint peer = error ? tcp::endpoint() : socket.remote_endpoint(failure);
    // Any other failure belongs to one connection, never to the listener.
    if (!error && !failure) {
        const ClientId id = nextId++;
        if (!isBalancer(peer)) {
            serve(listener.secured, std::move(socket), id, peer);
        } else if (connectionLimit != 0 && hub->connectionCount() + proxyWaits.size() >= connectionLimit) {
            ++counters().refusedAtAccept;
            full.raise("refused a connection: " + std::to_string(connectionLimit) +
                       " are open already (--max-connections)");
        } else {
            proxyWaits.emplace(id, std::make_unique<ProxyWait>(ProxyWait{.socket = std::move(socket),
                                                                         .secured = listener.secured,
                                                                         .balancer = peer,
                                                                         .reader = {},
                                                                         .taken = 0}));
            proxyDeadlines.arm(id, Deadlines::Clock::now() + settings.proxyHeaderLimit);
            timeProxyHeaders();
            awaitProxyHeader(id);
        }
    }
    acceptNext(listener);
}

void RoomServer::Loop::serve(bool secured, Socket socket, ClientId id, const tcp::endpoint& peer) {
    std::optional<std::string> shown = admit(socket, id, peer);
    if (!shown) return;
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto session = std::make_shared<Session>(std::move(socket), id, std::move(*shown), *hub, settings,
                                             secured ? credentials : nullptr);
    stillJoining.emplace(id, Joining{addressGroup(peer.address()), Session::Clock::now(), session});
    hub->add(session);
    session->start();
    sweepSoon();
}

bool RoomServer::Loop::isBalancer(const tcp::endpoint& peer) const {
    return std::ranges::any_of(settings.proxyFrom,
                               [&](const AddressPrefix& prefix) { return prefix.contains(peer.address()); });
}

void RoomServer::Loop::awaitProxyHeader(ClientId id) {
    const auto wait = proxyWaits.find(id);
    if (wait == proxyWaits.end()) return;
    wait->second->socket.async_wait(Socket::wait_read, [this, id](const std::error_code& error) {
        if (error == asio::error::operation_aborted || stopped) return;
        readProxyHeader(id);
    });
}

void RoomServer::Loop::readProxyHeader(ClientId id) {
    const auto found = proxyWaits.find(id);
    if (found == proxyWaits.end()) return;
    ProxyWait& wait = *found->second;
    // Looked at, not taken, so that what follows the header stays on the
    // socket for the session or its TLS handshake.
    std::array<char, proxyHeaderLongest> bytes{};
    std::error_code failure;
    const std::size_t peeked =
        wait.socket.receive(asio::buffer(bytes.data(), bytes.size() - wait.taken), Socket::message_peek, failure);
    if (failure == asio::error::would_block || failure == asio::error::try_again || failure == asio::error::interrupted)
        return awaitProxyHeader(id);
    if (failure || peeked == 0) {
        // A balancer's own check that connects and goes says nothing.
        proxyDeadlines.disarm(id);
        proxyWaits.erase(found);
        return;
    }
    const ProxyHeaderStep& step = wait.reader.feed(std::string_view(bytes.data(), peeked));
    if (step.kind == ProxyHeaderStep::Kind::refused) return refuseProxy(id, ProxyRefusal::invalid, step.why);
    // All of it is the header's so far, or up to where the header ends.
    const std::size_t take = step.kind == ProxyHeaderStep::Kind::done ? step.consumed - wait.taken : peeked;
    const std::size_t read = wait.socket.receive(asio::buffer(bytes.data(), take), 0, failure);
    if (failure || read != take) return refuseProxy(id, ProxyRefusal::invalid, "the header could not be read");
    wait.taken += take;
    if (step.kind == ProxyHeaderStep::Kind::needMore) return awaitProxyHeader(id);
    const tcp::endpoint client = step.source ? *step.source : wait.balancer;
    Socket socket = std::move(wait.socket);
    const bool secured = wait.secured;
    proxyDeadlines.disarm(id);
    proxyWaits.erase(found);
    serve(secured, std::move(socket), id, client);
}

void RoomServer::Loop::refuseProxy(ClientId id, ProxyRefusal why, const std::string& text) {
    const auto found = proxyWaits.find(id);
    if (found == proxyWaits.end()) return;
    ++counters().proxyRefused[static_cast<std::size_t>(why)];
    const std::string from =
        settings.logsAddresses ? " from " + endpointText(found->second->balancer) : std::string(" from a balancer");
    (why == ProxyRefusal::late ? proxyLate : proxyInvalid)
        .raise("refused a connection" + from + ": " + text + " (--proxy-from)");
    proxyDeadlines.disarm(id);
    proxyWaits.erase(found);  // closes it
}

void RoomServer::Loop::timeProxyHeaders() {
    if (proxyTimed || stopped) return;
    const std::optional<Deadlines::Clock::time_point> next = proxyDeadlines.next();
    if (!next) return;
    proxyTimed = true;
    proxyTimer.expires_at(*next);
    proxyTimer.async_wait([this](const std::error_code& error) {
        proxyTimed = false;
        if (error || stopped) return;
        for (const ClientId id : proxyDeadlines.takeDue(Deadlines::Clock::now())) {
            refuseProxy(id, ProxyRefusal::late,
                        "no whole PROXY header within " + std::to_string(settings.proxyHeaderLimit.count()) +
                            " ms (--proxy-header-ms)");
        }
        timeProxyHeaders();
    });
}

std::optional<std::string> RoomServer::Loop::admit(Socket& socket, ClientId id, const tcp::endpoint& peer) {
    std::error_code failure;
    // Judged before anything else, so that a banned network is told nothing
    // and costs no more than the accept.
    if (bans.find(peer.address(), banClockNow()) != nullptr) {
        ++counters().refusedBanned;
        banned.raise("refused a connection from " +
                     (settings.logsAddresses ? peer.address().to_string() : std::string("an address")) +
                     ": its network is banned (ctl ban)");
        socket.close(failure);
        return std::nullopt;
    }
    if (connectionLimit != 0 && hub->connectionCount() >= connectionLimit) {
        ++counters().refusedAtAccept;
        full.raise("refused a connection: " + std::to_string(connectionLimit) +
                   " are open already (--max-connections)");
        socket.close(failure);
        return std::nullopt;
    }
    std::string group = addressGroup(peer.address());
    const auto who = [&] { return settings.logsAddresses ? group : std::string("an address"); };
    if (!connectRate.admit(group, std::chrono::steady_clock::now())) {
        ++counters().refusedAtAccept;
        hurried.raise("refused a connection from " + who() + ": it connects faster than " +
                      std::to_string(connectRate.perSecond()) + " a second (--connect-rate)");
        socket.close(failure);
        return std::nullopt;
    }
    if (!perAddress.admit(group)) {
        ++counters().refusedAtAccept;
        crowded.raise("refused a connection from " + who() + ": it holds " + std::to_string(perAddress.most()) +
                      " already (--max-per-address)");
        socket.close(failure);
        return std::nullopt;
    }
    // Refusing the newcomer would let a few addresses that keep silent
    // connections open shut everyone else out.
    if (settings.maxHandshakes != 0 && hub->joining() >= settings.maxHandshakes) crowdOutOne();
    const asio::ip::address& address = peer.address();
    // Mapped, so that the entry holds no more than an IPv6 address needs;
    // the bans and the groups read a mapped address as the IPv4 one.
    addressOf.emplace(
        id, address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6());
    return settings.logsAddresses ? endpointText(peer) : std::string();
}

void RoomServer::Loop::crowdOutOne() {
    // The hub counts a closed connection until it has forgotten it; only
    // those still joining count here.
    std::vector<PendingConnection> pending;
    std::vector<std::shared_ptr<Session>> sessions;
    for (auto entry = stillJoining.begin(); entry != stillJoining.end();) {
        std::shared_ptr<Session> session = entry->second.session.lock();
        if (!session || !session->isInHandshake()) {
            entry = stillJoining.erase(entry);
            continue;
        }
        pending.push_back(PendingConnection{entry->second.group, entry->second.since});
        sessions.push_back(std::move(session));
        ++entry;
    }
    if (pending.size() < settings.maxHandshakes) return;
    const std::optional<std::size_t> chosen = whichToCrowdOut(pending);
    if (!chosen) return;
    crowding.raise(std::to_string(settings.maxHandshakes) +
                   " have not joined yet (--max-handshakes): the oldest from the address holding the most is "
                   "closed for a newcomer");
    sessions[*chosen]->close(Ending::crowdedOut);
}

void RoomServer::Loop::restAccepting() {
    // The listener stays readable while nothing can be accepted, so asking
    // again at once would spin; rest, and say so once, not at every try.
    exhaustion.raise("out of descriptors or buffers; new connections wait until one closes");
    resting = true;
    acceptRest.expires_after(acceptBackOff);
    acceptRest.async_wait([this](const std::error_code&) {
        resting = false;
        for (auto& listener : listeners) {
            if (listener->acceptor.is_open() && !listener->accepting) acceptNext(*listener);
        }
    });
}

void RoomServer::Loop::sweepSoon() {
    if (sweeping || stopped) return;
    sweeping = true;
    sweeper.expires_after(sweepInterval);
    sweeper.async_wait([this](const std::error_code& error) {
        sweeping = false;
        if (error) return;
        // Each connection's own deadlines are timed by the hub; this is for
        // the node alone, so an idle node does nothing here.
        if (sayConnectionLinesLeftOut()) sweepSoon();
    });
}

bool RoomServer::Loop::serveMetrics(std::string& error) {
    if (!settings.metrics) return true;
    metricsEndpoint = std::make_unique<MetricsEndpoint>(
        context,
        MetricsEndpoint::Sources{.metrics = [this] { return metrics(); }, .healthy = [this] { return acceptsJoins(); }},
        settings);
    if (metricsEndpoint->listen(*settings.metrics, error)) return true;
    error = "cannot serve metrics on " + joinHostPort(settings.metrics->host, settings.metrics->port) + ": " + error;
    return false;
}

bool RoomServer::Loop::loadBans(std::string& error) {
    if (!settings.stateDir) return true;
    bansFile = *settings.stateDir + "/bans";
    std::optional<std::vector<Ban>> kept = loadBansFile(*bansFile, banClockNow(), error);
    if (!kept) {
        error = "cannot read the bans: " + error;
        return false;
    }
    inform("bans kept in " + *bansFile + ": " + std::to_string(kept->size()) + (kept->size() == 1 ? " ban" : " bans"));
    bans.replaceAll(std::move(*kept));
    return true;
}

bool RoomServer::Loop::openControl(std::string& error) {
    if (!settings.controlPath) return true;
    Control::Server server{.reload = [this] { return reload(); },
                           .bans = &bans,
                           .bansFile = bansFile,
                           .connectionsIn =
                               [this](const AddressPrefix& network) {
                                   std::vector<ClientId> held;
                                   for (const auto& [id, address] : addressOf) {
                                       if (network.contains(asio::ip::address(address))) held.push_back(id);
                                   }
                                   return held;
                               }};
    control = std::make_unique<Control>(*hub, settings.logsAddresses, std::move(server));
    const platform::ControlLimits limits{.requestBytes = controlRequestLimit,
                                         .requestTime = settings.controlTimeLimit,
                                         .atOnce = controlConnectionsAtOnce,
                                         .group = settings.controlGroup};
    controlSocket = platform::openControlSocket(
        context, *settings.controlPath, limits,
        [this](std::string_view request, const platform::ControlReply& reply) { control->ask(request, reply); }, error);
    if (controlSocket) return true;
    error = "cannot open the control socket " + *settings.controlPath + ": " + error;
    return false;
}

std::string RoomServer::Loop::metrics() const {
    Counters counted = counters();
    counted.logLinesDropped = logLinesDropped();
    MetricsSnapshot snapshot{.counters = counted,
                             .gauges = hub->gauges(),
                             .connections = hub->connectionCount(),
                             .draining = draining,
                             .cluster = std::nullopt,
                             .version = GOCL_VERSION,
                             .nameRules = nameRulesVersion(),
                             .startTime = startTime,
                             .connectionLimit = connectionLimit,
                             .openDescriptors = platform::openDescriptors(),
                             .descriptorLimit = platform::descriptorLimit(),
                             .tls = std::nullopt};
    if (settings.redis) snapshot.cluster = directory->status();
    if (credentials) snapshot.tls = MetricsSnapshot::Tls{certificateExpiry(*credentials), lastReloadTook};
    return metricsText(snapshot);
}

bool RoomServer::Loop::acceptsJoins() const { return !draining && !stopped && directory->status().answers; }

void RoomServer::Loop::tellStatus() {
    if (stopped) return;
    ServiceState state{
        .phase = ServiceState::Phase::serving, .members = hub->connectionCount() - hub->joining(), .why = {}};
    if (draining) {
        state.phase = ServiceState::Phase::draining;
    } else if (Directory::Status status = directory->status(); !status.answers) {
        state.phase = ServiceState::Phase::waitingForRedis;
        state.why = std::move(status.problem);
    }
    const bool newPhase = state.phase != toldPhase;
    if (const auto line = statusThrottle.offer(statusText(state), StatusThrottle::Clock::now(), newPhase)) {
        toldPhase = state.phase;
        platform::notifyServiceManager("STATUS=" + *line);
        return;
    }
    const auto due = statusThrottle.due();
    if (!due || statusWaits) return;
    statusWaits = true;
    statusDue.expires_at(*due);
    statusDue.async_wait([this](const std::error_code& error) {
        statusWaits = false;
        if (!error) tellStatus();  // what holds by then, not what waited
    });
}

void RoomServer::Loop::watchRedis() {
    redisWatch.expires_after(statusInterval);
    redisWatch.async_wait([this](const std::error_code& error) {
        if (error || stopped) return;
        tellStatus();
        watchRedis();
    });
}

void RoomServer::Loop::awaitStopSignal() {
    signals.async_wait([this](const std::error_code& error, int) {
        if (error) return;
        if (draining) return cutShort();
        drain();
        awaitStopSignal();
    });
}

void RoomServer::Loop::drain() {
    if (draining || stopped) return;
    draining = true;
    platform::notifyServiceManager("STOPPING=1");
    tellStatus();
    std::error_code ignored;
    for (auto& listener : listeners) listener->acceptor.close(ignored);
    acceptRest.cancel();
    proxyWaits.clear();  // not served yet: nothing to deliver
    drainLimit.expires_after(settings.drainLimit);
    drainLimit.async_wait([this](const std::error_code& error) {
        if (error || stopped) return;
        const std::size_t left = hub->connectionCount();
        warn(connectionCount(left) + " had not taken everything after " + std::to_string(settings.drainLimit.count()) +
             " ms (--drain-ms) and " + (left == 1 ? "is" : "are") + " closed");
        stop();
    });
    // Most of the drain's time, so that members still get what follows.
    directory->settle(settings.drainLimit * 4 / 5, [this] {
        if (stopped) return;
        membersLetGo = true;
        inform("stopping: " + connectionCount(hub->connectionCount()) + " to get what is queued for them");
        hub->drain(shutdownNotice);
        stopOnceDrained();
    });
}

void RoomServer::Loop::stopOnceDrained() {
    if (membersLetGo && !stopped && hub->connectionCount() == 0) asio::post(context, [this] { stop(); });
}

void RoomServer::Loop::cutShort() {
    if (stopped) return;
    const std::size_t left = hub->connectionCount();
    if (left > 0) {
        membersCut = true;
        warn(connectionCount(left) + " had not taken everything at a second stop signal and " +
             (left == 1 ? "is" : "are") + " closed");
    }
    stop();
}

void RoomServer::Loop::stop() {
    if (stopped) return;
    stopped = true;
    std::error_code ignored;
    for (auto& listener : listeners) listener->acceptor.close(ignored);
    acceptRest.cancel();
    drainLimit.cancel();
    statusDue.cancel();
    redisWatch.cancel();
    sweeper.cancel();
    proxyTimer.cancel();
    proxyWaits.clear();  // not served yet: nothing to deliver
    signals.cancel();
    reloadSignals.cancel();
    if (metricsEndpoint) metricsEndpoint->stop();
    if (controlSocket) controlSocket->stop();
    platform::onConsoleClose(nullptr);
    hub->closeAll();  // the loop ends once their last handlers have run
    directory->stop();
    asio::post(context, [] { sayConnectionLinesLeftOut(true); });
}

std::unique_ptr<RoomServer> RoomServer::start(const Settings& settings, std::string& error) {
    auto loop = std::make_unique<Loop>(settings);
    if (!loop->loadCredentials(error)) return nullptr;
    // Before Redis is waited for: a file to fix is said at once.
    auto motd = loop->loadMotd(error);
    if (!motd) return nullptr;
    if (!loop->findRooms(error)) return nullptr;
    loop->hub->setGreeting(std::move(*motd));
    for (const ListenerSettings& listening : settings.listeners) {
        const bool secured = listening.kind == ListenerSettings::Kind::tls;
        loop->listeners.push_back(std::make_unique<Listener>(loop->context, secured));
        const Endpoint& address = listening.address;
        if (!loop->listen(*loop->listeners.back(), address.host, address.port, error)) {
            error.insert(0, "cannot listen on " + joinHostPort(address.host, address.port) + ": ");
            return nullptr;
        }
    }
    if (!loop->serveMetrics(error)) return nullptr;
    if (!loop->loadBans(error)) return nullptr;
    if (!loop->openControl(error)) return nullptr;
    for (const int stopSignal : platform::stopSignals()) loop->signals.add(stopSignal);
    for (const int reloadSignal : platform::reloadSignals()) loop->reloadSignals.add(reloadSignal);
    return std::unique_ptr<RoomServer>(new RoomServer(std::move(loop)));
}

RoomServer::RoomServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

void RoomServer::readSettingsFrom(std::vector<std::string> arguments) { loop_->arguments = std::move(arguments); }

RoomServer::Reload RoomServer::reload() { return loop_->reload(); }

RoomServer::~RoomServer() = default;

std::vector<std::string> RoomServer::banner() const {
    std::vector<std::string> lines;
    for (const auto& listener : loop_->listeners) {
        lines.push_back(std::string(listener->secured ? "listening for TLS on " : "listening on ") + listener->address);
    }
    if (loop_->metricsEndpoint) lines.push_back("serving metrics on " + loop_->metricsEndpoint->address());
    if (loop_->settings.controlPath) lines.push_back("control socket at " + *loop_->settings.controlPath);
    return lines;
}

bool RoomServer::run() {
    Loop& loop = *loop_;
    loop.hub->onConnectionGone = [&loop](ClientId client) {
        if (const auto found = loop.addressOf.find(client); found != loop.addressOf.end()) {
            loop.perAddress.release(addressGroup(asio::ip::address(found->second)));
            loop.addressOf.erase(found);
        }
        loop.stillJoining.erase(client);
        // Its line may have been left out of the log, to be counted.
        loop.sweepSoon();
        // A closed connection frees what a new one needs.
        if (loop.resting) loop.acceptRest.cancel();
        loop.tellStatus();
        loop.stopOnceDrained();
    };
    loop.hub->onJoined = [&loop](ClientId client) {
        // Only those still joining may be crowded out; a member's entry
        // would cost memory until the next newcomer looked through them all.
        loop.stillJoining.erase(client);
        loop.tellStatus();
    };
    loop.awaitStopSignal();
    platform::onConsoleClose([&loop] { asio::post(loop.context, [&loop] { loop.drain(); }); });
    loop.awaitHangUp();
    for (auto& listener : loop.listeners) loop.acceptNext(*listener);
    if (loop.metricsEndpoint) loop.metricsEndpoint->start();
    if (loop.controlSocket) loop.controlSocket->start();
    inform(capacityLine(loop.connectionLimit, platform::descriptorLimit(), loop.settings.maxConnections.has_value()));
    platform::notifyServiceManager("READY=1");
    loop.tellStatus();
    if (loop.settings.redis) loop.watchRedis();
    loop.context.run();
    return !loop.membersCut;
}

}  // namespace gocl::server

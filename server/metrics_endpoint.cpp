/*
 * Answers HTTP requests on the metrics port: it accepts a connection, reads one request head,
 * writes one reply and closes. After `listen` has succeeded, `start` begins the accept loop, whose
 * handler passes a new socket to `seat`; that either closes it or starts an `Exchange`, which then
 * runs on its own handlers. Those handlers own the exchange through shared pointers while the
 * endpoint keeps weak ones, so a finished exchange frees itself. `metricsResponse` works on text
 * alone and calls the sources from within a read handler, so a slow source holds up the loop.
 */
#include "metrics_endpoint.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>

#include <array>

#include "address.hpp"
#include "address_limit.hpp"
#include "counters.hpp"

namespace gocl::server {
namespace {

using asio::ip::tcp;

// A request's head is a line and a few headers; more is not a scraper.
constexpr std::size_t largestHead = 8 << 10;
// Scrapers come one at a time; a crowd is turned away, not queued.
constexpr std::size_t mostOpen = 16;
// Enough for a few scrapers and a probe behind one address; a quarter, so
// that one address keeps most of the places free for the others.
constexpr std::size_t sharePerAddress = 4;
// A port under siege is said once in this time, with a count of the rest.
constexpr auto crowdedReportInterval = std::chrono::seconds(10);

// Content-Length gives the size of `body` even when the body is left out, as a HEAD reply should:
// for "ok" and its line feed it says 3, and nothing follows the blank line.
std::string response(const std::string& status, const std::string& type, const std::string& body, bool withBody) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + (withBody ? body : "");
}

std::string plain(const std::string& status, const std::string& body, bool withBody) {
    return response(status, "text/plain; charset=utf-8", body, withBody);
}

// Searches the whole text again after each read, because the blank line may arrive split over two
// of them. Bare line feeds count as well; "\r\n\r\n" holds no two adjacent line feeds, so neither
// search covers the other.
bool headIsComplete(const std::string& received) {
    return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

}  // namespace

// The checks run in a fixed order: form (400), method (405), then path (404), so a POST to an
// unknown path gets 405. For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target is
// the 12 characters between them, and cutting at the question mark leaves "/metrics".
std::string metricsResponse(const std::string& head, const MetricsEndpoint::Sources& sources) {
    const std::size_t lineEnd = head.find_first_of("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t firstSpace = line.find(' ');
    // A line without a space carries npos over to `secondSpace`, so the one test below catches
    // both a missing target and a missing version.
    const std::size_t secondSpace = firstSpace == std::string::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos || !line.substr(secondSpace + 1).starts_with("HTTP/1."))
        return plain("400 Bad Request", "bad request\n", true);
    const std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Without a question mark `find` gives npos, and `substr` then keeps the whole target.
    target = target.substr(0, target.find('?'));
    const bool headOnly = method == "HEAD";
    if (method != "GET" && !headOnly) return plain("405 Method Not Allowed", "GET or HEAD only\n", true);
    if (target == "/metrics") {
        return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", sources.metrics(), !headOnly);
    }
    if (target == "/healthz") {
        return sources.healthy() ? plain("200 OK", "ok\n", !headOnly)
                                 : plain("503 Service Unavailable", "unavailable\n", !headOnly);
    }
    return plain("404 Not Found", "not found\n", !headOnly);
}

// One connection: its request's head, then the answer, then the close;
// each step within its own time.
struct MetricsEndpoint::Exchange : std::enable_shared_from_this<Exchange> {
    // Moves from `head` to `answer` once and not back, which is what lets a late deadline
    // recognise that its step is over.
    enum class Step { head, answer };

    Exchange(tcp::socket connection, MetricsEndpoint& owner, std::string from)
        : socket(std::move(connection)),
          endpoint(owner),
          deadline(owner.loop_),
          group(std::move(from)),
          since(std::chrono::steady_clock::now()) {}
    // May run twice: closing the socket aborts a pending read or write, whose handler calls `end`
    // again, and the second call finds nothing left to do.
    void end() {
        std::error_code ignored;
        socket.close(ignored);
        deadline.cancel();
    }
    // Counts the reason before closing. The check for an open socket keeps an exchange that has
    // already ended from being counted, for instance when its deadline fires just after the answer
    // went out.
    void cut(MetricsCut why) {
        if (!socket.is_open()) return;
        ++counters().metricsCuts[static_cast<std::size_t>(why)];
        end();
    }
    bool isOpen() const { return socket.is_open(); }

    // Must be called once a shared pointer owns the exchange, not from the constructor, because
    // `within` and `readMore` call `shared_from_this`.
    void start() {
        within(endpoint.headLimit_, MetricsCut::headLimit);
        readMore();
    }

    // Arms the deadline of the step that begins now. A deadline that fired
    // just as its step ended finds the next step begun and leaves it be.
    void within(std::chrono::milliseconds limit, MetricsCut why) {
        const Step armedFor = step;
        // Setting a new expiry cancels the wait of the previous step, whose handler then gets an
        // error and does nothing.
        deadline.expires_after(limit);
        deadline.async_wait([self = shared_from_this(), armedFor, why](const std::error_code& error) {
            if (!error && self->step == armedFor) self->cut(why);
        });
    }

    void readMore() {
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](const std::error_code& error, std::size_t count) {
                                   if (error) return self->end();
                                   self->head.append(self->buffer.data(), count);
                                   // Completeness is tested before size, so a head that ends
                                   // within the last read is still answered. Reading goes on at
                                   // exactly 8192 bytes, and a read adds at most 2048, so `head`
                                   // can reach 10240 bytes.
                                   if (headIsComplete(self->head))
                                       return self->answer(metricsResponse(self->head, self->endpoint.sources_));
                                   if (self->head.size() > largestHead)
                                       return self->answer(plain("431 Request Header Fields Too Large", "", true));
                                   self->readMore();
                               });
    }

    void answer(std::string text) {
        // Set before `within`, which remembers the current step; in the other order the answer's
        // deadline would be armed for `head` and would never cut.
        step = Step::answer;
        within(endpoint.answerLimit_, MetricsCut::answerLimit);
        // The write refers to these bytes without copying them, so they live in the exchange until
        // its handler has run.
        reply = std::move(text);
        asio::async_write(socket, asio::buffer(reply),
                          [self = shared_from_this()](const std::error_code&, std::size_t) {
                              // A failed write ends here too, without being added to the cut
                              // counters.
                              std::error_code ignored;
                              self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              self->end();
                          });
    }

    tcp::socket socket;
    MetricsEndpoint& endpoint;
    asio::steady_timer deadline;
    const std::string group;  // as `addressGroup` gives it
    // Passed to `seatNewcomer` with the group, as the age of the connection.
    const std::chrono::steady_clock::time_point since;
    Step step = Step::head;
    std::array<char, 2048> buffer{};
    std::string head;
    std::string reply;
};

// The two time limits are copied here, but `logsAddresses_` is bound by reference, so a later
// change to that setting is seen and a later change to the limits is not.
MetricsEndpoint::MetricsEndpoint(asio::io_context& loop, Sources sources, const Settings& settings)
    : loop_(loop),
      sources_(std::move(sources)),
      headLimit_(settings.metricsHeadLimit),
      answerLimit_(settings.metricsAnswerLimit),
      logsAddresses_(settings.logsAddresses),
      refused_(crowdedReportInterval),
      crowding_(crowdedReportInterval),
      acceptor_(loop),
      rest_(loop) {}

MetricsEndpoint::~MetricsEndpoint() = default;

// Takes the first resolved address that can be opened, bound and listened on. `failure` is
// overwritten at each attempt, so when none works `error` tells of the last one.
bool MetricsEndpoint::listen(const Endpoint& where, std::string& error) {
    std::error_code failure;
    tcp::resolver resolver(loop_);
    const auto candidates = resolver.resolve(where.host, where.port, tcp::resolver::passive, failure);
    for (const auto& candidate : candidates) {
        acceptor_.open(candidate.endpoint().protocol(), failure);
        if (failure) continue;
        acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
        acceptor_.bind(candidate.endpoint(), failure);
        if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
        if (!failure) {
            // Read back from the socket, since with port 0 the system picks the port during the
            // bind.
            const tcp::endpoint local = acceptor_.local_endpoint();
            address_ = joinHostPort(local.address().to_string(), local.port());
            return true;
        }
        acceptor_.close();
    }
    error = failure ? failure.message() : "no address to listen on";
    return false;
}

void MetricsEndpoint::start() { acceptNext(); }

// Exchanges are ended rather than cut, so stopping adds nothing to the cut counters.
void MetricsEndpoint::stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    rest_.cancel();
    for (const auto& open : exchanges_) {
        if (const auto exchange = open.lock()) exchange->end();
    }
    exchanges_.clear();
}

void MetricsEndpoint::acceptNext() {
    acceptor_.async_accept([this](const std::error_code& error, tcp::socket socket) {
        // An accept may have completed just before `stop` closed the acceptor; its handler then
        // runs without an abort error, and the second test stops the loop.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: the listener stays readable,
            // so asking again at once would spin.
            rest_.expires_after(std::chrono::milliseconds(250));
            return rest_.async_wait([this](const std::error_code& stopped) {
                if (!stopped) acceptNext();
            });
        }
        std::error_code failure;
        const tcp::endpoint peer = socket.remote_endpoint(failure);
        if (!failure) seat(std::move(socket), addressGroup(peer.address()));
        acceptNext();  // a peer gone already is no fault of the listener's
    });
}

void MetricsEndpoint::seat(tcp::socket socket, const std::string& group) {
    // An exchange closed a moment ago lives on until its last handler has
    // run; only those still open hold a place.
    std::vector<PendingConnection> open;
    // Filled in step with `open`, so an index into one is valid in the other; `closedFor` relies
    // on this below.
    std::vector<std::shared_ptr<Exchange>> held;
    for (const auto& entry : exchanges_) {
        std::shared_ptr<Exchange> exchange = entry.lock();
        if (!exchange || !exchange->isOpen()) continue;
        open.push_back(PendingConnection{exchange->group, exchange->since});
        held.push_back(std::move(exchange));
    }
    // Drops finished exchanges before the decision, so the list shrinks even when the newcomer is
    // refused.
    exchanges_.assign(held.begin(), held.end());
    const Seating seating = seatNewcomer(open, group, mostOpen, sharePerAddress);
    const std::string who = logsAddresses_ ? group : std::string("an address");
    if (!seating.served) {
        ++counters().metricsCuts[static_cast<std::size_t>(seating.atShare ? MetricsCut::share : MetricsCut::full)];
        refused_.raise("the metrics port refused a connection from " + who +
                       (seating.atShare ? ": it holds its share of the " + std::to_string(mostOpen) + " places already"
                                        : ": its " + std::to_string(mostOpen) +
                                              " places are taken by addresses holding no more than its own"));
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (seating.closedFor) {
        crowding_.raise("the metrics port holds " + std::to_string(mostOpen) +
                        " connections: the oldest from the address holding the most is closed for one from " + who);
        // Closes the old connection before the new one starts. Its weak pointer stays in
        // `exchanges_` until the next call, which skips it as no longer open.
        held[*seating.closedFor]->cut(MetricsCut::crowdedOut);
    }
    auto exchange = std::make_shared<Exchange>(std::move(socket), *this, group);
    exchanges_.push_back(exchange);
    exchange->start();
}

}  // namespace gocl::server

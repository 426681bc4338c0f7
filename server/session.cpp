#include "session.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "hub.hpp"
#include "log.hpp"
#include "platform/process.hpp"
#include "proxy_header.hpp"

namespace gocl::server {
namespace {

constexpr std::string_view claimedReply = "okay";  // exactly the 4 bytes the client reads
constexpr std::string_view refusedReply = "e";

// Ends every message and notice, so that no member guesses where one ends.
constexpr char lineEnd = '\n';

// Queued messages that reach this size are sent without waiting for the
// rest of their batch.
constexpr std::size_t largestBatch = 16 << 10;

// Held lines this many bytes long fill a segment on an Ethernet path:
// holding them longer would save none, only add to their wait.
constexpr std::size_t segmentPayload = 1448;

// An output buffer this large goes back to the system once it drains.
constexpr std::size_t keptOutputCapacity = 16 << 10;

// Drained buffers' storage waits here for the next member written to, up to
// this many: an idle member holds none, and a busy room reuses what its
// batches grew instead of growing a buffer anew for each one. One loop
// thread serves every connection.
constexpr std::size_t sparesKept = 64;
thread_local std::vector<std::string> spareOutput;

// While output waits or a drain's end is not yet acknowledged, what the
// peer's system acknowledged is looked at this often: it counts as progress.
constexpr auto progressLookInterval = std::chrono::milliseconds(100);

// One loop thread serves every connection, so one buffer serves every read.
std::array<char, readSizePerWake> readBuffer;

// A client claiming an address is said once in this time.
constexpr auto claimReportInterval = std::chrono::seconds(10);

// The socket has nothing to give or no room to take for now.
bool isNotReady(const std::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

Session::Session(Socket socket, ClientId id, std::string peer, Hub& hub, const Settings& settings,
                 const std::shared_ptr<TlsCredentials>& tls)
    : socket_(std::move(socket)), id_(id), peer_(std::move(peer)), hub_(hub), settings_(settings) {
    handshake_->tlsCredentials = tls;
}

std::string Session::from() const { return peer_.empty() ? std::string() : " from " + peer_; }

void Session::start() {
    ++counters().accepted;
    if (logs(LogLevel::info))
        informAboutConnection("connection " + std::to_string(id_) + from() + " accepted" +
                              (awaitsTls() ? " (TLS)" : ""));
    handshake_->started = Clock::now();
    watch();
    waitToRead();
}

void Session::waitToRead() {
    if (waitingToRead_) return;
    waitingToRead_ = true;
    // The secured stream and its buffers are made once the client speaks,
    // so that a connection that says nothing costs little.
    if (awaitsTls()) {
        return socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const std::error_code& error) {
            self->waitingToRead_ = false;
            if (error || self->step_ == Step::closed) return self->close(Ending::failed);
            // One that leaves without a word never needs the stream.
            std::array<char, 12> first{};
            std::error_code peekError;
            const std::size_t peeked = self->socket_.receive(asio::buffer(first), Socket::message_peek, peekError);
            if (peekError == asio::error::would_block || peekError == asio::error::try_again) return self->waitToRead();
            if (peekError == asio::error::eof || (!peekError && peeked == 0)) return self->close(Ending::left);
            if (peekError) return self->close(Ending::failed);
            if (beginsProxyHeader(std::string_view(first.data(), peeked))) return self->refuseProxyHeader();
            self->tls_ = TlsLayer::over(self->socket_, std::exchange(self->handshake_->tlsCredentials, nullptr));
            self->waitToRead();
        });
    }
    auto onReady = [self = shared_from_this()](const std::error_code& error) {
        self->waitingToRead_ = false;
        // Plain waits fail only once closed; a secured one when its
        // handshake does.
        if (error) return self->close(self->tls_ ? Ending::tlsFailed : Ending::failed);
        self->onReadable();
    };
    if (isSecured()) return tls_->waitReadable(std::move(onReady));
    socket_.async_wait(Socket::wait_read, std::move(onReady));
}

bool Session::isSecured() const { return tls_ && !streamEnded_; }

void Session::resumeReading() {
    if (step_ == Step::chat) waitToRead();
}

void Session::onReadable() {
    switch (step_) {
        case Step::room:
            readRoomId();
            break;
        case Step::name:
            readName();
            break;
        case Step::longName:
            discardLongName();
            break;
        case Step::chat:
            // Held back while anyone in the room has too much waiting; the
            // hub resumes it when the room has caught up.
            if (!hub_.mayTalk(id_) || !rateAllowsReading()) return;
            readChat();
            break;
        case Step::draining:
            // What it says now reaches nobody; reading on shows when it has gone.
            receive(readSizePerWake);
            break;
        case Step::asking:
        case Step::closed:
            return;
    }
    // An answer given at once may have moved the step on and waited already.
    if (step_ != Step::asking && step_ != Step::closed) waitToRead();
}

std::string_view Session::receive(std::size_t most) {
    std::error_code error;
    const std::string_view received =
        isSecured()
            ? tls_->receive(most, error)
            : std::string_view(readBuffer.data(), socket_.read_some(asio::buffer(readBuffer.data(), most), error));
    if (isNotReady(error) || error == asio::error::interrupted) return {};
    if (error || received.empty()) {
        const bool ended = !error || error == asio::error::eof;
        close(step_ == Step::draining ? drainEnding_ : ended ? Ending::left : Ending::failed);
        return {};
    }
    return received;
}

std::size_t Session::writeSome(std::string_view bytes, std::error_code& error) {
    if (tls_) return tls_->send(bytes, error);
    return socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
}

void Session::readRoomId() {
    // Never read past the identifier: what follows belongs to the name step.
    std::string& roomIdSoFar = handshake_->roomId;
    const std::string_view piece = receive(roomIdLength - roomIdSoFar.size());
    if (piece.empty()) return;
    roomIdSoFar.append(piece);
    if (beginsProxyHeader(roomIdSoFar)) return refuseProxyHeader();
    if (roomIdSoFar.size() < roomIdLength) return;
    step_ = Step::asking;
    const std::string roomId = std::exchange(roomIdSoFar, std::string());
    hub_.enter(id_, roomId);
}

void Session::refuseProxyHeader() {
    // Only a balancer named to send one may say where a client is.
    static Warning claimed{claimReportInterval};
    ++counters().proxyRefused[static_cast<std::size_t>(ProxyRefusal::notAllowed)];
    claimed.raise("refused a connection" + from() + ": a PROXY header from a source --proxy-from does not name");
    close(Ending::proxyHeader);
}

void Session::answerRoom(std::string_view reply) {
    if (step_ != Step::asking) return;
    if (logs(LogLevel::debug)) {
        log(LogLevel::debug,
            "connection " + std::to_string(id_) + (reply == "c" ? " created a room" : " joined a room"));
    }
    step_ = Step::name;
    deliver(reply);
    waitToRead();
}

void Session::readName() {
    const std::string_view name = receive(readSizePerWake);
    if (name.empty()) return;
    if (name.size() > maxNameLength) return refuseLongName(name.size());
    step_ = Step::asking;
    hub_.claim(id_, name);
}

void Session::refuseLongName(std::size_t received) {
    step_ = Step::longName;
    handshake_->longNameBytes = received;
    handshake_->lastLongNamePiece = Clock::now();
    deliver(refusedReply);
}

void Session::answerName(bool claimed, std::string_view roster) {
    if (step_ != Step::asking) return;
    if (logs(LogLevel::debug)) {
        log(LogLevel::debug,
            "connection " + std::to_string(id_) + (claimed ? " claimed a name" : " was refused a name"));
    }
    step_ = claimed ? Step::chat : Step::name;
    if (claimed) handshake_.reset();
    // One write: the client reads the reply's bytes exactly, then lines.
    const bool queued = enqueue(claimed ? claimedReply : refusedReply) && (!claimed || enqueue(roster, false, true));
    if (queued) sendWaiting();
    // Joined: the handshake's limits apply no more.
    if (claimed && step_ == Step::chat) watch();
    waitToRead();
}

void Session::discardLongName() {
    if (Clock::now() - handshake_->lastLongNamePiece > longNamePieceGap) {
        // Not more of it: the client's next name, sent after our answer.
        step_ = Step::name;
        return readName();
    }
    const std::string_view rest = receive(readSizePerWake);
    if (rest.empty()) return;
    handshake_->longNameBytes += rest.size();
    handshake_->lastLongNamePiece = Clock::now();
    if (handshake_->longNameBytes > longNameDiscardLimit) close(Ending::longName);  // not a name: a stream
}

void Session::readChat() {
    const std::size_t most =
        pacing_ ? std::min(readSizePerWake, pacing_->rate.allowance(Clock::now())) : readSizePerWake;
    const std::string_view chunk = receive(most);
    if (chunk.empty()) return;
    if (pacing_) pacing_->rate.spend(chunk.size());
    hub_.say(id_, chunk);
}

bool Session::rateAllowsReading() {
    if (settings_.talkRate == 0) {
        pacing_.reset();  // a reload may have lifted it; its timer's wait ends unanswered
        return true;
    }
    // A reload may have set another rate: it counts from now.
    if (!pacing_ || pacing_->rateFor != settings_.talkRate || pacing_->burstFor != settings_.talkBurst) {
        const TalkRate fresh(settings_.talkRate, settings_.talkBurst, Clock::now());
        if (!pacing_) pacing_ = std::make_unique<Pacing>(Pacing{.rate = fresh, .timer = nullptr});
        pacing_->rate = fresh;
        pacing_->rateFor = settings_.talkRate;
        pacing_->burstFor = settings_.talkBurst;
    }
    if (pacing_->rate.allowance(Clock::now()) > 0) return true;
    if (!pacing_->timer) pacing_->timer = std::make_unique<asio::steady_timer>(socket_.get_executor());
    pacing_->timer->expires_after(pacing_->rate.untilMore());
    pacing_->timer->async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->resumeReading();
    });
    return false;
}

void Session::deliver(std::string_view bytes) {
    if (enqueue(bytes)) sendWaiting();
}

bool Session::deliverLater(std::string_view message, bool fromElsewhere) {
    if (!enqueue(message, fromElsewhere, true)) return false;
    // Batching saves system calls on small messages; a batch this large goes
    // out at once, so that memory and the room's pace see what is waiting.
    if (waitingBytes() >= largestBatch) sendWaiting();
    const bool due = !flushDue_;
    flushDue_ = true;
    return due;
}

void Session::flushQueued() {
    flushDue_ = false;
    sendOrHold();
}

void Session::sendOrHold() {
    if (step_ == Step::closed) return;
    // While a wait for room to write is pending, its handler sends anyway.
    if (step_ == Step::chat && !waitingToWrite_ && !backlogIsEmpty()) {
        const OutputGathering gathering{.bound = settings_.gatherLimit, .fullBatch = segmentPayload};
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> until =
            gathering.holdUntil(waitingBytes(), isHolding() ? std::optional(heldSince_) : std::nullopt, now,
                                [this] { return platform::bytesInFlight(socket_.native_handle()); });
        if (until) {
            if (!isHolding()) heldSince_ = now;
            if (!holdListed_) {
                holdListed_ = true;
                hub_.flushBy(id_, *until);
            }
            return;
        }
    }
    sendWaiting();
}

void Session::flushHeld() {
    holdListed_ = false;
    if (isHolding()) sendOrHold();
}

void Session::sendWaiting() {
    // While a wait for room to write is pending, its handler sends.
    if (!waitingToWrite_) flush();
    noteBacklog();
}

bool Session::enqueue(std::string_view bytes, bool fromElsewhere, bool asLine) {
    if (step_ == Step::closed || step_ == Step::draining || !listening_) return false;
    if (backlogIsEmpty()) {
        lastProgress_ = Clock::now();
        takeSpareOutput();
    }
    output_.append(bytes);
    if (asLine) output_.push_back(lineEnd);
    const bool heldForIt = fromElsewhere && overHighWater_;
    const std::size_t limit = heldForIt ? inFlightAllowance * settings_.outputLimit : settings_.outputLimit;
    if (waitingBytes() > limit) {
        close(Ending::outputLimit);  // it does not read; the others go on
        return false;
    }
    return true;
}

std::size_t Session::waitingBytes() const { return output_.size() - sent_; }

bool Session::backlogIsEmpty() const { return waitingBytes() == 0; }

void Session::flush() {
    heldSince_ = {};  // what was held goes now
    while (!backlogIsEmpty()) {
        std::error_code error;
        const std::size_t count = writeSome(std::string_view(output_).substr(sent_), error);
        if (isNotReady(error)) {
            compactOutput();
            watch(true);  // output waits: the stall watch begins
            return waitToWrite();
        }
        if (error == asio::error::interrupted) continue;
        if (error) return step_ == Step::chat ? stopListening() : close(Ending::failed);
        sent_ += count;
        lastProgress_ = Clock::now();
    }
    releaseDrainedOutput();
    if (step_ == Step::draining && !goodbyeSaid_) sayGoodbye();
}

void Session::compactOutput() {
    // What is written goes, so that a member always behind never grows the
    // buffer without end.
    if (sent_ > output_.size() / 2) {
        output_.erase(0, sent_);
        sent_ = 0;
    }
}

void Session::waitToWrite() {
    waitingToWrite_ = true;
    auto onReady = [self = shared_from_this()](const std::error_code& error) {
        self->waitingToWrite_ = false;
        if (error || self->step_ == Step::closed) return;
        self->flush();
        self->noteBacklog();
    };
    if (tls_) return tls_->waitWritable(std::move(onReady));
    socket_.async_wait(Socket::wait_write, std::move(onReady));
}

void Session::releaseDrainedOutput() {
    output_.clear();
    sent_ = 0;
    // Storage of its own only: the string's inline bytes cost nothing more.
    if (output_.capacity() <= std::string().capacity()) return;
    if (output_.capacity() <= keptOutputCapacity && spareOutput.size() < sparesKept) {
        spareOutput.push_back(std::move(output_));
    }
    std::string().swap(output_);
}

void Session::takeSpareOutput() {
    if (spareOutput.empty() || !output_.empty() || output_.capacity() > std::string().capacity()) return;
    output_.swap(spareOutput.back());
    spareOutput.pop_back();
}

void Session::noteBacklog() {
    if (step_ == Step::closed) return;
    const std::size_t waiting = waitingBytes();
    if (!overHighWater_ && waiting > settings_.backlogHighWater) {
        overHighWater_ = true;
        hub_.memberFellBehind(id_);
    } else if (overHighWater_ && waiting <= settings_.backlogLowWater) {
        overHighWater_ = false;
        hub_.memberCaughtUp(id_);
    }
}

void Session::stopListening() {
    // A client that leaves while the room still sends to it resets the
    // connection; the system still holds what it sent before, which is read
    // as the room allows until the reset itself is read.
    listening_ = false;
    releaseDrainedOutput();
    noteBacklog();
}

std::optional<Ending> Session::overdue(Clock::time_point now) {
    if (step_ == Step::closed) return std::nullopt;
    // Only a connection still joining has limits of its handshake.
    if (handshake_ && isInHandshake() && now - handshake_->started > settings_.handshakeLimit)
        return Ending::handshakeLimit;
    if (handshake_ && isSecuring() && now - handshake_->started > settings_.tlsHandshakeLimit)
        return Ending::tlsHandshakeLimit;
    if (!backlogIsEmpty()) noteAcknowledged(now);
    if (!backlogIsEmpty() && now - lastProgress_ > settings_.stallLimit) return Ending::stalled;
    if (isRemoved() && now >= removedBy_) return drainEnding_;
    // A client need not close when the server ends its stream; once it has
    // everything, nothing is left to wait for.
    if (writingEnded_ && platform::everythingSentIsAcknowledged(socket_.native_handle())) return drainEnding_;
    watch();
    return std::nullopt;
}

bool Session::isSecuring() const { return awaitsTls() || (tls_ && !tls_->isSecured()); }

std::optional<Session::Clock::time_point> Session::nextLook(Clock::time_point now) const {
    if (step_ == Step::closed) return std::nullopt;
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point when) {
        if (!next || when < *next) next = when;
    };
    if (handshake_ && isInHandshake()) consider(handshake_->started + settings_.handshakeLimit);
    if (handshake_ && isSecuring()) consider(handshake_->started + settings_.tlsHandshakeLimit);
    if (!backlogIsEmpty()) consider(std::min(lastProgress_ + settings_.stallLimit, now + progressLookInterval));
    if (writingEnded_) consider(now + progressLookInterval);
    if (isRemoved()) consider(removedBy_);
    return next;
}

void Session::watch(bool sooner) {
    const std::optional<Clock::time_point> next = nextLook(Clock::now());
    if (!next) return hub_.stopLooking(id_);
    if (sooner) return hub_.lookBy(id_, *next);
    hub_.lookAt(id_, *next);
}

void Session::close(Ending why) {
    if (step_ == Step::closed) return;
    step_ = Step::closed;
    if (pacing_ && pacing_->timer) pacing_->timer->cancel();
    noteEnding(why);
    if (isSecured() && tls_->peerSaidGoodbye()) {
        tls_->sayGoodbyeAndClose(shared_from_this());
    } else {
        std::error_code ignored;
        socket_.close(ignored);  // pending waits end with an error and touch nothing
    }
    hub_.forgetLater(id_);
}

void Session::noteAcknowledged(Clock::time_point now) {
    const auto acknowledged = platform::bytesAcknowledged(socket_.native_handle());
    if (!acknowledged) return;
    const auto low = static_cast<std::uint32_t>(*acknowledged);
    if (low != acknowledged_) lastProgress_ = now;
    acknowledged_ = low;
}

void Session::noteEnding(Ending why) const {
    ++counters().endings[static_cast<std::size_t>(why)];
    if (!logs(LogLevel::info)) return;
    const std::string who = "connection " + std::to_string(id_) + from();
    if (why == Ending::left) return informAboutConnection(who + " left");
    if (why == Ending::shutdown) return informAboutConnection(who + " closed: the server is stopping");
    if (why == Ending::removed) return informAboutConnection(who + " closed by the operator");
    informAboutConnection(who + " dropped: " + std::string(nameOf(why)));
}

void Session::drain(std::string_view notice) {
    if (step_ == Step::draining) return;  // on its way out already, under its own bound
    if (step_ != Step::chat || !listening_) return close(drainEnding_);
    if (!enqueue(notice, false, true)) return;  // over its output limit: it was not reading
    step_ = Step::draining;
    sendWaiting();
    waitToRead();
}

void Session::dismiss(std::string_view notice, Ending why) {
    drainEnding_ = why;
    dismissed_ = true;
    removedBy_ = Clock::now() + settings_.drainLimit;
    drain(notice);
    watch(true);
}

bool Session::isRemoved() const { return dismissed_ && step_ == Step::draining; }

Member::Look Session::look() const {
    Look look{.address = peer_.empty() ? "-" : peer_,
              .secured = tls_ != nullptr || awaitsTls(),
              .state = "prompt",
              .waiting = waitingBytes()};
    if (isSecuring()) {
        look.state = "handshake";
    } else if (step_ == Step::chat) {
        look.state = "chatting";
    } else if (step_ == Step::draining || step_ == Step::closed) {
        look.state = "draining";
    }
    return look;
}

void Session::sayGoodbye() {
    goodbyeSaid_ = true;
    if (!tls_) return endWriting();
    // The secured stream's goodbye follows what it took, which may still be
    // on its way to the socket; from then on what the client sends is only
    // read to be dropped.
    tls_->waitWritable([self = shared_from_this()](const std::error_code&) {
        if (self->step_ != Step::draining) return;
        self->streamEnded_ = true;
        self->tls_->sayGoodbye([self](const std::error_code& error) {
            if (self->step_ != Step::draining) return;
            if (error) return self->close(Ending::failed);
            self->endWriting();
        });
    });
}

void Session::endWriting() {
    if (step_ != Step::draining) return;
    // Reading on until the client has everything, so that nothing it sends
    // meanwhile is left unread to make our close a reset that destroys what
    // is still on its way to it.
    writingEnded_ = true;
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    watch(true);  // until the client has acknowledged everything
}

}  // namespace gocl::server

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio_config.hpp"
#include <asio/steady_timer.hpp>
#include "counters.hpp"
#include "member.hpp"
#include "output_gathering.hpp"
#include "rooms.hpp"
#include "settings.hpp"
#include "talk_rate.hpp"
#include "tls/tls_layer.hpp"

namespace gocl::server {

class Hub;

// One connection, read top to bottom: its room step, its name step, then the
// chat. It reads only when its socket is ready and its room lets it talk, at
// most one bounded read per wake-up, and keeps its own output queue, sending
// what the socket takes at once and the rest when it can.
class Session final : public Member, public std::enable_shared_from_this<Session> {
public:
    // With `tls`, the connection is secured first, and every byte goes
    // through it.
    // `peer` names the client's address in the server's log; empty, nothing
    // does.
    Session(Socket socket, ClientId id, std::string peer, Hub& hub, const Settings& settings,
            const std::shared_ptr<TlsCredentials>& tls = nullptr);

    ClientId id() const override { return id_; }
    void start();

    // Queues `bytes` for this connection; a member that lets too much pile up
    // is dropped.
    void deliver(std::string_view bytes);
    // Queues the line `message`, ended here with a line feed, to be sent by
    // `flushQueued`, so that many messages that arrive together go out in
    // one write; true when a flush is now due.
    // `fromElsewhere`: said on another node, where the room's talkers stop
    // only once this node's hold reaches them, so that what was already on
    // its way may take a member behind past the output limit, up to
    // `inFlightAllowance` times it.
    bool deliverLater(std::string_view message, bool fromElsewhere) override;
    // Sends what was queued, or holds it while what the member was sent is
    // still in flight, for at most the gather limit.
    void flushQueued() override;
    void flushHeld() override;

    // Its room's listeners have caught up: read again.
    void resumeReading() override;

    // The hub's answers to the room and name steps, which it may give at once
    // or later; the connection reads nothing meanwhile. A claimed name is
    // followed at once by the line `roster`, who else is in the room.
    void answerRoom(std::string_view reply) override;
    void answerName(bool claimed, std::string_view roster) override;

    // Why it must go, if it has outlived its handshake or stopped taking its
    // output; if not, and a deadline still applies, it asks for its next look.
    std::optional<Ending> overdue(Clock::time_point now) override;
    bool isChatting() const override { return step_ == Step::chat; }
    bool isInHandshake() const override {
        return step_ != Step::chat && step_ != Step::draining && step_ != Step::closed;
    }

    bool isOverHighWater() const override { return overHighWater_; }

    // Drops the connection, saying why in the log; the hub forgets it once
    // the current handler ends.
    void close(Ending why) override;

    // The server is stopping: a member is sent the line `notice` after what is queued
    // for it, and once it has everything, our end of the stream; it reads
    // nothing more of what it is sent. Anyone else is closed at once.
    void drain(std::string_view notice) override;
    void dismiss(std::string_view notice, Ending why) override;
    // Removed by the operator, or evicted, and on its way out.
    bool isRemoved() const;
    Look look() const override;

private:
    // `asking`: waiting for the hub's answer to the room or name step;
    // `draining`: the server is stopping, and sends what was queued.
    enum class Step : std::uint8_t { room, name, longName, asking, chat, draining, closed };

    // Everything queued is handed over while draining: ends our stream.
    void sayGoodbye();
    void endWriting();
    // Whether what is read goes through the secured stream: until our
    // goodbye, once it has one; after it, raw bytes are read and dropped.
    bool isSecured() const;
    // " from ADDRESS", or nothing when the log names no address.
    std::string from() const;
    // Counts how it ended, and says so in the log.
    void noteEnding(Ending why) const;
    void waitToRead();
    void onReadable();
    // One read of at most `most` bytes into the loop's buffer; empty when
    // nothing was there, and the connection dropped when its stream is over.
    std::string_view receive(std::size_t most);
    std::size_t writeSome(std::string_view bytes, std::error_code& error);
    void readRoomId();
    void refuseProxyHeader();
    void readName();
    // One answer for an over-long name, however the network cut it: what
    // comes within `longNamePieceGap` of its last piece is more of it.
    void refuseLongName(std::size_t received);
    void discardLongName();
    void readChat();
    // Whether the talker's rate lets it be read now; if not, it is read
    // again once the rate allows.
    bool rateAllowsReading();

    // `asLine`: a message, which every member reads ended by a line feed.
    bool enqueue(std::string_view bytes, bool fromElsewhere = false, bool asLine = false);
    // Sends what the socket takes now, the rest when it can.
    void sendWaiting();
    // Sends what waits, or holds it while what the member was sent is in
    // flight, asking the hub to flush it again by the gather limit.
    void sendOrHold();
    bool isHolding() const { return heldSince_ != Clock::time_point{}; }
    std::size_t waitingBytes() const;
    bool backlogIsEmpty() const;
    void flush();
    void waitToWrite();
    void noteBacklog();
    // Its socket refused a write: the member is gone as a listener, but what
    // it said before it went still reaches the room.
    void stopListening();
    void compactOutput();
    // A drained buffer keeps no storage of its own: it goes to the spares,
    // or back to the system when large or when enough are spare.
    void releaseDrainedOutput();
    // An empty buffer about to be written takes a spare's storage, if any.
    void takeSpareOutput();
    // What the peer's system acknowledged since the last look is progress
    // too: it takes bytes as the member reads them, long before a full send
    // buffer has drained far enough to wake the server's writer.
    void noteAcknowledged(Clock::time_point now);
    bool isSecuring() const;
    // Credentials for the secured stream still to be made, if any.
    bool awaitsTls() const { return handshake_ && handshake_->tlsCredentials; }
    // When it must next be looked at: its handshake's limits while it has
    // not joined, and while output waits or the drain's end is not yet
    // acknowledged, soon again; none while it chats with nothing stuck.
    std::optional<Clock::time_point> nextLook(Clock::time_point now) const;
    // Arms the hub's look for `nextLook`, or disarms it; `sooner`: only
    // moves it earlier, for a deadline that starts applying.
    void watch(bool sooner = false);

    Socket socket_;
    std::unique_ptr<TlsLayer> tls_;  // null on a plain connection
    ClientId id_;
    std::string peer_;
    Hub& hub_;
    const Settings& settings_;
    // The small fields share one word: every member keeps them.
    Step step_ = Step::room;
    Ending drainEnding_ = Ending::shutdown;  // how a drain that ends well is counted
    bool waitingToRead_ : 1 = false;
    bool waitingToWrite_ : 1 = false;
    bool flushDue_ : 1 = false;
    bool holdListed_ : 1 = false;  // the hub flushes it again by its time
    bool overHighWater_ : 1 = false;
    bool listening_ : 1 = true;  // false once a write has failed
    bool goodbyeSaid_ : 1 = false;
    bool streamEnded_ : 1 = false;   // the secured stream's goodbye is on its way
    bool writingEnded_ : 1 = false;  // our side of the connection is shut
    bool dismissed_ : 1 = false;     // ended by the hub, not by the server's drain
    // What the peer's system acknowledged when last looked at, in its low 32
    // bits: a look asks only whether it moved, and 4 GiB more between two
    // looks 100 ms apart is past any link.
    std::uint32_t acknowledged_ = 0;
    // Until it joins: a member keeps none of it.
    struct Handshake {
        std::shared_ptr<TlsCredentials> tlsCredentials;  // until the secured stream is made
        Clock::time_point started;                       // where the handshake's limits count from
        std::string roomId;                              // as far as it has come
        std::size_t longNameBytes = 0;
        Clock::time_point lastLongNamePiece;
    };
    std::unique_ptr<Handshake> handshake_ = std::make_unique<Handshake>();
    std::string output_;
    std::size_t sent_ = 0;
    Clock::time_point lastProgress_;  // when waiting output last moved
    // When queued lines began to be held; the clock's epoch, long past,
    // while none are.
    Clock::time_point heldSince_{};
    // A member the operator removed is closed by then, whether or not its
    // system has taken the notice: nothing else bounds its way out.
    Clock::time_point removedBy_;
    // Only with --talk-rate, so that a member without one costs nothing for it.
    struct Pacing {
        TalkRate rate;
        std::size_t rateFor = 0;  // the talk rate `rate` was made for
        std::size_t burstFor = 0;
        std::unique_ptr<asio::steady_timer> timer;
    };
    std::unique_ptr<Pacing> pacing_;
};

}  // namespace gocl::server

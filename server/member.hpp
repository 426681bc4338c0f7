#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "counters.hpp"
#include "rooms.hpp"

namespace gocl::server {

// What the hub asks of one connection: a session over its socket, or a
// test's stand-in. The hub answers its steps, hands it what its room says,
// paces it and ends it; a member that closes tells the hub to forget it.
class Member {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Member() = default;

    virtual ClientId id() const = 0;

    // The answers to the room and name steps, which may come at once or
    // later; nothing is read meanwhile. A claimed name is followed at once by
    // the line `roster`, who else is in the room.
    virtual void answerRoom(std::string_view reply) = 0;
    virtual void answerName(bool claimed, std::string_view roster) = 0;

    // Queues the line `message` until `flushQueued`, so that what arrives
    // together goes out in one write; true when a flush is now due.
    // `fromElsewhere`: said on another node, which a hold reaches late, so
    // that a member behind may take more before it counts as not reading.
    virtual bool deliverLater(std::string_view message, bool fromElsewhere) = 0;
    virtual void flushQueued() = 0;
    // The time it asked to hold its lines for (`Hub::flushBy`) has come.
    virtual void flushHeld() { flushQueued(); }

    // Its room has caught up: it may be read again.
    virtual void resumeReading() = 0;
    // Whether so much waits for it that its room should hold its talkers.
    virtual bool isOverHighWater() const = 0;

    virtual bool isChatting() const = 0;
    virtual bool isInHandshake() const = 0;
    // Why it must go, if it has outlived its handshake or stopped taking
    // what is sent to it; asked when the look it asked the hub for comes.
    // One that still has a deadline then asks for its next look.
    virtual std::optional<Ending> overdue(Clock::time_point now) = 0;

    // Ends it, saying why; the hub forgets it once the current handler ends.
    virtual void close(Ending why) = 0;
    // The server is stopping: a member gets the line `notice` after what is
    // queued for it, then the end of its stream; anyone else is closed.
    virtual void drain(std::string_view notice) = 0;
    // The operator removes it (`removed`), or its name is another's now
    // (`evicted`): as `drain`, the notice last, then closed, counted as `why`.
    virtual void dismiss(std::string_view notice, Ending why) {
        (void)why;
        drain(notice);
    }

    // What the control socket shows of it: its address ("-" when the log
    // names none), whether it is secured, its step (handshake, prompt,
    // chatting, draining) and the bytes waiting to be sent to it.
    struct Look {
        std::string address = "-";
        bool secured = false;
        std::string_view state = "prompt";
        std::size_t waiting = 0;
    };
    virtual Look look() const { return {}; }

private:
    friend class Hub;
    // Which of the hub's gauges counts it, kept by the hub alone as it sees
    // the member's step change, so that a scrape walks nobody.
    enum class Counted : std::uint8_t { none, handshake, chatting };
    Counted counted_ = Counted::none;
};

}  // namespace gocl::server

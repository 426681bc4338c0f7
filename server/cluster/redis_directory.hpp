#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory.hpp"
#include "event.hpp"
#include "lease.hpp"
#include "log.hpp"
#include "outbox.hpp"
#include "pace.hpp"
#include "redis_link.hpp"
#include "redis_shard.hpp"
#include "registration.hpp"
#include "room_channels.hpp"
#include "routing.hpp"
#include "sentinel_locator.hpp"

namespace gocl::server::cluster {

// Talkers here are not read while this much waits to be written to Redis, so
// that what is on its way to a room's other nodes stays within what a pace
// hold from them can stop.
inline constexpr std::size_t congestionMark = 64 << 10;
// Each room keeps its last messages in Redis for the backlog's lifetime
// after the last one, at most this many and this many bytes: enough to
// cover a failover of Redis in a busy room, and a bound on what one talker
// costs Redis.
inline constexpr std::size_t backlogLength = 512;
inline constexpr std::size_t backlogBytes = 256 << 10;
// How often a stopping node looks whether Redis took what its members said.
inline constexpr auto settleCheck = std::chrono::milliseconds(50);

// Rooms shared by every node connected to one Redis: presence and names in
// Redis, changed by scripts; what is said, by publish and subscribe, one
// channel per room, each node subscribed to the rooms it has connections in.
class RedisDirectory final : public Directory {
public:
    // Every key and channel starts with `keyNamespace` and a colon.
    RedisDirectory(asio::io_context& loop, const RedisTarget& target, const std::string& keyNamespace);

    // Reaches Redis before the node serves anyone; false, with why, when
    // Redis refuses this node or is not Redis. When nothing answers there
    // yet, the node starts anyway and keeps trying, refusing joins until
    // Redis answers; `notYet` then says why.
    bool connectAtStart(std::string& error, std::string& notYet);
    const std::string& nodeId() const { return nodeId_; }
    // Where Redis is, for messages: "at" its address, "through" the
    // sentinels, or "in" the cluster at its seeds.
    std::string whereRedisIs() const;

    void setHooks(Hooks hooks) override { hooks_ = std::move(hooks); }
    void enter(ClientId client, const std::string& roomId, Entry here, EntryDone done) override;
    void claim(ClientId client, const std::string& roomId, const std::string& name, Roster here,
               ClaimDone done) override;
    void leave(ClientId client, const std::string& roomId, const std::string& name) override;
    std::string identity(ClientId client) const override { return ownerOf(client); }
    void publish(const std::string& roomId, const Event& event, std::optional<ClientId> speaker) override;
    void holdRoom(const std::string& roomId, bool hold) override;
    bool congested() const override;
    bool gated() const override;
    Status status() const override;
    void settle(std::chrono::milliseconds limit, const std::function<void()>& done) override;
    void stop() override;
    void announceToAll(const Event& event, const AnnouncedDone& done) override;

private:
    // A room's keys, in the room's slot, and its channel.
    struct RoomKeys {
        std::string connections, names, tokens, backlog, backlogBytes, channel, looks;
    };
    std::string ownerOf(ClientId client) const;
    // Why the node could not start, when nothing said so.
    std::string startProblem() const;
    RoomKeys keysOf(const std::string& roomId) const;
    // The room of a channel name; none when it names no room.
    std::optional<std::string> roomOfChannel(std::string_view channel) const;
    // Runs a script on the nodes' keys.
    void sendToNodes(const std::string& script, std::initializer_list<RedisLink::Word> arguments,
                     RedisLink::OnReply onReply);
    void sendToNodes(const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply);
    // Sends a command on the room's keys to the shard serving them.
    void sendToRoom(const std::string& roomId, std::initializer_list<RedisLink::Word> words,
                    RedisLink::OnReply onReply);
    void sendToRoom(const std::string& roomId, const std::vector<RedisLink::Word>& words, RedisLink::OnReply onReply);

    // The nodes' channel, for announcements (redis_announcing.cpp).
    void subscribeAnnouncements(RedisShard& shard);
    void subscribeAnnouncementsWhereServed();
    // A confirmation or a message on the nodes' channel; `payload` is the
    // push's third part.
    void onAnnouncementPush(RedisShard& shard, std::string_view kind, const redisReply& payload);

    // What the shards' ups and downs mean here (redis_shards.cpp).
    void followRouting();
    void wire(RedisShard& shard);
    RedisShard& shardOfRoom(const std::string& roomId) { return routing_.shardOfRoom(roomId); }
    RedisShard& nodesShard() { return routing_.shardOfSlot(nodesSlot_); }
    bool allUp() const { return routing_.allUp(); }
    std::string linkName(const RedisShard& shard, const char* link) const { return routing_.linkName(shard, link); }
    // Channels not subscribed go where they are served now.
    void subscribeWhereServed();
    // Notes in Redis that this node may hold something in the room, before
    // its first connection there is counted.
    void noteRoom(ClientId client, const std::string& roomId, EntryDone done, int triesLeft);
    // The node's last connection in the room has left it.
    void forgetRoom(const std::string& roomId);
    // Asks Redis to count the client in the room; asks again a while later
    // when the nodes are registering again.
    void askToEnter(ClientId client, const std::string& roomId, EntryDone done, int triesLeft);
    void retryEntry(ClientId client, const std::string& roomId, EntryDone done, int triesLeft);
    // Whether the reply asks the entry to wait while the nodes register
    // again; it is then asked again later, and `done` taken.
    bool retriedLater(const redisReply* reply, ClientId client, const std::string& roomId, EntryDone& done,
                      int triesLeft);
    void joinChannel(const std::string& roomId);
    void leaveChannel(const std::string& roomId);
    void whenSubscribed(const std::string& roomId, std::function<void(bool)> then);
    void dropSubscriptionIfIdle(const std::string& roomId);
    // The room's channel is given up: its counts and keys go with it.
    void forgetChannel(const std::string& roomId);

    // Both links go to the primary that sentinels name, and follow it.
    void followSentinels(const RedisTarget& target);
    void onPrimaryMoved(const std::string& address);
    void onCommandsUp(RedisShard& shard);
    // Registers this node again under a new token: what it sent under the
    // last one is void from then on.
    void renew();
    void onSubscriptionsUp(RedisShard& shard);
    void subscribe(RedisShard& shard, const std::string& roomId);
    void sayIfHearingAgain(RedisShard& shard);
    void onDown(RedisShard& shard, const char* link, const std::string& why);
    void onSubscriptionsDown(RedisShard& shard);
    void onPush(RedisShard& shard, const redisReply& reply);
    // An error in place of a subscription's confirmation.
    void onSubscriptionRefused(RedisShard& shard, const redisReply& reply);
    // A channel the shard ended unasked: its slot moved.
    void onChannelMoved(RedisShard& shard, const std::string& roomId);
    void confirm(RedisShard& shard, const std::string& roomId, bool subscribed);
    // Subscribed again: what the room's backlog holds past the mark and this
    // node missed is taken first; subscribed for the first time: the mark
    // is where the backlog ends now.
    void catchUp(const std::string& roomId);
    void learnMark(const std::string& roomId);
    // One registration of the room is answered: what it kept goes out.
    void registered(const std::string& roomId);
    void readBacklog(const std::string& roomId);
    void caughtUp(const std::string& roomId, const redisReply* entries);
    // Publishes at once, whatever the lease; under `sequence` when it is
    // sent again, else under the room's next count. Kept in the outbox
    // until Redis is shown to have carried it out.
    void sendPublish(const std::string& roomId, std::string_view message, std::optional<ClientId> speaker,
                     std::uint64_t accepted, std::optional<std::uint64_t> sequence = std::nullopt);
    // A join or leave told by the directory itself, published at once.
    void sendEvent(const std::string& roomId, const Event& event);
    // On a cluster each publish is answered: carried out, or to be sent again.
    void onPublished(std::uint64_t index, const redisReply* reply);
    // Whether what members say must wait: the lease may have run out, or the
    // node is still registering its rooms again.
    bool fenced() const;
    // Settling: done once nothing given to publish before it waits, or at
    // its limit, having told each room what may never have gone out.
    void checkSettled();
    // `withUnconfirmed`: what went out and is not yet shown carried out is
    // counted too, as what may not have arrived.
    void tellUnsent(bool withUnconfirmed);
    // What waits in the outbox goes out, but what waits for a shard that is away.
    void releaseHeldBack();
    // Registers this node's rooms again. `purged`: the other nodes heard its
    // members leave, so they hear them join again; members whose names were
    // taken meanwhile are disconnected.
    // `noted`: the rooms Redis has noted for this node; those it no longer
    // holds are cleared.
    void registerAgain(bool purged, const std::vector<std::string>& noted);
    void registerRoom(RoomState room, bool purged);
    // Evicts the members whose names were taken meanwhile, and tells the
    // other nodes who left or joined.
    void settleRegistration(const RoomState& room, const std::vector<std::string>& owners, bool purged,
                            const redisReply* reply);
    void clearRoom(const std::string& roomId);
    // Back on Redis: set right what the others were told while it was away.
    void reconcile(bool purged, const std::vector<std::string>& noted);
    // Another node holds the room's talkers ("hold") or lets them go ("go").
    void onPaceMessage(const std::string& roomId, std::string_view node, bool hold);
    // Runs `step` every `interval` until the node stops.
    void every(asio::steady_timer& timer, std::chrono::milliseconds interval, void (RedisDirectory::*step)());
    // Renews this node's holds and lets go of the others' that ran out.
    void keepPace();
    void beat();
    // `published`: how many publishes had gone out when the beat was sent.
    void onBeatAnswered(const redisReply* reply, std::uint64_t published);
    // Clears, room by room, the nodes the others took for gone; then says
    // each purge is done.
    void purge(const redisReply& pending);
    void purgeNode(const std::string& node, const std::string& generation, const std::vector<std::string>& rooms,
                   std::function<void()> done);
    void finish();

    asio::io_context& loop_;
    std::string nodeId_;
    std::string keyNamespace_;
    RedisTarget target_;
    const ClusterTimings timings_;
    // A room's channel: PUBLISH and SUBSCRIBE on one Redis, their sharded
    // forms on a cluster, where a channel lives in a slot.
    std::string publishCommand_ = "PUBLISH";
    std::string subscribeCommand_ = "SUBSCRIBE";
    std::string unsubscribeCommand_ = "UNSUBSCRIBE";
    std::vector<std::string> nodeKeys_;
    std::uint16_t nodesSlot_ = 0;
    Routing routing_;
    std::unique_ptr<SentinelLocator> sentinels_;
    Hooks hooks_;
    RoomChannels channels_;
    std::string announceChannel_;
    // The shard asked to subscribe this node to the nodes' channel; 0: none.
    std::uint64_t announcesOn_ = 0;
    bool announcesHeard_ = false;  // that subscription is confirmed
    // Each held room's keys, named once rather than for each message.
    std::unordered_map<std::string, RoomKeys> roomKeys_;
    Lease lease_{timings_};
    Registration registration_;
    asio::steady_timer heartbeat_;
    asio::steady_timer stopTimer_;
    asio::steady_timer announceTimer_;
    asio::steady_timer paceTimer_;
    Pace pace_{timings_};
    Outbox outbox_;
    // While stopping: what was given to publish before is waited for, until
    // then, and `settled_` called.
    std::function<void()> settled_;
    std::chrono::steady_clock::time_point settleBy_;
    asio::steady_timer settleTimer_;
    bool starting_ = true;
    bool stopping_ = false;
    std::string startError_;
    std::set<std::string> lostLinks_;
    std::uint64_t reconnects_ = 0;
    Warning lossWarning_{std::chrono::seconds(1)};
    Warning badData_{std::chrono::seconds(1)};
    Warning overloaded_{std::chrono::seconds(10)};
};

}  // namespace gocl::server::cluster

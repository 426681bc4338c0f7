#pragma once

#include <string>

// What the cluster keeps in Redis, changed only by these scripts, each of
// which Redis runs as one step:
//   gocl:node:NODE          the node's fencing token while the node is alive
//                           (it expires); a new one at each registration
//   gocl:nodes              node -> the token it last registered with
//   gocl:rooms-of:NODE      the rooms where the node has connections
//   gocl:connections:ROOM   node -> its connections in the room, named or not
//   gocl:names:ROOM         name -> owner "NODE/CLIENT"
//   gocl:purged:NODE        the token under which the node's members were
//                           announced as gone while it lived on; it tells
//                           their rooms they are back
//   gocl:settling           Redis lost everything while nodes were up, and
//                           they are registering again: no room is new yet
//   gocl:backlog:ROOM       the room's last counted messages, a capped
//                           stream that lives a while after the last one:
//                           a node whose subscription was cut takes from it
//                           what it missed
// A room exists while its connections hash does.
//
// Everything a node writes or publishes carries its token, and Redis does it
// only while the token is the node's current one. So a command that waited
// on a connection the node gave up, or that arrives after the others took
// the node for gone, changes nothing and says nothing.
#include <string_view>

namespace gocl::server::cluster::scripts {

// Shared by the scripts: whether ARGV[1]'s token ARGV[2] is still current.
inline constexpr const char* fenceFunction = R"lua(
local function current(node, token)
  return token ~= '' and redis.call('GET', 'gocl:node:' .. node) == token
end
local fencedReply = {err = 'FENCED this node must register again'}
)lua";

// Removes everything a node holds, in every room where it had connections;
// when it is gone for good, its roommates elsewhere hear its members leave.
// A message's first 16 bytes name the node it comes from, and the next 16
// its count, which Redis leaves out.
inline constexpr const char* purgeFunction = R"lua(
local function purge(node, announce)
  local roomsKey = 'gocl:rooms-of:' .. node
  local prefix = node .. '/'
  for _, room in ipairs(redis.call('SMEMBERS', roomsKey)) do
    local connections = 'gocl:connections:' .. room
    local names = 'gocl:names:' .. room
    redis.call('HDEL', connections, node)
    local all = redis.call('HGETALL', names)
    for i = 1, #all, 2 do
      if string.sub(all[i + 1], 1, #prefix) == prefix then
        redis.call('HDEL', names, all[i])
        if announce then
          redis.call('PUBLISH', 'gocl:chat:' .. room, node .. '----------------* ' .. all[i] .. ' left the room')
        end
      end
    end
    if redis.call('EXISTS', connections) == 0 then redis.call('DEL', names) end
  end
  redis.call('DEL', roomsKey)
  local token = redis.call('HGET', 'gocl:nodes', node)
  if announce and token then redis.call('SET', 'gocl:purged:' .. node, token, 'EX', 86400) end
end
)lua";

// ARGV: node, token, lifetime in ms, '1' when the node may purge others.
// Keeps the node alive and, when allowed, purges the nodes that are not.
// Returns 0 while the token is current; otherwise changes nothing and
// returns 1 when Redis forgot the node (it restarted, or the node was silent
// too long), and 2 when another node purged it: the node then registers
// again. Nothing here is consumed, so a lost reply loses nothing.
inline const std::string heartbeat = std::string(fenceFunction) + purgeFunction + R"lua(
local node, token = ARGV[1], ARGV[2]
if not current(node, token) then
  if redis.call('GET', 'gocl:purged:' .. node) == token then return 2 end
  return 1
end
redis.call('PEXPIRE', 'gocl:node:' .. node, ARGV[3])
if ARGV[4] == '1' then
  for _, other in ipairs(redis.call('HKEYS', 'gocl:nodes')) do
    if redis.call('EXISTS', 'gocl:node:' .. other) == 0 then
      purge(other, true)
      redis.call('HDEL', 'gocl:nodes', other)
    end
  end
end
return 0
)lua";

// ARGV: node, the token it last registered with (empty: none), a new token,
// lifetime in ms, how long newcomers wait after Redis lost everything (ms).
// Forgets what the node held and makes the new token
// current; or, with lifetime 0, forgets the node as it stops. Returns 1 when
// another node had purged it under its last token. Run again with the same
// last token, it says the same: a lost reply costs nothing.
inline const std::string reset = std::string(purgeFunction) + R"lua(
local node, last, token = ARGV[1], ARGV[2], ARGV[3]
local purged = last ~= '' and redis.call('GET', 'gocl:purged:' .. node) == last
-- A node that was registered finds no node at all: Redis lost everything.
-- Until every node has registered again, nobody may hear a room is new.
if last ~= '' and ARGV[4] ~= '0' and redis.call('EXISTS', 'gocl:nodes') == 0 then
  redis.call('SET', 'gocl:settling', '1', 'PX', ARGV[5])
end
purge(node, ARGV[4] == '0')
if ARGV[4] == '0' then
  redis.call('DEL', 'gocl:node:' .. node, 'gocl:purged:' .. node)
  redis.call('HDEL', 'gocl:nodes', node)
else
  redis.call('SET', 'gocl:node:' .. node, token, 'PX', ARGV[4])
  redis.call('HSET', 'gocl:nodes', node, token)
end
if purged then return 1 end
return 0
)lua";

// ARGV: node, token, room, connections, then owner and name pairs. Registers
// the node's part of a room again; returns the owners whose names another
// node holds now.
inline const std::string registerRoom = std::string(fenceFunction) + R"lua(
local node, room = ARGV[1], ARGV[3]
if not current(node, ARGV[2]) then return fencedReply end
local names = 'gocl:names:' .. room
redis.call('HSET', 'gocl:connections:' .. room, node, ARGV[4])
redis.call('SADD', 'gocl:rooms-of:' .. node, room)
local taken = {}
for i = 5, #ARGV, 2 do
  if redis.call('HSETNX', names, ARGV[i + 1], ARGV[i]) == 0 and redis.call('HGET', names, ARGV[i + 1]) ~= ARGV[i] then
    table.insert(taken, ARGV[i])
  end
end
return taken
)lua";

// ARGV: node, token, room. One more connection of the node in the room.
// Returns {1 if the room is new, the number of named members}.
inline const std::string enter = std::string(fenceFunction) + R"lua(
local node, room = ARGV[1], ARGV[3]
if not current(node, ARGV[2]) then return fencedReply end
if redis.call('EXISTS', 'gocl:settling') == 1 then return {err = 'SETTLING nodes are registering again'} end
local connections = 'gocl:connections:' .. room
local names = 'gocl:names:' .. room
local created = redis.call('EXISTS', connections) == 0
redis.call('HINCRBY', connections, node, 1)
redis.call('SADD', 'gocl:rooms-of:' .. node, room)
if created then
  redis.call('DEL', names)
  return {1, 0}
end
return {0, redis.call('HLEN', names)}
)lua";

// ARGV: node, token, room, name, owner. Returns 1 when the name is the
// owner's now, 0 when another holds it.
inline const std::string claim = std::string(fenceFunction) + R"lua(
if not current(ARGV[1], ARGV[2]) then return fencedReply end
return redis.call('HSETNX', 'gocl:names:' .. ARGV[3], ARGV[4], ARGV[5])
)lua";

// ARGV: node, token, room, owner, name or empty. One connection of the node
// leaves the room, releasing the name it held; the room goes with its last
// one.
inline const std::string leave = std::string(fenceFunction) + R"lua(
local node, room, owner, name = ARGV[1], ARGV[3], ARGV[4], ARGV[5]
if not current(node, ARGV[2]) then return fencedReply end
local connections = 'gocl:connections:' .. room
local names = 'gocl:names:' .. room
if name ~= '' and redis.call('HGET', names, name) == owner then redis.call('HDEL', names, name) end
if redis.call('HINCRBY', connections, node, -1) <= 0 then
  redis.call('HDEL', connections, node)
  redis.call('SREM', 'gocl:rooms-of:' .. node, room)
end
if redis.call('EXISTS', connections) == 0 then redis.call('DEL', names) end
return 0
)lua";

// ARGV: node, token, room, message, backlog length, backlog lifetime in ms.
// What a member said, or a notice: published, and kept in the room's backlog.
inline const std::string publish = std::string(fenceFunction) + R"lua(
if not current(ARGV[1], ARGV[2]) then return fencedReply end
local backlog = 'gocl:backlog:' .. ARGV[3]
redis.call('XADD', backlog, 'MAXLEN', '~', ARGV[5], '*', 'm', ARGV[4])
redis.call('PEXPIRE', backlog, ARGV[6])
return redis.call('PUBLISH', 'gocl:chat:' .. ARGV[3], ARGV[4])
)lua";

// ARGV: node, token, room, name, message. A leave that could not be told
// when it happened: told only while nobody holds the name, so that it never
// follows the same name's return.
inline const std::string lateLeave = std::string(fenceFunction) + R"lua(
if not current(ARGV[1], ARGV[2]) then return fencedReply end
if redis.call('HEXISTS', 'gocl:names:' .. ARGV[3], ARGV[4]) == 1 then return 0 end
return redis.call('PUBLISH', 'gocl:chat:' .. ARGV[3], ARGV[5])
)lua";

// The scripts of one deployment: every key and channel starts with its
// namespace instead of "gocl".
struct Scripts {
    explicit Scripts(std::string_view keyNamespace)
        : heartbeat(inNamespace(scripts::heartbeat, keyNamespace)),
          reset(inNamespace(scripts::reset, keyNamespace)),
          registerRoom(inNamespace(scripts::registerRoom, keyNamespace)),
          enter(inNamespace(scripts::enter, keyNamespace)),
          claim(inNamespace(scripts::claim, keyNamespace)),
          leave(inNamespace(scripts::leave, keyNamespace)),
          publish(inNamespace(scripts::publish, keyNamespace)),
          lateLeave(inNamespace(scripts::lateLeave, keyNamespace)) {}

    // Keys are written as 'gocl:...' literals in the scripts.
    static std::string inNamespace(std::string_view script, std::string_view keyNamespace) {
        constexpr std::string_view written = "'gocl:";
        std::string result;
        for (std::size_t at = 0;;) {
            const std::size_t found = script.find(written, at);
            result.append(script.substr(at, found - at));
            if (found == std::string_view::npos) return result;
            result.append("'").append(keyNamespace).append(":");
            at = found + written.size();
        }
    }

    std::string heartbeat, reset, registerRoom, enter, claim, leave, publish, lateLeave;
};

}  // namespace gocl::server::cluster::scripts

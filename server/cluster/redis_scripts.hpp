#pragma once

#include <string>

// What the cluster keeps in Redis, changed only by these scripts, each of
// which Redis runs as one step:
//   gocl:node:NODE          exists while the node is alive (it expires)
//   gocl:nodes              every node that registered
//   gocl:rooms-of:NODE      the rooms where the node has connections
//   gocl:connections:ROOM   node -> its connections in the room, named or not
//   gocl:names:ROOM         name -> owner "NODE/CLIENT"
//   gocl:purged:NODE        the node's members were announced as gone while
//                           it lived on; it tells their rooms they are back
// A room exists while its connections hash does.
#include <string>
#include <string_view>

namespace gocl::server::cluster::scripts {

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
  if announce then redis.call('SET', 'gocl:purged:' .. node, '1', 'EX', 86400) end
end

-- Whether the node's members were announced as gone; asked once.
local function wasPurged(node)
  return redis.call('DEL', 'gocl:purged:' .. node) == 1
end
)lua";

// ARGV: node, lifetime in ms, '1' when the node may purge others. Keeps the
// node alive and, when allowed, purges the nodes that are not. Returns 1 when
// this node had expired, so that it registers again, and 2 when another node
// purged it meanwhile, so that it also tells its rooms.
inline const std::string heartbeat = std::string(purgeFunction) + R"lua(
local node = ARGV[1]
local lost = 0
if not redis.call('SET', 'gocl:node:' .. node, '1', 'PX', ARGV[2], 'XX') then
  redis.call('SET', 'gocl:node:' .. node, '1', 'PX', ARGV[2])
  lost = 1
  if wasPurged(node) then lost = 2 end
end
redis.call('SADD', 'gocl:nodes', node)
if ARGV[3] == '1' then
  for _, other in ipairs(redis.call('SMEMBERS', 'gocl:nodes')) do
    if redis.call('EXISTS', 'gocl:node:' .. other) == 0 then
      purge(other, true)
      redis.call('SREM', 'gocl:nodes', other)
    end
  end
end
return lost
)lua";

// ARGV: node, lifetime in ms. Forgets what the node held before, when it
// comes back; or, with lifetime 0, as it stops. Returns 1 when another node
// had purged it meanwhile.
inline const std::string reset = std::string(purgeFunction) + R"lua(
local node = ARGV[1]
local purged = wasPurged(node)
purge(node, ARGV[2] == '0')
if ARGV[2] == '0' then
  redis.call('DEL', 'gocl:node:' .. node, 'gocl:purged:' .. node)
  redis.call('SREM', 'gocl:nodes', node)
else
  redis.call('SET', 'gocl:node:' .. node, '1', 'PX', ARGV[2])
  redis.call('SADD', 'gocl:nodes', node)
end
if purged then return 1 end
return 0
)lua";

// ARGV: node, room, connections, then owner and name pairs. Registers the
// node's part of a room again; returns the owners whose names another node
// holds now.
inline constexpr const char* registerRoom = R"lua(
local node, room = ARGV[1], ARGV[2]
local names = 'gocl:names:' .. room
redis.call('HSET', 'gocl:connections:' .. room, node, ARGV[3])
redis.call('SADD', 'gocl:rooms-of:' .. node, room)
local taken = {}
for i = 4, #ARGV, 2 do
  if redis.call('HSETNX', names, ARGV[i + 1], ARGV[i]) == 0 and redis.call('HGET', names, ARGV[i + 1]) ~= ARGV[i] then
    table.insert(taken, ARGV[i])
  end
end
return taken
)lua";

// ARGV: node, room. One more connection of the node in the room. Returns
// {1 if the room is new, the number of named members}.
inline constexpr const char* enter = R"lua(
local node, room = ARGV[1], ARGV[2]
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

// ARGV: node, room, owner, name or empty. One connection of the node leaves
// the room, releasing the name it held; the room goes with its last one.
inline constexpr const char* leave = R"lua(
local node, room, owner, name = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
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

// The scripts of one deployment: every key and channel starts with its
// namespace instead of "gocl".
struct Scripts {
    explicit Scripts(std::string_view keyNamespace)
        : heartbeat(inNamespace(scripts::heartbeat, keyNamespace)),
          reset(inNamespace(scripts::reset, keyNamespace)),
          registerRoom(inNamespace(scripts::registerRoom, keyNamespace)),
          enter(inNamespace(scripts::enter, keyNamespace)),
          leave(inNamespace(scripts::leave, keyNamespace)) {}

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

    std::string heartbeat, reset, registerRoom, enter, leave;
};

}  // namespace gocl::server::cluster::scripts

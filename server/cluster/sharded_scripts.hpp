#pragma once

// What the cluster keeps in Redis, changed only by these scripts, each of
// which Redis runs as one step. Each names every key it touches, and they
// all share one slot, so that the keys may be spread over the shards of a
// Redis Cluster. A room's keys share the room's slot:
//   NS:{rROOM}:connections   node -> its connections in the room
//   NS:{rROOM}:names         name -> owner "NODE/CLIENT"
//   NS:{rROOM}:tokens        node -> the lowest generation the room still
//                            takes from it: the one it registered under, or
//                            past the one under which it was purged
//   NS:{rROOM}:backlog       the room's last counted messages
//   NS:{rROOM}:backlog-bytes the bytes of the messages in the backlog
//   NS:{rROOM}:chat          the room's shard channel
// The nodes' keys share one slot of their own:
//   NS:{nodes}:alive         node -> when it runs out (Redis's clock, ms)
//   NS:{nodes}:tokens        node -> its current generation
//   NS:{nodes}:rooms         "NODE" followed by a room: every room where the
//                            node may hold something, noted before it enters
//   NS:{nodes}:purged        node -> the generation under which it was taken
//                            for gone; it tells the node when it comes back
//   NS:{nodes}:purged-at     node -> when, so that the above is forgotten
//   NS:{nodes}:purging       node -> its generation, while its rooms are
//                            being cleared: any node finishes the work
//   NS:{nodes}:settling      the nodes' keys were lost while nodes were up
//
// A node's generation grows each time it registers. A room takes a command
// only under a generation at least the one it holds for the node, so what
// waited on a connection the node gave up, or what follows a purge, changes
// nothing there; registering a room again sets the node's part of it to
// what the node holds, whatever landed before.
#include <string>

namespace gocl::server::cluster::sharded {

// The node scripts take the seven node keys, in the order listed above.
inline constexpr int nodeKeyCount = 7;

// Shared by the room scripts. `registering`: the command may introduce the
// node to a room that does not know it.
inline constexpr const char* roomFence = R"lua(
local fencedReply = {err = 'FENCED this node must register again'}
local function admitted(tokens, node, generation, registering)
  local floor = redis.call('HGET', tokens, node)
  if not floor then
    if not registering then return false end
  elseif tonumber(generation) < tonumber(floor) then
    return false
  elseif floor == generation then
    return true
  end
  redis.call('HSET', tokens, node, generation)
  return true
end
-- A room nobody holds keeps its backlog a few seconds, for a node catching
-- up on what was said last.
local emptyBacklogLifetime = 4000
)lua";

// Shared by the scripts that may empty a room. An empty room goes, but its
// tokens stay a while: a command that waited on a dropped connection must
// still find its fence.
inline constexpr const char* roomClosing = R"lua(
local function shortenBacklog(backlog, backlogBytes)
  for _, key in ipairs({backlog, backlogBytes}) do
    local left = redis.call('PTTL', key)
    if left == -1 or left > emptyBacklogLifetime then redis.call('PEXPIRE', key, emptyBacklogLifetime) end
  end
end
local function closeRoom(names, tokens, backlog, backlogBytes)
  redis.call('DEL', names)
  redis.call('PEXPIRE', tokens, 60000)
  shortenBacklog(backlog, backlogBytes)
end
local function closeIfEmpty(connections, names, tokens, backlog, backlogBytes)
  if redis.call('EXISTS', connections) == 1 then return end
  closeRoom(names, tokens, backlog, backlogBytes)
end
)lua";

// KEYS: connections, names, tokens. ARGV: node, generation. One more
// connection of the node in the room. Returns {1 if the room is new, the
// number of named members}.
inline const std::string enter = std::string(roomFence) + R"lua(
local connections, names, tokens = KEYS[1], KEYS[2], KEYS[3]
if not admitted(tokens, ARGV[1], ARGV[2], true) then return fencedReply end
local created = redis.call('EXISTS', connections) == 0
redis.call('HINCRBY', connections, ARGV[1], 1)
if created then
  redis.call('DEL', names)
  redis.call('PERSIST', tokens)
  return {1, 0}
end
return {0, redis.call('HLEN', names)}
)lua";

// KEYS: names, tokens. ARGV: node, generation, name, owner, most. Returns 0
// when another holds the name; when it is the owner's now, who else is in
// the room: how many, then at most `most` of their names, as found. A scan
// of a few pages, not the whole room, so that a crowd costs what a few do.
inline const std::string claim = std::string(roomFence) + R"lua(
if not admitted(KEYS[2], ARGV[1], ARGV[2], false) then return fencedReply end
if redis.call('HSETNX', KEYS[1], ARGV[3], ARGV[4]) == 0 then return 0 end
local most = tonumber(ARGV[5])
local others = {redis.call('HLEN', KEYS[1]) - 1}
local listed = {}
local cursor = '0'
while #others <= most do
  local page = redis.call('HSCAN', KEYS[1], cursor, 'COUNT', most)
  cursor = page[1]
  for i = 1, #page[2], 2 do
    local name = page[2][i]
    if #others <= most and name ~= ARGV[3] and not listed[name] then
      listed[name] = true
      table.insert(others, name)
    end
  end
  if cursor == '0' then break end
end
return others
)lua";

// KEYS: connections, names, tokens, backlog, backlog bytes. ARGV: node,
// generation, owner, name or empty. One connection of the node leaves the room, releasing the name it
// held. Returns how many connections the node has left there.
inline const std::string leave = std::string(roomFence) + roomClosing + R"lua(
local connections, names, tokens = KEYS[1], KEYS[2], KEYS[3]
local node, owner, name = ARGV[1], ARGV[3], ARGV[4]
if not admitted(tokens, node, ARGV[2], false) then return fencedReply end
if name ~= '' and redis.call('HGET', names, name) == owner then redis.call('HDEL', names, name) end
local left = redis.call('HINCRBY', connections, node, -1)
if left <= 0 then
  redis.call('HDEL', connections, node)
  left = 0
end
closeIfEmpty(connections, names, tokens, KEYS[4], KEYS[5])
return left
)lua";

// KEYS: connections, names, tokens, backlog, backlog bytes. ARGV: node,
// generation, connections, then owner and name pairs. Sets the node's part of the room to what it
// holds: its count, and its names and no others. Returns the owners whose
// names another node holds now.
inline const std::string registerRoom = std::string(roomFence) + roomClosing + R"lua(
local connections, names, tokens = KEYS[1], KEYS[2], KEYS[3]
local node = ARGV[1]
if not admitted(tokens, node, ARGV[2], true) then return fencedReply end
local listed = {}
for i = 4, #ARGV, 2 do listed[ARGV[i + 1]] = ARGV[i] end
local prefix = node .. '/'
local all = redis.call('HGETALL', names)
for i = 1, #all, 2 do
  if string.sub(all[i + 1], 1, #prefix) == prefix and listed[all[i]] ~= all[i + 1] then
    redis.call('HDEL', names, all[i])
  end
end
if tonumber(ARGV[3]) > 0 then
  if redis.call('EXISTS', connections) == 0 then redis.call('PERSIST', tokens) end
  redis.call('HSET', connections, node, ARGV[3])
else
  redis.call('HDEL', connections, node)
end
local taken = {}
for i = 4, #ARGV, 2 do
  if redis.call('HSETNX', names, ARGV[i + 1], ARGV[i]) == 0 and redis.call('HGET', names, ARGV[i + 1]) ~= ARGV[i] then
    table.insert(taken, ARGV[i])
  end
end
closeIfEmpty(connections, names, tokens, KEYS[4], KEYS[5])
return taken
)lua";

// KEYS: tokens, backlog, backlog bytes, connections. ARGV: node,
// generation, channel, message, most messages in the backlog, most bytes,
// backlog lifetime in ms, the publishing command. What a member said, or a
// notice: published, and kept in the room's backlog, which holds at most
// that many messages and bytes, and at least seven eighths of either (the
// newest, always), so that one talker costs Redis a bounded sum; in a room
// nobody holds any more (a leave told after the last one went), only a few
// seconds. It is trimmed to seven eighths of each bound at once, so that
// trimming is paid once in many messages. The backlog and its count go
// together: one without the other (one expired first, or a backlog from
// before its bytes were counted) starts afresh. (Comments stay out of the
// script: the node sends its text with every message.)
inline const std::string publish = std::string(roomFence) + R"lua(
if not admitted(KEYS[1], ARGV[1], ARGV[2], false) then return fencedReply end
local backlog, bytes, message = KEYS[2], KEYS[3], ARGV[4]
redis.call('XADD', backlog, '*', 'm', message)
local held = redis.call('INCRBY', bytes, #message)
local count = redis.call('XLEN', backlog)
if count == 1 and held ~= #message then
  held = #message
  redis.call('SET', bytes, held)
elseif count > 1 and held == #message then
  redis.call('XTRIM', backlog, 'MAXLEN', 1)
  count = 1
end
local most, mostBytes = tonumber(ARGV[5]), tonumber(ARGV[6])
if count > most or held > mostBytes then
  local keepCount, keepBytes = most - math.floor(most / 8), mostBytes - math.floor(mostBytes / 8)
  local from, keepFrom = '-', nil
  while not keepFrom do
    local page = redis.call('XRANGE', backlog, from, '+', 'COUNT', 128)
    if #page == 0 then break end
    for _, entry in ipairs(page) do
      if count == 1 or (count <= keepCount and held <= keepBytes) then
        keepFrom = entry[1]
        break
      end
      held = held - #entry[2][2]
      count = count - 1
      from = '(' .. entry[1]
    end
  end
  if keepFrom then
    redis.call('XTRIM', backlog, 'MINID', keepFrom)
    redis.call('SET', bytes, held)
  end
end
local lifetime = ARGV[7]
if redis.call('EXISTS', KEYS[4]) == 0 then lifetime = math.min(tonumber(lifetime), emptyBacklogLifetime) end
redis.call('PEXPIRE', backlog, lifetime)
redis.call('PEXPIRE', bytes, lifetime)
return redis.call(ARGV[8], ARGV[3], message)
)lua";

// KEYS: names, tokens, connections. ARGV: node, generation, name, channel,
// message, the publishing command. A leave that could not be told when it
// happened: told only while nobody holds the name, so that it never follows
// its return. The node may hold nothing there any more, and Redis may have
// lost the room's fence meanwhile: the leave brings the node's part of the
// fence, which goes with the room, or soon when there is none.
inline const std::string lateLeave = std::string(roomFence) + R"lua(
if not admitted(KEYS[2], ARGV[1], ARGV[2], true) then return fencedReply end
if redis.call('EXISTS', KEYS[3]) == 0 then redis.call('PEXPIRE', KEYS[2], 60000) end
if redis.call('HEXISTS', KEYS[1], ARGV[3]) == 1 then return 0 end
return redis.call(ARGV[6], ARGV[4], ARGV[5])
)lua";

// KEYS: connections, names, tokens, backlog, backlog bytes. ARGV: the node
// taken for gone, the generation it had then, channel, the publishing
// command. Clears the node's part of the room, its members heard leaving,
// unless it registered here again since. Returns how many left; done twice,
// none the second time.
inline const std::string purgeRoom = std::string(roomFence) + roomClosing + R"lua(
local connections, names, tokens = KEYS[1], KEYS[2], KEYS[3]
local node, generation = ARGV[1], ARGV[2]
local floor = redis.call('HGET', tokens, node)
if floor and tonumber(floor) > tonumber(generation) then return 0 end
redis.call('HSET', tokens, node, string.format('%d', tonumber(generation) + 1))
redis.call('HDEL', connections, node)
local prefix = node .. '/'
local all = redis.call('HGETALL', names)
local gone = 0
for i = 1, #all, 2 do
  if string.sub(all[i + 1], 1, #prefix) == prefix then
    redis.call('HDEL', names, all[i])
    redis.call(ARGV[4], ARGV[3], node .. '----------------* ' .. all[i] .. ' left the room')
    gone = gone + 1
  end
end
if redis.call('EXISTS', connections) == 0 then closeRoom(names, tokens, KEYS[4], KEYS[5]) end
return gone
)lua";

// Shared by the node scripts: Redis's clock, and a node's rooms.
inline constexpr const char* nodeFunctions = R"lua(
local alive, tokens, rooms, purged, purgedAt, purging, settling = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7]
local function now()
  local time = redis.call('TIME')
  return tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
end
-- Node ids are of one length, so the rooms of a node are those between its
-- id and the next id after it.
local function roomRange(node)
  return '[' .. node, '(' .. string.sub(node, 1, #node - 1) .. string.char(string.byte(node, #node) + 1)
end
local function roomsOf(node)
  local from, to = roomRange(node)
  local members = redis.call('ZRANGEBYLEX', rooms, from, to)
  for i = 1, #members do members[i] = string.sub(members[i], #node + 1) end
  return members
end
)lua";

// KEYS: the seven node keys. ARGV: node, generation, room. Notes, before
// the node first enters the room, that it may hold something there.
// Answers a refusal while the nodes register again after Redis lost them.
inline const std::string noteRoom = std::string(nodeFunctions) + R"lua(
if redis.call('HGET', tokens, ARGV[1]) ~= ARGV[2] then return {err = 'FENCED this node must register again'} end
if redis.call('EXISTS', settling) == 1 then return {err = 'SETTLING nodes are registering again'} end
redis.call('ZADD', rooms, 0, ARGV[1] .. ARGV[3])
return 0
)lua";

// KEYS: the seven node keys. ARGV: node, generation, rooms. Notes the rooms
// where the node registers again, whether or not the nodes are settling.
inline const std::string noteRooms = std::string(nodeFunctions) + R"lua(
if redis.call('HGET', tokens, ARGV[1]) ~= ARGV[2] then return {err = 'FENCED this node must register again'} end
for i = 3, #ARGV do redis.call('ZADD', rooms, 0, ARGV[1] .. ARGV[i]) end
return 0
)lua";

// KEYS: the seven node keys. ARGV: node, room. The node holds nothing
// there any more.
inline const std::string forgetRoom = std::string(nodeFunctions) + R"lua(
return redis.call('ZREM', rooms, ARGV[1] .. ARGV[2])
)lua";

// KEYS: the seven node keys. ARGV: node, the generation it last registered
// with (empty: none), the new one, lifetime in ms (0: the node stops), how
// long newcomers wait after Redis lost the nodes (ms). Makes the new
// generation current. Returns {1 when another node had purged it under the
// last one, else 0, then every room where it may hold something}; asked
// again with the same last generation, it says the same. The node
// registers each again with what it holds. A node that stops is purging
// itself: it clears its rooms, and if it cannot, another node does.
inline const std::string reset = std::string(nodeFunctions) + R"lua(
local node, last, generation, lifetime = ARGV[1], ARGV[2], ARGV[3], tonumber(ARGV[4])
local wasPurged = last ~= '' and redis.call('HGET', purged, node) == last
if last ~= '' and lifetime > 0 and redis.call('EXISTS', tokens) == 0 then
  redis.call('SET', settling, '1', 'PX', ARGV[5])
end
if lifetime > 0 then
  redis.call('HSET', tokens, node, generation)
  redis.call('ZADD', alive, now() + lifetime, node)
else
  if last ~= '' and redis.call('HGET', tokens, node) == last then redis.call('HSET', purging, node, last) end
  redis.call('HDEL', tokens, node)
  redis.call('ZREM', alive, node)
  redis.call('HDEL', purged, node)
  redis.call('ZREM', purgedAt, node)
end
local reply = {wasPurged and 1 or 0}
for _, room in ipairs(roomsOf(node)) do table.insert(reply, room) end
return reply
)lua";

// KEYS: the seven node keys. ARGV: node, generation, lifetime in ms, '1'
// when the node may purge others. Keeps the node alive; when allowed, takes
// the nodes that ran out for gone. Returns {0, then for each node whose
// rooms are still to be cleared: the node, its generation, how many rooms,
// the rooms} while the generation is current; else changes nothing and
// returns {1} when Redis forgot the node, {2} when another node purged it.
inline const std::string heartbeat = std::string(nodeFunctions) + R"lua(
local node, generation = ARGV[1], ARGV[2]
if redis.call('HGET', tokens, node) ~= generation then
  if redis.call('HGET', purged, node) == generation then return {2} end
  return {1}
end
local time = now()
redis.call('ZADD', alive, time + tonumber(ARGV[3]), node)
local reply = {0}
if ARGV[4] ~= '1' then return reply end
for _, dead in ipairs(redis.call('ZRANGEBYSCORE', alive, '-inf', time)) do
  local deadGeneration = redis.call('HGET', tokens, dead)
  redis.call('ZREM', alive, dead)
  redis.call('HDEL', tokens, dead)
  if deadGeneration then
    redis.call('HSET', purging, dead, deadGeneration)
    redis.call('HSET', purged, dead, deadGeneration)
    redis.call('ZADD', purgedAt, time, dead)
  end
end
-- A node gone a day is not coming back under its old generation.
for _, old in ipairs(redis.call('ZRANGEBYSCORE', purgedAt, '-inf', time - 86400000)) do
  redis.call('HDEL', purged, old)
  redis.call('ZREM', purgedAt, old)
end
local pending = redis.call('HGETALL', purging)
for i = 1, #pending, 2 do
  local gone = roomsOf(pending[i])
  table.insert(reply, pending[i])
  table.insert(reply, pending[i + 1])
  table.insert(reply, #gone)
  for _, room in ipairs(gone) do table.insert(reply, room) end
end
return reply
)lua";

// KEYS: the seven node keys. ARGV: node, the generation it was purged
// under. Every room of the purged node is cleared: its purge is done. Its
// rooms stay noted if it is back meanwhile.
inline const std::string finishPurge = std::string(nodeFunctions) + R"lua(
local node = ARGV[1]
if redis.call('HGET', purging, node) ~= ARGV[2] then return 0 end
redis.call('HDEL', purging, node)
if redis.call('HEXISTS', tokens, node) == 0 then
  local from, to = roomRange(node)
  redis.call('ZREMRANGEBYLEX', rooms, from, to)
end
return 1
)lua";

}  // namespace gocl::server::cluster::sharded

-- KEYS: the seven node keys. ARGV: node, generation, lifetime in ms, '1'
-- when the node may purge others. Keeps the node alive; when allowed, takes
-- the nodes that ran out for gone. Returns {0, then for each node whose
-- rooms are still to be cleared: the node, its generation, how many rooms,
-- the rooms} while the generation is current; else changes nothing and
-- returns {1} when Redis forgot the node, {2} when another node purged it.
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

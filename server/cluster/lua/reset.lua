-- KEYS: the seven node keys. ARGV: node, the generation it last registered
-- with (empty: none), the new one, lifetime in ms (0: the node stops), how
-- long newcomers wait after Redis lost the nodes (ms). Makes the new
-- generation current. Returns {1 when another node had purged it under the
-- last one, else 0, then every room where it may hold something}; asked
-- again with the same last generation, it says the same. The node
-- registers each again with what it holds. A node that stops is purging
-- itself: it clears its rooms, and if it cannot, another node does.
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

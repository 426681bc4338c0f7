-- KEYS: connections, names, tokens, backlog, backlog bytes, looks. ARGV:
-- node, generation, owner, name or empty, what the name looks like. One
-- connection of the node leaves the room, releasing the name it held, and
-- its look with it. Returns how many connections the node has left there.
local connections, names, tokens, looks = KEYS[1], KEYS[2], KEYS[3], KEYS[6]
local node, owner, name, look = ARGV[1], ARGV[3], ARGV[4], ARGV[5]
if not admitted(tokens, node, ARGV[2], false) then return fencedReply end
if name ~= '' and redis.call('HGET', names, name) == owner then
  redis.call('HDEL', names, name)
  if redis.call('HGET', looks, look) == name then redis.call('HDEL', looks, look) end
end
local left = redis.call('HINCRBY', connections, node, -1)
if left <= 0 then
  redis.call('HDEL', connections, node)
  left = 0
end
closeIfEmpty(connections, names, tokens, KEYS[4], KEYS[5], looks)
return left

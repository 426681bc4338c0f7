-- KEYS: connections, names, tokens, backlog, backlog bytes, looks. ARGV:
-- node, generation, connections, then owner, name and look triples. Sets
-- the node's part of the room to what it holds: its count, and its names
-- with their looks and no others. Returns the owners whose names, or names
-- that look like them, another node holds now.
local connections, names, tokens, looks = KEYS[1], KEYS[2], KEYS[3], KEYS[6]
local node = ARGV[1]
if not admitted(tokens, node, ARGV[2], true) then return fencedReply end
local listed = {}
for i = 4, #ARGV, 3 do listed[ARGV[i + 1]] = ARGV[i] end
local prefix = node .. '/'
local all = redis.call('HGETALL', names)
for i = 1, #all, 2 do
  if string.sub(all[i + 1], 1, #prefix) == prefix and listed[all[i]] ~= all[i + 1] then
    redis.call('HDEL', names, all[i])
  end
end
-- Registering is rare: it also drops what an older node left behind.
dropLooksWithoutNames(names, looks)
if tonumber(ARGV[3]) > 0 then
  if redis.call('EXISTS', connections) == 0 then redis.call('PERSIST', tokens) end
  redis.call('HSET', connections, node, ARGV[3])
else
  redis.call('HDEL', connections, node)
end
local taken = {}
for i = 4, #ARGV, 3 do
  local owner, name, look = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  if heldLookAlike(names, looks, look, name) then
    table.insert(taken, owner)
  elseif redis.call('HSETNX', names, name, owner) == 0 and redis.call('HGET', names, name) ~= owner then
    table.insert(taken, owner)
  else
    redis.call('HSET', looks, look, name)
  end
end
closeIfEmpty(connections, names, tokens, KEYS[4], KEYS[5], looks)
return taken

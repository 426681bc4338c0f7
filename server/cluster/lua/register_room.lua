-- KEYS: connections, names, tokens, backlog, backlog bytes. ARGV: node,
-- generation, connections, then owner and name pairs. Sets the node's part of the room to what it
-- holds: its count, and its names and no others. Returns the owners whose
-- names another node holds now.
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

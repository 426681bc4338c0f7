-- KEYS: connections, names, tokens, backlog, backlog bytes, looks. ARGV: the
-- node taken for gone, the generation it had then, channel, the publishing
-- command. Clears the node's part of the room, its names' looks too, each
-- member's leave published, unless it registered here again since. Returns
-- how many left; done twice, none the second time.
local connections, names, tokens, looks = KEYS[1], KEYS[2], KEYS[3], KEYS[6]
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
    -- A leave event, as the nodes encode it: who, and the name.
    local who, name = all[i + 1], all[i]
    redis.call(ARGV[4], ARGV[3], node .. '----------------\1el' .. #who .. ':' .. who .. #name .. ':' .. name)
    gone = gone + 1
  end
end
if gone > 0 then dropLooksWithoutNames(names, looks) end
if redis.call('EXISTS', connections) == 0 then closeRoom(names, tokens, KEYS[4], KEYS[5], looks) end
return gone

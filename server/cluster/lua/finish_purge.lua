-- KEYS: the seven node keys. ARGV: node, the generation it was purged
-- under. Every room of the purged node is cleared: its purge is done. Its
-- rooms stay noted if it is back meanwhile.
local node = ARGV[1]
if redis.call('HGET', purging, node) ~= ARGV[2] then return 0 end
redis.call('HDEL', purging, node)
if redis.call('HEXISTS', tokens, node) == 0 then
  local from, to = roomRange(node)
  redis.call('ZREMRANGEBYLEX', rooms, from, to)
end
return 1

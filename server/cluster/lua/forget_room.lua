-- KEYS: the seven node keys. ARGV: node, room. The node holds nothing
-- there any more.
return redis.call('ZREM', rooms, ARGV[1] .. ARGV[2])

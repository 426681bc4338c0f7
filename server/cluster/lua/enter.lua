-- KEYS: connections, names, tokens, looks. ARGV: node, generation. One more
-- connection of the node in the room. Returns {1 if the room is new, the
-- number of named members}.
local connections, names, tokens, looks = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
if not admitted(tokens, ARGV[1], ARGV[2], true) then return fencedReply end
local created = redis.call('EXISTS', connections) == 0
redis.call('HINCRBY', connections, ARGV[1], 1)
if created then
  redis.call('DEL', names, looks)
  redis.call('PERSIST', tokens)
  return {1, 0}
end
return {0, redis.call('HLEN', names)}

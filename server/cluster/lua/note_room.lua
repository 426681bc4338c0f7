-- KEYS: the seven node keys. ARGV: node, generation, room. Notes, before
-- the node first enters the room, that it may hold something there.
-- Answers a refusal while the nodes register again after Redis lost them.
if redis.call('HGET', tokens, ARGV[1]) ~= ARGV[2] then return {err = 'FENCED this node must register again'} end
if redis.call('EXISTS', settling) == 1 then return {err = 'SETTLING nodes are registering again'} end
redis.call('ZADD', rooms, 0, ARGV[1] .. ARGV[3])
return 0

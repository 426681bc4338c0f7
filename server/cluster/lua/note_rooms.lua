-- KEYS: the seven node keys. ARGV: node, generation, rooms. Notes the rooms
-- where the node registers again, whether or not the nodes are settling.
if redis.call('HGET', tokens, ARGV[1]) ~= ARGV[2] then return {err = 'FENCED this node must register again'} end
for i = 3, #ARGV do redis.call('ZADD', rooms, 0, ARGV[1] .. ARGV[i]) end
return 0

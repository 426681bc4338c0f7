-- KEYS: the seven node keys. ARGV: node, generation, the nodes' channel,
-- the message, the publishing command. The operator's announcement to every
-- node: published on the nodes' channel while the node's generation is
-- current, so that a node Redis took for gone, or that registers again,
-- says nothing in its old one. Returns how many subscribers took it.
if redis.call('HGET', tokens, ARGV[1]) ~= ARGV[2] then return {err = 'FENCED this node must register again'} end
return redis.call(ARGV[5], ARGV[3], ARGV[4])

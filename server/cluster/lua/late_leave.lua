-- KEYS: names, tokens, connections. ARGV: node, generation, name, channel,
-- message, the publishing command. A leave that could not be told when it
-- happened: told only while nobody holds the name, so that it never follows
-- its return. The node may hold nothing there any more, and Redis may have
-- lost the room's fence meanwhile: the leave brings the node's part of the
-- fence, which goes with the room, or soon when there is none.
if not admitted(KEYS[2], ARGV[1], ARGV[2], true) then return fencedReply end
if redis.call('EXISTS', KEYS[3]) == 0 then redis.call('PEXPIRE', KEYS[2], 60000) end
if redis.call('HEXISTS', KEYS[1], ARGV[3]) == 1 then return 0 end
return redis.call(ARGV[6], ARGV[4], ARGV[5])

-- Shared by the room scripts. `registering`: the command may introduce the
-- node to a room that does not know it.
local fencedReply = {err = 'FENCED this node must register again'}
local function admitted(tokens, node, generation, registering)
  local floor = redis.call('HGET', tokens, node)
  if not floor then
    if not registering then return false end
  elseif tonumber(generation) < tonumber(floor) then
    return false
  elseif floor == generation then
    return true
  end
  redis.call('HSET', tokens, node, generation)
  return true
end
-- A room nobody holds keeps its backlog a few seconds, for a node catching
-- up on what was said last.
local emptyBacklogLifetime = 4000

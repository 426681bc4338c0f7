-- Shared by the scripts that may empty a room. An empty room goes, but its
-- tokens stay a while: a command that waited on a dropped connection must
-- still find its fence.
local function shortenBacklog(backlog, backlogBytes)
  for _, key in ipairs({backlog, backlogBytes}) do
    local left = redis.call('PTTL', key)
    if left == -1 or left > emptyBacklogLifetime then redis.call('PEXPIRE', key, emptyBacklogLifetime) end
  end
end
local function closeRoom(names, tokens, backlog, backlogBytes, looks)
  redis.call('DEL', names, looks)
  redis.call('PEXPIRE', tokens, 60000)
  shortenBacklog(backlog, backlogBytes)
end
local function closeIfEmpty(connections, names, tokens, backlog, backlogBytes, looks)
  if redis.call('EXISTS', connections) == 1 then return end
  closeRoom(names, tokens, backlog, backlogBytes, looks)
end

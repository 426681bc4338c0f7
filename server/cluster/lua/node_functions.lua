-- Shared by the node scripts: Redis's clock, and a node's rooms.
local alive, tokens, rooms, purged, purgedAt, purging, settling = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7]
local function now()
  local time = redis.call('TIME')
  return tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
end
-- Node ids are of one length, so the rooms of a node are those between its
-- id and the next id after it.
local function roomRange(node)
  return '[' .. node, '(' .. string.sub(node, 1, #node - 1) .. string.char(string.byte(node, #node) + 1)
end
local function roomsOf(node)
  local from, to = roomRange(node)
  local members = redis.call('ZRANGEBYLEX', rooms, from, to)
  for i = 1, #members do members[i] = string.sub(members[i], #node + 1) end
  return members
end

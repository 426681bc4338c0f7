-- KEYS: names, tokens, looks. ARGV: node, generation, name, owner, most,
-- what the name looks like. Returns 0 when another holds the name, or one
-- that looks like it; when it is the owner's now, who else is in the room:
-- how many, then at most `most` of their names, as found. A scan of a few
-- pages, not the whole room, so that a crowd costs what a few do.
if not admitted(KEYS[2], ARGV[1], ARGV[2], false) then return fencedReply end
if heldLookAlike(KEYS[1], KEYS[3], ARGV[6], ARGV[3]) then return 0 end
if redis.call('HSETNX', KEYS[1], ARGV[3], ARGV[4]) == 0 then return 0 end
redis.call('HSET', KEYS[3], ARGV[6], ARGV[3])
local most = tonumber(ARGV[5])
local others = {redis.call('HLEN', KEYS[1]) - 1}
local listed = {}
local cursor = '0'
while #others <= most do
  local page = redis.call('HSCAN', KEYS[1], cursor, 'COUNT', most)
  cursor = page[1]
  for i = 1, #page[2], 2 do
    local name = page[2][i]
    if #others <= most and name ~= ARGV[3] and not listed[name] then
      listed[name] = true
      table.insert(others, name)
    end
  end
  if cursor == '0' then break end
end
return others

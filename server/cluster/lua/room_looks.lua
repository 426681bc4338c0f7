-- Shared by the scripts that give, free or register names. `looks` maps
-- what each held name looks like, as the claiming node computed it, to the
-- name, so that no node gives out a name that looks like one held on
-- another. An entry counts only while its name is held: a node of the
-- previous version frees names without their looks.
local function heldLookAlike(names, looks, look, name)
  local holder = redis.call('HGET', looks, look)
  return holder and holder ~= name and redis.call('HEXISTS', names, holder) == 1
end
-- Drops the looks whose names are no longer held.
local function dropLooksWithoutNames(names, looks)
  local all = redis.call('HGETALL', looks)
  for i = 1, #all, 2 do
    if redis.call('HEXISTS', names, all[i + 1]) == 0 then redis.call('HDEL', looks, all[i]) end
  end
end

-- KEYS: tokens, backlog, backlog bytes, connections. ARGV: node,
-- generation, channel, message, most messages in the backlog, most bytes,
-- backlog lifetime in ms, the publishing command. An event (a member said
-- a line, joined or left; the pace): published, and kept in the room's
-- backlog, which holds at most that many messages and bytes, and at least
-- seven eighths of either (the newest, always), so that one talker costs
-- Redis a bounded sum; in a room nobody holds any more (a leave told after
-- the last one went), only a few seconds. It is trimmed to seven eighths of each bound at once, so that
-- trimming is paid once in many messages. The backlog and its count go
-- together: one without the other (one expired first, or a backlog from
-- before its bytes were counted) starts afresh. The node sends this text
-- with every message; the build leaves its comment lines out.
if not admitted(KEYS[1], ARGV[1], ARGV[2], false) then return fencedReply end
local backlog, bytes, message = KEYS[2], KEYS[3], ARGV[4]
redis.call('XADD', backlog, '*', 'm', message)
local held = redis.call('INCRBY', bytes, #message)
local count = redis.call('XLEN', backlog)
if count == 1 and held ~= #message then
  held = #message
  redis.call('SET', bytes, held)
elseif count > 1 and held == #message then
  redis.call('XTRIM', backlog, 'MAXLEN', 1)
  count = 1
end
local most, mostBytes = tonumber(ARGV[5]), tonumber(ARGV[6])
if count > most or held > mostBytes then
  local keepCount, keepBytes = most - math.floor(most / 8), mostBytes - math.floor(mostBytes / 8)
  local from, keepFrom = '-', nil
  while not keepFrom do
    local page = redis.call('XRANGE', backlog, from, '+', 'COUNT', 128)
    if #page == 0 then break end
    for _, entry in ipairs(page) do
      if count == 1 or (count <= keepCount and held <= keepBytes) then
        keepFrom = entry[1]
        break
      end
      held = held - #entry[2][2]
      count = count - 1
      from = '(' .. entry[1]
    end
  end
  if keepFrom then
    redis.call('XTRIM', backlog, 'MINID', keepFrom)
    redis.call('SET', bytes, held)
  end
end
local lifetime = ARGV[7]
if redis.call('EXISTS', KEYS[4]) == 0 then lifetime = math.min(tonumber(lifetime), emptyBacklogLifetime) end
redis.call('PEXPIRE', backlog, lifetime)
redis.call('PEXPIRE', bytes, lifetime)
return redis.call(ARGV[8], ARGV[3], message)

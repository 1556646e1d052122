-- A client of the players-in-motion benchmark: its player walks a 2 m circle at 1 rad/s round
-- its own point (the benchmark writes CENTER_X and CENTER_Y in), by the shared clock, facing the
-- way it goes; once a second it prints what it heard: the players it lists, the player and object
-- records it read that second, the replicated objects heard of and the snapshots.
local CENTER_X, CENTER_Y = 0, 0
game = game or {}
game.bot = {wander = false, fire = false}
local height, clock, next_report = nil, 0, 1

local function me()
  return player_entity and player_entity() or player
end

function on_update(dt)
  if not net.connected() then return end
  clock = clock + dt
  local e = me()
  if e then
    height = height or e.position.z
    local a = net.time()
    teleport(e, vec3(CENTER_X + 2 * math.cos(a), CENTER_Y + 2 * math.sin(a), height))
    look(math.deg(a) + 90, 0)
  end
  if clock >= next_report then
    next_report = next_report + 1
    local s = net.stats()
    print('bot heard', #net.players(), s.player_records, s.object_records, s.objects_heard, s.snapshots)
  end
end

-- The host of the players-in-motion benchmark: it moves the level's boxes Box001..Box100 every
-- frame, each on a 0.3 m circle round its place at 1 rad/s while it turns about the vertical, by
-- the shared clock, and says when the players it waits for are all in.
local moving, count, told = nil, 0, false
local wanted = 16

local function gather()
  moving = {}
  for i = 1, 100 do
    local e = find(string.format('Box%03d', i))
    if e then moving[#moving + 1] = {entity = e, home = e.position} end
  end
  print('host boxes', #moving)
end

function on_player_joined(p)
  count = count + 1
  if count == wanted and not told then
    told = true
    print('host all in', count)
  end
end

function on_update(dt)
  if not moving then gather() end
  local a = net.time()
  local dx, dy, turn = 0.3 * math.cos(a), 0.3 * math.sin(a), math.deg(a) % 360
  for _, m in ipairs(moving) do
    local h = m.home
    m.entity.position = vec3(h.x + dx, h.y + dy, h.z)
    m.entity.rotation = vec3(0, 0, turn)
  end
end

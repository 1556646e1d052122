-- The door slides up when the player comes within a few metres of it, and down again when they
-- leave. Positions are in Blender's axes: metres, Z up.
local reach = 3.0   -- how near the player must come, across the floor
local lift = 2.2    -- how far the door rises
local speed = 1.5   -- metres a second

local closed_z

function on_start(self)
    closed_z = self.position.z
end

-- The distance across the floor, so that the door rising doesn't count as moving away.
local function floor_distance(a, b)
    local dx, dy = a.x - b.x, a.y - b.y
    return math.sqrt(dx * dx + dy * dy)
end

function on_update(self, dt)
    local here = self.position
    local open = player ~= nil and floor_distance(player.position, here) < reach
    local target = open and closed_z + lift or closed_z
    local step = speed * dt
    local z = here.z + math.max(-step, math.min(step, target - here.z))
    if z ~= here.z then self.position = vec3(here.x, here.y, z) end
end

-- The door, edited after the level was exported.
opened = 0
local swings = 0
SPEED = 5

function on_start(self)
    print('door from its file')
end

function on_update(self, dt)
    opened = opened + 1
    swings = swings + 1
end

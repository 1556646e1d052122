#include "app/BotScript.h"

namespace kx {

// Walks about (turning when its time comes or when it is stuck, heading home when it strayed
// too far) and presses "grab" in short bursts, once connected. game.bot may set wander, fire,
// home {x, y} and radius.
const char* const kBotScript = R"LUA(
local heading = math.random() * 360
local turn_at, stuck, clock = 0, 0, 0
local standing, sprinting = false, false
local fire_at, fire_until = 3, -1
local last_x, last_y = nil, nil

local function settings()
  if type(game) == "table" and type(game.bot) == "table" then return game.bot end
  return {}
end

local function position()
  local e = player_entity and player_entity()
  if e and e.position then
    local p = e.position
    return p.x, p.y
  end
  return nil, nil
end

function on_update(dt)
  if not net.connected() then return end
  clock = clock + dt
  local cfg = settings()
  if cfg.wander ~= false then
    local x, y = position()
    if x and last_x and not standing then
      local moved = math.sqrt((x - last_x) ^ 2 + (y - last_y) ^ 2)
      if moved < 0.05 * dt * 60 then stuck = stuck + dt else stuck = 0 end
    end
    last_x, last_y = x, y
    if clock >= turn_at or stuck > 0.6 then
      turn_at = clock + 2 + math.random() * 4
      if stuck > 0.6 then
        heading = (heading + 140) % 360
      else
        heading = (heading + math.random(-100, 100)) % 360
      end
      stuck = 0
      local home = cfg.home
      if type(home) == "table" and x then
        local dx, dy = (home.x or home[1] or 0) - x, (home.y or home[2] or 0) - y
        if math.sqrt(dx * dx + dy * dy) > (cfg.radius or 40) then
          heading = math.deg(math.atan(-dx, dy)) % 360
        end
      end
      standing = math.random() < 0.15
      sprinting = math.random() < 0.3
    end
    look(heading, 0)
    if standing then move_player() else move_player(0, 1, sprinting) end
  end
  if cfg.fire ~= false then
    if fire_until < 0 and clock >= fire_at then
      fire_until = clock + 0.25 + math.random() * 0.5
    end
    if fire_until >= 0 then
      input.simulate("grab", clock < fire_until)
      if clock >= fire_until then
        fire_until = -1
        fire_at = clock + 3 + math.random() * 6
      end
    end
  end
end
)LUA";

} // namespace kx

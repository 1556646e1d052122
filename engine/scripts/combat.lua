-- The engine's combat AI. A level script gives a navigation agent a fighter's head with
-- combat.attach(entity, options) (or entity:combat(options)); every frame the engine calls
-- combat._tick(dt). Fighters see, hear, remember and share what they know about their targets,
-- then take cover, peek, shoot, suppress, flank, advance, fall back and search.
-- Positions are in the scripts' axes (Z up); a horizontal distance leaves out Z.

local combat = rawget(_G, "combat")
if type(combat) ~= "table" then combat = {} end
rawset(_G, "combat", combat)

local brains = {}
local squads = {}
local noises = {}
local clock = 0
local counter = 0
local noise_seq = 0
local last_steps = {}
local light_cache = {}
local sensed_this_frame = 0
local kMaxSensesPerFrame = 64

combat.debug = false
combat.suppressed = {}

local sqrt, floor, max, min, abs = math.sqrt, math.floor, math.max, math.min, math.abs
local cos, rad, deg, atan = math.cos, math.rad, math.deg, math.atan

-- ---- small helpers

local function rnd(a, b)
  if type(random) == "function" then
    local ok, v = pcall(random, a, b)
    if ok and type(v) == "number" then return v end
  end
  if a == nil then return math.random() end
  return a + (b - a) * math.random()
end

local function V(x, y, z) return vec3(x, y, z) end

local function hdist(a, b)
  local dx, dy = a.x - b.x, a.y - b.y
  return sqrt(dx * dx + dy * dy)
end

local function dist3(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return sqrt(dx * dx + dy * dy + dz * dz)
end

local function up(p, h) return V(p.x, p.y, p.z + h) end

-- Entities and the tables and strings scripts hand in: only a live Entity is valid.
local function valid(e)
  local t = type(e)
  if t ~= "userdata" and t ~= "table" then return false end
  return e.valid == true
end

local vec3_meta = getmetatable(vec3(0, 0, 0))
local function read_x(v) return v.x end
local function is_vector(v)
  if type(v) ~= "userdata" then return false end
  if vec3_meta ~= nil then return getmetatable(v) == vec3_meta end
  local ok, x = pcall(read_x, v)
  return ok and type(x) == "number"
end

local function log_brain(b, fmt, ...)
  if combat.debug then print(string.format("[combat] %s: " .. fmt, b.name, ...)) end
end

-- An event: the option of that name as a protected call, else the entity's own script function.
local function raise(b, name, ...)
  local fn = b.opts and b.opts[name]
  if type(fn) == "function" then
    local ok, err = pcall(fn, b.obj, ...)
    if not ok then print("combat " .. name .. ": " .. tostring(err)) end
    return
  end
  if valid(b.obj) then pcall(b.obj.call, b.obj, name, ...) end
end

local function count(map, key) map[key] = (map[key] or 0) + 1 end

-- ---- options

local kOptionTypes = {
  team = "string", squad = "string", role = "string", accuracy = "number", aggression = "number",
  health = "number", retreat_at = "number", ideal = "number", cover = "boolean", prefer_high = "boolean",
  memory = "number", hearing = "number", sight = "table", anims = "table", walk_speed = "number",
  speed = "number", home = "vector", patrol = "table", passive = "boolean", deaf = "boolean",
  blind_eyes = "boolean", targets = "function", fight_teams = "boolean", wander = "number",
  cover_range = "number", falloff = "number", draw = "number", shoot_speed = "number", burst = "number",
  roles = "boolean", shoot = "function", combat_shoot = "function", start = "string", hot = "boolean",
  eye = "number", crouch_eye = "number",
}
local kSightTypes = {fov = "number", range = "number", crouch = "number", light = "boolean", eye = "number",
                     crouch_eye = "number", chest = "number"}
local kUnitOptions = {accuracy = true, aggression = true, health = true}

local function type_of(v)
  if is_vector(v) then return "vector" end
  return type(v)
end

local function bad_number(v) return v ~= v or v == math.huge or v == -math.huge end

-- A checked option: nil (the default) when it is of another type, with one warning naming it.
local function check_option(name, v, wanted)
  if v == nil or wanted == nil then return v end
  if type_of(v) ~= wanted then
    print(string.format("combat.attach: option '%s' should be a %s, not a %s; using its default",
                        name, wanted, type_of(v)))
    return nil
  end
  if wanted == "number" then
    if bad_number(v) then
      print(string.format("combat.attach: option '%s' is not a finite number; using its default", name))
      return nil
    end
    if kUnitOptions[name] then v = min(1, max(0, v)) end
  end
  return v
end

local function checked_options(opts)
  local out = {}
  for k, v in pairs(opts) do out[k] = check_option(k, v, kOptionTypes[k]) end
  if type(out.sight) == "table" then
    local sight = {}
    for k, v in pairs(out.sight) do sight[k] = check_option("sight." .. tostring(k), v, kSightTypes[k]) end
    out.sight = sight
  end
  return out
end

-- ---- targets

local function complete_target(t)
  if t.chest == nil then
    t.chest = t.crouching and 0.85 or 1.3
  elseif t.crouching == nil then
    t.crouching = t.chest < 1
  end
  return t
end

local function length_of(v)
  if not is_vector(v) then return nil end
  return sqrt(v.x * v.x + v.y * v.y + v.z * v.z)
end

local function local_crouching()
  local pc = rawget(_G, "player_crouching")
  if type(pc) == "function" then
    local ok, v = pcall(pc)
    return ok and v == true
  end
  return pc == true
end

local function net_call(name)
  local n = rawget(_G, "net")
  if type(n) ~= "table" or type(n[name]) ~= "function" then return nil end
  local ok, v = pcall(n[name])
  if ok then return v end
  return nil
end

local function network_targets()
  local list = {}
  local players = net_call("players")
  if type(players) ~= "table" then return list end
  for _, p in ipairs(players) do
    if p.position ~= nil then
      local t = {id = p.id, pos = p.position, ent = p.entity}
      if p.is_me then
        t.crouching = local_crouching()
        local vel = valid(p.entity) and p.entity.velocity or nil
        t.speed = length_of(vel)
      else
        t.crouching = p.crouching == true
        t.collider = "Player " .. tostring(p.id) .. " Collider"
      end
      list[#list + 1] = complete_target(t)
    end
  end
  return list
end

local function player_targets()
  if net_call("active") == true then
    local list = network_targets()
    if #list > 0 or net_call("dedicated") == true then return list end
  end
  local p = rawget(_G, "player")
  if not valid(p) then return {} end
  return {complete_target({id = 0, ent = p, pos = p.position, crouching = local_crouching(),
                           speed = length_of(p.velocity)})}
end

-- The players' targets are made once a tick.
local tick_targets, tick_targets_at = nil, -1
local function base_targets()
  if tick_targets_at ~= clock or tick_targets == nil then
    tick_targets, tick_targets_at = player_targets(), clock
  end
  return tick_targets
end

-- A brain's targets, made once a tick (the tick's number keys the brain's copy).
local tick_number = 0

-- The live brains of other teams as targets, made once a tick for each team.
local enemies, enemies_tick = {}, -1
local function team_enemies(team)
  if enemies_tick ~= tick_number then enemies, enemies_tick = {}, tick_number end
  local list = enemies[team]
  if list ~= nil then return list end
  list = {}
  for _, o in ipairs(brains) do
    if o.alive and o.team ~= team and valid(o.obj) then
      list[#list + 1] = {id = o.key, pos = o.obj.position, ent = o.obj, chest = o.ducked and 0.85 or 1.3,
                         crouching = o.ducked == true, brain = o}
    end
  end
  enemies[team] = list
  return list
end
local function make_targets(b)
  local list
  if type(b.opts.targets) == "function" then
    local ok, v = pcall(b.opts.targets, b.obj)
    list = {}
    if ok and type(v) == "table" then
      for _, t in ipairs(v) do
        if type(t) == "table" and t.pos ~= nil then list[#list + 1] = complete_target(t) end
      end
    end
  else
    list = {}
    for i, t in ipairs(base_targets()) do list[i] = t end
  end
  if b.opts.fight_teams then
    for _, t in ipairs(team_enemies(b.team)) do list[#list + 1] = t end
  end
  return list
end

local function targets_of(b)
  if b.targets_tick ~= tick_number or b.targets_list == nil then
    b.targets_list, b.targets_tick = make_targets(b), tick_number
  end
  return b.targets_list
end

local function find_target(list, id)
  for _, t in ipairs(list) do if t.id == id then return t end end
  return nil
end

-- ---- seeing

local function is_target_entity(hit_entity, t)
  if hit_entity == nil then return false end
  if t.collider ~= nil and valid(hit_entity) and hit_entity.name == t.collider then return true end
  if t.ent == nil then return false end
  local e = hit_entity
  for _ = 0, 3 do
    if e == nil then return false end
    if e == t.ent then return true end
    local ok, p = pcall(function() return e.parent end)
    if not ok then return false end
    e = p
  end
  return false
end

-- A clear line from the eyes to the target's chest.
local function clear_line(eyes, t, ignore)
  local aim = up(t.pos, (t.chest or 1.3) + 0.2)
  local d = dist3(eyes, aim)
  if d < 0.01 then return true end
  if d <= 0.6 or type(raycast) ~= "function" then return true end
  local dir = V((aim.x - eyes.x) / d, (aim.y - eyes.y) / d, (aim.z - eyes.z) / d)
  local start = V(eyes.x + dir.x * 0.6, eyes.y + dir.y * 0.6, eyes.z + dir.z * 0.6)
  local ok, hit = pcall(raycast, start, dir, d - 0.6, ignore)
  if not ok or hit == nil then return true end
  if hit.point ~= nil and dist3(hit.point, aim) <= 0.6 then return true end
  return is_target_entity(hit.entity, t)
end

-- How lit a spot is, cached per metre cell for half a second of the clock.
local function lit_at(p)
  local light = rawget(_G, "perception")
  if type(light) ~= "table" or type(light.light) ~= "function" then return 1 end
  -- The metre cell's corner packed into one exact number (cells within 32 km of the origin).
  local key = (floor(p.x) + 32768) + (floor(p.y) + 32768) * 65536 + (floor(p.z) + 32768) * 4294967296
  local c = light_cache[key]
  if c ~= nil and clock - c.time < 0.5 then return c.value end
  local ok, v = pcall(light.light, p)
  if not ok or type(v) ~= "number" then v = 1 end
  light_cache[key] = {value = v, time = clock}
  return v
end

-- How far fog lets one see: the share of the range that is left in fog of that density.
-- Read once a tick.
local fog_now, fog_at = 1, -1
local function fog_factor()
  if fog_at == clock then return fog_now end
  fog_at, fog_now = clock, 1
  local light = rawget(_G, "perception")
  if type(light) ~= "table" or type(light.fog) ~= "function" then return 1 end
  local ok, f = pcall(light.fog)
  if ok and type(f) == "number" and f > 0 then fog_now = max(0.25, math.exp(-f * 30)) end
  return fog_now
end

local function sight_range(target, settings, fighting)
  local range = settings.range or 40
  if settings.light ~= false then range = range * (0.35 + 0.65 * lit_at(target.pos)) * fog_factor() end
  if target.crouching then range = range * (settings.crouch or 0.6) end
  if (target.speed or 0) > 2 then range = range * 1.25 end
  if fighting then range = range * 1.5 end
  return range
end

local function outside_cone(origin, facing, target, settings, fighting)
  local fov = settings.fov or 120
  if fighting then fov = max(fov, 220) end
  local fx, fy = facing.x, facing.y
  local dx, dy = target.pos.x - origin.x, target.pos.y - origin.y
  local fl, dl = sqrt(fx * fx + fy * fy), sqrt(dx * dx + dy * dy)
  if fl <= 0.01 or dl <= 0.01 then return false end
  return (fx * dx + fy * dy) / (fl * dl) < cos(rad(fov / 2))
end

-- seen, distance, how much
local function sight_test(eyes, origin, facing, target, settings, fighting, ignore)
  local d = dist3(origin, target.pos)
  -- Beyond the longest range the light, the target and fighting could give: not seen.
  if d > (settings.range or 40) * 1.875 * max(1, settings.crouch or 0.6) then return false, d, 0 end
  local range = sight_range(target, settings, fighting)
  if d > range then return false, d, 0 end
  if d > 2.5 and facing ~= nil and outside_cone(origin, facing, target, settings, fighting) then
    return false, d, 0
  end
  if not clear_line(eyes, target, ignore) then return false, d, 0 end
  return true, d, max(0.15, 1 - d / range)
end

local function eyes_of(b)
  local p = b.obj.position
  if b.ducked and b.anims.crouch then return up(p, b.crouch_eye) end
  return up(p, b.eye)
end

local function brain_sees(b, t, eyes, origin, facing)
  if eyes == nil then
    if not valid(b.obj) then return false, 0, 0 end
    eyes, origin, facing = eyes_of(b), b.obj.position, b.obj.forward
  end
  return sight_test(eyes, origin, facing, t, b.sight, b.state == "combat", b.obj)
end

-- ---- knowing, squads and states

local set_state, engage, alert_to

local function squad_of(b) return b.squad and squads[b.squad] or nil end

local function know(b, t, seen)
  local e = b.known[t.id] or {}
  e.pos, e.time, e.target = t.pos, clock, t
  if seen then e.seen = clock end
  b.known[t.id] = e
  b.best_id, b.best_time = t.id, clock
  local s = squad_of(b)
  if s ~= nil then
    local k = s.known[t.id] or {}
    k.position, k.time = t.pos, clock
    if seen then k.seen = clock end
    s.known[t.id] = k
    s.best_id, s.best_time = t.id, clock
  end
end

set_state = function(b, state)
  if b.state == state then return end
  local old = b.state
  b.state, b.state_at, b.tactic = state, clock, nil
  log_brain(b, "%s -> %s", old, state)
  raise(b, "on_state", state, old)
end

local function squad_mates(b)
  local list = {}
  if b.squad == nil then return list end
  for _, o in ipairs(brains) do
    if o ~= b and o.alive and o.squad == b.squad then list[#list + 1] = o end
  end
  return list
end

engage = function(b, t, known)
  if t ~= nil and not known then know(b, t, false) end
  if b.state == "combat" then return end
  set_state(b, "combat")
  b.peek_at = clock + rnd(0.2, 0.8)
  b.next_shot = clock + rnd(0.6, 1.4)
  if not valid(b.obj) then return end
  for _, o in ipairs(squad_mates(b)) do
    if o.state ~= "combat" and not o.passive and valid(o.obj) and dist3(o.obj.position, b.obj.position) <= 45 then
      if t ~= nil then know(o, t, false) end
      engage(o, t)
    end
  end
end

alert_to = function(b, pos)
  if b.state == "combat" then return end
  b.alert_pos = pos
  set_state(b, "alert")
end

local function memory_of(b)
  if b.tactic == "move" and b.cover_why == "flank" then return b.memory * 2 end
  return b.memory
end

-- The newest entry of a map of known targets (time under the key `time`).
local function newest(map)
  local best_id, best_time = nil, -math.huge
  for id, e in pairs(map) do
    if e.time > best_time then best_id, best_time = id, e.time end
  end
  return best_id, best_time
end

-- Brains and squads keep their newest entry as they learn; after entries go it is looked up again.
local function refresh_newest(b)
  if b.best_id == nil or b.known[b.best_id] == nil then b.best_id, b.best_time = newest(b.known) end
end

local function refresh_squad_newest(s)
  if s.best_id == nil or s.known[s.best_id] == nil then s.best_id, s.best_time = newest(s.known) end
end

-- What it is after: the most recently known target (its own or its squad's), when that is within
-- its memory; the newest of all is the only one that can be.
local function current_target(b)
  local mem = memory_of(b)
  local s = squad_of(b)
  refresh_newest(b)
  local best_id, best_time = b.best_id, b.best_time or -math.huge
  if s ~= nil then
    refresh_squad_newest(s)
    if s.best_id ~= nil and s.best_time > best_time then best_id, best_time = s.best_id, s.best_time end
  end
  if best_id == nil or clock - best_time > mem then return nil end
  local own, shared = b.known[best_id], s and s.known[best_id]
  local pos
  if own ~= nil and (shared == nil or own.time >= shared.time) then pos = own.pos else pos = shared.position end
  local seen = b.visible[best_id] == true
  return {id = best_id, pos = pos, seen = seen, age = clock - best_time, t = seen and b.visible_t[best_id] or nil}
end

-- ---- senses

local function heard(b, n, d)
  if type(raycast) ~= "function" then return true end
  local from = up(b.obj.position, 1.6)
  local to = up(n.position, 1)
  local l = dist3(from, to)
  if l < 0.01 then return true end
  local dir = V((to.x - from.x) / l, (to.y - from.y) / l, (to.z - from.z) / l)
  local ok, hit = pcall(raycast, from, dir, d, b.obj)
  return not ok or hit == nil or (hit.distance or 0) > d - 1
end

local function react_to_noise(b, n, list)
  local src = n.source
  if type(src) == "table" and src.id ~= nil and find_target(list, src.id) ~= nil then
    local t = find_target(list, src.id)
    if n.kind == "gunshot" or b.state == "combat" then
      know(b, t, false)
      engage(b, t)
    elseif b.state ~= "alert" then
      alert_to(b, n.position)
    end
    return
  end
  local mate = src ~= nil and type(src) ~= "table" and combat.brain(src) or nil
  if mate ~= nil and mate.team == b.team then
    if b.state == "combat" then return end
    for id, e in pairs(mate.known) do
      if b.known[id] == nil then b.known[id] = {pos = e.pos, time = e.time, target = e.target} end
    end
    b.best_id = nil
    if next(b.known) ~= nil then engage(b, nil) else alert_to(b, n.position) end
    return
  end
  if b.state ~= "combat" and b.state ~= "alert" then alert_to(b, n.position) end
end

local function hear(b, list)
  for _, n in ipairs(noises) do
    if n.seq > b.heard_to and not (n.source ~= nil and n.source == b.obj) then
      local range = n.loudness * 60 * b.hearing
      local d = dist3(b.obj.position, n.position)
      if d <= range and (d < range / 2 or heard(b, n, d)) then
        b.events.hear = b.events.hear + 1
        log_brain(b, "hears %s %.1f m away (loudness %.2f)", n.kind, d, n.loudness)
        raise(b, "on_hear", n)
        if not b.passive then react_to_noise(b, n, list) end
      end
    end
  end
  b.heard_to = noise_seq
end

local function see_target(b, t, was, eyes, origin, facing)
  local seen, d, how = brain_sees(b, t, eyes, origin, facing)
  local a = b.aware[t.id] or 0
  if seen then
    a = a + how * 0.2 * (b.state == "idle" and 2.5 or 6)
    if d <= 5 or b.state == "combat" then a = 1 end
    a = min(1, a)
    b.aware[t.id] = a
    if a >= 1 then
      b.visible[t.id], b.visible_t[t.id] = true, t
      know(b, t, true)
      if not was[t.id] then
        b.events.see = b.events.see + 1
        log_brain(b, "glimpses %s %.1f m away (%.2f)", tostring(t.id), d, how)
        raise(b, "on_see", t)
      end
      if not b.passive then engage(b, t, true) end
    elseif b.state == "idle" and not b.passive and a > 0.3 then
      alert_to(b, t.pos)
    end
  else
    b.aware[t.id] = max(0, a - 0.2 * 0.3)
    if was[t.id] then
      b.events.lose = b.events.lose + 1
      local k = b.known[t.id]
      raise(b, "on_lose", t, k and k.pos or t.pos)
    end
  end
end

local function look(b, list)
  local was = b.visible
  b.visible, b.visible_t = {}, {}
  local eyes, origin, facing = eyes_of(b), b.obj.position, b.obj.forward
  for _, t in ipairs(list) do see_target(b, t, was, eyes, origin, facing) end
end

local function forget(b)
  local mem = memory_of(b)
  for id, e in pairs(b.known) do
    if clock - e.time > mem then
      b.known[id] = nil
      b.events.forget = b.events.forget + 1
    end
  end
end

local function sense(b)
  local list = targets_of(b)
  if not b.deaf then hear(b, list) end
  if not b.blind_eyes then look(b, list) end
  forget(b)
end

-- The sense countdown: due brains sense, at most so many a frame; the rest wait for the next.
local function sense_if_due(b, dt)
  b.sense_left = b.sense_left - dt
  if b.sense_left > 0 or sensed_this_frame >= kMaxSensesPerFrame then return end
  sensed_this_frame = sensed_this_frame + 1
  b.sense_left = max(0, b.sense_left + b.sense_dt)
  if b.sense_left <= 0 then b.sense_left = b.sense_dt end
  sense(b)
end

-- ---- moving and posture

local function go(b, pos, run)
  if not valid(b.obj) then return end
  local e = b.obj
  b.ducked_set(false)
  if b.anims.shoot then pcall(e.stop_animation, e, b.anims.shoot, 0.15) end
  pcall(function() e.nav_speed = run and b.run_speed or b.walk_speed end)
  pcall(e.move_to, e, pos)
  b.moving_since = clock
  b.goal = pos
end

local function halt(b)
  if valid(b.obj) then pcall(b.obj.stop, b.obj) end
  b.goal = nil
end

local function face(b, pos)
  if pos == nil or not valid(b.obj) or b.obj.moving then return end
  local p = b.obj.position
  local dx, dy = pos.x - p.x, pos.y - p.y
  if dx * dx + dy * dy < 1e-6 then return end
  local yaw = deg(atan(-dx, dy))
  if b.faced_yaw ~= nil and abs(b.faced_yaw - yaw) < 0.5 then return end
  b.faced_yaw = yaw
  b.obj.rotation = V(0, 0, yaw - (b.obj.body_turn or 0))
end

local function set_ducked(b, on)
  if (b.ducked == true) == on then return end
  b.ducked = on
  if not b.anims.crouch or not valid(b.obj) then return end
  local e = b.obj
  if on then
    pcall(function() e.auto_animate = false end)
    pcall(e.play_animation, e, b.anims.crouch, {loop = true, fade = 0.2})
  else
    pcall(e.stop_animation, e, b.anims.crouch, 0.2)
    pcall(function() e.auto_animate = true end)
  end
end

local function set_tactic(b, tactic, why)
  local old = b.tactic
  b.tactic, b.tactic_at = tactic, clock
  if tactic ~= nil then count(b.tactics_seen, tactic) end
  if tactic ~= old or tactic == "move" then
    log_brain(b, "tactic %s -> %s", tostring(old), tostring(tactic))
    if tactic == "move" then raise(b, "on_tactic", tactic, why) else raise(b, "on_tactic", tactic) end
  end
end

local function release_cover(b)
  if b.cover ~= nil and type(cover) == "table" then pcall(cover.release, b.key) end
  b.cover = nil
end

local function arrived(b)
  if not valid(b.obj) then return true end
  return b.obj.arrived == true
end

local function moving(b) return valid(b.obj) and b.obj.moving == true end

local function nearest_or(pos)
  if type(nearest_point) == "function" then
    local ok, p = pcall(nearest_point, pos)
    if ok and p ~= nil then return p end
  end
  return pos
end

-- ---- the brain

local Brain = {}
Brain.__index = Brain

local function anims_of(opts, e)
  local anims = {}
  if type(opts.anims) == "table" then
    for k, v in pairs(opts.anims) do anims[k] = v end
    return anims
  end
  local ok, list = pcall(e.animations, e)
  if ok and type(list) == "table" then
    for _, n in ipairs(list) do if n == "player_crouch" then anims.crouch = n end end
  end
  return anims
end

local function entity_speed(e)
  local ok, s = pcall(function() return e.nav_speed end)
  if ok and type(s) == "number" and s > 0 then return s end
  return 3.5
end

local function new_brain(e, opts)
  counter = counter + 1
  local sight = opts.sight or {}
  local b = setmetatable({
    obj = e, opts = opts, key = "brain" .. counter, name = tostring(e.name) .. "#" .. counter, alive = true,
    team = opts.team or "enemies", squad = opts.squad, role = opts.role or "assault",
    accuracy = opts.accuracy or 0.5, aggression = opts.aggression or 0.5, health = opts.health or 1,
    retreat_at = opts.retreat_at or 0.5, ideal = opts.ideal or 12, use_cover = opts.cover ~= false,
    prefer_high = opts.prefer_high, memory = opts.memory or 10, hearing = opts.hearing or 1,
    sight = {fov = sight.fov or 120, range = sight.range or 40, crouch = sight.crouch, light = sight.light},
    eye = sight.eye or opts.eye or 1.6, crouch_eye = sight.crouch_eye or opts.crouch_eye or 1.0, anims = anims_of(opts, e),
    walk_speed = opts.walk_speed or 1.5, run_speed = opts.speed or entity_speed(e),
    state = "idle", known = {}, aware = {}, visible = {}, visible_t = {}, heard_to = noise_seq,
    sense_dt = 0.2, sense_left = rnd(0, 0.2),
    busy_until = 0, next_shot = 0, peek_at = 0, relocate_at = 0, check_at = 0, blind = 0,
    shots = 0, suppressing = 0, home = opts.home or e.position, patrol_i = 0,
    side = (counter % 2 == 0) and 1 or -1,
    events = {see = 0, hear = 0, lose = 0, forget = 0, flank = 0, advance = 0, retreat = 0},
    tactics_seen = {}, roles_seen = {}, passive = opts.passive == true, state_at = clock,
    deaf = opts.deaf, blind_eyes = opts.blind_eyes,
  }, Brain)
  b.ducked_set = function(on) set_ducked(b, on) end
  return b
end

function Brain:hurt(fraction, from)
  if type(fraction) == "number" and not bad_number(fraction) then self.health = min(1, max(0, fraction)) end
  if not is_vector(from) or self.passive then return end
  for _, t in ipairs(targets_of(self)) do
    if dist3(t.pos, from) <= 3 then
      know(self, t, false)
      engage(self, t)
    end
  end
  if self.state ~= "combat" then alert_to(self, from) end
end

function Brain:hurt_by(other)
  self.health = max(0, self.health - 0.34)
end

function Brain:pause(seconds)
  self.busy_until = clock + (seconds or 1)
  self.goal, self.tactic, self.leaning = nil, nil, nil
  release_cover(self)
  set_ducked(self, false)
end

function Brain:alert(pos) if is_vector(pos) then alert_to(self, pos) end end

function Brain:engage(t)
  self.passive = false
  if t ~= nil then
    engage(self, complete_target(t))
    return
  end
  for _, x in ipairs(targets_of(self)) do know(self, x, false) end
  engage(self, nil)
end

function Brain:calm()
  self.passive = true
  release_cover(self)
  set_ducked(self, false)
  set_state(self, "idle")
  self.known, self.aware, self.visible, self.visible_t = {}, {}, {}, {}
  self.best_id = nil
  self.last_known, self.threat, self.target = nil, nil, nil
end

local function drop_from_squad_memory(b)
  for _, s in pairs(squads) do
    s.known[b.key] = nil
    if s.best_id == b.key then s.best_id = nil end
  end
  for _, o in ipairs(brains) do
    if o ~= b then o.known[b.key], o.aware[b.key], o.visible[b.key], o.visible_t[b.key] = nil, nil, nil, nil end
    if o.best_id == b.key then o.best_id = nil end
  end
end

function Brain:stop()
  if self.stopped then return end
  self.stopped, self.alive = true, false
  if type(cover) == "table" then pcall(cover.release, self.key) end
  self.cover = nil
  if valid(self.obj) then
    pcall(self.obj.stop, self.obj)
    if self.ducked and self.anims.crouch then pcall(self.obj.stop_animation, self.obj, self.anims.crouch, 0.1) end
  end
  for i = #brains, 1, -1 do if brains[i] == self then table.remove(brains, i) end end
  drop_from_squad_memory(self)
end

function Brain:set(opts)
  if type(opts) ~= "table" then return end
  opts = checked_options(opts)
  for k, v in pairs(opts) do self.opts[k] = v end
  if opts.accuracy ~= nil then self.accuracy = opts.accuracy end
  if opts.aggression ~= nil then self.aggression = opts.aggression end
  if opts.squad ~= nil then
    self.squad = opts.squad
    if squads[opts.squad] == nil then squads[opts.squad] = {known = {}, next_roles = 0, side = 1} end
  end
  if opts.ideal ~= nil then self.ideal = opts.ideal end
end

function Brain:sees(what)
  local t = what
  if is_vector(what) then t = {pos = what, chest = 1.3} else t = complete_target(what) end
  local seen, d, how = brain_sees(self, t)
  return seen, d, how
end

function Brain:is_fighting() return self.state == "combat" end

-- ---- the table

function combat.brain(e)
  if e == nil then return nil end
  for _, b in ipairs(brains) do if b.obj == e then return b end end
  return nil
end

function combat.brains() return brains end

function combat.attach(e, opts)
  if not valid(e) then return nil end
  local b = combat.brain(e)
  if opts == false then
    if b ~= nil then b:stop() end
    return nil
  end
  if opts == nil then return b end
  if type(opts) ~= "table" then
    print("combat.attach: options should be a table, not a " .. type_of(opts))
    return b
  end
  if b ~= nil then
    b:set(opts)
    return b
  end
  b = new_brain(e, checked_options(opts))
  brains[#brains + 1] = b
  if b.squad ~= nil and squads[b.squad] == nil then squads[b.squad] = {known = {}, next_roles = 0, side = 1} end
  if b.opts.start == "combat" or b.opts.hot == true then b:engage() end
  return b
end

function combat.squad(name)
  local s = squads[name]
  if s == nil then return nil end
  local members = {}
  for _, b in ipairs(brains) do if b.squad == name then members[#members + 1] = b end end
  return {name = name, members = members, known = s.known}
end

function combat.noise(pos, loudness, kind, source)
  if not is_vector(pos) then return end
  if type(loudness) ~= "number" or bad_number(loudness) then loudness = 1 end
  noise_seq = noise_seq + 1
  noises[#noises + 1] = {position = pos, loudness = loudness, kind = kind or "noise", source = source,
                         time = clock, seq = noise_seq}
end

function combat.is_suppressed(id)
  local t = combat.suppressed[id]
  return t ~= nil and t > clock
end

-- How much fighting goes on near a point: a level 0..1 and {fighting, alerted, wary}.
function combat.threat(near, radius)
  radius = radius or 80
  local level, counts = 0, {fighting = 0, alerted = 0, wary = 0}
  for _, b in ipairs(brains) do
    if b.alive and not b.passive and valid(b.obj) and (near == nil or dist3(b.obj.position, near) <= radius) then
      if b.state == "combat" then
        level = 1
        counts.fighting = counts.fighting + 1
      elseif b.state == "alert" then
        level = max(level, 0.55)
        counts.alerted = counts.alerted + 1
      else
        local a = 0
        for _, v in pairs(b.aware) do a = max(a, v) end
        level = max(level, 0.4 * a)
        if a > 0.05 then counts.wary = counts.wary + 1 end
      end
    end
  end
  return level, counts
end

function combat.time() return clock end

-- ---- perception.sees for anyone

local function sees_from(from, settings)
  if is_vector(from) then
    return up(from, settings.eye or 0), from, settings.forward
  end
  if type(from) == "table" then
    local p = from.position or from.pos
    if not is_vector(p) then return nil end
    return up(p, settings.eye or 0), p, from.forward or settings.forward
  end
  if type(from) == "userdata" then
    if not valid(from) then return nil end
    local p = from.position
    local eyes
    if settings.eye == nil then
      local ok, ep, found = pcall(from.eye_position, from)
      if ok and found and is_vector(ep) then eyes = ep end
    end
    eyes = eyes or up(p, settings.eye or 1.6)
    return eyes, p, settings.forward or from.forward, from
  end
  return nil
end

local function sees_target(target, settings)
  local t
  if is_vector(target) then
    t = {pos = target}
  elseif type(target) == "table" then
    local p = target.pos or target.position
    if not is_vector(p) then return nil end
    t = {pos = p, ent = target.ent, chest = target.chest, crouching = target.crouching, speed = target.speed,
         collider = target.collider}
  elseif valid(target) then
    t = {pos = target.position, ent = target}
    if target == rawget(_G, "player") then
      t.crouching = local_crouching()
      t.speed = length_of(target.velocity)
    end
  else
    return nil
  end
  if settings.crouching ~= nil then t.crouching = settings.crouching end
  if settings.speed ~= nil then t.speed = settings.speed end
  if settings.chest ~= nil and t.chest == nil then t.chest = settings.chest end
  return complete_target(t)
end

local perception_table = rawget(_G, "perception")
if type(perception_table) == "table" then
  perception_table.sees = function(from, target, settings)
    settings = type(settings) == "table" and settings or {}
    local eyes, origin, facing, ignore = sees_from(from, settings)
    if eyes == nil then return false, 0, 0 end
    local t = sees_target(target, settings)
    if t == nil then return false, 0, 0 end
    local s = {fov = settings.fov or 120, range = settings.range or 40, light = settings.light,
               crouch = settings.crouch or 0.6}
    local seen, d, how = sight_test(eyes, origin, facing, t, s, false, ignore)
    return seen, how, d
  end
end

-- ---- cover moves

local function mate_spots(b)
  local spots = {}
  for _, o in ipairs(squad_mates(b)) do
    if valid(o.obj) then spots[#spots + 1] = o.cover and o.cover.position or o.obj.position end
  end
  return spots
end

local function cover_query(b, reason, d)
  local q = {near = b.obj.position, from = b.threat, owner = b.key, avoid = mate_spots(b),
             max_dist = b.opts.cover_range or 16, ideal = b.ideal, count = 6, list = true}
  if reason == "retreat" then
    q.ideal, q.min_dist, q.max_dist = 1.6 * b.ideal, d + 2, 22
  elseif reason == "flank" then
    q.flank, q.side, q.max_dist, q.ideal = true, b.side, 26, max(6, 0.7 * b.ideal)
  elseif reason == "advance" then
    q.ideal, q.shoot = max(5, min(b.ideal, d - 4)), true
  end
  return q
end

local function acceptable(b, p, reason, d, n)
  if b.cover ~= nil and p.id == b.cover.id then return false end
  if reason == "advance" and hdist(p.position, b.threat) > d - 1.5 then return false end
  if reason == "retreat" and hdist(p.position, b.threat) < d then return false end
  if reason == "cover" and b.prefer_high and n > 1 and p.height == "low" and not p.protected then return false end
  return true
end

local function take_cover(b, p, reason)
  if not cover.claim(p.id, b.key) then return false end
  b.cover, b.cover_why = p, reason
  log_brain(b, "%s to cover %d (%s, %.1f m away)", reason, p.id, p.height, p.distance or 0)
  go(b, p.position, true)
  set_tactic(b, "move", reason)
  return true
end

-- Looks for cover for the reason and runs there; whether it found one.
local function relocate(b, reason)
  if b.threat == nil or type(cover) ~= "table" or not valid(b.obj) then return false end
  local d = hdist(b.obj.position, b.threat)
  local ok, found = pcall(cover.find, cover_query(b, reason, d))
  if not ok or type(found) ~= "table" then return false end
  for _, p in ipairs(found) do
    if acceptable(b, p, reason, d, #found) and take_cover(b, p, reason) then return true end
  end
  return false
end

-- ---- shooting

local function shot_chance(b, t, dist, suppress)
  if t == nil then return 0 end
  local c = b.accuracy * max(0.25, 1 - dist / (b.opts.falloff or 50))
  if (t.speed or 0) > 2 then c = c - 0.15 end
  if t.crouching then c = c - 0.1 end
  if suppress then c = c * 0.3 end
  return min(0.95, max(0, c))
end

local function shot_effects(b, t, aim, suppress)
  local pos = b.obj.position
  combat.noise(pos, 1, "gunshot", b.obj)
  local cams = rawget(_G, "cameras")
  if type(cams) == "table" and type(cams.impulse) == "function" then
    pcall(cams.impulse, pos, {strength = 0.3, radius = 30, duration = 0.25})
  end
  if suppress and t ~= nil then
    t.suppressed_until = clock + 1.5
    combat.suppressed[t.id] = clock + 1.5
  end
end

local function release_shot(b, id, aim, suppress)
  if not b.alive or not valid(b.obj) then return end
  local t = id ~= nil and find_target(targets_of(b), id) or nil
  local visible, dist = false, dist3(b.obj.position, aim)
  if t ~= nil then
    visible = clear_line(eyes_of(b), t, b.obj)
    dist = dist3(b.obj.position, t.pos)
  end
  local chance = shot_chance(b, t, dist, suppress)
  local hit = visible and rnd() < chance
  if hit and t ~= nil and t.brain ~= nil then t.brain:hurt_by(b) end
  shot_effects(b, t, aim, suppress)
  local info = {suppress = suppress == true, visible = visible, dist = dist, chance = chance, hit = hit, at = aim}
  local record = t or {id = id, pos = aim, chest = 1.3}
  raise(b, "shoot", record, info)
  if type(b.opts.shoot) ~= "function" then raise(b, "combat_shoot", record, info) end
end

local function shoot(b, target, suppress)
  local aim = target and target.pos or b.threat
  if aim == nil then return end
  face(b, aim)
  if b.anims.shoot and valid(b.obj) then
    pcall(b.obj.play_animation, b.obj, b.anims.shoot, {fade = 0.1, speed = b.opts.shoot_speed or 1.6})
  end
  local draw = b.opts.draw or 0.45
  b.busy_until = clock + draw + 0.15
  b.shots = b.shots + 1
  if suppress then b.suppressing = b.suppressing + 1 end
  local id = target and target.id or (b.target and b.target.id)
  local function fire() release_shot(b, id, aim, suppress) end
  if type(after) == "function" and draw > 0 then after(draw, fire) else fire() end
end

-- ---- idle, alert, investigate, search

local function patrol(b)
  if b.goal ~= nil and not arrived(b) and (moving(b) or clock - (b.moving_since or 0) < 1) then return end
  local list = b.opts.patrol
  if type(list) == "table" and #list > 0 then
    if clock > (b.wait_until or 0) then
      b.patrol_i = b.patrol_i % #list + 1
      if is_vector(list[b.patrol_i]) then go(b, list[b.patrol_i], false) end
      b.wait_until = clock + rnd(1, 3)
    end
  elseif b.opts.wander ~= nil then
    if clock > (b.wait_until or 0) then
      if type(random_point) == "function" then
        local ok, p = pcall(random_point, b.home, b.opts.wander)
        if ok and p ~= nil then go(b, p, false) end
      end
      b.wait_until = clock + rnd(4, 9)
    end
  elseif b.goal ~= nil and hdist(b.obj.position, b.home) > 1.5 then
    go(b, b.home, false)
  end
end

local function alerted(b)
  if moving(b) then halt(b) end
  face(b, b.alert_pos)
  if clock - b.state_at > rnd(0.8, 1.6) then
    set_state(b, "investigate")
    go(b, nearest_or(b.alert_pos or b.obj.position), false)
  end
end

local function turn_on_spot(b, dt)
  local r = b.obj.rotation
  if r ~= nil then b.obj.rotation = V(0, 0, r.z + 60 * dt) end
  b.faced_yaw = nil
end

local function look_about(b, dt)
  local still = not moving(b) and clock - (b.moving_since or 0) > 1.5
  if not (arrived(b) or still) then return end
  if b.look_until == nil then b.look_until = clock + (b.state == "search" and 4 or 3) end
  turn_on_spot(b, dt)
  if clock >= b.look_until then
    b.look_until, b.last_known, b.search_pos = nil, nil, nil
    set_state(b, "idle")
    go(b, b.home, false)
  end
end

-- ---- the fight

local function lose_target(b)
  release_cover(b)
  set_ducked(b, false)
  if b.last_known ~= nil then
    b.search_pos = b.last_known
    set_state(b, "search")
    b.look_until = nil
    local p = b.search_pos
    if type(random_point) == "function" then
      local ok, q = pcall(random_point, p, 3)
      if ok and q ~= nil then p = q end
    end
    go(b, nearest_or(p), false)
  else
    set_state(b, "idle")
  end
end

local function busy(b) return clock < b.busy_until end

local function fall_back(b)
  if b.health >= b.retreat_at or b.retreated or b.tactic == "move" then return false end
  b.retreated = true
  b.aggression = b.aggression * 0.6
  if b.use_cover and relocate(b, "retreat") then
    b.events.retreat = b.events.retreat + 1
    return true
  end
  return false
end

local function first_move(b)
  local reason = (b.role == "flank" and not b.flanked) and "flank" or "cover"
  if not b.use_cover or not relocate(b, reason) then
    set_tactic(b, "open")
  elseif reason == "flank" then
    b.flanked = true
  end
end

local function cover_gone(b)
  if b.cover == nil or (b.tactic ~= "move" and b.tactic ~= "cover" and b.tactic ~= "peek") then return false end
  local ok, p = pcall(cover.get, b.cover.id)
  if ok and p ~= nil then return false end
  b.events.cover_lost = (b.events.cover_lost or 0) + 1
  log_brain(b, "its cover is gone")
  b.cover, b.leaning = nil, nil
  if not relocate(b, "cover") then set_tactic(b, "open") end
  return true
end

local function on_the_way(b, target)
  if not (target.seen and clock >= b.next_shot and target.age ~= nil) then return end
  if dist3(b.obj.position, target.pos) >= (b.sight.range or 40) or b.cover_why == "retreat" then return end
  b.next_shot = clock + rnd(2, 4) * (1.4 - b.aggression)
  if rnd() >= 0.25 + 0.35 * b.aggression then return end
  local goal = b.goal
  halt(b)
  shoot(b, target.t or target, false)
  local draw = b.opts.draw or 0.45
  if type(after) == "function" and goal ~= nil then
    after(draw + 0.3, function()
      if b.alive and b.tactic == "move" and valid(b.obj) then
        pcall(b.obj.move_to, b.obj, goal)
        b.goal, b.moving_since = goal, clock
      end
    end)
  end
end

local function tactic_move(b, target)
  local stuck = not moving(b) and clock - max(b.moving_since or 0, b.tactic_at or 0) > 1.2 and clock > b.busy_until + 0.5
  local near_goal = b.goal ~= nil and hdist(b.obj.position, b.goal) <= 0.6
  if arrived(b) or stuck or near_goal then
    halt(b)
    set_tactic(b, "cover")
    if b.cover_why == "back" then
      b.peek_at = clock + rnd(1.0, 2.4) * (1.5 - b.aggression)
    else
      if b.cover_why == "flank" then b.events.flank = b.events.flank + 1 end
      b.peek_at = clock + rnd(0.3, 1.0)
      b.relocate_at = clock + rnd(7, 12) * (1.6 - b.aggression)
      b.check_at = clock + 1
      b.blind = 0
    end
    b.leaning = nil
    return
  end
  on_the_way(b, target)
end

local function check_protection(b)
  if clock < b.check_at then return false end
  b.check_at = clock + 1
  local ok, safe = pcall(cover.protects, b.cover.id, b.threat)
  if ok and safe == false then
    b.exposed = (b.exposed or 0) + 1
    if b.exposed >= 2 then
      b.exposed = 0
      return relocate(b, "cover")
    end
  else
    b.exposed = 0
  end
  return false
end

local function try_advance(b, d)
  b.blind = 0
  b.relocate_at = clock + rnd(6, 10)
  if b.role == "flank" and not b.flanked then
    if relocate(b, "flank") then
      b.flanked = true
      return true
    end
  elseif d > b.ideal + 3 or rnd() < 0.5 * b.aggression then
    if relocate(b, "advance") then
      b.events.advance = b.events.advance + 1
      return true
    end
  end
  return false
end

local function lean_out(b, target)
  if b.cover == nil or b.cover.height ~= "high" then return end
  local dir = b.cover.dir
  local left = V(-dir.y, dir.x, 0)
  local to = target.pos
  local cp = b.cover.position
  local prefer_left = (to.x - cp.x) * left.x + (to.y - cp.y) * left.y > 0
  local order = prefer_left and {"left", "right"} or {"right", "left"}
  for _, side in ipairs(order) do
    if b.cover["lean_" .. side] then
      local k = side == "left" and 0.7 or -0.7
      go(b, V(cp.x + left.x * k, cp.y + left.y * k, cp.z), false)
      b.leaning = side
      return
    end
  end
end

local function start_peek(b, target)
  if b.role == "suppress" then
    set_tactic(b, "suppress")
    b.until_t = clock + rnd(2.5, 4)
    b.next_shot = clock
    return
  end
  set_ducked(b, false)
  set_tactic(b, "peek")
  b.peek_until = clock + rnd(1.2, 2.0)
  b.burst = b.opts.burst or 1
  b.saw_on_peek = false
  lean_out(b, target)
  b.next_shot = clock + 0.35
end

local function tactic_cover(b, target)
  set_ducked(b, true)
  face(b, target.pos)
  if check_protection(b) then return end
  local d = hdist(b.obj.position, target.pos)
  if d < 3.5 then
    relocate(b, "cover")
    return
  end
  if clock >= b.relocate_at or b.blind >= 2 then
    if try_advance(b, d) then return end
  end
  if clock >= b.peek_at then start_peek(b, target) end
end

local function end_peek(b)
  if not b.saw_on_peek then b.blind = b.blind + 1 end
  if b.leaning and b.cover ~= nil then
    b.cover_why = "back"
    go(b, b.cover.position, false)
    set_tactic(b, "move", "back")
  else
    set_tactic(b, "cover")
    b.peek_at = clock + rnd(1.0, 2.4) * (1.5 - b.aggression)
  end
end

local function tactic_peek(b, target)
  if moving(b) and not arrived(b) and clock - b.tactic_at < 1 then return end
  face(b, target.pos)
  if not target.seen and clock - b.tactic_at > 0.25 then
    local list = targets_of(b)
    local t = find_target(list, target.id)
    if t ~= nil and brain_sees(b, t) then
      know(b, t, true)
      b.visible[t.id], b.visible_t[t.id] = true, t
      target.seen, target.t, target.pos = true, t, t.pos
    end
  end
  if target.seen and clock >= b.next_shot and (b.burst or 0) > 0 then
    b.saw_on_peek = true
    b.burst = b.burst - 1
    b.next_shot = clock + rnd(0.5, 0.9)
    shoot(b, target.t or target, false)
    return
  end
  if clock >= (b.peek_until or 0) or (b.burst or 0) <= 0 then end_peek(b) end
end

local function tactic_suppress(b, target)
  set_ducked(b, false)
  face(b, target.pos)
  if clock >= b.next_shot then
    b.next_shot = clock + rnd(0.45, 0.8)
    shoot(b, target.seen and target.t or target, true)
    return
  end
  if clock >= (b.until_t or 0) then
    set_tactic(b, "cover")
    b.peek_at = clock + rnd(1.5, 3)
  end
end

local function tactic_open(b, target)
  face(b, target.pos)
  local d = hdist(b.obj.position, target.pos)
  if d > b.ideal + 4 and clock >= (b.close_at or 0) then
    b.close_at = clock + 1.5
    go(b, nearest_or(target.pos), true)
  elseif d <= b.ideal + 4 and moving(b) then
    halt(b)
  end
  if target.seen and clock >= b.next_shot then
    b.next_shot = clock + rnd(1.4, 2.6) * (1.3 - 0.5 * b.aggression)
    halt(b)
    shoot(b, target.t or target, false)
  end
  if b.use_cover and b.tactic == "open" and clock - b.tactic_at > 4 then b.tactic = nil end
end

local kTactics = {move = tactic_move, cover = tactic_cover, peek = tactic_peek, suppress = tactic_suppress,
                  open = tactic_open}

local function fight(b)
  local target = current_target(b)
  b.target = target
  if target == nil then
    lose_target(b)
    return
  end
  b.threat, b.last_known = target.pos, target.pos
  if busy(b) then return end
  if fall_back(b) then return end
  if b.tactic == nil then
    first_move(b)
    return
  end
  if cover_gone(b) then return end
  local step = kTactics[b.tactic]
  if step ~= nil then step(b, target) end
end

local function think(b, dt)
  if not valid(b.obj) then return end
  sense_if_due(b, dt)
  if not b.alive then return end
  if b.passive then
    if b.goal ~= nil and arrived(b) then b.goal = nil end
    return
  end
  local s = b.state
  if s == "idle" then patrol(b)
  elseif s == "alert" then alerted(b)
  elseif s == "investigate" or s == "search" then look_about(b, dt)
  elseif s == "combat" then fight(b) end
end

-- ---- squad roles

local function give_role(b, role)
  if b.role == role then return end
  b.role = role
  if role == "flank" then b.relocate_at = min(b.relocate_at, clock + rnd(0.5, 1.5)) end
  count(b.roles_seen, role)
  log_brain(b, "role %s", role)
  raise(b, "on_role", role)
end

local function assign_free(s, free, counts, wanted)
  table.sort(free, function(a, c)
    local da = a.threat and hdist(a.obj.position, a.threat) or 1e9
    local dc = c.threat and hdist(c.obj.position, c.threat) or 1e9
    return da < dc
  end)
  local side = s.side or 1
  for _, m in ipairs(free) do
    if not counts.suppressor then
      counts.suppressor = m
      give_role(m, "suppress")
    elseif counts.flankers < wanted and not m.flanked then
      counts.flankers = counts.flankers + 1
      m.side = side
      side = -side
      give_role(m, "flank")
    else
      give_role(m, "assault")
    end
  end
  s.side = side
end

local function split_roles(s, members)
  if #members < 2 then
    for _, m in ipairs(members) do give_role(m, m.opts.role or "assault") end
    return
  end
  local aggr = 0
  for _, m in ipairs(members) do aggr = aggr + m.aggression end
  aggr = aggr / #members
  local wanted = max(1, floor((#members - 1) * aggr + 0.5))
  local counts, free = {suppressor = nil, flankers = 0}, {}
  for _, m in ipairs(members) do
    if m.opts.role ~= nil then
      -- a fixed role stays
    elseif counts.suppressor == nil and m.role == "suppress" then
      counts.suppressor = m
    elseif m.role == "flank" and not m.flanked and counts.flankers < wanted then
      counts.flankers = counts.flankers + 1
    else
      free[#free + 1] = m
    end
  end
  assign_free(s, free, counts, wanted)
end

local function role_pass()
  for name, s in pairs(squads) do
    if clock >= s.next_roles then
      local members = {}
      for _, b in ipairs(brains) do
        if b.alive and b.state == "combat" and b.squad == name and b.opts.roles ~= false then members[#members + 1] = b end
      end
      s.next_roles = clock + 1
      split_roles(s, members)
    end
  end
end

-- ---- footsteps

local function step_loudness(t, speed)
  if speed < 0.5 then return 0 end
  if t.crouching then return 0.03 end
  if speed > 4.5 then return 0.25 end
  return 0.12
end

local function footsteps()
  local first = brains[1]
  if first == nil then return end
  for _, t in ipairs(targets_of(first)) do
    if t.brain == nil then
      local last = last_steps[t.id]
      if last == nil or clock - last.time >= 0.4 then
        local speed = t.speed
        if speed == nil then
          speed = last and hdist(t.pos, last.position) / max(0.05, clock - last.time) or 0
        end
        local loud = step_loudness(t, speed)
        if loud > 0 then combat.noise(t.pos, loud, "footsteps", t) end
        last_steps[t.id] = {position = t.pos, time = clock}
      end
    end
  end
end

-- ---- the tick

local function drop_gone_brains()
  for i = #brains, 1, -1 do
    local b = brains[i]
    if b ~= nil and not valid(b.obj) then b:stop() end
  end
end

local function layer_active(b) return b.obj.layer_active ~= false end

local function think_all(dt)
  local list = {}
  for i, b in ipairs(brains) do list[i] = b end
  for _, b in ipairs(list) do
    if b.alive and layer_active(b) then
      local ok, err = pcall(think, b, dt)
      if not ok then
        print("combat: " .. b.name .. ": " .. tostring(err))
        b.alive = false
      end
    end
  end
end

local function drop_old_noises()
  local kept = {}
  for _, n in ipairs(noises) do if clock - n.time <= 1 then kept[#kept + 1] = n end end
  noises = kept
end

function combat._tick(dt)
  if type(dt) ~= "number" or bad_number(dt) or dt < 0 then dt = 0 end
  clock = clock + dt
  if net_call("is_client") == true then return end
  sensed_this_frame = 0
  tick_targets = nil
  tick_number = tick_number + 1
  drop_gone_brains()
  footsteps()
  role_pass()
  think_all(dt)
  drop_old_noises()
end

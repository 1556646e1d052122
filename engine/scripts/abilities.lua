-- The engine's abilities system. Any object (the player, a character, a turret) can have an
-- ability system: numeric attributes with base and current values, hierarchical gameplay tags,
-- effects that change attributes once, over time or while they last, abilities it is granted and
-- activates, and cues that play the sound, particles and camera feedback of all of these.
-- The engine calls abilities._tick(dt) every frame. In multiplayer the host decides and shares
-- each system's state; a player's own activations are predicted on their machine.
-- Positions are in the scripts' axes (Z up).

local abilities = rawget(_G, "abilities")
if type(abilities) ~= "table" then abilities = {} end
rawset(_G, "abilities", abilities)
local tags = rawget(_G, "tags")
if type(tags) ~= "table" then tags = {} end
rawset(_G, "tags", tags)

local ATTR = type(abilities.ATTR) == "table" and abilities.ATTR or {}
local EFFECTS = type(abilities.EFFECTS) == "table" and abilities.EFFECTS or {}
local DEFS = type(abilities.DEFS) == "table" and abilities.DEFS or {}
abilities.ATTR, abilities.EFFECTS, abilities.DEFS = ATTR, EFFECTS, DEFS

local cues = {}          -- cue tag -> definition
local cue_order = {}     -- cue tags in the order they were first defined
local cue_handlers = {}  -- list of {tag, fn}
local systems = {}       -- object key -> system
local clock = 0
local next_handle = 0
local next_prediction = 0

abilities.debug = false
abilities.stats = {activated = 0, denied = 0, predicted = 0, confirmed = 0, rolled_back = 0, cues = 0,
                   snapshots = 0}
local stats = abilities.stats

local huge, floor, sqrt, acos, deg = math.huge, math.floor, math.sqrt, math.acos, math.deg
local kDeepest = 16  -- callbacks nested deeper than this (a watcher setting its own attribute) stop

-- ---- small helpers

local function log(fmt, ...)
  if abilities.debug then print("[abilities] " .. string.format(fmt, ...)) end
end

local function read_valid(o) return o.valid end
-- Only a live Entity is valid.
local function valid(o)
  if type(o) ~= "userdata" then return false end
  local ok, v = pcall(read_valid, o)
  return ok and v == true
end

local function finite(v) return type(v) == "number" and v == v and v ~= huge and v ~= -huge end

local function local_player()
  local p = rawget(_G, "player")
  if valid(p) then return p end
  return nil
end

local function is_player(o)
  local p = local_player()
  return p ~= nil and valid(o) and o.key == p.key
end

-- The network as the Lua API gives it; every call answers as a game without players when the
-- table or the function isn't there.
local function net_value(name, ...)
  local n = rawget(_G, "net")
  if type(n) ~= "table" then return nil end
  local f = n[name]
  if type(f) == "function" then
    local ok, v = pcall(f, ...)
    if ok then return v end
    return nil
  end
  return f
end
local function is_client() return net_value("is_client") == true end
local function connected() return net_value("connected") == true end
local function host_side() return not is_client() end

-- Callbacks of the game (watchers, cue functions and handlers, on_apply, on_remove, on_end) run
-- protected; one that sets off itself again is stopped at kDeepest levels with one error.
local nesting = 0
local nesting_reported = false
local function call_user(what, fn, ...)
  if nesting >= kDeepest then
    if not nesting_reported then
      nesting_reported = true
      print("abilities: " .. what .. " calls back into itself more than " .. kDeepest .. " levels deep; stopped")
    end
    return false, nil
  end
  nesting = nesting + 1
  local ok, err = pcall(fn, ...)
  nesting = nesting - 1
  if nesting == 0 then nesting_reported = false end
  return ok, err
end

-- One string or a list of strings, as a list (nil for none).
local function tag_list(v, what)
  if v == nil then return nil end
  if type(v) == "string" then return {v} end
  if type(v) ~= "table" then error(what .. " is a tag or a list of tags", 3) end
  local out = {}
  for _, t in ipairs(v) do
    if type(t) == "string" then out[#out + 1] = t end
  end
  if #out == 0 then return nil end
  return out
end

-- ---- tags

-- A tag matches a query when they are equal, or when it begins with the query and a dot.
local function matches(tag, query)
  if tag == query then return true end
  local n = #query
  return #tag > n and tag:sub(1, n) == query and tag:byte(n + 1) == 46
end

local function has_counted(counts, query)
  for t in pairs(counts) do
    if matches(t, query) then return true end
  end
  return false
end

local function effect_on_for(counts, ongoing)
  for _, q in ipairs(ongoing) do
    if not has_counted(counts, q) then return false end
  end
  return true
end

-- Every tag the system has now with its count (cached until the next change); decides which
-- effects are inhibited.
local function tag_counts(s)
  local counts = s.tag_cache
  if counts then return counts end
  counts = {}
  for t, n in pairs(s.loose) do
    if n > 0 then counts[t] = n end
  end
  for pass = 1, 2 do
    for _, e in ipairs(s.effects) do
      local ongoing = e.def.ongoing_tags
      if (pass == 1) == (ongoing == nil) then
        local on = ongoing == nil or effect_on_for(counts, ongoing)
        e.inhibited = not on
        if on and e.def.grant_tags then
          for _, t in ipairs(e.def.grant_tags) do counts[t] = (counts[t] or 0) + e.stacks end
        end
      end
    end
  end
  for _, inst in ipairs(s.active) do
    for _, t in ipairs(inst.def.owned_tags or {}) do counts[t] = (counts[t] or 0) + 1 end
  end
  s.tag_cache = counts
  return counts
end

local function system_has(s, query) return has_counted(tag_counts(s), query) end

local function system_has_any(s, list)
  if not list then return false end
  for _, q in ipairs(list) do
    if system_has(s, q) then return true end
  end
  return false
end

local function any_matches(list, queries)
  if not list or not queries then return false end
  for _, t in ipairs(list) do
    for _, q in ipairs(queries) do
      if matches(t, q) then return true end
    end
  end
  return false
end

-- ---- systems

local function new_system(obj, key)
  local s = {obj = obj, key = key, attrs = {}, loose = {}, effects = {}, granted = {}, active = {}, watchers = {},
             dirty = true, tag_cache = nil, pending = {}, ack = 0, version = 0, applied = -1, remote = false,
             hud = false, net_key = nil, share_timer = 0, own_dirty = false, own_first = false, remote_running = {}}
  for name, d in pairs(ATTR) do s.attrs[name] = {base = d.default, cur = d.default} end
  systems[key] = s
  return s
end

local function system_of(obj, make)
  if not valid(obj) then return nil end
  local key = obj.key
  if key == nil then return nil end  -- a live value of another type (a strip, a film)
  local s = systems[key]
  if s or make == false then return s end
  return new_system(obj, key)
end

function abilities.system(obj, make) return system_of(obj, make) end

local hooks = {}  -- what later sections fill in: the network's side of a change

local function mark_changed(s)
  s.dirty = true
  s.tag_cache = nil
end

-- ---- attributes

local function bound_of(s, b)
  if type(b) == "string" then
    local a = s.attrs[b]
    return a and a.cur
  end
  return b
end

local function bounded(s, name, v)
  local d = ATTR[name]
  if not d then return v end
  local lo, hi = bound_of(s, d.min), bound_of(s, d.max)
  if lo and v < lo then v = lo end
  if hi and v > hi then v = hi end
  return v
end

local function call_watchers(s, old)
  for name, a in pairs(s.attrs) do
    local before = old[name]
    if before ~= a.cur then
      for _, fn in ipairs(s.watchers[name] or {}) do
        local ok, err = call_user("on_attr(" .. name .. ")", fn, s.obj, a.cur, before)
        if not ok and err ~= nil then print("abilities: on_attr(" .. name .. "): " .. tostring(err)) end
      end
    end
  end
end

local function effect_adds_now(e)
  return not e.inhibited and not e.def.instant and not e.def.period
end

-- Every modifier of the effects that are on, in order: adds, multiplies and the last override.
local function aggregate(s)
  local add, mul, over = {}, {}, {}
  for _, e in ipairs(s.effects) do
    if effect_adds_now(e) then
      for i, m in ipairs(e.def.modifiers) do
        local a, mag = m.attr, e.magnitudes[i] or 0
        if m.op == "add" then add[a] = (add[a] or 0) + mag * e.stacks
        elseif m.op == "multiply" then mul[a] = (mul[a] or 1) * mag ^ e.stacks
        else over[a] = mag end
      end
    end
  end
  return add, mul, over
end

-- `old`: the current values to tell changes from (those before this call when absent).
local function recompute(s, old)
  s.tag_cache = nil
  tag_counts(s)
  local add, mul, over = aggregate(s)
  if not old then
    old = {}
    for name, a in pairs(s.attrs) do old[name] = a.cur end
  end
  for _ = 1, 2 do  -- twice, so that a bound depending on another attribute settles
    for name, a in pairs(s.attrs) do
      local v = over[name]
      if v == nil then v = (a.base + (add[name] or 0)) * (mul[name] or 1) end
      a.cur = bounded(s, name, v)
    end
  end
  call_watchers(s, old)
end

local function set_base(s, name, v)
  local a = s.attrs[name]
  if not a then
    a = {base = 0, cur = 0}
    s.attrs[name] = a
  end
  a.base = bounded(s, name, v)
  mark_changed(s)
  recompute(s)
end

local function check_bound(name, what, v)
  if v == nil or type(v) == "string" or finite(v) then return v end
  error("abilities.attribute: " .. what .. " of \"" .. name .. "\" is a finite number or an attribute's name", 3)
end

function abilities.attribute(name, o)
  if type(name) ~= "string" then error("abilities.attribute: the name is a string", 2) end
  o = o or {}
  local default = o.default or 0
  if not finite(default) then error("abilities.attribute: the default of \"" .. name .. "\" is a finite number", 2) end
  local d = {name = name, default = default, min = check_bound(name, "min", o.min), max = check_bound(name, "max", o.max)}
  ATTR[name] = d
  for _, s in pairs(systems) do
    if not s.attrs[name] then s.attrs[name] = {base = default, cur = default} end
  end
  return d
end

local function define_missing_attribute(name, default)
  if not ATTR[name] then abilities.attribute(name, {default = default}) end
end

-- ---- effect definitions

local kOps = {add = "add", multiply = "multiply", mul = "multiply", override = "override"}
local kModifierError = "a modifier is {attribute, add|multiply|override, value}"

local function parse_modifier(m)
  if type(m) ~= "table" then error(kModifierError, 4) end
  local attr, op, value = m.attr or m[1], m.op or m[2] or "add", m.value or m[3]
  if m[1] ~= nil and m[3] == nil and m.value == nil then value, op = m[2], "add" end
  local operation = kOps[op]
  if type(attr) ~= "string" or not operation then error(kModifierError, 4) end
  local t = type(value)
  if not (finite(value) or t == "function" or t == "table") then error(kModifierError, 4) end
  define_missing_attribute(attr, operation == "multiply" and 1 or 0)
  return {attr = attr, op = operation, value = value}
end

local function parse_duration(name, v)
  if v == nil or v == "instant" then return "instant" end
  if v == "infinite" then return "infinite" end
  if finite(v) and v >= 0 then return v end
  error("abilities.effect: the duration of \"" .. name .. "\" is \"instant\", \"infinite\" or seconds", 3)
end

local function parse_period(name, v)
  if v == nil then return nil end
  -- A period of 0 would execute every tick without end.
  if type(v) ~= "number" or not (v > 0) or v == huge then
    error("abilities.effect: the period of \"" .. name .. "\" must be a number of seconds above 0", 3)
  end
  return v
end

local kStacking = {none = true, target = true, source = true}

function abilities.effect(name, o)
  if type(name) ~= "string" then error("abilities.effect: the name is a string", 2) end
  o = o or {}
  local duration = parse_duration(name, o.duration)
  local d = {name = name, label = o.label or name, instant = duration == "instant", infinite = duration == "infinite",
             duration = type(duration) == "number" and duration or nil, period = parse_period(name, o.period),
             execute_on_apply = o.execute_on_apply ~= false, modifiers = {}, stacking = o.stacking or "none",
             stack_limit = o.stack_limit or 1, refresh = o.refresh ~= false, chance = o.chance,
             on_apply = o.on_apply, on_remove = o.on_remove}
  if not kStacking[d.stacking] then error("abilities.effect: stacking of \"" .. name .. "\" is none, target or source", 2) end
  if d.chance ~= nil and not finite(d.chance) then error("abilities.effect: chance of \"" .. name .. "\" is a number", 2) end
  if not finite(d.stack_limit) or d.stack_limit < 1 then d.stack_limit = 1 end
  for _, k in ipairs({"tags", "grant_tags", "require_tags", "block_tags", "ongoing_tags", "remove_tags", "immunity",
                      "cues"}) do
    d[k] = tag_list(o[k], "abilities.effect: " .. k)
  end
  for _, m in ipairs(o.modifiers or {}) do d.modifiers[#d.modifiers + 1] = parse_modifier(m) end
  EFFECTS[name] = d
  return d
end

-- ---- cues

local function event_set(on)
  local set = {}
  for word in tostring(on or "executed added"):gmatch("%a+") do set[word] = true end
  return set
end

function abilities.define_cue(tag, o)
  if type(tag) ~= "string" then error("abilities.define_cue: the tag is a string", 2) end
  o = o or {}
  local c = {tag = tag, on = event_set(o.on), sound = o.sound, volume = o.volume or 1, particles = o.particles,
             shake = o.shake, montage = o.montage, anim = o.anim, message = o.message, seconds = o.seconds or 2,
             fn = o.fn}
  if not cues[tag] then cue_order[#cue_order + 1] = tag end
  cues[tag] = c
  return c
end

function abilities.on_cue(tag, fn)
  if type(tag) ~= "string" or type(fn) ~= "function" then error("abilities.on_cue: needs a tag and a function", 2) end
  cue_handlers[#cue_handlers + 1] = {tag = tag, fn = fn}
  return #cue_handlers
end

local function try(fn, ...)
  if type(fn) == "function" then pcall(fn, ...) end
end

local function table_fn(table_name, fn_name)
  local t = rawget(_G, table_name)
  return type(t) == "table" and t[fn_name] or nil
end

local function up(p, h) return vec3(p.x, p.y, p.z + h) end

local function play_cue(c, target, event, params, mine)
  local live = valid(target)
  local at = live and target.position or params.at
  if c.sound and at then try(rawget(_G, "play_sound"), c.sound, c.volume, at) end
  if c.particles and live then
    if type(c.particles) == "number" then try(target.emit, target, c.particles) else try(target.emit, target) end
  end
  if c.shake and mine then
    local k = c.shake
    try(table_fn("camera", "kick"), k.up or k[1] or 2, k.right or k[2] or 0, k.settle or k[3])
  end
  if c.montage and live then try(target.play_montage, target, c.montage) end
  if c.anim and live then try(target.anim_set, target, c.anim.parameter or c.anim[1], c.anim.value or c.anim[2]) end
  if c.message and mine then try(table_fn("ui", "message"), c.message, c.seconds) end
  if c.fn then
    local ok, err = call_user("cue " .. c.tag, c.fn, target, event, params)
    if not ok and err ~= nil then print("abilities: cue " .. c.tag .. ": " .. tostring(err)) end
  end
end

-- Fires a cue with a tag on a system's object (or at params.at) for an event.
local function fire_cue(tag, s, event, params, remote)
  stats.cues = stats.cues + 1
  params = params or {}
  local target = s and s.obj
  local mine = is_player(target) or is_player(params.source)
  for _, ctag in ipairs(cue_order) do
    local c = cues[ctag]
    if matches(tag, ctag) and c.on[event] then play_cue(c, target, event, params, mine) end
  end
  for _, h in ipairs(cue_handlers) do
    if matches(tag, h.tag) then
      local ok, err = call_user("on_cue(" .. h.tag .. ")", h.fn, target, event, params, tag)
      if not ok and err ~= nil then print("abilities: on_cue(" .. h.tag .. "): " .. tostring(err)) end
    end
  end
  if not remote and hooks.share_cue then hooks.share_cue(tag, s, event, params) end
end

local function fire_effect_cues(s, inst, event, extra)
  local list = inst.def.cues
  if not list then return end
  local params = {effect = inst.def.name, source = inst.source, magnitude = extra and extra.magnitude,
                  stacks = extra and extra.stacks, p = inst.prediction}
  for _, tag in ipairs(list) do fire_cue(tag, s, event, params) end
end

function abilities.cue(tag, target, params)
  if type(tag) ~= "string" then error("abilities.cue: the tag is a string", 2) end
  params = params or {}
  fire_cue(tag, system_of(target, false) or {obj = target}, "executed", params)
end

-- ---- effects

local function call_on_apply(s, inst)
  local ok, err = call_user("on_apply", inst.def.on_apply, s.obj, inst)
  if not ok and err ~= nil then print("abilities: " .. inst.def.name .. " on_apply: " .. tostring(err)) end
end

local function attribute_value(obj, name)
  local s = system_of(obj, false)
  local a = s and s.attrs[name]
  return a and a.cur or 0
end

local function magnitude(m, spec)
  local v = m.value
  if type(v) == "function" then
    local r = v(spec)
    return finite(r) and r or 0
  end
  if type(v) == "table" then
    local from = v.from == "target" and spec.target or spec.source
    return attribute_value(from, v.attr or v[1]) * (v.scale or 1) + (v.add or 0)
  end
  return v * spec.scale
end

local function magnitudes(def, spec)
  local out = {}
  for i, m in ipairs(def.modifiers) do out[i] = magnitude(m, spec) end
  return out
end

local function immune(s, def)
  if system_has_any(s, def.block_tags) then return true end
  for _, e in ipairs(s.effects) do
    if not e.inhibited and e.def.immunity and any_matches(def.tags, e.def.immunity) then return true end
  end
  return false
end

local function meets_requirements(s, def)
  for _, q in ipairs(def.require_tags or {}) do
    if not system_has(s, q) then return false end
  end
  return true
end

local function remove_at(s, i, reason)
  local inst = table.remove(s.effects, i)
  if not inst then return end
  if inst.def.on_remove then call_user("on_remove", inst.def.on_remove, s.obj, inst, reason) end
  fire_effect_cues(s, inst, "removed")
  mark_changed(s)
  recompute(s)
end

local function remove_matching(s, queries, reason, with_grants)
  for i = #s.effects, 1, -1 do
    local e = s.effects[i]
    if e and (any_matches(e.def.tags, queries) or (with_grants and any_matches(e.def.grant_tags, queries))) then
      remove_at(s, i, reason)
    end
  end
end

-- One execution: an instant effect, or one period of a periodic one, changes the bases.
local function execute(s, inst)
  local pending = inst.prediction and s.pending[inst.prediction]
  for i, m in ipairs(inst.def.modifiers) do
    local a = s.attrs[m.attr]
    if a then
      local mag = inst.magnitudes[i] or 0
      local v = a.base
      if m.op == "add" then v = v + mag * inst.stacks
      elseif m.op == "multiply" then v = v * mag
      else v = mag end
      v = bounded(s, m.attr, v)
      if pending then pending.deltas[#pending.deltas + 1] = {m.attr, v - a.base} end
      a.base = v
    end
  end
  recompute(s)
  mark_changed(s)
  fire_effect_cues(s, inst, "executed", {magnitude = inst.magnitudes[1]})
end

local function find_stack(s, def, source)
  for _, e in ipairs(s.effects) do
    if e.def == def and (def.stacking == "target" or e.source == source) then return e end
  end
  return nil
end

local function add_stack(s, e, mags)
  e.stacks = math.min(e.stacks + 1, e.def.stack_limit)
  if e.def.refresh then e.remaining = e.def.duration or huge end
  e.magnitudes = mags
  mark_changed(s)
  recompute(s)
  fire_effect_cues(s, e, "added", {stacks = e.stacks})
  return e.handle
end

local function new_instance(s, def, spec, mags, prediction)
  next_handle = next_handle + 1
  local inst = {def = def, name = def.name, source = spec.source, level = spec.level, magnitudes = mags, stacks = 1,
                prediction = prediction, remaining = def.duration or huge, next_period = def.period or 0,
                handle = next_handle, birth = clock, inhibited = false, remote = false}
  s.effects[#s.effects + 1] = inst
  local pending = prediction and s.pending[prediction]
  if pending then pending.effects[#pending.effects + 1] = inst end
  mark_changed(s)
  recompute(s)
  fire_effect_cues(s, inst, "added", {stacks = 1})
  if def.period and def.execute_on_apply then execute(s, inst) end
  if def.on_apply then call_on_apply(s, inst) end
  return inst.handle
end

local function effect_definition(name)
  local def = EFFECTS[name]
  if not def then error("no effect \"" .. tostring(name) .. "\" (abilities.effect first)", 3) end
  return def
end

-- Applies an effect on the machine that decides the system: a handle (0 for an instant one), or
-- nil and why not.
local function apply_here(s, def, o, prediction)
  o = o or {}
  if immune(s, def) then return nil, "immune" end
  if not meets_requirements(s, def) then return nil, "requirements" end
  if def.chance and math.random() > def.chance then return nil, "chance" end
  if def.remove_tags then remove_matching(s, def.remove_tags, "removed", true) end
  if def.immunity then remove_matching(s, def.immunity, "immunity", false) end
  local source = o.source
  if source == nil then source = s.obj end
  local spec = {source = source, target = s.obj, level = o.level or 1, scale = o.scale or o.magnitude or 1}
  local mags = magnitudes(def, spec)
  if def.instant then
    local inst = {def = def, name = def.name, source = source, level = spec.level, magnitudes = mags, stacks = 1,
                  prediction = prediction}
    execute(s, inst)
    if def.on_apply then call_on_apply(s, inst) end
    return 0
  end
  if def.stacking ~= "none" then
    local e = find_stack(s, def, source)
    if e then return add_stack(s, e, mags) end
  end
  return new_instance(s, def, spec, mags, prediction)
end

local function remove_effect_here(s, what)
  local removed = 0
  for i = #s.effects, 1, -1 do
    local e = s.effects[i]
    if e and (e.handle == what or e.def.name == what) then
      remove_at(s, i, "removed")
      removed = removed + 1
    end
  end
  return removed
end

-- Time for one system's effects, last to first. A system decides on this machine when it is not a
-- remote copy and this machine is on the host side or the system is the local player's.
local function step_periodic(s, e, dt, executes)
  e.next_period = e.next_period - dt
  while e.next_period <= 0 and (e.def.infinite or e.remaining > -0.000001) do
    e.next_period = e.next_period + e.def.period
    if executes or e.prediction then execute(s, e) end
  end
end

-- What every system's step of a tick asks, set by the tick: whether this machine is on the host
-- side, and the local player's key.
local tick_host, tick_player_key = true, nil

local function step_effects(s, dt)
  if #s.effects == 0 then return end
  local host = tick_host
  local decided = not s.remote and (host or s.key == tick_player_key)
  for i = #s.effects, 1, -1 do
    local e = s.effects[i]
    if e then
      if not e.def.infinite then e.remaining = e.remaining - dt end
      if e.def.period and not e.inhibited and not e.remote and decided then step_periodic(s, e, dt, host) end
      if not e.def.infinite and e.remaining <= 0 and s.effects[i] == e then
        if decided and (host or e.prediction) then
          remove_at(s, i, "expired")
        else
          table.remove(s.effects, i)
          recompute(s)
        end
      end
    end
  end
end

-- ---- tags on objects

function tags.matches(tag, query)
  if type(tag) ~= "string" or type(query) ~= "string" then return false end
  return matches(tag, query)
end

function tags.has(obj, tag)
  local s = system_of(obj, false)
  return s ~= nil and type(tag) == "string" and system_has(s, tag)
end

function tags.has_any(obj, list)
  local s = system_of(obj, false)
  return s ~= nil and system_has_any(s, tag_list(list, "tags.has_any: the list"))
end

function tags.has_all(obj, list)
  local s = system_of(obj, false)
  if not s then return false end
  for _, q in ipairs(tag_list(list, "tags.has_all: the list") or {}) do
    if not system_has(s, q) then return false end
  end
  return true
end

local function own_numbers_changed(s, first)
  if hooks.own_numbers_changed then hooks.own_numbers_changed(s, first) end
end

function tags.add(obj, tag, count)
  local s = system_of(obj)
  if not s or type(tag) ~= "string" then return end
  count = finite(count) and count or 1
  s.loose[tag] = (s.loose[tag] or 0) + count
  if s.loose[tag] <= 0 then s.loose[tag] = nil end
  mark_changed(s)
  recompute(s)
  own_numbers_changed(s)
end

function tags.remove(obj, tag, count)
  local s = system_of(obj, false)
  if not s or type(tag) ~= "string" or not s.loose[tag] then return end
  local left = finite(count) and s.loose[tag] - count or 0
  s.loose[tag] = left > 0 and left or nil
  mark_changed(s)
  recompute(s)
  own_numbers_changed(s)
end

function tags.list(obj)
  local s = system_of(obj, false)
  local out = {}
  if not s then return out end
  for t in pairs(tag_counts(s)) do out[#out + 1] = t end
  table.sort(out)
  return out
end

function tags.count(obj, query)
  local s = system_of(obj, false)
  if not s or type(query) ~= "string" then return 0 end
  local n = 0
  for t, c in pairs(tag_counts(s)) do
    if matches(t, query) then n = n + c end
  end
  return n
end

-- ---- the Entity members of attributes and effects

local E = {}  -- members added to the Entity type below

function E.abilities(obj, o)
  local s = system_of(obj)
  if not s then return nil end
  o = o or {}
  for name, v in pairs(o.attributes or {}) do
    if finite(v) then
      define_missing_attribute(name, 0)
      set_base(s, name, v)
    end
  end
  if o.hud ~= nil then s.hud = o.hud == true end
  own_numbers_changed(s, true)
  return s
end

function E.attr(obj, name, value)
  if value ~= nil then
    if not finite(value) then error("attr: the value of \"" .. tostring(name) .. "\" is a finite number", 2) end
    local s = system_of(obj)
    if not s then return 0 end
    define_missing_attribute(name, 0)
    set_base(s, name, value)
    own_numbers_changed(s, is_player(obj))
    return s.attrs[name].cur
  end
  local s = system_of(obj, false)
  local a = s and s.attrs[name]
  if a then return a.cur end
  local d = ATTR[name]
  return d and d.default or 0
end

function E.attr_base(obj, name)
  local s = system_of(obj, false)
  local a = s and s.attrs[name]
  return a and a.base or 0
end

function E.on_attr(obj, name, fn)
  if type(name) ~= "string" or type(fn) ~= "function" then error("on_attr: needs an attribute's name and a function", 2) end
  local s = system_of(obj)
  if not s then return end
  local list = s.watchers[name] or {}
  list[#list + 1] = fn
  s.watchers[name] = list
end

function E.apply_effect(obj, name, o)
  local def = effect_definition(name)
  local s = system_of(obj)
  if not s then return nil, "invalid" end
  if hooks.forward_apply then
    local forwarded, answer = hooks.forward_apply(s, def, o or {})
    if forwarded then return answer end
  end
  return apply_here(s, def, o)
end

function E.remove_effect(obj, what)
  local s = system_of(obj, false)
  if not s then return 0 end
  if hooks.forward_remove and hooks.forward_remove(s, what) then return 0 end
  return remove_effect_here(s, what)
end

function E.effects(obj)
  local s = system_of(obj, false)
  local out = {}
  for _, e in ipairs(s and s.effects or {}) do
    out[#out + 1] = {name = e.def.name, stacks = e.stacks, remaining = e.def.infinite and huge or e.remaining,
                     inhibited = e.inhibited == true, handle = e.handle}
  end
  return out
end

function E.has_effect(obj, name)
  local s = system_of(obj, false)
  for _, e in ipairs(s and s.effects or {}) do
    if e.def.name == name then return true end
  end
  return false
end

function E.has_tag(obj, tag) return tags.has(obj, tag) end

function abilities.with_tag(tag)
  local out = {}
  for _, s in pairs(systems) do
    if valid(s.obj) and (tag == nil or system_has(s, tag)) then out[#out + 1] = s.obj end
  end
  return out
end

function abilities.reset()
  systems = {}
end

-- ---- the tick

local steps = {}  -- the per-system steps later sections add, each (system, dt)

local function step_system(s, dt)
  step_effects(s, dt)
  for i = 1, #steps do steps[i](s, dt) end
end

function abilities._tick(dt)
  if not finite(dt) or dt < 0 then dt = 0 end
  clock = clock + dt
  if hooks.before_systems then hooks.before_systems(dt) end
  tick_host = host_side()
  local p = local_player()
  tick_player_key = p and p.key
  for key, s in pairs(systems) do
    -- A system holds a live Entity from its start, so its validity is read directly.
    if s.obj.valid then step_system(s, dt) else systems[key] = nil end
  end
end

-- ---- the script's built-in attributes (a game may define them again with its own numbers)

abilities.attribute("max_health", {default = 100, min = 1})
abilities.attribute("health", {default = 100, min = 0, max = "max_health"})
abilities.attribute("max_stamina", {default = 100, min = 0})
abilities.attribute("stamina", {default = 100, min = 0, max = "max_stamina"})

-- ---- ability definitions

local kNets = {predicted = true, server = true, ["local"] = true}

local function cost_effect(name, cost)
  if cost == nil then return nil, nil end
  if type(cost) == "string" then
    effect_definition(cost)
    return cost, nil
  end
  if type(cost) ~= "table" then error("abilities.define: the cost of \"" .. name .. "\" is a table or an effect's name", 3) end
  local mods, amounts = {}, {}
  for attr, amount in pairs(cost) do
    if type(attr) ~= "string" or not finite(amount) then
      error("abilities.define: the cost of \"" .. name .. "\" is {attribute = amount}", 3)
    end
    mods[#mods + 1] = {attr, "add", -amount}
    amounts[attr] = amount
  end
  table.sort(mods, function(a, b) return a[1] < b[1] end)
  return abilities.effect("Cost." .. name, {modifiers = mods}).name, amounts
end

local function cooldown_effect(name, cooldown)
  if cooldown == nil then return nil end
  if type(cooldown) == "string" then return effect_definition(cooldown).name end
  if not finite(cooldown) or cooldown < 0 then
    error("abilities.define: the cooldown of \"" .. name .. "\" is seconds or an effect's name", 3)
  end
  local tag = "Cooldown." .. name
  return abilities.effect(tag, {duration = cooldown, grant_tags = tag}).name
end

function abilities.define(name, o)
  if type(name) ~= "string" then error("abilities.define: the name is a string", 2) end
  o = o or {}
  local d = {name = name, label = o.label or name, input = o.input, net = o.net or "predicted", montage = o.montage,
             cue = o.cue, activate = o.activate, can_activate = o.can_activate, on_end = o.on_end,
             commit = o.commit or "auto", range = o.range, multi = o.multi == true, icon = o.icon}
  if not kNets[d.net] then
    print("abilities.define: net of \"" .. name .. "\" is predicted, server or local; using predicted")
    d.net = "predicted"
  end
  if d.commit ~= "auto" and d.commit ~= "manual" then
    print("abilities.define: commit of \"" .. name .. "\" is auto or manual; using auto")
    d.commit = "auto"
  end
  for _, k in ipairs({"tags", "required_tags", "blocked_tags", "owned_tags", "cancel_tags", "block_tags"}) do
    d[k] = tag_list(o[k], "abilities.define: " .. k)
  end
  d.cost_effect, d.costs = cost_effect(name, o.cost)
  d.cooldown_effect = cooldown_effect(name, o.cooldown)
  DEFS[name] = d
  return d
end

-- ---- activation checks

local function cooldown_left(s, d)
  local name = d.cooldown_effect
  if not name then return 0, 0 end
  for _, e in ipairs(s.effects) do
    if e.def.name == name then return math.max(0, e.remaining), e.def.duration or 0 end
  end
  return 0, EFFECTS[name] and EFFECTS[name].duration or 0
end

local function affordable(s, d)
  local def = d.cost_effect and EFFECTS[d.cost_effect]
  if not def then return true end
  local spec = {source = s.obj, target = s.obj, level = 1, scale = 1}
  for _, m in ipairs(def.modifiers) do
    if m.op == "add" then
      local a = s.attrs[m.attr]
      if not a then return false end
      local lowest = ATTR[m.attr] and ATTR[m.attr].min
      if type(lowest) ~= "number" then lowest = 0 end
      if a.cur + magnitude(m, spec) < lowest then return false end
    end
  end
  return true
end

local function running(s, name)
  for _, inst in ipairs(s.active) do
    if inst.name == name and not inst.ended then return inst end
  end
  return nil
end

local function blocked_by(s, d)
  for _, inst in ipairs(s.active) do
    if not inst.ended and any_matches(d.tags, inst.def.block_tags) then return inst.name end
  end
  return nil
end

local function check_activation(s, name)
  local d = DEFS[name]
  if not d then return false, "unknown" end
  if not s or not s.granted[name] then return false, "not granted" end
  if not d.multi and running(s, name) then return false, "active" end
  if cooldown_left(s, d) > 0 then return false, "cooldown" end
  for _, q in ipairs(d.required_tags or {}) do
    if not system_has(s, q) then return false, "requirements" end
  end
  if system_has_any(s, d.blocked_tags) then return false, "blocked" end
  local by = blocked_by(s, d)
  if by then return false, "blocked by " .. by end
  if not affordable(s, d) then return false, "cost" end
  if d.can_activate then
    local ok, allowed, why = pcall(d.can_activate, s.obj)
    if not ok then
      print("abilities: " .. name .. " can_activate: " .. tostring(allowed))
      return false, "can't"
    end
    if allowed == false or allowed == nil then return false, why or "can't" end
  end
  return true, nil
end

-- ---- running instances

local Handle = {}
Handle.__index = Handle

local function finish(inst, canceled)
  if inst.ended then return end
  inst.ended = true
  local s = inst.system
  for i, other in ipairs(s.active) do
    if other == inst then
      table.remove(s.active, i)
      break
    end
  end
  mark_changed(s)
  recompute(s)
  if inst.def.on_end then
    local ok, err = call_user(inst.name .. " on_end", inst.def.on_end, inst, canceled == true)
    if not ok and err ~= nil then print("abilities: " .. inst.name .. " on_end: " .. tostring(err)) end
  end
  if canceled and inst.montage and valid(inst.owner) then try(inst.owner.stop_montage, inst.owner, 0.15) end
  log("%s ended%s", inst.name, canceled and " (canceled)" or "")
end

local function resume(inst, ...)
  if inst.ended or not inst.co then return end
  inst.wait = nil
  local ok, yielded = coroutine.resume(inst.co, ...)
  if inst.ended then return end
  if not ok then
    print("abilities: " .. inst.name .. ": " .. tostring(yielded))
    finish(inst, true)
  elseif coroutine.status(inst.co) == "dead" then
    finish(inst, false)
  else
    inst.wait = yielded
  end
end

local function wait_over(inst)
  local w = inst.wait
  if w == nil then return true end
  if w.time then return clock >= w.time end
  if w.until_fn then
    local ok, done = pcall(w.until_fn)
    if not ok then
      print("abilities: " .. inst.name .. ": " .. tostring(done))
      finish(inst, true)
      return false
    end
    return done == true or (done ~= nil and done ~= false)
  end
  return true
end

local function step_abilities(s)
  if #s.active == 0 then return end
  local list = {}
  for i, inst in ipairs(s.active) do list[i] = inst end
  for _, inst in ipairs(list) do
    if not inst.ended and wait_over(inst) and not inst.ended then resume(inst) end
  end
end
steps[#steps + 1] = step_abilities

local function cancel_tagged(s, queries)
  if not queries then return end
  for i = #s.active, 1, -1 do
    local inst = s.active[i]
    if inst and not inst.ended and any_matches(inst.def.tags, queries) then finish(inst, true) end
  end
end

-- Starts an instance here; `o` carries the target, data and, in multiplayer, the prediction key,
-- whether the run is predicted, a remote run's aim and whether it is the host's copy of a
-- player's activation.
local function start_instance(s, d, o)
  o = o or {}
  cancel_tagged(s, d.cancel_tags)
  local grant = s.granted[d.name]
  local inst = setmetatable({system = s, def = d, name = d.name, owner = s.obj, level = grant and grant.level or 1,
                             prediction = o.prediction, predicted = o.predicted == true, remote = o.remote == true,
                             sent_aim = o.aim, target = o.target, data = o.data or {}, start = clock,
                             committed = false, ended = false, host_copy = o.host_copy == true, by = o.by,
                             sent_p = o.sent_p}, Handle)
  s.active[#s.active + 1] = inst
  mark_changed(s)
  recompute(s)
  stats.activated = stats.activated + 1
  log("%s started", d.name)
  if d.commit == "auto" then inst:commit() end
  if d.montage then inst:play_montage(d.montage) end
  if d.cue then
    fire_cue(d.cue, s, "executed", {ability = d.name, source = s.obj, p = o.prediction or o.sent_p, by = o.by})
  end
  if inst.ended then return inst end
  if d.activate then
    inst.co = coroutine.create(d.activate)
    resume(inst, inst)
  else
    finish(inst, false)
  end
  return inst
end

local function activate(obj, name, o)
  local s = system_of(obj)
  local ok, why = check_activation(s, name)
  if not ok then
    stats.denied = stats.denied + 1
    log("%s denied: %s", tostring(name), why)
    return false, why
  end
  local d = DEFS[name]
  o = o or {}
  if host_side() or d.net == "local" or not hooks.client_activate then
    start_instance(s, d, {target = o.target, data = o.data})
    return true
  end
  return hooks.client_activate(s, d, o)
end

-- ---- the handle's methods

local function own_coroutine(inst)
  return inst.co ~= nil and coroutine.running() == inst.co
end

function Handle:wait(seconds)
  if not own_coroutine(self) then return end
  coroutine.yield({time = clock + (finite(seconds) and seconds or 0)})
end

function Handle:wait_until(fn)
  if type(fn) ~= "function" then error("wait_until: needs a function", 2) end
  if not own_coroutine(self) then return end
  coroutine.yield({until_fn = fn})
end

local function released(action)
  local value = table_fn("input", "value")
  if type(value) ~= "function" then return true end
  local ok, v = pcall(value, action)
  return not ok or v == false or v == 0 or v == nil
end

function Handle:wait_release()
  local action = self.def.input
  if not action or self.host_copy or not own_coroutine(self) then return end
  coroutine.yield({until_fn = function() return released(action) end})
end

function Handle:commit()
  if self.committed then return end
  self.committed = true
  local s, p = self.system, self.prediction
  if p and not s.pending[p] then s.pending[p] = {deltas = {}, effects = {}} end
  local o = {source = self.owner}
  if self.def.cost_effect then apply_here(s, EFFECTS[self.def.cost_effect], o, p) end
  if self.def.cooldown_effect then apply_here(s, EFFECTS[self.def.cooldown_effect], o, p) end
end

function Handle:end_ability()
  finish(self, false)
  if own_coroutine(self) then coroutine.yield() end
end

function Handle:cancel()
  finish(self, true)
  if own_coroutine(self) then coroutine.yield() end
end

function Handle:attr(name) return attribute_value(self.owner, name) end

function Handle:authority()
  return not self.predicted and host_side()
end

local function montage_playing(owner, clip)
  local ok, now = pcall(function() return owner.montage end)
  return ok and now == clip
end

function Handle:play_montage(clip, o)
  local owner = self.owner
  if not valid(owner) or type(owner.play_montage) ~= "function" then return false end
  self.montage = clip
  local ok, played = pcall(owner.play_montage, owner, clip, o)
  if not ok or played == false then return false end
  if o and o.wait and own_coroutine(self) then
    self:wait(0.05)
    while valid(owner) and not self.ended and montage_playing(owner, clip) do coroutine.yield() end
  end
  return true
end

function Handle:anim_set(parameter, value)
  local owner = self.owner
  if valid(owner) then try(owner.anim_set, owner, parameter, value) end
end

function Handle:apply(effect, target, o)
  local def = effect_definition(effect)
  target = target or self.owner
  o = o or {}
  local options = {source = o.source or self.owner, level = o.level or self.level, scale = o.scale}
  local s = system_of(target)
  if not s then return nil, "invalid" end
  if self.predicted then
    if s ~= self.system then return nil, "the host" end
    local p = self.prediction
    if p and not s.pending[p] then s.pending[p] = {deltas = {}, effects = {}} end
    return apply_here(s, def, options, p)
  end
  if not host_side() then return nil, "the host" end
  return apply_here(s, def, options)
end

function Handle:remove(what, target)
  local s = system_of(target or self.owner, false)
  if not s then return 0 end
  if self.predicted and s ~= self.system then return 0 end
  if not self.predicted and not host_side() then return 0 end
  return remove_effect_here(s, what)
end

function Handle:cue(tag, target, params)
  params = params or {}
  params.source = self.owner
  -- The host's run of a player's activation marks its cues with that player and key, so that the
  -- player's machine, which played them when it predicted, doesn't play them twice.
  params.p = params.p or self.prediction or self.sent_p
  params.by = params.by or self.by
  if self.predicted or host_side() then
    fire_cue(tag, system_of(target, false) or self.system, "executed", params)
  end
end

local function camera_aim()
  local position, forward = table_fn("camera", "position"), table_fn("camera", "forward")
  if type(position) ~= "function" or type(forward) ~= "function" then return nil end
  local ok1, p = pcall(position)
  local ok2, f = pcall(forward)
  if ok1 and ok2 and p and f then return p, f end
  return nil
end

local function system_aim(s)
  local obj = s.obj
  if is_player(obj) then
    local p, f = camera_aim()
    if p then return p, f end
  end
  if not valid(obj) then return vec3(0, 0, 0), vec3(0, 1, 0) end
  return up(obj.position, 1.5), obj.forward
end

function Handle:aim()
  local a = self.sent_aim
  if a and a.o and a.d then return a.o, a.d end
  return system_aim(self.system)
end

-- ---- targeting

-- The first of an entity and its parents (at most 8) that has an ability system.
local function owner_system(e)
  for _ = 0, 8 do
    if not valid(e) then return nil end
    local s = systems[e.key]
    if s then return s end
    e = e.parent
  end
  return nil
end

local function same(a, b) return valid(a) and valid(b) and a.key == b.key end

local function own_body(owner, e, hs)
  if same(e, owner) or (hs and same(hs.obj, owner)) then return true end
  local parent = valid(e) and e.parent or nil
  return same(parent, owner)
end

local function cast(origin, dir, length, ignore)
  local rc = rawget(_G, "raycast")
  if type(rc) ~= "function" then return nil end
  local ok, hit = pcall(rc, origin, dir, length, ignore)
  if ok and type(hit) == "table" then return hit end
  return nil
end

-- A ray that passes through the owner's own body and the objects with any of the `through` tags.
local function ray_through(owner, origin, dir, range, through)
  local travelled = 0
  for _ = 1, 6 do
    local left = range - travelled
    if left <= 0 then return nil end
    local hit = cast(origin + dir * travelled, dir, left, owner)
    if not hit then return nil end
    local at = travelled + (hit.distance or 0)
    if at > range then return nil end
    local hs = owner_system(hit.entity)
    if not own_body(owner, hit.entity, hs) and not (hs and system_has_any(hs, through)) then
      return {entity = hit.entity, point = hit.point, normal = hit.normal, distance = at}, hs
    end
    travelled = at + 0.05
  end
  return nil
end

function Handle:line(range, o)
  o = o or {}
  local origin, dir = self:aim()
  local hit, hs = ray_through(self.owner, origin, dir, range or self.def.range or 50, tag_list(o.through, "line: through"))
  if not hit then return nil end
  if o.any == false and not hs then return nil end
  return {obj = hs and hs.obj or hit.entity, point = hit.point, distance = hit.distance}
end

local function candidates(inst, o)
  local out, seen = {}, {}
  local function consider(obj)
    if valid(obj) and not same(obj, inst.owner) and not seen[obj.key] then
      seen[obj.key] = true
      if not o.filter or o.filter(obj) then out[#out + 1] = obj end
    end
  end
  for _, s in pairs(systems) do consider(s.obj) end
  for _, obj in ipairs(o.candidates or {}) do consider(obj) end
  return out
end

local function in_sight(inst, origin, obj, through)
  local chest = up(obj.position, 1.0)
  local to = chest - origin
  local length = to:length()
  if length < 0.000001 then return true end
  local hit = cast(origin, to * (1 / length), length + 0.5, inst.owner)
  if not hit then return true end
  if same(hit.entity, obj) then return true end
  local hs = owner_system(hit.entity)
  if hs and same(hs.obj, obj) then return true end
  if hs and through and system_has_any(hs, through) then return true end
  return (hit.distance or 0) >= length - 0.6
end

local function by_distance(list)
  table.sort(list, function(a, b) return a.distance < b.distance end)
  return list
end

function Handle:cone(range, half_angle, o)
  range, half_angle, o = range or 20, half_angle or 30, o or {}
  local origin, dir = self:aim()
  local from = up(self.owner.position, 1.0)
  local through = tag_list(o.through, "cone: through")
  local out = {}
  for _, obj in ipairs(candidates(self, o)) do
    local chest = up(obj.position, 1.0)
    local distance = (chest - from):length()
    local to = chest - origin
    local length = to:length()
    if distance <= range and length > 0.01 then
      local cosine = math.max(-1, math.min(1, to:dot(dir) / (length * dir:length())))
      if deg(acos(cosine)) <= half_angle and (o.sight == false or in_sight(self, origin, obj, through)) then
        out[#out + 1] = {obj = obj, distance = distance}
      end
    end
  end
  return by_distance(out)
end

function Handle:sphere(radius, centre, o)
  o = o or {}
  centre = centre or self.owner.position
  local out = {}
  for _, obj in ipairs(candidates(self, o)) do
    local distance = (obj.position - centre):length()
    if distance <= radius then out[#out + 1] = {obj = obj, distance = distance} end
  end
  return by_distance(out)
end

function Handle:ground(range)
  range = range or 20
  local origin, dir = self:aim()
  local hit = cast(origin, dir, range, self.owner)
  local point = hit and hit.point or origin + dir * range
  local down = cast(up(point, 0.5), vec3(0, 0, -1), 50, self.owner)
  return down and down.point or point
end

-- ---- the Entity members of abilities

local bound_actions = {}  -- input action -> true once its handler is on

local function bind_input(s, d)
  local action = d.input
  if not action or bound_actions[action] or not is_player(s.obj) then return end
  local on_action, has_action = table_fn("input", "on_action"), table_fn("input", "has_action")
  if type(on_action) ~= "function" or type(has_action) ~= "function" then return end
  local ok, has = pcall(has_action, action)
  if not ok or not has then return end
  bound_actions[action] = true
  pcall(on_action, action, function()
    local ps = system_of(local_player(), false)
    if not ps then return end
    local names = {}
    for name in pairs(ps.granted) do
      if DEFS[name] and DEFS[name].input == action then names[#names + 1] = name end
    end
    table.sort(names)
    for _, name in ipairs(names) do activate(ps.obj, name) end
  end, "triggered")
end

local function ability_definition(name)
  local d = DEFS[name]
  if not d then error("no ability \"" .. tostring(name) .. "\" (abilities.define first)", 3) end
  return d
end

local function hud_key(name) return "ability:" .. name end

local function set_hud(key, text) try(table_fn("ui", "set"), key, text) end

function E.give_ability(obj, name, o)
  local d = ability_definition(name)
  local s = system_of(obj)
  if not s then return end
  local level = o and o.level
  s.granted[name] = {level = finite(level) and level or 1}
  mark_changed(s)
  own_numbers_changed(s)
  bind_input(s, d)
end

local function cancel_named(s, name)
  local n = 0
  for i = #s.active, 1, -1 do
    local inst = s.active[i]
    if inst and not inst.ended and (inst.name == name or any_matches(inst.def.tags, {name})) then
      finish(inst, true)
      n = n + 1
    end
  end
  return n
end

function E.remove_ability(obj, name)
  local s = system_of(obj, false)
  if not s or not s.granted[name] then return end
  s.granted[name] = nil
  for i = #s.active, 1, -1 do
    local inst = s.active[i]
    if inst and inst.name == name then finish(inst, true) end
  end
  mark_changed(s)
  own_numbers_changed(s)
  if s.hud and is_player(obj) then set_hud(hud_key(name), nil) end
end

function E.has_ability(obj, name)
  local s = system_of(obj, false)
  return s ~= nil and s.granted[name] ~= nil
end

function E.abilities_granted(obj)
  local s = system_of(obj, false)
  local out = {}
  for name in pairs(s and s.granted or {}) do out[#out + 1] = name end
  table.sort(out)
  return out
end

function E.activate(obj, name, o) return activate(obj, name, o) end
function abilities.activate(obj, name, o) return activate(obj, name, o) end

function E.can_activate(obj, name) return check_activation(system_of(obj, false), name) end

function E.cancel_ability(obj, name)
  local s = system_of(obj, false)
  if not s or type(name) ~= "string" then return 0 end
  return cancel_named(s, name)
end

function E.ability_active(obj, name)
  local s = system_of(obj, false)
  if not s then return false end
  if running(s, name) then return true end
  for _, n in ipairs(s.remote_running) do
    if n == name then return true end
  end
  return false
end

function E.cooldown(obj, name)
  local s, d = system_of(obj, false), DEFS[name]
  if not s or not d then return 0, 0 end
  return cooldown_left(s, d)
end

-- ---- input and the HUD, every tick for the player's system

local function glyph(action)
  local fn = table_fn("input", "glyph")
  if type(fn) ~= "function" then return "" end
  local ok, text = pcall(fn, action)
  return ok and type(text) == "string" and text or ""
end

local function hud_state(s, d)
  local left = cooldown_left(s, d)
  if left > 0 then return string.format("%.1fs", left) end
  if running(s, d.name) then return "..." end
  if affordable(s, d) then return "ready" end
  return "-"
end

local function step_player(s)
  if s.key ~= tick_player_key or not is_player(s.obj) then return end
  for name in pairs(s.granted) do
    local d = DEFS[name]
    if d and d.input then
      bind_input(s, d)
      if s.hud then set_hud(hud_key(name), glyph(d.input) .. " " .. d.label .. "  " .. hud_state(s, d)) end
    end
  end
end
steps[#steps + 1] = step_player

-- ---- multiplayer: network keys

local function net_send(name, value, to)
  local n = rawget(_G, "net")
  local send = type(n) == "table" and n.send
  if type(send) == "function" then pcall(send, name, value, to) end
end

local function net_set(key, value)
  local n = rawget(_G, "net")
  local set = type(n) == "table" and n.set
  if type(set) == "function" then pcall(set, key, value) end
end

local function net_get(key, default)
  local v = net_value("get", key, default)
  if v == nil then return default end
  return v
end

local function my_id()
  local id = net_value("id")
  return finite(id) and id or 0
end

local function player_body(id)
  local players = net_value("players")
  if type(players) ~= "table" then return nil end
  for _, p in ipairs(players) do
    if type(p) == "table" and p.id == id and not p.is_me and valid(p.entity) then return p.entity end
  end
  return nil
end

local function network_key(obj)
  if not valid(obj) then return nil end
  if is_player(obj) then
    if connected() then return "p" .. floor(my_id()) end
    return nil
  end
  local id = obj.net_id
  if finite(id) and id ~= 0 then return "o" .. floor(id) end
  if not connected() then return nil end
  local players = net_value("players")
  for _, p in ipairs(type(players) == "table" and players or {}) do
    if type(p) == "table" and not p.is_me and same(p.entity, obj) and finite(p.id) then return "p" .. floor(p.id) end
  end
  return nil
end

local function key_of(s)
  if not s.net_key then s.net_key = network_key(s.obj) end
  return s.net_key
end

local function key_of_object(obj)
  local s = system_of(obj, false)
  if s then return key_of(s) end
  return network_key(obj)
end

local function resolve_key(key)
  if type(key) ~= "string" then return nil end
  local kind, id = key:sub(1, 1), tonumber(key:sub(2))
  if not finite(id) then return nil end
  if kind == "o" then
    local obj = net_value("object", id)
    return valid(obj) and obj or nil
  end
  if kind == "p" then
    if id == my_id() then return local_player() end
    return player_body(id)
  end
  return nil
end

-- The system a key names: one that carries it, else (for a "p" key) the system of that player's body.
local function system_by_key(key)
  for _, s in pairs(systems) do
    if s.net_key == key and valid(s.obj) then return s end
  end
  local obj = resolve_key(key)
  if not obj then return nil end
  local s = system_of(obj)
  if s then s.net_key = s.net_key or key end
  return s
end

-- ---- multiplayer: the host shares snapshots

local function snapshot(s)
  local a, e, t, x, g = {}, {}, {}, {}, {}
  for name, at in pairs(s.attrs) do a[name] = {at.base, at.cur} end
  for _, inst in ipairs(s.effects) do
    -- JSON has no infinity: an infinite effect's remaining time travels as -1.
    e[#e + 1] = {n = inst.def.name, s = inst.stacks, r = inst.def.infinite and -1 or inst.remaining, m = inst.magnitudes}
  end
  for tag, n in pairs(s.loose) do
    if n > 0 then t[tag] = n end
  end
  for _, inst in ipairs(s.active) do x[#x + 1] = inst.name end
  for name, grant in pairs(s.granted) do g[name] = grant.level end
  return {v = s.version, a = a, e = e, t = t, x = x, g = g, ack = s.ack}
end

local share_countdown = 0
local shared_index = nil

local function share_system(s, index)
  local key = key_of(s)
  if not key then return end
  index[#index + 1] = key
  if s.dirty or (#s.effects > 0 and s.share_timer <= 0) then
    s.version = s.version + 1
    net_set("ab:" .. key, snapshot(s))
    stats.snapshots = stats.snapshots + 1
    s.dirty = false
    s.share_timer = 1.0
  end
  s.share_timer = s.share_timer - 0.1
end

local function host_share(dt)
  share_countdown = share_countdown - dt
  if share_countdown > 0 then return end
  share_countdown = 0.1
  local index = {}
  for _, s in pairs(systems) do
    if valid(s.obj) then share_system(s, index) end
  end
  table.sort(index)
  local text = table.concat(index, ",")
  if text ~= shared_index then
    shared_index = text
    net_set("ab:index", index)
  end
end

-- ---- multiplayer: a client follows

local function copy_effects(s, list)
  local effects = {}
  for _, e in ipairs(type(list) == "table" and list or {}) do
    local def = type(e) == "table" and EFFECTS[e.n]
    if def then
      local r = finite(e.r) and e.r or 0
      effects[#effects + 1] = {def = def, name = def.name, stacks = finite(e.s) and e.s or 1,
                               remaining = def.infinite and huge or r, magnitudes = type(e.m) == "table" and e.m or {},
                               next_period = def.period or 0, handle = 0, birth = clock, inhibited = false, remote = true}
    end
  end
  return effects
end

local function reapply_pending(s, ack)
  for p, record in pairs(s.pending) do
    if p <= ack then
      s.pending[p] = nil
    else
      for _, d in ipairs(record.deltas) do
        local a = s.attrs[d[1]]
        if a then a.base = bounded(s, d[1], a.base + d[2]) end
      end
      for _, inst in ipairs(record.effects) do
        local left = inst.def.infinite and huge or (inst.def.duration or 0) - (clock - inst.birth)
        if left > 0 then
          inst.remaining = left
          s.effects[#s.effects + 1] = inst
        end
      end
    end
  end
end

local function apply_snapshot(s, snap)
  if type(snap) ~= "table" or not finite(snap.v) or snap.v == s.applied then return end
  s.applied = snap.v
  local old = {}
  for name, a in pairs(s.attrs) do old[name] = a.cur end
  for name, pair in pairs(type(snap.a) == "table" and snap.a or {}) do
    if type(pair) == "table" and finite(pair[1]) and finite(pair[2]) then s.attrs[name] = {base = pair[1], cur = pair[2]} end
  end
  s.effects = copy_effects(s, snap.e)
  s.loose = {}
  for tag, n in pairs(type(snap.t) == "table" and snap.t or {}) do
    if type(tag) == "string" and finite(n) and n > 0 then s.loose[tag] = n end
  end
  if is_player(s.obj) then
    reapply_pending(s, finite(snap.ack) and snap.ack or 0)
    recompute(s, old)
    return
  end
  s.granted = {}
  for name, level in pairs(type(snap.g) == "table" and snap.g or {}) do
    if DEFS[name] then s.granted[name] = {level = finite(level) and level or 1} end
  end
  s.remote_running = type(snap.x) == "table" and snap.x or {}
  s.tag_cache = nil
  tag_counts(s)
  call_watchers(s, old)
end

local scan_countdown = 0

local function scan_index()
  local carried = {}
  for _, s in pairs(systems) do
    if s.net_key then carried[s.net_key] = true end
  end
  local index = net_get("ab:index", {})
  for _, key in ipairs(type(index) == "table" and index or {}) do
    if type(key) == "string" and not carried[key] then
      local obj = resolve_key(key)
      if obj then
        local s = system_of(obj)
        s.net_key = key
        s.remote = not is_player(obj)
      end
    end
  end
end

local function client_follow(dt)
  scan_countdown = scan_countdown - dt
  if scan_countdown <= 0 then
    scan_countdown = 0.5
    scan_index()
  end
  for _, s in pairs(systems) do
    if s.net_key and valid(s.obj) then apply_snapshot(s, net_get("ab:" .. s.net_key)) end
  end
end

-- ---- multiplayer: a client's own numbers and requests

hooks.own_numbers_changed = function(s, first)
  if not is_player(s.obj) then return end
  s.own_dirty = true
  if first then s.own_first = true end
end

local function send_own_numbers(s)
  if not s.own_dirty or s.key ~= tick_player_key or not is_player(s.obj) or not is_client() or not connected() then return end
  s.own_dirty = false
  local base, g, t = {}, {}, {}
  for name, a in pairs(s.attrs) do base[name] = a.base end
  for name, grant in pairs(s.granted) do g[name] = grant.level end
  for tag, n in pairs(s.loose) do
    if n > 0 then t[tag] = n end
  end
  net_send("__ab_own", {base = base, g = g, t = t, init = s.own_first}, 1)
  s.own_first = false
end
steps[#steps + 1] = send_own_numbers

local function vector_value(v) return {x = v.x, y = v.y, z = v.z} end

hooks.client_activate = function(s, d, o)
  local key = key_of(s)
  if not key then
    -- An object the host doesn't know runs its abilities here.
    start_instance(s, d, {target = o.target, data = o.data})
    return true
  end
  local origin, dir = system_aim(s)
  local message = {k = key, a = d.name, aim = {o = vector_value(origin), d = vector_value(dir)},
                   t = valid(o.target) and key_of_object(o.target) or nil, data = o.data}
  if is_player(s.obj) and d.net == "predicted" then
    next_prediction = next_prediction + 1
    message.p = next_prediction
    stats.predicted = stats.predicted + 1
    start_instance(s, d, {target = o.target, data = o.data, prediction = next_prediction, predicted = true})
  end
  net_send("__ab_act", message, 1)
  return true
end

hooks.forward_apply = function(s, def, o)
  if host_side() or is_player(s.obj) then return false end
  local key = key_of(s)
  if not key then return false end
  net_send("__ab_apply", {k = key, e = def.name, src = valid(o.source) and key_of_object(o.source) or nil,
                          lv = finite(o.level) and o.level or nil, sc = finite(o.scale) and o.scale or nil}, 1)
  return true, true
end

hooks.forward_remove = function(s, what)
  if host_side() or is_player(s.obj) then return false end
  local key = key_of(s)
  if not key then return false end
  net_send("__ab_remove", {k = key, e = what}, 1)
  return true
end

hooks.share_cue = function(tag, s, event, params)
  if not s or not s.obj or is_client() or not connected() then return end
  local sys = s.attrs and s or system_of(s.obj, false)
  local key = sys and key_of(sys) or network_key(s.obj)
  if not key then return end
  net_send("__ab_cue", {tag = tag, k = key, ev = event, p = finite(params.p) and params.p or 0,
                        by = finite(params.by) and params.by or 0, m = finite(params.magnitude) and params.magnitude or nil,
                        src = valid(params.source) and key_of_object(params.source) or nil})
end

-- ---- multiplayer: the messages, which are outside input

local kMaxRequestsPerSecond = 30
local held_own = {}   -- sender -> an "__ab_own" that came before their body
local requests = {}   -- sender -> {since, count}: the activation requests of the current second
local own_init_taken = {}  -- sender -> true once their first numbers counted

local function positive_integer(v) return finite(v) and v >= 1 and v == floor(v) end
local function optional(v, test) return v == nil or test(v) end
local function is_string(v) return type(v) == "string" end
-- A point as JSON brings it back: a vec3 (or a table of x, y and z), every number finite.
local function is_vector_value(v)
  local t = type(v)
  if t ~= "table" and t ~= "userdata" then return false end
  local ok, x, y, z = pcall(function() return v.x, v.y, v.z end)
  return ok and finite(x) and finite(y) and finite(z)
end

local function number_map(v, names)
  if type(v) ~= "table" then return false end
  for k, n in pairs(v) do
    if type(k) ~= "string" or not finite(n) or (names and not names[k]) then return false end
  end
  return true
end

-- The shapes the messages must have; each answers nil when the value fits, else what is wrong.
local kShapes = {
  __ab_own = function(v)
    if not number_map(v.base) then return "base is attribute = number" end
    if not number_map(v.g, DEFS) then return "g is a defined ability = level" end
    if not number_map(v.t) then return "t is tag = count" end
    if type(v.init) ~= "boolean" then return "init is a boolean" end
  end,
  __ab_act = function(v)
    if not is_string(v.k) then return "k is a system key" end
    if not is_string(v.a) or not DEFS[v.a] then return "a is a defined ability" end
    if type(v.aim) ~= "table" or not is_vector_value(v.aim.o) or not is_vector_value(v.aim.d) then
      return "aim is {o, d} with finite numbers"
    end
    if not optional(v.t, is_string) then return "t is a system key" end
    if not optional(v.p, positive_integer) then return "p is a positive integer" end
    if v.data ~= nil and type(v.data) ~= "table" then return "data is a table" end
  end,
  __ab_ans = function(v)
    if not positive_integer(v.p) then return "p is a positive integer" end
    if type(v.ok) ~= "boolean" then return "ok is a boolean" end
    if not optional(v.why, is_string) then return "why is a text" end
  end,
  __ab_apply = function(v)
    if not is_string(v.k) then return "k is a system key" end
    if not is_string(v.e) or not EFFECTS[v.e] then return "e is a defined effect" end
    if not optional(v.src, is_string) then return "src is a system key" end
    if not optional(v.lv, finite) or not optional(v.sc, finite) then return "lv and sc are finite numbers" end
  end,
  __ab_remove = function(v)
    if not is_string(v.k) then return "k is a system key" end
    if not (is_string(v.e) or positive_integer(v.e)) then return "e is an effect's name or handle" end
  end,
  __ab_cue = function(v)
    if not is_string(v.tag) or not is_string(v.k) then return "tag and k are texts" end
    if v.ev ~= "executed" and v.ev ~= "added" and v.ev ~= "removed" then return "ev is executed, added or removed" end
    if not finite(v.p) or not finite(v.by) then return "p and by are numbers" end
    if not optional(v.m, finite) or not optional(v.src, is_string) then return "m is a number and src a key" end
  end,
}

-- Who may send what: the requests go to the host, the answers and cues come from it (player 1).
local kToHost = {__ab_own = true, __ab_act = true, __ab_apply = true, __ab_remove = true}

local function refuse(name, sender, why)
  print(string.format("abilities: refused %s from %s: %s", tostring(name), tostring(sender), why))
end

-- The body of an object key a client may act for: its own body, or a network object it owns.
local function owned_by(key, sender)
  local kind, id = key:sub(1, 1), tonumber(key:sub(2))
  if kind == "p" then return id == sender end
  if kind == "o" and finite(id) then return net_value("owner", id) == sender end
  return false
end

local function within_rate(sender)
  local r = requests[sender]
  if not r or clock - r.since >= 1 then
    r = {since = clock, count = 0}
    requests[sender] = r
  end
  r.count = r.count + 1
  return r.count <= kMaxRequestsPerSecond
end

local function take_own(value, sender)
  local body = player_body(sender)
  if not body then
    held_own[sender] = value
    return
  end
  held_own[sender] = nil
  local s = system_of(body)
  s.net_key = "p" .. floor(sender)
  -- The player's own numbers count the first time only; afterwards the host's numbers stay.
  local init = value.init and not own_init_taken[sender]
  if value.init then own_init_taken[sender] = true end
  for name, b in pairs(value.base) do
    if not s.attrs[name] then s.attrs[name] = {base = b, cur = b}
    elseif init then s.attrs[name].base = bounded(s, name, b) end
  end
  s.granted = {}
  for name, level in pairs(value.g) do s.granted[name] = {level = level} end
  s.loose = {}
  for tag, n in pairs(value.t) do
    if n > 0 then s.loose[tag] = n end
  end
  mark_changed(s)
  recompute(s)
end

local function answer(sender, p, ok, why)
  if p then net_send("__ab_ans", {p = p, ok = ok, why = why}, sender) end
end

local function host_activation(v, sender)
  local s = system_by_key(v.k)
  if not s then return answer(sender, v.p, false, "unknown") end
  if not owned_by(v.k, sender) then
    stats.denied = stats.denied + 1
    return answer(sender, v.p, false, "not yours")
  end
  if not within_rate(sender) then
    stats.denied = stats.denied + 1
    return answer(sender, v.p, false, "too many")
  end
  local ok, why = check_activation(s, v.a)
  if ok then
    local aim = {o = vec3(v.aim.o.x, v.aim.o.y, v.aim.o.z), d = vec3(v.aim.d.x, v.aim.d.y, v.aim.d.z)}
    local inst = start_instance(s, DEFS[v.a], {target = v.t and resolve_key(v.t), data = v.data, aim = aim,
                                               remote = true, host_copy = v.k:sub(1, 1) == "p", by = sender, sent_p = v.p})
    if v.p then s.ack = math.max(s.ack, v.p) end
    mark_changed(s)
    stats.confirmed = stats.confirmed + 1
  else
    stats.denied = stats.denied + 1
  end
  log("host: %s from %d %s", v.a, sender, ok and "ok" or "no: " .. tostring(why))
  answer(sender, v.p, ok, why)
end

local function roll_back(v)
  if v.ok then
    stats.confirmed = stats.confirmed + 1
    return
  end
  stats.rolled_back = stats.rolled_back + 1
  local s = system_of(local_player(), false)
  if s then
    for i = #s.effects, 1, -1 do
      if s.effects[i].prediction == v.p then table.remove(s.effects, i) end
    end
    for i = #s.active, 1, -1 do
      local inst = s.active[i]
      if inst and inst.prediction == v.p then finish(inst, true) end
    end
    s.pending[v.p] = nil
    s.applied = -1
    mark_changed(s)
    recompute(s)
  end
  log("rolled back %d: %s", v.p, tostring(v.why))
  if type(abilities.on_rollback) == "function" then
    local ok, err = pcall(abilities.on_rollback, v.p, v.why)
    if not ok then print("abilities: on_rollback: " .. tostring(err)) end
  end
end

local function remote_cue(v)
  local s = system_by_key(v.k)
  local target = s and s.obj or resolve_key(v.k)
  if v.p ~= 0 and (v.by == my_id() or is_player(target)) then return end  -- predicted here already
  fire_cue(v.tag, s or {obj = target}, v.ev, {magnitude = v.m, source = v.src and resolve_key(v.src)}, true)
end

local kHandlers = {
  __ab_own = take_own,
  __ab_act = host_activation,
  __ab_ans = function(v) roll_back(v) end,
  __ab_apply = function(v)
    local s = system_by_key(v.k)
    if s then apply_here(s, EFFECTS[v.e], {source = v.src and resolve_key(v.src), level = v.lv, scale = v.sc}) end
  end,
  __ab_remove = function(v)
    local s = system_by_key(v.k)
    if s then remove_effect_here(s, v.e) end
  end,
  __ab_cue = function(v) remote_cue(v) end,
}

function abilities._message(name, value, sender)
  local shape = kShapes[name]
  if not shape then return refuse(name, sender, "not a message of the abilities") end
  if type(value) ~= "table" then return refuse(name, sender, "the value is not a table") end
  if not finite(sender) then return refuse(name, sender, "no sender") end
  local host = host_side()
  if (kToHost[name] == true) ~= host then return refuse(name, sender, host and "the host sends it" or "it goes to the host") end
  if not kToHost[name] and sender ~= 1 then return refuse(name, sender, "only the host sends it") end
  local wrong = shape(value)
  if wrong then return refuse(name, sender, wrong) end
  kHandlers[name](value, sender)
end

function abilities._player_left(id)
  if not finite(id) then return end
  held_own[id], requests[id], own_init_taken[id] = nil, nil, nil
  local key = "p" .. floor(id)
  for k, s in pairs(systems) do
    if s.net_key == key and not is_player(s.obj) then systems[k] = nil end
  end
end

hooks.before_systems = function(dt)
  for sender, value in pairs(held_own) do
    if player_body(sender) then take_own(value, sender) end
  end
  if not connected() then return end
  if host_side() then host_share(dt) else client_follow(dt) end
end

for name, fn in pairs(E) do
  if type(Entity) == "table" then
    rawset(Entity, name, nil)  -- so that the type table's own assignment makes it a member again
    Entity[name] = fn
  end
end

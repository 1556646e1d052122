-- The behaviour-graph runtime: behaviour trees and state trees for agents, defined as Lua tables
-- or as JSON from the modelling tool's add-on. Compiled into the engine and run as
-- "@behaviour.lua" in every level's Lua state; the engine gives it json_decode, json_encode,
-- behaviour_compile, behaviour_graphs and behaviour_read.
--
-- The shared state lives in fields of `behaviour`, so running this text again in the same state
-- keeps the graphs, task types, services, conditions and team boards.

behaviour = type(behaviour) == "table" and behaviour or {}
local B = behaviour

B._graphs = B._graphs or {}
B._task_types = B._task_types or {}
B._services = B._services or {}
B._conditions = B._conditions or {}
B._boards = B._boards or {}

local RUNNING, SUCCESS, FAILURE = "running", "success", "failure"
B.RUNNING, B.SUCCESS, B.FAILURE = RUNNING, SUCCESS, FAILURE

-- Private to this run of the script.
local agents = {}
local clock = 0

-- A graph this deep, or this large, is refused: JSON from outside can't run the compiler away.
local MAX_GRAPH_DEPTH = 256
local MAX_GRAPH_NODES = 65536

local COMPOSITES = {selector = true, sequence = true, parallel = true, random = true}
local DECORATORS = {
  condition = true, blackboard = true, event = true, cooldown = true, timeout = true,
  loop = true, inverter = true, succeed = true, fail = true,
}

-- Functions compiled from condition texts: they take the condition environment as their one
-- argument, where a function given directly takes the object, the blackboard and the agent.
local from_text = setmetatable({}, {__mode = "k"})

-- Each node's tick as a closure built for it (see `tick_function`), dropped when the node is
-- compiled again.
local node_ticks = setmetatable({}, {__mode = "k"})

---------------------------------------------------------------------------------------------------
-- Graph compilation

-- {"sequence", A, B} is a sequence of A and B; {"wait", time = 2} a wait task.
local function expand_short_form(node)
  if type(node) ~= "table" or node.type ~= nil or type(node[1]) ~= "string" then return node end
  node.type = table.remove(node, 1)
  if node.children == nil and #node > 0 then
    local children = {}
    for i = 1, #node do
      children[i] = node[i]
      node[i] = nil
    end
    node.children = children
  end
  return node
end

-- A condition text compiled against an environment given as the chunk's first argument.
local function compile_condition(text, chunk_name)
  local compile = behaviour_compile
  if type(compile) ~= "function" then return nil, "no compiler" end
  local fn, err = compile("local _ENV = ...; return (" .. text .. ")", chunk_name)
  if not fn then return nil, err end
  from_text[fn] = true
  return fn
end

local function compile_when(holder, chunk_name, graph, owner)
  if type(holder.when) ~= "string" then return end
  local fn, err = compile_condition(holder.when, chunk_name)
  if not fn then error(tostring(graph.name) .. ": " .. tostring(owner) .. ": " .. tostring(err)) end
  holder.when_src = holder.when
  holder.when = fn
end

local function compile_decorators(graph, node)
  local decorators = node.decorators
  if type(decorators) ~= "table" then return end
  for i, decorator in ipairs(decorators) do
    decorator = expand_short_form(decorator)
    decorators[i] = decorator
    local kind = type(decorator) == "table" and decorator.type
    if not DECORATORS[kind] then
      error(("%s: %s: no decorator \"%s\""):format(tostring(graph.name), tostring(node.name), tostring(kind)))
    end
    compile_when(decorator, "=" .. tostring(graph.name) .. ": " .. tostring(node.name), graph, node.name)
  end
end

local visit_node

local function visit_list(graph, list, depth, parent)
  for i, child in ipairs(list) do list[i] = visit_node(graph, child, depth, parent) end
end

local function compile_transitions(graph, state)
  if type(state.transitions) ~= "table" then return end
  for _, transition in ipairs(state.transitions) do
    if type(transition) == "table" then
      compile_when(transition, "=" .. tostring(graph.name) .. ": " .. tostring(state.name) .. " -> " ..
                   tostring(transition.to), graph, state.name)
    end
  end
end

local function visit_states(graph, node, depth)
  local states = type(node.states) == "table" and node.states or {}
  node.states = states
  for i, state in ipairs(states) do
    if type(state) == "table" and state.type == nil then state.type = "state" end
    states[i] = visit_node(graph, state, depth, node)
  end
  if type(node.tasks) == "table" then visit_list(graph, node.tasks, depth, node) end
  if node.tree ~= nil then node.tree = visit_node(graph, node.tree, depth, node) end
  compile_transitions(graph, node)
end

local function number_node(graph, node, depth, parent)
  if depth > MAX_GRAPH_DEPTH or #graph.nodes >= MAX_GRAPH_NODES then
    error("a graph too deep or too large in " .. tostring(graph.name))
  end
  local id = #graph.nodes + 1
  node.id, node.parent, node.depth = id, parent, depth
  node_ticks[node] = nil
  graph.nodes[id] = node
  if node.name == nil then node.name = node.type end
end

visit_node = function(graph, node, depth, parent)
  node = expand_short_form(node)
  if type(node) ~= "table" or type(node.type) ~= "string" then
    error("a node without a type in " .. tostring(graph.name))
  end
  number_node(graph, node, depth, parent)
  compile_decorators(graph, node)
  local kind = node.type
  if COMPOSITES[kind] then
    node.children = type(node.children) == "table" and node.children or {}
    visit_list(graph, node.children, depth + 1, node)
  elseif kind == "state_tree" or kind == "state" then
    visit_states(graph, node, depth + 1)
  elseif kind ~= "subtree" then
    node.unknown = (B._task_types[kind] == nil and not DECORATORS[kind]) or nil
  end
  return node
end

-- A state's path: its name behind the names of the states around it, up to its state tree.
local function state_path(state)
  local names = {tostring(state.name)}
  local around = state.parent
  while around and around.type == "state" do
    table.insert(names, 1, tostring(around.name))
    around = around.parent
  end
  return table.concat(names, ".")
end

local function build_state_lookup(graph)
  local lookup, named, paths = {}, {}, {}
  for _, node in ipairs(graph.nodes) do
    if node.type == "state" then
      node.path = state_path(node)
      lookup[node.path] = node
      paths[node.path] = true
      local name = tostring(node.name)
      named[name] = named[name] == nil and node or false
    end
  end
  for name, state in pairs(named) do
    if state and not paths[name] then lookup[name] = state end
  end
  graph.states = lookup
end

-- The state a text names: its full path, else its name when only one state bears it, else a
-- state whose path ends in "." and the text.
local function find_state(graph, text)
  if type(text) ~= "string" or not graph.states then return nil end
  local exact = graph.states[text]
  if exact then return exact end
  local tail = "." .. text
  for _, node in ipairs(graph.nodes) do
    if node.path and node.path:sub(-#tail) == tail then return node end
  end
  return nil
end
B._find_state = find_state

local function is_bare_node(value)
  return value.type ~= nil or type(value[1]) == "string"
end

-- A graph defined while a mod's code runs is the mod's: its texts see the mod's sandbox, never
-- the game's globals, and run on the mod's budgets.
local function mark_owner(graph)
  graph._mod, graph._env = nil, nil
  if type(__kx_behaviour_owner) ~= "function" then return end
  graph._mod, graph._env = __kx_behaviour_owner()
end

local function compile_graph(graph, given_name)
  if type(graph) ~= "table" then error("a node without a type in " .. tostring(given_name or "graph")) end
  if graph.compiled then return graph end
  if is_bare_node(graph) then graph = {root = graph, name = given_name} end
  graph.name = graph.name or given_name or "graph"
  graph.nodes = {}
  local root = graph.root
  if root == nil then root = graph.tree end
  if root == nil then root = graph end
  root = visit_node(graph, root, 0, nil)
  if root.type == "state" then root.type = "state_tree" end
  graph.root = root
  graph.kind = root.type == "state_tree" and "state_tree" or "tree"
  build_state_lookup(graph)
  graph.compiled = true
  return graph
end
B._compile = compile_graph

---------------------------------------------------------------------------------------------------
-- The graph library

-- Set when agents exist: moves an agent to a graph, its blackboard kept.
local take_graph

function B.define(name, graph)
  if type(graph) == "string" then
    local decoded
    if type(json_decode) == "function" then
      local ok, value = pcall(json_decode, graph)
      decoded = ok and value or nil
    end
    if decoded == nil then error("behaviour.define: JSON needs json_decode") end
    graph = decoded
  end
  if type(graph) == "table" then graph.compiled = nil end
  local compiled = compile_graph(graph, name)
  mark_owner(compiled)
  B._graphs[name] = compiled
  if take_graph then
    for _, agent in ipairs(agents) do
      if agent.graph_name == name and not agent.stopped then take_graph(agent, compiled, name) end
    end
  end
  return compiled
end

local function decode_graph(text)
  if type(json_decode) ~= "function" then return nil, nil end
  local ok, value, err = pcall(json_decode, text)
  if not ok then return nil, value end
  return value, err
end

function B.load(file)
  if type(behaviour_read) ~= "function" then return nil, "no behaviour_read" end
  local texts, err = behaviour_read(file)
  if not texts then
    print("behaviour.load: " .. tostring(err))
    return nil, err
  end
  local names = {}
  for name, text in pairs(texts) do
    local graph, decode_error = decode_graph(text)
    if type(graph) ~= "table" then
      print("behaviour.load: " .. tostring(name) .. ": " .. tostring(decode_error))
    else
      local ok, define_error = pcall(B.define, name, graph)
      if ok then names[#names + 1] = name else print("behaviour.load: " .. tostring(name) .. ": " .. tostring(define_error)) end
    end
  end
  table.sort(names)
  return names
end

function B.graph(name)
  return B._graphs[name]
end

function B.graphs()
  local names = {}
  for name in pairs(B._graphs) do names[#names + 1] = name end
  table.sort(names, function(a, b) return tostring(a) < tostring(b) end)
  return names
end

---------------------------------------------------------------------------------------------------
-- Warnings

local function warn(agent, message)
  print("behaviour: " .. tostring(agent and agent.name or "?") .. ": " .. tostring(message))
end

---------------------------------------------------------------------------------------------------
-- Blackboards and team boards

local TYPE_WORDS = {
  number = "number", bool = "boolean", boolean = "boolean", string = "string",
  vector = "vector", object = "object", table = "table",
}

-- Whether a userdata has the member: a probe that raises counts as no.
local function has_member(value, key)
  local ok, member = pcall(function() return value[key] end)
  return ok and member ~= nil
end

local function kind_of(value)
  local kind = type(value)
  if kind == "userdata" then
    if has_member(value, "x") and has_member(value, "length") then return "vector" end
    if has_member(value, "valid") then return "object" end
  end
  return kind
end
B._kind_of = kind_of

function B.board(team)
  team = team == nil and "" or team
  local board = B._boards[team]
  if not board then
    board = {}
    B._boards[team] = board
  end
  return board
end

local byte = string.byte

local function team_key(key)
  if byte(key, 5) ~= 46 or key:sub(1, 5) ~= "team." then return nil end
  return key:sub(6)
end

-- The state behind each blackboard, out of reach of its field syntax.
local boards_state = setmetatable({}, {__mode = "k"})

local function board_get(bb, key)
  if type(key) ~= "string" then return nil end
  local state = boards_state[bb]
  local in_team = team_key(key)
  if in_team then return B.board(state.team)[in_team] end
  return state.values[key]
end

-- The runtime's own reads: straight to the board behind the agent's blackboard.
local function bb_get(agent, key)
  local bb = agent.bb
  local state = boards_state[bb]
  if not state then return bb.get(key) end
  if type(key) ~= "string" then return nil end
  if byte(key, 5) == 46 and key:sub(1, 5) == "team." then return B.board(state.team)[key:sub(6)] end
  return state.values[key]
end

local function board_set(bb, key, value)
  if type(key) ~= "string" then return false end
  local state = boards_state[bb]
  local schema = state.schema[key]
  if schema and schema.type and value ~= nil then
    local kind = kind_of(value)
    if kind ~= schema.type then
      warn(state.agent, ("blackboard \"%s\" is %s, not %s"):format(key, schema.type, kind))
      return false
    end
  end
  local in_team = team_key(key)
  if in_team then B.board(state.team)[in_team] = value else state.values[key] = value end
  state.changes = state.changes + 1
  return true
end

local function board_values(bb)
  local state = boards_state[bb]
  local out = {}
  for key, value in pairs(state.values) do out[key] = value end
  for key in pairs(state.schema) do
    if out[key] == nil then out[key] = false end
  end
  for key, value in pairs(B.board(state.team)) do out["team." .. tostring(key)] = value end
  return out
end

-- The operations work called as bb.get(key) and as bb:get(key).
local function board_operation(bb, fn)
  return function(first, ...)
    if first == bb then return fn(bb, ...) end
    return fn(bb, first, ...)
  end
end

local function new_blackboard(agent, team)
  local bb = {}
  local state = {values = {}, schema = {}, agent = agent, team = team, changes = 0}
  boards_state[bb] = state
  local operations = {
    get = board_operation(bb, board_get),
    set = board_operation(bb, board_set),
    clear = board_operation(bb, function(self, key) return board_set(self, key, nil) end),
    values = board_operation(bb, board_values),
  }
  -- The field syntax reads and writes the board's own keys in place, as `board_get` and
  -- `board_set` would; team keys and typed keys go through those.
  local values, schema = state.values, state.schema
  return setmetatable(bb, {
    __index = function(_, key)
      local operation = operations[key]
      if operation then return operation end
      if type(key) ~= "string" then return nil end
      if byte(key, 5) == 46 then return board_get(bb, key) end
      return values[key]
    end,
    __newindex = function(_, key, value)
      if type(key) == "string" and schema[key] == nil and byte(key, 5) ~= 46 then
        values[key] = value
        state.changes = state.changes + 1
        return
      end
      board_set(bb, key, value)
    end,
  })
end

local function board_changes(bb)
  return boards_state[bb].changes
end
B._board_changes = board_changes

-- The graph's keys enter the schema unless it has them, a default becoming the missing value.
local function merge_schema(bb, graph)
  local declared = type(graph) == "table" and graph.blackboard
  if type(declared) ~= "table" then return end
  local state = boards_state[bb]
  for key, spec in pairs(declared) do
    if state.schema[key] == nil then
      local word, default = spec, nil
      if type(spec) == "table" then word, default = spec.type, spec.default end
      state.schema[key] = {type = TYPE_WORDS[word], default = default}
      if state.values[key] == nil and default ~= nil then state.values[key] = default end
    end
  end
end

---------------------------------------------------------------------------------------------------
-- Values, positions and conditions

local function make_vector(x, y, z)
  if vec3 ~= nil then return vec3(x, y, z) end
  return {x = x, y = y, z = z}
end

local function is_three_numbers(value)
  local n = 0
  for _ in pairs(value) do n = n + 1 end
  return n == 3 and type(value[1]) == "number" and value[2] ~= nil and value[3] ~= nil
end

local function read_value(agent, value)
  local kind = type(value)
  if kind == "string" then
    if byte(value, 1) == 36 then return bb_get(agent, value:sub(2)) end
    if value == "self" then return agent.obj end
    if value == "player" then return player end
    return value
  end
  if kind == "table" then
    if value.key ~= nil then return bb_get(agent, value.key) end
    if is_three_numbers(value) then return make_vector(value[1], value[2], value[3]) end
  end
  return value
end
B.value = read_value

local function object_position(object)
  local ok, position = pcall(function()
    if object.valid then return object.position end
    return nil
  end)
  return ok and position or nil
end

-- Plain tables shaped like a point or an object (a game's own stand-ins) are taken as those too.
local function position_kind(value)
  local kind = kind_of(value)
  if kind ~= "table" then return kind end
  if type(value.x) == "number" and type(value.y) == "number" and type(value.z) == "number" then return "vector" end
  if value.valid ~= nil then return "object" end
  return kind
end

local function read_position(agent, value)
  value = read_value(agent, value)
  if type(value) == "string" then
    local found = type(find) == "function" and find(value) or nil
    if found == nil then return nil end
    return object_position(found)
  end
  local kind = position_kind(value)
  if kind == "vector" then return value end
  if kind == "object" then return object_position(value) end
  if type(value) == "table" and value.pos ~= nil then return value.pos end
  return nil
end
B.position = read_position

function B.condition(name, fn)
  B._conditions[name] = fn
end

-- Where a condition text's names fall back to: the mod's sandbox for a mod's graph.
local function fallback_env(agent)
  local graph = agent.graph
  return graph and graph._env or _G
end

-- A condition or action text of the agent's graph, run with its environment; under the
-- budgets of the mod that defined the graph.
local function call_text(agent, fn, env)
  local mod = agent.graph and agent.graph._mod
  if mod and type(__kx_behaviour_call) == "function" then return __kx_behaviour_call(mod, fn, env) end
  return pcall(fn, env)
end

local function condition_env(agent)
  if agent.env then return agent.env end
  agent.env = setmetatable({}, {
    __index = function(_, name)
      if name == "self" or name == "obj" then return agent.obj end
      if name == "bb" then return agent.bb end
      if name == "agent" then return agent end
      if name == "time" then return clock end
      if name == "team" then return B.board(agent.team) end
      local value = agent.bb.get(name)
      if value ~= nil then return value end
      return fallback_env(agent)[name]
    end,
    __newindex = function(_, name, value) agent.bb.set(name, value) end,
  })
  return agent.env
end

local function test_condition(agent, condition)
  if condition == nil then return true end
  local ok, result
  if type(condition) == "function" then
    if from_text[condition] then
      ok, result = call_text(agent, condition, condition_env(agent))
    else
      ok, result = pcall(condition, agent.obj, agent.bb, agent)
    end
  elseif type(condition) == "string" and B._conditions[condition] then
    ok, result = pcall(B._conditions[condition], agent.obj, agent.bb, agent)
  else
    return condition and true or false
  end
  if not ok then
    warn(agent, result)
    return false
  end
  return result and true or false
end

local function differ(left, right) return left ~= right end

local OPERATORS = {
  set = function(left) return left ~= nil and left ~= false end,
  unset = function(left) return left == nil or left == false end,
  ["=="] = function(left, right) return left == right end,
  ["~="] = differ,
  ["!="] = differ,
  ["<"] = function(left, right) return type(left) == "number" and left < right end,
  [">"] = function(left, right) return type(left) == "number" and left > right end,
  ["<="] = function(left, right) return type(left) == "number" and left <= right end,
  [">="] = function(left, right) return type(left) == "number" and left >= right end,
}

-- The blackboard test of a decorator or a transition; ordering against a non-number raises.
local function blackboard_test(agent, test)
  local op = test.op or "set"
  local operator = OPERATORS[op]
  if not operator then
    warn(agent, ("no blackboard op \"%s\""):format(tostring(op)))
    return false
  end
  return operator(bb_get(agent, test.key), read_value(agent, test.value)) and true or false
end

local CONDITIONAL = {condition = true, blackboard = true, event = true}

local function decorator_holds(agent, decorator)
  local kind = decorator.type
  local holds
  if kind == "condition" then
    local condition = decorator.when
    if condition == nil then condition = decorator.condition end
    if condition == nil then condition = decorator.fn end
    holds = test_condition(agent, condition)
  elseif kind == "blackboard" then
    local operator = OPERATORS[decorator.op or "set"]
    if not operator then return blackboard_test(agent, decorator) end
    local value = decorator.value
    local kind_of_value = type(value)
    if kind_of_value == "string" or kind_of_value == "table" then value = read_value(agent, value) end
    -- A plain key of the agent's own board is read in place; team keys and stand-ins go round.
    local key, state = decorator.key, boards_state[agent.bb]
    local current
    if state and type(key) == "string" and byte(key, 5) ~= 46 then
      current = state.values[key]
    else
      current = bb_get(agent, key)
    end
    holds = operator(current, value) and true or false
  elseif kind == "event" then
    return agent.events_now[decorator.event] ~= nil
  else
    return true
  end
  if decorator.negate then holds = not holds end
  return holds
end

---------------------------------------------------------------------------------------------------
-- Agent records

-- An object of the engine's own Entity type: reading its members never raises, so the frame reads
-- `valid` and `layer_active` straight; any other object is read protected.
local function engine_entity(obj)
  if type(obj) ~= "userdata" then return nil end
  local meta = getmetatable(obj)
  if type(meta) == "table" and rawget(meta, "__name") == "Entity" then return obj end
  return nil
end

local function new_agent(obj, options)
  options = type(options) == "table" and options or {}
  local name = "?"
  pcall(function() name = tostring(obj.name) end)
  local team = type(options.team) == "string" and options.team or nil
  local agent = {
    obj = obj, name = name, alive = true, paused = false, team = team,
    functions = type(options.functions) == "table" and options.functions or {},
    combat_opts = options.combat, opts = options,
    walk_speed = type(options.walk_speed) == "number" and options.walk_speed or nil,
    run_speed = type(options.run_speed) == "number" and options.run_speed or nil,
    memory = {}, status = {}, active = {}, cooldowns = {}, done = {}, work_done = {}, entered_at = {},
    events_now = {}, events_next = {}, history = {}, warned = {},
    ticks = 0, aborts = 0, transitions = 0, state_entries = 0, finished = 0,
    interval = type(options.interval) == "number" and options.interval or 0, wait = 0, acc = 0, last_dt = 0,
  }
  agent.bb = new_blackboard(agent, team)
  agent._entity = engine_entity(obj)
  return agent
end
B._new_agent = new_agent
B._merge_schema = merge_schema
B._condition_env = condition_env
B._test_condition = test_condition
B._decorator_holds = decorator_holds

---------------------------------------------------------------------------------------------------
-- Tree execution

local tick_node, abort_node
-- Set by the state trees: a state tree or state's work, and leaving its active states.
local run_state_node, leave_states

local MAX_SUBTREE_NESTING = 32
local SERVICE_INTERVAL = 0.25

function B.task_type(name, def)
  B._task_types[name] = def
end

function B.service(name, fn)
  B._services[name] = fn
end

local function graph_name(agent)
  return tostring(agent.graph and agent.graph.name or "graph")
end

local function node_memory(agent, node)
  local memory = agent.memory[node.id]
  if not memory then
    memory = {}
    agent.memory[node.id] = memory
  end
  return memory
end

local EXIT_DECORATORS = {inverter = true, succeed = true, fail = true, loop = true}

-- What a node's decorators ask of every tick, worked out once for each list of decorators: the
-- conditional ones, whether any watches itself (self, both) or lower children (lower, both), and
-- whether it has a cooldown, a timeout or one that changes how the node finishes.
local function decorator_summary(node)
  local decorators = node.decorators
  if type(decorators) ~= "table" then return nil end
  local summary = node._decorated
  if summary and summary.list == decorators and summary.count == #decorators then return summary end
  summary = {list = decorators, count = #decorators, conditional = {}, watched = false, observes = false,
             cooldown = false, timeout = false, exits = false}
  for _, decorator in ipairs(decorators) do
    local kind = decorator.type
    if CONDITIONAL[kind] then
      summary.conditional[#summary.conditional + 1] = decorator
      local abort = decorator.abort
      if abort == "self" or abort == "both" then summary.watched = true end
      if abort == "lower" or abort == "both" then summary.observes = true end
    elseif kind == "cooldown" then
      summary.cooldown = true
    elseif kind == "timeout" then
      summary.timeout = true
    elseif EXIT_DECORATORS[kind] then
      summary.exits = true
    end
  end
  node._decorated = summary
  return summary
end

-- What runs under a node: a composite's children, a subtree's inlined root, a state's work.
local function node_children(node)
  if node.type == "subtree" then return {node.inlined} end
  if node.type == "state" or node.type == "state_tree" then
    local under = {}
    for _, state in ipairs(node.states or {}) do under[#under + 1] = state end
    for _, task in ipairs(node.tasks or {}) do under[#under + 1] = task end
    if node.tree then under[#under + 1] = node.tree end
    return under
  end
  return node.children or {}
end

local function abort_task(agent, node, memory)
  if not memory.started then return end
  local def = B._task_types[node.type]
  if type(def) == "table" and def.abort then pcall(def.abort, agent, node, memory) end
end

abort_node = function(agent, node)
  local memory = agent.memory[node.id]
  if not memory then return end
  if memory.running then
    local kind = node.type
    if COMPOSITES[kind] then
      for _, child in ipairs(node.children) do abort_node(agent, child) end
    elseif kind == "subtree" then
      if node.inlined then abort_node(agent, node.inlined) end
    elseif kind == "state_tree" or kind == "state" then
      if leave_states then leave_states(agent, node) end
    else
      abort_task(agent, node, memory)
    end
  end
  agent.memory[node.id] = nil
  agent.status[node.id] = "aborted"
end

local function refuse(agent, node)
  agent.memory[node.id] = nil
  agent.status[node.id] = FAILURE
  return FAILURE
end

-- A node whose entry condition doesn't hold: aborted (and counted) when it was running, refused.
local function refuse_entry(agent, node, fresh)
  if not fresh then
    abort_node(agent, node)
    agent.aborts = agent.aborts + 1
    agent.last_abort = tostring(node.name) .. " (its condition went)"
  end
  return refuse(agent, node)
end

-- Step 2: the conditional decorators (with self aborts while running) and the cooldown.
local function check_entry(agent, node, fresh, summary)
  if not summary or not (fresh or summary.watched) then return nil end
  for _, decorator in ipairs(node.decorators) do
    local kind = decorator.type
    if CONDITIONAL[kind] then
      local watched = decorator.abort == "self" or decorator.abort == "both"
      if (fresh or watched) and not decorator_holds(agent, decorator) then
        return refuse_entry(agent, node, fresh)
      end
    elseif kind == "cooldown" and fresh then
      local until_time = agent.cooldowns[node.id]
      if until_time and clock < until_time then return refuse(agent, node) end
    end
  end
  return nil
end

local function seconds(agent, value)
  value = read_value(agent, value)
  return type(value) == "number" and value or 1
end

-- Step 4: a timeout that has run out.
local function timed_out(agent, node, memory, summary)
  if not summary or not summary.timeout then return false end
  for _, decorator in ipairs(node.decorators) do
    if decorator.type == "timeout" and clock - memory.started_at >= seconds(agent, decorator.time) then return true end
  end
  return false
end

local function service_function(entry)
  if type(entry) == "string" then return B._services[entry], entry end
  if type(entry) ~= "table" then return nil, tostring(entry) end
  local name = entry.type or entry.name
  if type(entry.fn) == "function" then return entry.fn, name or "fn" end
  return B._services[name], name
end

-- The node's services, each when its countdown has run out.
-- "Node (service name)", made once for each node and service.
local function service_where(node, name)
  local texts = node._service_where
  if not texts or texts[1] ~= node.name then
    texts = {node.name, by_service = {}}
    node._service_where = texts
  end
  local text = texts.by_service[name]
  if not text then
    text = tostring(node.name) .. " (service " .. tostring(name) .. ")"
    texts.by_service[name] = text
  end
  return text
end

local function run_services(agent, node, memory, dt)
  local services = node.services
  if type(services) ~= "table" then return end
  local countdowns = memory.services
  if not countdowns then
    countdowns = {}
    memory.services = countdowns
  end
  for i, entry in ipairs(services) do
    local left = (countdowns[i] or 0) - dt
    if left <= 0 then
      left = type(entry) == "table" and type(entry.interval) == "number" and entry.interval or SERVICE_INTERVAL
      local fn, name = service_function(entry)
      if fn then
        agent.where = service_where(node, name)
        local ok, err = pcall(fn, agent, type(entry) == "table" and entry or {}, dt)
        if not ok then warn(agent, err) end
      end
    end
    countdowns[i] = left
  end
end
B._run_services = run_services

local function run_task(agent, node, memory, dt)
  local def = B._task_types[node.type]
  if type(def) ~= "table" then
    if not agent.warned[node.type] then
      agent.warned[node.type] = true
      warn(agent, ("%s: %s: no task type \"%s\" (behaviour.task_type)"):format(graph_name(agent), tostring(node.name), node.type))
    end
    return FAILURE
  end
  local name = node.name
  agent.where = type(name) == "string" and name or tostring(name)
  agent.current = node
  if not memory.started then
    memory.started = true
    if def.start then
      local ok, result = pcall(def.start, agent, node, memory)
      if not ok then
        warn(agent, tostring(node.name) .. ": " .. tostring(result))
        return FAILURE
      end
      if result == SUCCESS or result == FAILURE then return result end
    end
    dt = 0
  end
  if not def.tick then return SUCCESS end
  local ok, result = pcall(def.tick, agent, node, memory, dt)
  if not ok then
    warn(agent, tostring(node.name) .. ": " .. tostring(result))
    return FAILURE
  end
  if result == nil then return RUNNING end
  return result
end

local function run_parallel(agent, node, memory, dt)
  memory.results = memory.results or {}
  local results = memory.results
  for i, child in ipairs(node.children) do
    if results[i] == nil then
      local result = tick_node(agent, child, dt)
      if result ~= RUNNING then results[i] = result end
    end
  end
  local any_success, any_failure, any_running = false, false, false
  for i = 1, #node.children do
    local result = results[i]
    if result == nil then any_running = true
    elseif result == SUCCESS then any_success = true
    else any_failure = true end
  end
  local outcome
  if node.policy == "one" then
    outcome = any_success and SUCCESS or (not any_running and FAILURE) or RUNNING
  else
    outcome = any_failure and FAILURE or (not any_running and SUCCESS) or RUNNING
  end
  if outcome ~= RUNNING then
    for _, child in ipairs(node.children) do abort_node(agent, child) end
  end
  return outcome
end

local function child_order(node)
  local count = #node.children
  if node.type ~= "random" then
    local order = node._order
    if not order or #order ~= count then
      order = {}
      for i = 1, count do order[i] = i end
      node._order = order
    end
    return order
  end
  local order = {}
  for i = 1, count do order[i] = i end
  for i = count, 2, -1 do
    local j = math.random(1, i)
    order[i], order[j] = order[j], order[i]
  end
  return order
end

-- An earlier child that observes (abort lower or both) and whose conditions all hold.
local function observer_takes_over(agent, child)
  local decorators = child.decorators
  if decorators == nil then return false end
  local summary = child._decorated
  if not (summary and summary.list == decorators and summary.count == #decorators) then
    summary = decorator_summary(child)
  end
  if not summary or not summary.observes then return false end
  for _, decorator in ipairs(summary.conditional) do
    if not decorator_holds(agent, decorator) then return false end
  end
  return true
end

local function observer_aborts(agent, node, memory)
  local order = memory.order
  for p = 1, memory.position - 1 do
    local earlier = node.children[order[p]]
    if observer_takes_over(agent, earlier) then
      local current = node.children[order[memory.position]]
      abort_node(agent, current)
      agent.aborts = agent.aborts + 1
      agent.last_abort = tostring(earlier.name) .. " over " .. tostring(current.name)
      memory.position = p
      return
    end
  end
end

local function run_in_order(agent, node, memory, dt)
  if not memory.order then
    memory.order = child_order(node)
    memory.position = 1
  end
  local sequence = node.type == "sequence"
  if not sequence and memory.position > 1 then observer_aborts(agent, node, memory) end
  local order = memory.order
  while memory.position <= #order do
    local result = tick_node(agent, node.children[order[memory.position]], dt)
    if result == RUNNING then return RUNNING end
    if sequence and result == FAILURE then return FAILURE end
    if not sequence and result == SUCCESS then return SUCCESS end
    memory.position = memory.position + 1
    dt = 0
  end
  return sequence and SUCCESS or FAILURE
end

local COPY_SKIPS = {parent = true, id = true, depth = true, path = true, inlined = true, loop_warned = true,
                    _decorated = true, _order = true, _service_where = true}

local function copy_tree(value, seen)
  if type(value) ~= "table" then return value end
  if seen[value] then return seen[value] end
  local out = {}
  seen[value] = out
  for key, item in pairs(value) do
    if not COPY_SKIPS[key] then out[key] = copy_tree(item, seen) end
  end
  return out
end

-- The named graph's tree, copied into the host graph and numbered after its nodes.
local function inline_subtree(agent, node, graph)
  local host = agent.graph
  local copy = copy_tree(graph.root, {})
  local first = #host.nodes + 1
  copy = visit_node(host, copy, node.depth + 1, node)
  if copy.type == "state" then copy.type = "state_tree" end
  local nesting = (node.nesting or 0) + 1
  local lookup = {nodes = {}}
  for id = first, #host.nodes do
    host.nodes[id].nesting = nesting
    lookup.nodes[#lookup.nodes + 1] = host.nodes[id]
  end
  build_state_lookup(lookup)
  copy.own_states = lookup
  return copy
end

local function run_subtree(agent, node, dt)
  if not node.inlined then
    if (node.nesting or 0) >= MAX_SUBTREE_NESTING then
      if not node.loop_warned then
        node.loop_warned = true
        warn(agent, "subtree loop at " .. tostring(node.name))
      end
      return FAILURE
    end
    local graph = B._graphs[node.graph]
    if not graph then
      warn(agent, ("no graph \"%s\""):format(tostring(node.graph)))
      return FAILURE
    end
    node.inlined = inline_subtree(agent, node, graph)
  end
  return tick_node(agent, node.inlined, dt)
end

local function run_work(agent, node, memory, dt)
  local kind = node.type
  if kind == "parallel" then return run_parallel(agent, node, memory, dt) end
  if COMPOSITES[kind] then return run_in_order(agent, node, memory, dt) end
  if kind == "subtree" then return run_subtree(agent, node, dt) end
  if kind == "state_tree" or kind == "state" then return run_state_node(agent, node, memory, dt) end
  return run_task(agent, node, memory, dt)
end

local LOOP_KEEPS = {running = true, started_at = true, loops = true, services = true}

-- A loop that goes on: what ran under the node stops and the next iteration starts next tick.
local function restart_loop(agent, node, memory)
  for _, child in ipairs(node_children(node)) do abort_node(agent, child) end
  if node.type ~= "subtree" and not COMPOSITES[node.type] and node.type ~= "state" and node.type ~= "state_tree" then
    abort_task(agent, node, memory)
  end
  for key in pairs(memory) do
    if not LOOP_KEEPS[key] then memory[key] = nil end
  end
end

local function apply_loop(agent, node, memory, decorator, result)
  memory.loops = memory.loops + 1
  local stop = (decorator["until"] == "failure" and result == FAILURE) or (decorator["until"] == "success" and result == SUCCESS)
  local count = read_value(agent, decorator.count)
  if not stop and (type(count) ~= "number" or count <= 0 or memory.loops < count) then
    restart_loop(agent, node, memory)
    return RUNNING
  end
  if decorator["until"] ~= nil then return SUCCESS end
  return result
end

-- Step 7: the exit decorators, innermost first, while the node has finished.
local function apply_exit_decorators(agent, node, memory, result, summary)
  if not summary or not summary.exits then return result end
  local decorators = node.decorators
  for i = #decorators, 1, -1 do
    if result == RUNNING then break end
    local kind = decorators[i].type
    if kind == "inverter" then
      result = result == SUCCESS and FAILURE or SUCCESS
    elseif kind == "succeed" then
      result = SUCCESS
    elseif kind == "fail" then
      result = FAILURE
    elseif kind == "loop" then
      result = apply_loop(agent, node, memory, decorators[i], result)
    end
  end
  return result
end

-- Step 8: the status, and a cooldown and the memory's end, or the active list.
local function finish_node(agent, node, result, summary)
  agent.status[node.id] = result
  if result == RUNNING then
    agent.active[#agent.active + 1] = node.id
    return result
  end
  if summary and summary.cooldown then
    for _, decorator in ipairs(node.decorators) do
      if decorator.type == "cooldown" then agent.cooldowns[node.id] = clock + seconds(agent, decorator.time) end
    end
  end
  agent.memory[node.id] = nil
  return result
end

-- Each node's tick is built once into a closure specialised to the node: its kind, what its
-- decorators ask for, its services and its children's own closures held as upvalues, so an agent's
-- tick is a chain of direct calls. The closures follow the steps of `tick_node` exactly; they are
-- built when a node first runs and dropped when its graph compiles again.
local tick_function

-- Set once the built-in task types are registered: the ones a node's closure runs in place.
local builtin_wait, builtin_set
-- The registered task types (the table of `behaviour._task_types`, kept across runs of this text).
local task_types = B._task_types

local build_tick

do
  -- A blackboard decorator that tests a plain key of the agent's own board against a fixed value:
  -- its key, value, operator, whether the operator is "==" and whether it is negated; nil for any
  -- other decorator.
  local function plain_test(decorator)
    local value, key = decorator.value, decorator.key
    local operator = OPERATORS[decorator.op or "set"]
    local fixed = type(value) ~= "string" and type(value) ~= "table"
    if decorator.type ~= "blackboard" or not operator or not fixed or type(key) ~= "string" or byte(key, 5) == 46 then
      return nil
    end
    return key, value, operator, operator == OPERATORS["=="], decorator.negate and true or false
  end

  -- Whether a conditional decorator holds now, as a closure: a plain test reads the agent's own
  -- board in place; anything else goes round.
  local function holds_function(decorator)
    local key, value, operator, equal, negate = plain_test(decorator)
    if key == nil then return function(agent) return decorator_holds(agent, decorator) end end
    return function(agent)
      local state = boards_state[agent.bb]
      local current
      if state then current = state.values[key] else current = bb_get(agent, key) end
      local holds
      if equal then holds = current == value else holds = operator(current, value) and true or false end
      if negate then return not holds end
      return holds
    end
  end

  -- An observer of a child: true when it watches lower children and its conditions all hold.
  local function observer_function(child)
    local summary = child.decorators ~= nil and decorator_summary(child) or nil
    if not summary or not summary.observes then return nil end
    local tests = {}
    for i, decorator in ipairs(summary.conditional) do tests[i] = holds_function(decorator) end
    local count = #tests
    if count == 1 then return tests[1] end
    return function(agent)
      for i = 1, count do
        if not tests[i](agent) then return false end
      end
      return true
    end
  end

  -- A node's closure runs the steps of a node's tick (see `tick_node`) in its own body rather than
  -- through calls: the decorators' entry checks only when the node is fresh or watches itself, the
  -- timeout, services, exit decorators and cooldown only when it has them. The composite's and the
  -- task's closures below share this shape; `generic_tick` is it for every other kind of node.

  -- The observers of a composite's children, by child index: a plain test (`plain_test`) kept as
  -- arrays to read in place, any other as a closure; false for a child that doesn't observe.
  local function child_observers(children)
    local observers = {keys = {}, values = {}, operators = {}, equal = {}, negate = {}, any = false}
    for i, child in ipairs(children) do
      local observer = observer_function(child)
      observers[i] = observer or false
      observers.any = observers.any or observer ~= nil
      local summary = observer and decorator_summary(child)
      if summary and #summary.conditional == 1 then
        local key, value, operator, equal, negate = plain_test(summary.conditional[1])
        observers.keys[i] = key or false
        observers.values[i], observers.operators[i], observers.equal[i], observers.negate[i] = value, operator, equal, negate
      else
        observers.keys[i] = false
      end
    end
    return observers
  end

  -- A selector's observers when each child that observes has one plain "==" test, not negated,
  -- on the same key, of a value a table takes as a key: that key, and by value the first child
  -- whose test holds on it, so the earlier child that takes over is found at once. nil otherwise.
  local function observer_lookup(node, observers)
    if node.type ~= "selector" or not observers.any then return nil end
    local key, first = nil, {}
    for i, child in ipairs(node.children) do
      if observers[i] then
        local summary = decorator_summary(child)
        if #summary.conditional ~= 1 then return nil end
        local own, value, _, equal, negate = plain_test(summary.conditional[1])
        if own == nil or not equal or negate or value == nil or value ~= value then return nil end
        if key ~= nil and own ~= key then return nil end
        key = own
        if first[value] == nil then first[value] = i end
      end
    end
    return key, first
  end

  -- A node's decorators when they are one plain test (`plain_test`) and nothing else: its parts.
  local function plain_entry(summary)
    if not summary or summary.count ~= 1 or #summary.conditional ~= 1 then return nil end
    return plain_test(summary.conditional[1])
  end

  -- An earlier child takes over from the one running: that one is aborted and the abort counted.
  local function take_over(agent, memory, earlier, current, position)
    abort_node(agent, current)
    agent.aborts = agent.aborts + 1
    agent.last_abort = tostring(earlier.name) .. " over " .. tostring(current.name)
    memory.position = position
  end

  -- A service whose countdown has run out, as `run_services` runs it: the new countdown.
  local function run_due_service(agent, node, entry, dt)
    local fn, name = service_function(entry)
    if fn then
      agent.where = service_where(node, name)
      local ok, err = pcall(fn, agent, type(entry) == "table" and entry or {}, dt)
      if not ok then warn(agent, err) end
    end
    return type(entry) == "table" and type(entry.interval) == "number" and entry.interval or SERVICE_INTERVAL
  end

  -- The node's service entries up to the first hole, as `run_services` goes through them.
  local function service_entries(node)
    local services = node.services
    if type(services) ~= "table" then return nil, 0 end
    local count = 0
    for _ in ipairs(services) do count = count + 1 end
    return services, count
  end

  -- The node's services (step 5) as a closure: each countdown in place.
  local function services_function(node)
    local services, count = service_entries(node)
    if not services then return nil end
    return function(agent, memory, dt)
      local countdowns = memory.services
      if not countdowns then
        countdowns = {}
        memory.services = countdowns
      end
      for i = 1, count do
        local left = (countdowns[i] or 0) - dt
        if left <= 0 then left = run_due_service(agent, node, services[i], dt) end
        countdowns[i] = left
      end
    end
  end

  -- A composite's memory emptied to be taken again: its countdown table kept, with no countdowns.
  local function empty_composite_memory(memory)
    memory.running, memory.started_at, memory.loops, memory.order, memory.position = nil, nil, nil, nil, nil
    local countdowns = memory.services
    if countdowns then
      for i = #countdowns, 1, -1 do countdowns[i] = nil end
    end
    return memory
  end

  local IN_ORDER = {selector = true, sequence = true, random = true}

  -- The children that are built-in waits with no decorators or services, by index: their node's
  -- id and where-text, false for any other child. A running one that goes on running is ticked
  -- in place by its composite, as its own closure would tick it.
  local function bare_waits(children)
    local ids, wheres = {}, {}
    for i, child in ipairs(children) do
      local bare = child.type == "wait" and child.decorators == nil and type(child.services) ~= "table"
      ids[i] = bare and child.id or false
      local name = child.name
      wheres[i] = type(name) == "string" and name or tostring(name)
    end
    return ids, wheres
  end

  -- A child composite whose running tick does nothing but go on with a running bare wait of its
  -- own: a sequence, selector or random with no observers among its children, no services and no
  -- decorators that act while it runs or when it finishes. Its id, children and bare waits; nil for
  -- any other child. Its composite ticks it in place while that wait goes on running.
  local function plain_inner(child)
    if not IN_ORDER[child.type] or type(child.services) == "table" then return nil end
    local summary = child.decorators ~= nil and decorator_summary(child) or nil
    if summary and (summary.watched or summary.timeout or summary.exits or summary.cooldown) then return nil end
    local children = child.children
    if child.type ~= "sequence" then
      for _, under in ipairs(children) do
        if observer_function(under) then return nil end
      end
    end
    local ids, wheres = bare_waits(children)
    return {id = child.id, children = children, wait_ids = ids, wait_wheres = wheres}
  end

  -- Sequence, selector and random. The services' countdowns and the observers' plain tests run in
  -- the closure's body; a service that is due and any other observer are called.
  local function in_order_tick(node, summary)
    local id, children = node.id, node.children
    local ticks, inners = {}, {}
    for i = 1, #children do
      ticks[i] = tick_function(children[i])
      inners[i] = plain_inner(children[i]) or false
    end
    local wait_ids, wait_wheres = bare_waits(children)
    local observers = child_observers(children)
    local keys, values, operators, equal, negate = observers.keys, observers.values, observers.operators,
                                                   observers.equal, observers.negate
    local sequence = node.type == "sequence"
    local observes = observers.any and not sequence
    local services, service_count = service_entries(node)
    local watched = summary and summary.watched
    local entry_key, entry_value, entry_operator, entry_equal, entry_negate = plain_entry(summary)
    local lookup_key, lookup_first = observer_lookup(node, observers)
    local timeout, exits, cooldown = summary and summary.timeout, summary and summary.exits, summary and summary.cooldown
    -- Memories of finished runs, emptied for the next: only this closure and the aborts see a
    -- composite's memory, so one that ran without loops, timeouts or cooldowns is taken again.
    local spare, kept = {}, 0
    local reusable = not (timeout or exits or cooldown)
    -- What the loop over the children stops on besides running, and the result when none stops it.
    local stop_on, otherwise = sequence and FAILURE or SUCCESS, sequence and SUCCESS or FAILURE
    -- A node with none of a timeout, exit decorators and a cooldown finishes in this body.
    local plain = reusable
    -- Step 2 for this node, as `check_entry` makes it: a lone plain test decides in place, anything
    -- else goes there. The status of a refusal, else nil.
    local function refused(agent, fresh)
      local state = entry_key and boards_state[agent.bb]
      if state then
        local current = state.values[entry_key]
        local holds
        if entry_equal then
          holds = current == entry_value
        else
          holds = entry_operator(current, entry_value) and true or false
        end
        if entry_negate then holds = not holds end
        if not holds then return refuse_entry(agent, node, fresh) end
        return nil
      end
      return check_entry(agent, node, fresh, summary)
    end
    -- The memory of a run that starts this tick: a spare one taken again, else a new one.
    local function start_run(agent, memory)
      if not memory then
        if kept > 0 then
          memory = spare[kept]
          spare[kept], kept = nil, kept - 1
          memory.running, memory.started_at, memory.loops = true, clock, 0
        else
          -- Made with room for what the node keeps, so it grows no further.
          memory = {running = true, started_at = clock, loops = 0, order = nil, position = nil, services = nil}
        end
        agent.memory[id] = memory
      else
        memory.running = true
        memory.started_at = clock
        memory.loops = 0
      end
      return memory
    end
    return function(agent, dt)
      local memory = agent.memory[id]
      if memory == nil or not memory.running then
        if summary then
          local refusal = refused(agent, true)
          if refusal then return refusal end
        end
        memory = start_run(agent, memory)
      elseif watched then
        local refusal = refused(agent, false)
        if refusal then return refusal end
      end
      if timeout and timed_out(agent, node, memory, summary) then
        abort_node(agent, node)
        agent.status[id] = FAILURE
        return FAILURE
      end
      if services then
        local countdowns = memory.services
        if not countdowns then
          countdowns = {}
          memory.services = countdowns
        end
        for i = 1, service_count do
          local left = (countdowns[i] or 0) - dt
          if left <= 0 then left = run_due_service(agent, node, services[i], dt) end
          countdowns[i] = left
        end
      end
      local order = memory.order
      if not order then
        order = child_order(node)
        memory.order = order
        memory.position = 1
      end
      local position = memory.position
      if observes and position > 1 then
        -- Observer aborts: the first earlier child whose observer holds takes over.
        local state = boards_state[agent.bb]
        local board = state and state.values
        if lookup_key and board then
          local p = lookup_first[board[lookup_key]]
          if p and p < position then
            take_over(agent, memory, children[p], children[position], p)
            position = p
          end
        else
          for p = 1, position - 1 do
            local index = order[p]
            local key = keys[index]
            local takes
            if key and board then
              local current = board[key]
              if equal[index] then
                takes = current == values[index]
              else
                takes = operators[index](current, values[index]) and true or false
              end
              if negate[index] then takes = not takes end
            else
              local observer = observers[index]
              takes = observer and observer(agent)
            end
            if takes then
              take_over(agent, memory, children[index], children[order[position]], p)
              position = p
              break
            end
          end
        end
      end
      local result = otherwise
      local last = #order
      while position <= last do
        local index = order[position]
        local wait_id = wait_ids[index]
        if wait_id then
          -- A started wait is running: its memory is made running before the wait starts.
          local waiting = agent.memory[wait_id]
          if waiting and waiting.started and task_types.wait == builtin_wait then
            local left = waiting.left - dt
            if left > 0 then
              agent.where = wait_wheres[index]
              agent.current = children[index]
              waiting.left = left
              agent.status[wait_id] = RUNNING
              local active = agent.active
              active[#active + 1] = wait_id
              result = RUNNING
              break
            end
          end
        else
          -- A running plain composite whose running bare wait goes on: both ticked here.
          local inner = inners[index]
          local memories = agent.memory
          local running = inner and memories[inner.id]
          if running and running.running then
            local at, inner_order = running.position, running.order
            local under = inner_order and at and inner_order[at]
            local inner_wait = under and inner.wait_ids[under]
            local waiting = inner_wait and memories[inner_wait]
            if waiting and waiting.started and task_types.wait == builtin_wait then
              local left = waiting.left - dt
              if left > 0 then
                agent.where = inner.wait_wheres[under]
                agent.current = inner.children[under]
                waiting.left = left
                local status, active = agent.status, agent.active
                status[inner_wait] = RUNNING
                active[#active + 1] = inner_wait
                status[inner.id] = RUNNING
                active[#active + 1] = inner.id
                result = RUNNING
                break
              end
            end
          end
        end
        local outcome = ticks[index](agent, dt)
        if outcome == RUNNING or outcome == stop_on then
          result = outcome
          break
        end
        position = memory.position + 1
        memory.position = position
        dt = 0
      end
      if not plain then
        if exits then result = apply_exit_decorators(agent, node, memory, result, summary) end
        if cooldown then return finish_node(agent, node, result, summary) end
      end
      agent.status[id] = result
      if result == RUNNING then
        local active = agent.active
        active[#active + 1] = id
        return result
      end
      local memories = agent.memory
      if plain and memories[id] == memory then
        kept = kept + 1
        spare[kept] = empty_composite_memory(memory)
      end
      memories[id] = nil
      return result
    end
  end

  -- The board of the agent when a built-in set of the node writes a fixed value the board's schema
  -- takes, so it runs in place; nil when it goes through `run_task` (which also warns of a refusal).
  local function set_board(agent, node)
    local key, value = node.key, node.value
    if node.from ~= nil or node.position_of ~= nil or type(key) ~= "string" then return nil end
    local state = boards_state[agent.bb]
    if state == nil then return nil end
    local kind = type(value)
    if kind == "string" or kind == "table" or kind == "userdata" then return nil end
    local schema = state.schema[key]
    if schema and schema.type and value ~= nil and kind ~= schema.type then return nil end
    return state
  end

  -- The set itself, as `board_set` makes it.
  local function set_in_place(agent, node, state, where)
    agent.where = where
    agent.current = node
    local key, value = node.key, node.value
    local in_team = team_key(key)
    if in_team then B.board(state.team)[in_team] = value else state.values[key] = value end
    state.changes = state.changes + 1
    return SUCCESS
  end

  -- The built-in wait's first tick, run in place when its times are plain numbers: nothing in it
  -- can fail. Anything else goes through `run_task`.
  local function start_wait(agent, node, memory, where)
    local time, random = node.time, node.random
    if not ((time == nil or type(time) == "number") and (random == nil or type(random) == "number")) then
      return run_task(agent, node, memory, 0)
    end
    agent.where = where
    agent.current = node
    memory.started = true
    local left = (time or 1) + (random and random * math.random() or 0)
    memory.left = left
    if left <= 0 then return SUCCESS end
    return RUNNING
  end

  -- A task: the built-in wait and set run in place, every other task type through `run_task`.
  -- A set with no decorators or services finishes in its first tick without a memory of its own.
  local function task_tick(node, summary, services)
    local id, kind, name = node.id, node.type, node.name
    local where = type(name) == "string" and name or tostring(name)
    local bare = not summary and not services
    local watched = summary and summary.watched
    local timeout, exits, cooldown = summary and summary.timeout, summary and summary.exits, summary and summary.cooldown
    -- Memories of finished runs of the built-in wait, emptied for the next: only the wait's own
    -- functions see them, and they keep nothing but the time left.
    local spare, kept = {}, 0
    local reusable = not (timeout or exits or cooldown)
    return function(agent, dt)
      local def = task_types[kind]
      local memory = agent.memory[id]
      if def == builtin_set and bare and memory == nil then
        local state = set_board(agent, node)
        if state then
          set_in_place(agent, node, state, where)
          agent.status[id] = SUCCESS
          return SUCCESS
        end
      end
      local fresh = not (memory and memory.running)
      if summary and (fresh or watched) then
        local refused = check_entry(agent, node, fresh, summary)
        if refused then return refused end
      end
      if not memory then
        if kept > 0 then
          memory = spare[kept]
          spare[kept], kept = nil, kept - 1
          memory.running, memory.started_at, memory.loops = true, clock, 0
        else
          -- Made with room for a task's own fields, so it grows no further.
          memory = {running = true, started_at = clock, loops = 0, started = nil, left = nil}
        end
        agent.memory[id] = memory
      elseif fresh then
        memory.running = true
        memory.started_at = clock
        memory.loops = 0
      end
      if timeout and timed_out(agent, node, memory, summary) then
        abort_node(agent, node)
        agent.status[id] = FAILURE
        return FAILURE
      end
      if services then services(agent, memory, dt) end
      local result
      if def == builtin_wait and memory.started then
        agent.where = where
        agent.current = node
        local left = memory.left - dt
        memory.left = left
        result = left <= 0 and SUCCESS or RUNNING
      elseif def == builtin_wait then
        result = start_wait(agent, node, memory, where)
      else
        local state = def == builtin_set and not memory.started and set_board(agent, node)
        if state then
          memory.started = true
          result = set_in_place(agent, node, state, where)
        else
          result = run_task(agent, node, memory, dt)
        end
      end
      if exits then result = apply_exit_decorators(agent, node, memory, result, summary) end
      if cooldown then return finish_node(agent, node, result, summary) end
      agent.status[id] = result
      if result == RUNNING then
        local active = agent.active
        active[#active + 1] = id
        return result
      end
      local memories = agent.memory
      if reusable and def == builtin_wait and memories[id] == memory then
        memory.running, memory.started_at, memory.loops, memory.started, memory.left = nil, nil, nil, nil, nil
        kept = kept + 1
        spare[kept] = memory
      end
      memories[id] = nil
      return result
    end
  end

  -- Parallels, subtrees, state trees and states: the same steps around `run_work`.
  local function generic_tick(node, summary, services)
    local id = node.id
    local watched = summary and summary.watched
    local timeout, exits, cooldown = summary and summary.timeout, summary and summary.exits, summary and summary.cooldown
    return function(agent, dt)
      local memory = agent.memory[id]
      local fresh = not (memory and memory.running)
      if summary and (fresh or watched) then
        local refused = check_entry(agent, node, fresh, summary)
        if refused then return refused end
      end
      if not memory then
        memory = {}
        agent.memory[id] = memory
      end
      if fresh then
        memory.running = true
        memory.started_at = clock
        memory.loops = 0
      end
      if timeout and timed_out(agent, node, memory, summary) then
        abort_node(agent, node)
        agent.status[id] = FAILURE
        return FAILURE
      end
      if services then services(agent, memory, dt) end
      local result = run_work(agent, node, memory, dt)
      if exits then result = apply_exit_decorators(agent, node, memory, result, summary) end
      return finish_node(agent, node, result, summary)
    end
  end

  local NOT_TASKS = {parallel = true, subtree = true, state_tree = true, state = true}

  build_tick = function(node)
    local summary = node.decorators ~= nil and decorator_summary(node) or nil
    local services = services_function(node)
    local kind = node.type
    if IN_ORDER[kind] then return in_order_tick(node, summary) end
    if NOT_TASKS[kind] then return generic_tick(node, summary, services) end
    return task_tick(node, summary, services)
  end
end

tick_function = function(node)
  local fn = node_ticks[node]
  if fn then return fn end
  -- Held before it is built, so a graph whose tree reaches this node again meets it.
  node_ticks[node] = function(agent, dt) return node_ticks[node](agent, dt) end
  fn = build_tick(node)
  node_ticks[node] = fn
  return fn
end

tick_node = function(agent, node, dt)
  local fn = node_ticks[node] or tick_function(node)
  return fn(agent, dt)
end
B._tick_node = tick_node
B._abort_node = abort_node

---------------------------------------------------------------------------------------------------
-- State trees

local MAX_HISTORY = 40

local function add_history(agent, entry)
  local history = agent.history
  history[#history + 1] = entry
  while #history > MAX_HISTORY do table.remove(history, 1) end
end

local function work_nodes(state)
  local work = {}
  if state.tree then work[1] = state.tree end
  for _, task in ipairs(state.tasks or {}) do work[#work + 1] = task end
  return work
end

-- An action text is compiled once per graph and agent name, not at every entry.
local function action_function(agent, text)
  local graph = agent.graph or {}
  graph._actions = graph._actions or {}
  local key = tostring(agent.name) .. "\0" .. text
  local cached = graph._actions[key]
  if cached then return cached end
  local compile = behaviour_compile
  if type(compile) ~= "function" then return nil, "no compiler" end
  local fn, err = compile("local _ENV = ...; " .. text, "=" .. tostring(agent.name) .. " action")
  if fn then graph._actions[key] = fn end
  return fn, err
end

local run_action

local function run_action_steps(agent, steps)
  for _, step in ipairs(steps) do
    local def = type(step) == "table" and B._task_types[step.type]
    if type(def) == "table" then
      if def.start then pcall(def.start, agent, step, {}) end
    elseif type(step) == "table" and step.type ~= nil then
      -- An unregistered typed step would name itself as its only step again.
      warn(agent, ("no task type \"%s\" (behaviour.task_type)"):format(tostring(step.type)))
    else
      run_action(agent, step)
    end
  end
end

run_action = function(agent, action)
  local kind = type(action)
  if kind == "function" then
    local ok, err = pcall(action, agent.obj, agent.bb, agent)
    if not ok then warn(agent, err) end
  elseif kind == "string" then
    local fn, err = action_function(agent, action)
    if fn then
      local ok, run_error = call_text(agent, fn, condition_env(agent))
      if not ok then warn(agent, run_error) end
    else
      warn(agent, err)
    end
  elseif kind == "table" then
    if action.type ~= nil then
      run_action_steps(agent, {action})
    elseif action[1] ~= nil then
      run_action_steps(agent, action)
    else
      for key, value in pairs(action) do agent.bb.set(key, read_value(agent, value)) end
    end
  end
end
B._run_action = run_action

local function enter_state(agent, active, state)
  agent.done[state.id] = nil
  for _, work in ipairs(work_nodes(state)) do agent.work_done[work.id] = nil end
  active[#active + 1] = state
  agent.entered_at[state.id] = clock
  agent.state_entries = agent.state_entries + 1
  run_action(agent, state.enter)
  add_history(agent, {t = clock, enter = state.path})
end

-- A state's initial child: its `initial` by name or path, else one marked initial, else the first.
local function initial_child(state)
  local children = state.states or {}
  if type(state.initial) == "string" then
    for _, child in ipairs(children) do
      if child.name == state.initial or child.path == state.initial then return child end
    end
  end
  for _, child in ipairs(children) do
    if child.initial == true then return child end
  end
  return children[1]
end

local function enter_chain(agent, active, chain, from)
  for i = from, #chain do enter_state(agent, active, chain[i]) end
  while true do
    local leaf = active[#active]
    local child = leaf and initial_child(leaf)
    if not child then break end
    enter_state(agent, active, child)
  end
end

local function leave_to(agent, active, depth)
  while #active > depth do
    local state = table.remove(active)
    for _, work in ipairs(work_nodes(state)) do abort_node(agent, work) end
    agent.memory[state.id] = nil
    agent.done[state.id] = nil
    run_action(agent, state.exit)
    add_history(agent, {t = clock, exit = state.path})
  end
end

-- The states from the tree's top level down to the state; nil when it isn't in that tree.
local function chain_of(tree, state)
  local chain = {}
  local at = state
  while at and at ~= tree do
    if at.type == "state" then table.insert(chain, 1, at) end
    at = at.parent
  end
  if at ~= tree then return nil end
  return chain
end

local function find_in_tree(agent, tree, text)
  local lookup = tree.own_states or agent.graph
  local state = find_state(lookup, text)
  if state and chain_of(tree, state) then return state end
  return nil
end

local function tree_initial(agent, tree)
  if type(tree.initial) == "string" then
    local named = find_in_tree(agent, tree, tree.initial)
    if named then return named end
  end
  return initial_child(tree)
end

local function go_to(agent, tree, active, target, reason)
  local chain = chain_of(tree, target)
  local limit = math.min(#active, #chain) - 1
  local kept = 0
  while kept < limit and active[kept + 1] == chain[kept + 1] do kept = kept + 1 end
  leave_to(agent, active, kept)
  enter_chain(agent, active, chain, kept + 1)
  agent.transitions = agent.transitions + 1
  agent.last_transition = reason .. " -> " .. target.path
end

local function transition_fires(agent, state, transition)
  if transition.on ~= nil and agent.events_now[transition.on] == nil then return false end
  local complete = transition.on_complete
  if complete ~= nil then
    local done = agent.done[state.id]
    if not done or (complete ~= "done" and complete ~= done) then return false end
  end
  if transition.after ~= nil then
    local after = read_value(agent, transition.after)
    if type(after) ~= "number" or clock - (agent.entered_at[state.id] or clock) < after then return false end
  end
  local condition = transition.when
  if condition == nil then condition = transition.condition end
  if condition ~= nil and not test_condition(agent, condition) then return false end
  if transition.key ~= nil then
    local operator = OPERATORS[transition.op or "set"]
    if not operator or not operator(bb_get(agent, transition.key), read_value(agent, transition.value)) then return false end
  end
  return true
end

-- Leaf up, each state's transitions in order: the first that fires moves the tree.
local function check_transitions(agent, tree, active)
  for i = #active, 1, -1 do
    local state = active[i]
    for _, transition in ipairs(type(state.transitions) == "table" and state.transitions or {}) do
      if type(transition) == "table" and transition_fires(agent, state, transition) then
        local target = find_in_tree(agent, tree, transition.to)
        if not target then
          warn(agent, ("%s: no state \"%s\""):format(state.path, tostring(transition.to)))
          return false
        end
        local reason = state.path
        if transition.on ~= nil then reason = reason .. " [" .. tostring(transition.on) .. "]" end
        go_to(agent, tree, active, target, reason)
        return true
      end
    end
  end
  return false
end

local function run_state_work(agent, state, dt)
  agent.status[state.id] = RUNNING
  agent.active[#agent.active + 1] = state.id
  run_services(agent, state, node_memory(agent, state), dt)
  if agent.done[state.id] then return end
  local work = work_nodes(state)
  if #work == 0 then return end
  local running, failed = false, false
  for _, node in ipairs(work) do
    local result = agent.work_done[node.id]
    if result == nil then
      result = tick_node(agent, node, dt)
      if result ~= RUNNING then agent.work_done[node.id] = result end
    end
    if result == RUNNING then running = true elseif result == FAILURE then failed = true end
  end
  if not running then agent.done[state.id] = failed and FAILURE or SUCCESS end
end

local MAX_TRANSITION_CHECKS = 4

run_state_node = function(agent, tree, memory, dt)
  local active = memory.active_states
  if not active or #active == 0 then
    active = {}
    memory.active_states = active
    local initial = tree_initial(agent, tree)
    if not initial then return FAILURE end
    enter_chain(agent, active, chain_of(tree, initial), 1)
  end
  for _ = 1, MAX_TRANSITION_CHECKS do
    if not check_transitions(agent, tree, active) then break end
  end
  local now = {}
  for i, state in ipairs(active) do now[i] = state end
  for _, state in ipairs(now) do run_state_work(agent, state, dt) end
  check_transitions(agent, tree, active)
  local leaf = active[#active]
  if agent.graph and tree == agent.graph.root then agent.leaf_path = leaf and leaf.path or nil end
  if leaf and leaf.final then return agent.done[leaf.id] or SUCCESS end
  return RUNNING
end

leave_states = function(agent, tree)
  local memory = agent.memory[tree.id]
  if memory and memory.active_states then leave_to(agent, memory.active_states, 0) end
end
B._exit_all = leave_states

---------------------------------------------------------------------------------------------------
-- Built-in tasks

local WALK_SPEED, RUN_SPEED = 1.5, 3.5

local function distance(a, b)
  local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
  return math.sqrt(dx * dx + dy * dy + dz * dz)
end

local function member(obj, name)
  local ok, value = pcall(function() return obj[name] end)
  if ok then return value end
  return nil
end

local function position_of(obj)
  return member(obj, "position")
end

local function valid(obj)
  return member(obj, "valid") and true or false
end

local function target_position(agent, node)
  local given = node.to
  if given == nil then given = node.target end
  return read_position(agent, given)
end

B.task_type("wait", {
  start = function(agent, node, memory)
    local time = read_value(agent, node.time)
    local random = read_value(agent, node.random)
    memory.left = (type(time) == "number" and time or 1) + (type(random) == "number" and random * math.random() or 0)
  end,
  tick = function(agent, node, memory, dt)
    memory.left = memory.left - dt
    if memory.left <= 0 then return SUCCESS end
    return RUNNING
  end,
})

local function set_move_speed(agent, node)
  local speed = read_value(agent, node.speed)
  if type(speed) == "number" then
    agent.obj.nav_speed = speed
  elseif node.run ~= nil then
    agent.obj.nav_speed = read_value(agent, node.run) and (agent.run_speed or RUN_SPEED) or (agent.walk_speed or WALK_SPEED)
  end
end

local function within(obj, goal, radius)
  local at = position_of(obj)
  return at ~= nil and distance(at, goal) <= radius
end

-- An engine object without a navigation agent can't walk, and its `arrived` reads true: the task
-- fails rather than "arrive" where it stands, and says why once for each agent.
local function lacks_agent(agent)
  if member(agent.obj, "has_agent") ~= false then return false end
  if not agent.warned_no_agent then
    agent.warned_no_agent = true
    warn(agent, "move_to: no agent: add kx_ai_agent or add_agent{}")
  end
  return true
end

B.task_type("move_to", {
  start = function(agent, node, memory)
    if lacks_agent(agent) then return FAILURE end
    local goal = target_position(agent, node)
    if goal == nil then return FAILURE end
    set_move_speed(agent, node)
    local radius = read_value(agent, node.radius)
    memory.goal, memory.radius, memory.timer = goal, type(radius) == "number" and radius or 0.6, 0
    if within(agent.obj, goal, memory.radius) then return SUCCESS end
    agent.obj:move_to(goal)
  end,
  tick = function(agent, node, memory, dt)
    local obj = agent.obj
    memory.timer = memory.timer + dt
    if node.follow and memory.timer > 0.5 then
      local now = target_position(agent, node)
      if now ~= nil and distance(now, memory.goal) > 1 then
        memory.goal = now
        obj:move_to(now)
      end
      memory.timer = 0
    end
    if within(obj, memory.goal, memory.radius) then
      obj:stop()
      return SUCCESS
    end
    if member(obj, "arrived") then return SUCCESS end
    if not node.follow and not member(obj, "moving") and memory.timer > 1.5 then return FAILURE end
    return RUNNING
  end,
  abort = function(agent)
    if valid(agent.obj) then agent.obj:stop() end
  end,
})

local function heading_between(from, to)
  return math.deg(math.atan(-(to.x - from.x), to.y - from.y))
end

local function face_heading(agent, target)
  local body_turn = member(agent.obj, "body_turn")
  return heading_between(position_of(agent.obj), target) - (type(body_turn) == "number" and body_turn or 0)
end

local function turn_towards(current, target, step)
  local d = (target - current + 180) % 360 - 180
  if math.abs(d) <= step then return target end
  return current + (d > 0 and step or -step)
end

B.task_type("face", {
  start = function(agent, node, memory)
    local target = target_position(agent, node)
    if target == nil then return FAILURE end
    local obj = agent.obj
    if member(obj, "moving") then obj:stop() end
    memory.target = face_heading(agent, target)
    memory.current = obj.rotation.z
    memory.timer = 0
  end,
  tick = function(agent, node, memory, dt)
    local obj = agent.obj
    memory.timer = memory.timer + dt
    if node.follow ~= false then
      local target = target_position(agent, node)
      if target ~= nil then memory.target = face_heading(agent, target) end
    end
    local speed = read_value(agent, node.speed)
    memory.current = turn_towards(memory.current, memory.target, (type(speed) == "number" and speed or 360) * dt)
    local rotation = obj.rotation
    obj.rotation = make_vector(rotation.x, rotation.y, memory.current)
    if memory.current == memory.target and (not member(obj, "moving") or memory.timer > 1.5) then return SUCCESS end
    return RUNNING
  end,
})

B.task_type("play", {
  start = function(agent, node, memory)
    local clip = read_value(agent, node.animation)
    if clip == nil then clip = read_value(agent, node.clip) end
    if clip == nil then return FAILURE end
    local obj = agent.obj
    local loop = node.loop and true or false
    obj:play_animation(clip, {loop = loop, fade = node.fade or 0.2, speed = node.speed or 1})
    memory.clip, memory.loop = clip, loop
    local time = read_value(agent, node.time)
    if type(time) == "number" then
      memory.left = time
    elseif loop then
      return SUCCESS
    else
      local length = member(obj, "animation_length") and obj:animation_length(clip) or 0
      memory.left = type(length) == "number" and length or 0
    end
  end,
  tick = function(agent, node, memory, dt)
    memory.left = memory.left - dt
    if memory.left <= 0 then return SUCCESS end
    return RUNNING
  end,
  abort = function(agent, node, memory)
    if memory.loop and valid(agent.obj) then agent.obj:stop_animation(memory.clip, 0.2) end
  end,
})

local function countdown_tick(agent, node, memory, dt)
  memory.left = memory.left - dt
  if memory.left <= 0 then return SUCCESS end
  return RUNNING
end

B.task_type("say", {
  start = function(agent, node, memory)
    local line = read_value(agent, node.line)
    if line == nil then line = read_value(agent, node.text) end
    local obj = agent.obj
    if line == nil or not member(obj, "say") then return FAILURE end
    obj:say(line, {to = read_value(agent, node.to), priority = node.priority or 1})
    local time = read_value(agent, node.time)
    memory.left = type(time) == "number" and time or 0.6 + 0.06 * #tostring(line)
  end,
  tick = countdown_tick,
})

B.task_type("bark", {
  start = function(agent, node)
    if type(barks) ~= "table" then return FAILURE end
    local event = read_value(agent, node.event)
    if event == nil then event = read_value(agent, node.bark) end
    local said
    if node.to ~= nil then
      said = barks.trigger(agent.obj, event, {to = read_value(agent, node.to)})
    else
      said = barks.trigger(agent.obj, event)
    end
    if not said and node.required then return FAILURE end
    return SUCCESS
  end,
})

builtin_wait = B._task_types.wait

B.task_type("set", {
  start = function(agent, node)
    local value = read_value(agent, node.value)
    if node.from ~= nil then value = read_value(agent, node.from) end
    if node.position_of ~= nil then value = read_position(agent, node.position_of) end
    agent.bb.set(node.key, value)
    return SUCCESS
  end,
})

builtin_set = B._task_types.set

B.task_type("log", {
  start = function(agent, node)
    warn(agent, tostring(read_value(agent, node.text)))
    return SUCCESS
  end,
})

local function global_path(name)
  local at = _G
  for part in name:gmatch("[^.]+") do
    if type(at) ~= "table" then return nil end
    at = at[part]
  end
  return type(at) == "function" and at or nil
end

local function call_function(agent, fn)
  if type(fn) == "function" then return fn end
  if type(fn) ~= "string" then return nil end
  if type(agent.functions[fn]) == "function" then return agent.functions[fn] end
  local global = global_path(fn)
  if global then return global end
  local obj = agent.obj
  if member(obj, "call") then
    return function(_, _, _, ...) return obj:call(fn, ...) end
  end
  return nil
end

local function call_result(result)
  if result == RUNNING then return RUNNING end
  if result == false or result == FAILURE then return FAILURE end
  return SUCCESS
end

local function run_call(agent, node, memory, dt)
  local ok, result = pcall(memory.fn, agent.obj, agent.bb, agent, read_value(agent, node.args), dt)
  if not ok then
    warn(agent, result)
    return FAILURE
  end
  return call_result(result)
end

B.task_type("call", {
  start = function(agent, node, memory)
    memory.fn = call_function(agent, node.fn)
    if not memory.fn then
      warn(agent, ("no function \"%s\""):format(tostring(node.fn)))
      return FAILURE
    end
    local result = run_call(agent, node, memory, nil)
    if result ~= RUNNING then return result end
  end,
  tick = run_call,
})

local function combat_brain(agent)
  local obj = agent.obj
  local brain = obj:combat()
  if brain == nil then brain = obj:combat(agent.combat_opts or {team = agent.team or "enemies"}) end
  return brain
end

local function fight(brain, memory)
  brain.passive = false
  if brain.state ~= "combat" then brain:engage() end
  memory.timer = 0
end

local TACTICS = {
  calm = function(agent, node, memory, brain) brain:calm() return SUCCESS end,
  alert = function(agent, node, memory, brain)
    local at = read_position(agent, node.at == nil and "$threat" or node.at)
    if at == nil then return FAILURE end
    brain.passive = false
    brain:alert(at)
    return SUCCESS
  end,
  engage = function(agent, node, memory, brain) brain:engage() return SUCCESS end,
  hold = function(agent, node, memory, brain)
    brain:set({cover = false})
    fight(brain, memory)
  end,
}

B.task_type("combat", {
  start = function(agent, node, memory)
    if not member(agent.obj, "combat") then return FAILURE end
    local brain = combat_brain(agent)
    if brain == nil then return FAILURE end
    memory.brain = brain
    local tactic = TACTICS[node.tactic or "fight"]
    if tactic then return tactic(agent, node, memory, brain) end
    fight(brain, memory)
  end,
  tick = function(agent, node, memory, dt)
    local brain = memory.brain
    if brain == nil or not brain.alive then return FAILURE end
    memory.timer = (memory.timer or 0) + dt
    if brain.state == "combat" then return RUNNING end
    if memory.timer > 0.5 then return SUCCESS end
    return RUNNING
  end,
  abort = function(agent, node, memory)
    local brain = memory.brain
    if brain and brain.alive and node.calm_on_abort ~= false then brain:calm() end
  end,
})

---------------------------------------------------------------------------------------------------
-- Built-in services

local ALERTED = {alert = true, investigate = true, search = true}

B.service("combat_sense", function(agent)
  local obj = agent.obj
  if not member(obj, "combat") then return end
  local brain = obj:combat()
  if brain == nil then return end
  local bb = agent.bb
  bb.set("fighting", brain.state == "combat")
  bb.set("alerted", ALERTED[brain.state] == true)
  bb.set("health", brain.health)
  bb.set("cover", brain.cover ~= nil)
  local threat = brain.threat
  if threat == nil then threat = brain.alert_pos end
  if threat == nil then threat = brain.last_known end
  bb.set("threat", threat)
  local at = position_of(obj)
  local threat_at = threat ~= nil and read_position(agent, threat) or nil
  bb.set("distance", at and threat_at and distance(at, threat_at) or nil)
end)

B.service("distance", function(agent, service)
  local at, to = position_of(agent.obj), read_position(agent, service.to)
  agent.bb.set(service.key or "distance", at and to and distance(at, to) or nil)
end)

B.service("player_near", function(agent, service)
  local radius = type(service.radius) == "number" and service.radius or 8
  local at, there = position_of(agent.obj), player.position
  agent.bb.set(service.key or "player_near", at ~= nil and there ~= nil and distance(at, there) <= radius)
end)

local function horizontal_speed()
  local v = player.velocity
  if v == nil then return 0 end
  return math.sqrt(v.x * v.x + v.y * v.y)
end

local function crouching()
  return type(player_crouching) == "function" and player_crouching() == true
end

local function sight_range(service, there)
  local range = type(service.radius) == "number" and service.radius or 40
  if type(perception) == "table" and type(perception.light) == "function" then
    range = range * (0.35 + 0.65 * (perception.light(there) or 1))
  end
  if type(perception) == "table" and type(perception.fog) == "function" then
    local density = perception.fog()
    if type(density) == "number" and density > 0 then range = math.min(range, 3 / density) end
  end
  if crouching() then range = range * 0.6 end
  local speed = horizontal_speed()
  if speed < 0.3 then range = range * 0.8 elseif speed > 6 then range = range * 1.25 end
  return range
end

local function in_view_cone(obj, d, fov)
  local forward = obj.forward
  local fx, fy, dx, dy = forward.x, forward.y, d.x, d.y
  local fl, dl = math.sqrt(fx * fx + fy * fy), math.sqrt(dx * dx + dy * dy)
  if fl <= 0.01 or dl <= 0.01 then return true end
  return (fx * dx + fy * dy) / (fl * dl) >= math.cos(math.rad(fov / 2))
end

local function ray_clear(from, to, options)
  local length = distance(from, to)
  local direction = make_vector((to.x - from.x) / length, (to.y - from.y) / length, (to.z - from.z) / length)
  local hit = raycast(from, direction, length, options)
  if not hit then return true end
  local at = type(hit) == "table" and (hit.position or hit.point) or nil
  local far = type(hit) == "table" and hit.distance or (at and distance(from, at))
  return type(far) == "number" and far > length - 0.5
end

local function eye_of(obj, service)
  if service.eye == nil and member(obj, "eye_position") then
    local eye, found = obj:eye_position()
    if found and eye then return eye end
  end
  local at = position_of(obj)
  return make_vector(at.x, at.y, at.z + (type(service.eye) == "number" and service.eye or 1.6))
end

local function sees(agent, service, at, there)
  local d = make_vector(there.x - at.x, there.y - at.y, there.z - at.z)
  local dist = math.sqrt(d.x * d.x + d.y * d.y + d.z * d.z)
  if dist > sight_range(service, there) then return false end
  local fov = type(service.fov) == "number" and service.fov or 120
  if dist > 1.5 and not in_view_cone(agent.obj, d, fov) then return false end
  local eye = eye_of(agent.obj, service)
  local chest = make_vector(there.x, there.y, there.z + (crouching() and 0.85 or 1.3))
  return ray_clear(eye, chest, {ignore = agent.obj, mask = {"static", "dynamic", "kinematic"}})
end

B.service("sees_player", function(agent, service)
  local key = service.key or "sees_player"
  local at, there = position_of(agent.obj), player.position
  local seen = sees(agent, service, at, there)
  agent.bb.set(key, seen)
  if seen then agent.bb.set(key .. "_at", there) end
end)

local function hearing_range(service)
  local speed = horizontal_speed()
  if speed <= 0.4 then return 0 end
  local range = (type(service.radius) == "number" and service.radius or 12) * (speed > 6 and 1.8 or 1)
  if crouching() then range = range * 0.35 end
  return range
end

B.service("hears_player", function(agent, service)
  local key = service.key or "hears_player"
  local at, there = position_of(agent.obj), player.position
  local range = hearing_range(service)
  local dist = distance(at, there)
  local heard = range > 0 and dist <= range
  if heard and dist > range / 2 then
    heard = ray_clear(make_vector(at.x, at.y, at.z + 1.5), make_vector(there.x, there.y, there.z + 0.5),
                      {ignore = agent.obj, mask = {"static"}})
  end
  agent.bb.set(key, heard)
  if heard then agent.bb.set(key .. "_at", there) end
end)

B.service("clock", function(agent, service)
  if type(time_of_day) ~= "table" then return end
  local hour = time_of_day.hour
  if type(hour) == "function" then hour = hour() end
  if hour ~= nil then agent.bb.set(service.key or "hour", hour) end
end)

---------------------------------------------------------------------------------------------------
-- Agents

local function compiled_graph(graph)
  if type(graph) == "string" then
    local found = B._graphs[graph]
    if not found then error(("behaviour: no graph \"%s\""):format(graph)) end
    return found, graph
  end
  if type(graph) == "table" and not graph.compiled then
    graph = compile_graph(graph, type(graph.name) == "string" and graph.name or "graph")
    mark_owner(graph)
  end
  return graph, nil
end

local function clear_node_tables(agent)
  agent.memory, agent.status, agent.active, agent.cooldowns = {}, {}, {}, {}
  agent.done, agent.work_done, agent.entered_at = {}, {}, {}
  agent.current, agent.leaf_path = nil, nil
end

take_graph = function(agent, graph, name)
  if agent.graph and agent.graph.root then abort_node(agent, agent.graph.root) end
  clear_node_tables(agent)
  agent.graph = graph
  if name ~= nil then agent.graph_name = name end
  merge_schema(agent.bb, graph)
end

local agent_methods = {}
local AGENT = {__index = agent_methods}

function agent_methods:set_graph(graph)
  local compiled, name = compiled_graph(graph)
  take_graph(self, compiled, name)
end

function agent_methods:send(event, data)
  if data == nil then data = true end
  self.events_next[event] = data
  self._sent = true
end

function agent_methods:pause(on)
  self.paused = on ~= false
end

function agent_methods:active_node(name)
  local nodes = self.graph and self.graph.nodes or {}
  for _, id in ipairs(self.active) do
    if nodes[id] and nodes[id].name == name then return true end
  end
  return false
end

local function find_agent(obj)
  for _, agent in ipairs(agents) do
    if agent.obj == obj then return agent end
  end
  return nil
end

function agent_methods:stop()
  if not self.alive then return end
  self.alive = false
  if self.graph and self.graph.root then abort_node(self, self.graph.root) end
  for i, agent in ipairs(agents) do
    if agent == self then
      table.remove(agents, i)
      break
    end
  end
  if B.debug_agent == self then B.debug_agent = nil end
end

local function write_blackboard(agent, values)
  if type(values) ~= "table" then return end
  for key, value in pairs(values) do agent.bb.set(key, value) end
end

local function start_agent(obj, graph, options)
  local compiled, name = compiled_graph(graph)
  local agent = setmetatable(new_agent(obj, options), AGENT)
  take_graph(agent, compiled, name)
  write_blackboard(agent, type(options) == "table" and options.blackboard)
  agents[#agents + 1] = agent
  return agent
end

-- Set by replication: the remote view of an object's agent on a client.
local remote_view = function() return nil end

local function is_client()
  if type(net) ~= "table" or type(net.is_client) ~= "function" then return false end
  local ok, client = pcall(net.is_client)
  return ok and client == true
end

function B.attach(obj, graph, options)
  local agent = find_agent(obj)
  if graph == false then
    if agent then agent:stop() end
    return nil
  end
  if graph == nil then
    if agent then return agent end
    if is_client() then return remote_view(obj) end
    return nil
  end
  if is_client() then return remote_view(obj) end
  if agent then
    agent:set_graph(graph)
    write_blackboard(agent, type(options) == "table" and options.blackboard)
    return agent
  end
  local ok, result = pcall(start_agent, obj, graph, options)
  if ok then return result end
  local name = "?"
  pcall(function() name = tostring(obj.name) end)
  print("behaviour: " .. name .. ": " .. tostring(result))
  return nil
end

if type(Entity) == "table" then
  Entity.behaviour = function(obj, graph, options) return B.attach(obj, graph, options) end
end

B.agents = agents
B.agent = find_agent

function B.time()
  return clock
end

---------------------------------------------------------------------------------------------------
-- The frame

local function field_of(obj, key)
  return obj[key]
end

local function object_valid(obj)
  local ok, valid = pcall(field_of, obj, "valid")
  return ok and valid and true or false
end

local function root_finished(agent, result)
  agent.finished = agent.finished + 1
  agent.last_result = result
  -- What finished has removed its own memory: a new table only when something is left.
  if agent.graph.kind == "tree" and next(agent.memory) ~= nil then
    agent.memory = {}
  end
end

-- This tick's events: the inbox swapped in when something was sent or the last tick had events
-- (a tick with none keeps its empty tables). `_sent` stays set after a tick with events, so the
-- next one takes them away.
local function take_events(agent)
  local now = agent.events_now
  if next(agent.events_next) ~= nil or next(now) ~= nil then
    now = agent.events_next
    agent.events_now, agent.events_next = now, {}
  end
  agent._sent = next(now) ~= nil
end

-- An error in the root's tick: the agent is warned of it and its root counts as failed.
local function fail_tick(agent, root, err)
  B._running = nil
  agent.acc = 0
  warn(agent, err)
  agent.status[root.id] = FAILURE
end

local function is_valid(agent)
  local obj = agent.obj
  if obj ~= nil and obj == agent._entity then return obj.valid end
  local ok, valid = pcall(field_of, obj, "valid")
  return ok and valid
end

-- Whether the agent's object waits for its layer (`layer_active` false; a read that raises counts
-- as not).
local function layer_waits(agent)
  local obj = agent.obj
  if obj ~= nil and obj == agent._entity then return obj.layer_active == false end
  local ok, active = pcall(field_of, obj, "layer_active")
  return ok and active == false
end

-- The engine's reads of its own objects for the frame, given to this chunk by the engine alone
-- (BindBehaviourScripts): the list copied with the objects' `valid` read, and an object's wait for
-- its layer. Without them the frame reads the objects' members itself.
local check_objects, object_waits = ...
if type(check_objects) ~= "function" or type(object_waits) ~= "function" then check_objects, object_waits = nil, nil end

-- The agent whose root is being ticked by `run_agents`, its root and its place in the list.
local root_agent, root_node, root_at = nil, nil, 0

-- The agents of the list from `from` on: each live, unpaused agent whose object's layer doesn't
-- wait gathers its time and ticks when its interval has passed. The roots' ticks are unprotected:
-- `run_frame` protects the whole loop and resumes it after an agent whose root failed.
-- A tick, written out here since it runs for every agent every frame: the countdown again, the
-- events, the active list emptied, the counters and the agent running; the gathered time given to
-- its root; then a finished tree starts again from its root next tick.
local function run_agents(list, from, count, dt)
  for i = from, count do
    local agent = list[i]
    if agent.alive and not agent.paused then
      local waits = object_waits and object_waits(agent.obj)
      if waits == nil then waits = layer_waits(agent) end
      if not waits then
        local wait, acc = agent.wait - dt, agent.acc + dt
        agent.acc = acc
        if wait <= 0 then
          agent.wait = agent.interval
          if agent._sent then take_events(agent) end
          local active = agent.active
          for k = #active, 1, -1 do active[k] = nil end
          agent.ticks = agent.ticks + 1
          agent.last_dt = acc
          agent.current = nil
          B._running = agent
          local root = agent.graph.root
          root_agent, root_node, root_at = agent, root, i
          local result = (node_ticks[root] or tick_function(root))(agent, acc)
          root_agent = nil
          B._running = nil
          agent.acc = 0
          if result ~= RUNNING then root_finished(agent, result) end
        else
          agent.wait = wait
        end
      end
    end
  end
end

-- Step 5 of the frame over the list: an error in a root fails that agent's tick only, as a
-- protected call around each root would; any other error goes on to the caller.
local function run_frame(list, count, dt)
  local from = 1
  while from <= count do
    local ok, err = pcall(run_agents, list, from, count, dt)
    if ok then return end
    local agent = root_agent
    if agent == nil then error(err, 0) end
    root_agent = nil
    fail_tick(agent, root_node, err)
    from = root_at + 1
  end
end

local function root_states(agent)
  local root = agent.graph and agent.graph.root
  local memory = root and agent.memory[root.id]
  return memory and memory.active_states or nil
end

function agent_methods:state()
  if self.graph and self.graph.kind == "state_tree" then
    local active = root_states(self)
    if active and #active > 0 then return active[#active].path end
    return self.leaf_path
  end
  return self.current and self.current.name or nil
end

function agent_methods:in_state(path)
  for _, state in ipairs(root_states(self) or {}) do
    if state.path == path or state.name == path then return true end
  end
  return false
end

function agent_methods:exit_states(tree)
  leave_states(self, tree)
end

---------------------------------------------------------------------------------------------------
-- The level's graphs and agents, and replication

local started_level = nil
local publish_countdown = 0
local PUBLISH_INTERVAL = 0.25
B.published = B.published or 0

local function net_answers(name)
  if type(net) ~= "table" then return false end
  local answer = net[name]
  if type(answer) == "function" then
    local ok, result = pcall(answer)
    return ok and result == true
  end
  return answer == true
end

local function id_text(id)
  return tostring(math.tointeger(id) or id)
end

local function net_key(obj)
  local id = member(obj, "net_id")
  if type(id) ~= "number" or id == 0 then return nil end
  return "behaviour:" .. id_text(id)
end

-- Whole dot-separated parts: Fight is in Town.Fight.Cover, Fig is not.
local function state_has(state, path)
  if type(state) ~= "string" or type(path) ~= "string" then return false end
  return ("." .. state .. "."):find("." .. path .. ".", 1, true) ~= nil
end

remote_view = function(obj)
  if type(net) ~= "table" or type(net.get) ~= "function" then return nil end
  local key = net_key(obj)
  if not key then return nil end
  local first = net.get(key)
  if type(first) ~= "table" then return nil end
  local function now()
    local value = net.get(key)
    return type(value) == "table" and value or {}
  end
  return {
    remote = true,
    graph = {name = first.graph},
    state = function() return now().state end,
    graph_name = function() return now().graph end,
    in_state = function(view, path)
      if path == nil and type(view) == "string" then path = view end
      return state_has(now().state, path)
    end,
  }
end

function B.remote(obj)
  if not is_client() then return nil end
  return remote_view(obj)
end

local function decode_level_text(text)
  if type(json_decode) ~= "function" then return nil end
  local ok, value = pcall(json_decode, text)
  return ok and value or nil
end

local function define_level_graphs(graphs)
  local names = {}
  for name in pairs(graphs) do names[#names + 1] = name end
  table.sort(names, function(x, y) return tostring(x) < tostring(y) end)
  for _, name in ipairs(names) do
    local graph = decode_level_text(graphs[name])
    if type(graph) == "table" then
      local ok, err = pcall(B.define, name, graph)
      if not ok then print("behaviour: graph " .. tostring(name) .. ": " .. tostring(err)) end
    else
      print("behaviour: graph " .. tostring(name) .. ": bad JSON")
    end
  end
end

local function start_level_agent(entry)
  local obj = entry.entity
  if obj == nil or not object_valid(obj) or not B._graphs[entry.graph] or find_agent(obj) then return end
  local blackboard = {}
  if type(entry.blackboard) == "string" and entry.blackboard ~= "" then
    local decoded = decode_level_text(entry.blackboard)
    if type(decoded) == "table" then blackboard = decoded end
  end
  local team = entry.team
  if type(team) ~= "string" or team == "" then team = nil end
  B.attach(obj, entry.graph, {team = team, blackboard = blackboard})
end

local function start_level()
  if type(behaviour_graphs) ~= "function" then return end
  local ok, level = pcall(behaviour_graphs)
  if not ok or type(level) ~= "table" then return end
  define_level_graphs(type(level.graphs) == "table" and level.graphs or {})
  if is_client() then return end
  for _, entry in ipairs(type(level.agents) == "table" and level.agents or {}) do
    if type(entry) == "table" then start_level_agent(entry) end
  end
end

local function check_level()
  if level_name == nil then return end
  local name = level_name
  if type(name) == "function" then
    local ok, result = pcall(name)
    name = ok and result or nil
  end
  if name == nil or name == started_level then return end
  started_level = name
  start_level()
end

local function publish()
  if not (net_answers("active") and net_answers("is_host") and type(net.set) == "function") then return end
  for _, agent in ipairs(agents) do
    local key = object_valid(agent.obj) and net_key(agent.obj)
    if key then
      local state = agent:state()
      if state ~= agent.published then
        agent.published = state
        net.set(key, {state = state, graph = agent.graph.name, t = clock})
        B.published = B.published + 1
      end
    end
  end
end

local tick_list = {}

function B._tick(dt)
  dt = type(dt) == "number" and dt or 0
  check_level()
  if is_client() then return end
  clock = clock + dt
  -- The list the frame ticks is a copy, since an agent's tick may start or stop agents. It is
  -- written while the engine's own objects are checked (by the engine, down to the first agent
  -- whose object isn't its own and valid); once any Lua code has run there (a stop, a probe of
  -- another object), it is taken again.
  local list = tick_list
  local count = #agents
  local from = count
  if check_objects then count, from = check_objects(agents, list) end
  local copied = true
  for i = from, 1, -1 do
    local agent = agents[i]
    list[i] = agent
    if agent then
      local obj = agent.obj
      local valid
      if obj ~= nil and obj == agent._entity then
        valid = obj.valid
      else
        copied = false
        valid = is_valid(agent)
      end
      if not valid then
        copied = false
        agent:stop()
      end
    end
  end
  if not copied then
    count = #agents
    for i = 1, count do list[i] = agents[i] end
  end
  for i = #list, count + 1, -1 do list[i] = nil end
  run_frame(list, count, dt)
  publish_countdown = publish_countdown - dt
  if publish_countdown <= 0 then
    publish_countdown = PUBLISH_INTERVAL
    publish()
  end
end

---------------------------------------------------------------------------------------------------
-- The debugger's view

B.debug_open = B.debug_open == true

function B.debug(obj)
  if obj == false then
    B.debug_open = false
    return
  end
  B.debug_open = true
  if obj ~= nil then B.debug_agent = find_agent(obj) end
  return B.debug_agent
end

local NEAREST_LIMIT = 1e9

local function camera_position()
  local ok, at = pcall(function() return camera.position end)
  if ok and at ~= nil then return at end
  return make_vector(0, 0, 0)
end

local function nearest_agent()
  local eye = camera_position()
  local best, best_distance = nil, NEAREST_LIMIT
  for _, agent in ipairs(agents) do
    if agent.alive and object_valid(agent.obj) then
      local at = position_of(agent.obj)
      local away = at and distance(at, eye) or math.huge
      if away < best_distance or (best == nil and away <= best_distance) then best, best_distance = agent, away end
    end
  end
  return best
end

function B._debug_pick(obj)
  local chosen = B.debug_agent
  if chosen and chosen.alive then return chosen end
  if obj ~= nil then
    local agent = find_agent(obj)
    if agent then return agent end
  end
  return nearest_agent()
end

local function short_text(value)
  local kind = kind_of(value)
  if kind == "vector" then
    return ("(%.1f, %.1f, %.1f)"):format(value.x, value.y, value.z)
  end
  if kind == "object" then
    if object_valid(value) then return tostring(member(value, "name")) end
    return "(gone)"
  end
  if kind == "number" then return ("%.2f"):format(value) end
  if kind == "table" then return "{...}" end
  return tostring(value)
end
B._short_text = short_text

local function decorator_part(decorator)
  local kind = decorator.type
  local part
  if kind == "blackboard" then
    part = ("bb %s %s %s"):format(tostring(decorator.key), tostring(decorator.op or "set"),
                                  decorator.value == nil and "" or short_text(decorator.value))
  elseif kind == "condition" and decorator.when_src then
    part = "if " .. decorator.when_src
  elseif kind == "cooldown" or kind == "timeout" then
    part = kind .. " " .. tostring(decorator.time)
  elseif kind == "loop" then
    part = "loop" .. (decorator.count ~= nil and " x" .. tostring(decorator.count) or "")
  else
    part = tostring(kind)
  end
  if decorator.abort ~= nil then part = part .. " (abort " .. tostring(decorator.abort) .. ")" end
  return part
end

local function node_detail(node)
  if type(node.decorators) ~= "table" then return "" end
  local parts = {}
  for _, decorator in ipairs(node.decorators) do
    if type(decorator) == "table" then parts[#parts + 1] = decorator_part(decorator) end
  end
  return table.concat(parts, ", ")
end

local function view_nodes(agent)
  local active = {}
  for _, id in ipairs(agent.active) do active[id] = true end
  local nodes = {}
  for _, node in ipairs(agent.graph.nodes) do
    nodes[#nodes + 1] = {
      id = node.id, name = tostring(node.name), type = node.type, depth = node.depth,
      status = agent.status[node.id] or "", active = active[node.id] == true, detail = node_detail(node),
    }
  end
  return nodes
end

local function view_blackboard(agent)
  local list = {}
  for key, value in pairs(agent.bb.values()) do list[#list + 1] = {key = tostring(key), value = short_text(value)} end
  table.sort(list, function(x, y) return x.key < y.key end)
  return list
end

local HISTORY_SHOWN = 7

local function view_history(agent)
  local lines = {}
  local history = agent.history
  for i = math.max(1, #history - HISTORY_SHOWN + 1), #history do
    local entry = history[i]
    local word = entry.enter and "enter" or "exit"
    lines[#lines + 1] = ("%.1f %s %s"):format(entry.t, word, tostring(entry.enter or entry.exit))
  end
  return lines
end

function B._debug_view(agent)
  agent = agent or B.debug_agent
  if not agent or not agent.alive then return nil end
  return {
    name = agent.name, graph = tostring(agent.graph.name or "graph"), kind = agent.graph.kind,
    state = agent:state() or "", nodes = view_nodes(agent), blackboard = view_blackboard(agent),
    history = view_history(agent), aborts = agent.aborts, transitions = agent.transitions,
    last_abort = agent.last_abort or "", last_transition = agent.last_transition or "", ticks = agent.ticks,
  }
end

function B._where()
  local agent = B._running
  if not agent then return nil end
  local graph = agent.graph and agent.graph.name or "graph"
  return tostring(agent.name) .. ": " .. tostring(graph) .. " > " .. tostring(agent.where or "?")
end

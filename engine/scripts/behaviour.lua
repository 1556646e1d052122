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

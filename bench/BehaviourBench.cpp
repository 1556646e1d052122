// Behaviour graphs at a crowd's scale, and their JSON.
//
// BM_Agents: 500 agents on objects of a level run a 30-node tree for 600 frames through the
// engine's own behaviour tick: a root selector with two services (one senses an alarm level
// 0..7 every 0.25 s, one counts every 0.5 s) over seven sequences, each behind a blackboard
// decorator on the alarm with an observer abort ("lower"), of a set, a 0.2 s wait and a set,
// and an idle wait of 0.5 s last. The peer is the floor in plain Lua in the same state: the same
// node visits as a hand-written function per agent over a flat table (the services' countdowns,
// the earlier sequences' tests while one runs, the set and wait steps, the restart from the root
// when the tree finishes). A second floor, "record", writes the same tick out by hand over the
// runtime's own agent records (the memory map and node memories, statuses, active lists, the
// blackboard behind its metatable, protected service calls): what the records cost by themselves,
// apart from running a general graph. Every side then runs the 600 frames once more from the start
// and they must agree on the ticks, aborts, finished trees and board writes and on a sum of the
// boards' values.
//
// BM_Encode / BM_Decode: json_encode and json_decode of a 1 MiB document of behaviour graphs
// against nlohmann-json's own dump and parse of the same document.
//
//   bench/ratios.py build/bench/bench_BehaviourBench quillmoor peer --repetitions 3
//   bench/ratios.py build/bench/bench_BehaviourBench quillmoor record --repetitions 3 --benchmark_filter=Agents
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "LuaLoop.h"
#include "SameWork.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/SubsystemBindings.h"

namespace {

constexpr int kAgents = 500;
constexpr int kFrames = 600;  // one benchmark iteration
constexpr float kFrame = 1.0f / 60.0f;

// The tree and its two services; every object gets an agent with its own starting count.
constexpr const char* kSetup = R"lua(
behaviour.service('sense', function(agent)
  local bb = agent.bb
  local n = bb.n + 1
  bb.n = n
  bb.alarm = n % 8
end)
behaviour.service('count', function(agent)
  local bb = agent.bb
  bb.count = (bb.count or 0) + 1
end)
local children = {}
for i = 1, 7 do
  children[i] = {type = 'sequence', name = 'S' .. i,
    decorators = {{type = 'blackboard', key = 'alarm', op = '==', value = i, abort = 'lower'}},
    children = {{type = 'set', key = 'step', value = i}, {type = 'wait', time = 0.2},
                {type = 'set', key = 'done', value = i}}}
end
children[8] = {type = 'wait', name = 'Idle', time = 0.5}
local graph = behaviour.define('crowd', {name = 'crowd', root = {type = 'selector', name = 'Root',
  services = {{type = 'sense', interval = 0.25}, {type = 'count', interval = 0.5}}, children = children}})
assert(#graph.nodes == 30, #graph.nodes)
for i = 1, #objects do objects[i]:behaviour('crowd', {blackboard = {n = i}}) end
)lua";

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    std::string error;

    explicit Level(const char* setup) {
        context.scene = &scene;
        context.camera = &camera;
        scripts.Start(context);
        lua_State* L = scripts.impl()->L();
        lua_createtable(L, kAgents, 0);
        for (int i = 1; i <= kAgents; ++i) {
            kx::ScriptSystem::Impl::EntityObject(L, scene.CreateEntity("a" + std::to_string(i), kx::Transform{}));
            lua_rawseti(L, -2, i);
        }
        lua_setglobal(L, "objects");
        if (setup && luaL_dostring(L, setup) != LUA_OK) error = lua_tostring(L, -1);
    }
    lua_State* L() { return scripts.impl()->L(); }
};

// What the agents did, the same words on both sides: ticks, aborts, finished trees, board writes
// (the runtime's count less each agent's starting n) and the sum of every board's n, alarm, count,
// step and done.
constexpr const char* kTally = "('%d %d %d %d %.17g'):format(ticks, aborts, finished, writes, sum)";

constexpr const char* kOursTally = R"lua(
local ticks, aborts, finished, writes, sum = 0, 0, 0, 0, 0
for _, a in ipairs(behaviour.agents) do
  local bb = a.bb
  ticks, aborts, finished = ticks + a.ticks, aborts + a.aborts, a.finished + finished
  writes = writes + behaviour._board_changes(bb) - 1
  sum = sum + bb.n + (bb.alarm or 0) + (bb.count or 0) + (bb.step or 0) + (bb.done or 0)
end
)lua";

void BM_Agents_Quillmoor(benchmark::State& state) {
    {
        Level level(kSetup);
        if (!level.error.empty()) {
            state.SkipWithError(level.error.c_str());
            return;
        }
        for (auto _ : state)
            for (int i = 0; i < kFrames; ++i) kx::TickBehaviourScript(level.L(), kFrame);
        state.SetItemsProcessed(state.iterations() * kFrames * kAgents);
    }
    Level check(kSetup);
    for (int i = 0; i < kFrames; ++i) kx::TickBehaviourScript(check.L(), kFrame);
    bench::SameWork(state, "Agents", bench::LuaResult(check.L(), kOursTally, "", kTally));
}

// The same agents as flat tables. `run` is the running child of the root (0: none, 8: the idle
// wait), `step` the running step of a sequence, `left` the running wait's time; the services'
// countdowns start again with the tree, as the runtime's do. The frame time is the engine's, a float.
constexpr const char* kPeerPrelude = R"lua(
local agents = {}
for i = 1, 500 do
  agents[i] = {n = i, alarm = false, count = false, step_value = false, done = false,
               sense_left = 0, count_left = 0, run = 0, step = 0, left = 0, fresh = false,
               ticks = 0, aborts = 0, finished = 0, writes = 0}
end
local function services(a)
  local left = a.sense_left - dt
  if left <= 0 then
    left = 0.25
    a.n = a.n + 1
    a.alarm = a.n % 8
    --@ a.writes = a.writes + 2
  end
  a.sense_left = left
  left = a.count_left - dt
  if left <= 0 then
    left = 0.5
    a.count = (a.count or 0) + 1
    --@ a.writes = a.writes + 1
  end
  a.count_left = left
end
-- The root's first child whose test holds, else the idle wait.
local function start_child(a)
  for i = 1, 7 do
    if a.alarm == i then
      a.run, a.step = i, 1
      return
    end
  end
  a.run, a.left, a.fresh = 8, 0.5, true
end
-- An earlier sequence whose test holds takes over the running child.
local function observe(a)
  for i = 1, a.run - 1 do
    if a.alarm == i then
      a.run, a.step = i, 1
      --@ a.aborts = a.aborts + 1
      return
    end
  end
end
-- A wait's tick: its first counts no time. True while it runs.
local function wait(a, t)
  if a.fresh then a.fresh = false else a.left = a.left - t end
  return a.left > 0
end
-- One tick of sequence i from its current step: true while it runs.
local function sequence(a, i, t)
  if a.step == 1 then
    a.step_value = i
    --@ a.writes = a.writes + 1
    a.step, a.left, a.fresh = 2, 0.2, true
  end
  if a.step == 2 then
    if wait(a, t) then return true end
    a.step = 3
  end
  a.done = i
  --@ a.writes = a.writes + 1
  a.step = 0
  return false
end
local function tick(a)
  --@ a.ticks = a.ticks + 1
  services(a)
  if a.run == 0 then start_child(a) else observe(a) end
  local going
  if a.run == 8 then going = wait(a, dt) else going = sequence(a, a.run, dt) end
  if not going then a.run, a.sense_left, a.count_left = 0, 0, 0 end
  --@ if not going then a.finished = a.finished + 1 end
end
)lua";

// The floor's text; `counted` turns on its tally's lines ("--@ "), which the timed floor leaves as
// comments.
std::string PeerPrelude(bool counted) {
    char dt[64];
    std::snprintf(dt, sizeof dt, "local dt = %.17g\n", static_cast<double>(kFrame));
    std::string text = dt + std::string(kPeerPrelude);
    for (size_t at = 0; counted && (at = text.find("--@ ", at)) != std::string::npos;) text.erase(at, 4);
    return text;
}

constexpr const char* kPeerFrame = "for j = 1, #agents do tick(agents[j]) end";

void BM_Agents_Peer(benchmark::State& state) {
    Level level(nullptr);
    const int loop = bench::CompileLuaLoop(state, level.L(), PeerPrelude(false), kPeerFrame, kFrames);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, level.L(), loop, kFrames);
    state.SetItemsProcessed(state.iterations() * kFrames * kAgents);
    Level check(nullptr);
    const std::string frames = std::string("for f = 1, ") + std::to_string(kFrames) + " do " + kPeerFrame + " end";
    const std::string tally = frames + R"lua(
local ticks, aborts, finished, writes, sum = 0, 0, 0, 0, 0
for _, a in ipairs(agents) do
  ticks, aborts, finished, writes = ticks + a.ticks, aborts + a.aborts, a.finished + finished, writes + a.writes
  sum = sum + a.n + (a.alarm or 0) + (a.count or 0) + (a.step_value or 0) + (a.done or 0)
end
)lua";
    bench::SameWork(state, "Agents", bench::LuaResult(check.L(), PeerPrelude(true), tally, kTally));
}

// The runtime's agent record for each agent, as the runtime builds it (its fields, the memory map,
// status table, active list and the other node tables, the blackboard behind its metatable with
// its state out of reach), and the tree's tick written out by hand over it: the same node memories
// made and taken again, statuses, active lists, where-texts, protected service calls, observer
// aborts and refusals as the runtime's tick of this tree makes them.
// The frame time is the engine's, a float, as the floor's.
constexpr const char* kRecordPrelude = R"lua(
local RUNNING, SUCCESS, FAILURE = "running", "success", "failure"
local byte = string.byte
local boards = setmetatable({}, {__mode = "k"})
local B = {}
local clock = 0
local function new_board(agent, n)
  local bb = {}
  local state = {values = {}, schema = {}, agent = agent, team = nil, changes = 0}
  boards[bb] = state
  local values, schema = state.values, state.schema
  local operations = {get = function(key) return values[key] end, set = function(key, value) values[key] = value end,
                      clear = function(key) values[key] = nil end, values = function() return values end}
  setmetatable(bb, {
    __index = function(_, key)
      local operation = operations[key]
      if operation then return operation end
      if type(key) ~= "string" then return nil end
      return values[key]
    end,
    __newindex = function(_, key, value)
      if type(key) == "string" and schema[key] == nil and byte(key, 5) ~= 46 then
        values[key] = value
        state.changes = state.changes + 1
      end
    end,
  })
  bb.n = n
  return bb
end
local agents = {}
for i = 1, 500 do
  local options = {blackboard = {n = i}}
  local agent = {
    obj = false, name = "a" .. i, alive = true, paused = false, team = nil, functions = {},
    combat_opts = nil, opts = options, walk_speed = nil, run_speed = nil,
    memory = {}, status = {}, active = {}, cooldowns = {}, done = {}, work_done = {}, entered_at = {},
    events_now = {}, events_next = {}, history = {}, warned = {},
    ticks = 0, aborts = 0, transitions = 0, state_entries = 0, finished = 0,
    interval = 0, wait = 0, acc = 0, last_dt = 0,
  }
  agent.bb = new_board(agent, i)
  agent._entity = false
  agent.graph, agent.graph_name, agent.where, agent.current = false, "crowd", false, false
  agent.last_abort, agent.last_result, agent._sent = false, false, false
  agents[i] = agent
end
local function sense(agent)
  local bb = agent.bb
  local n = bb.n + 1
  bb.n = n
  bb.alarm = n % 8
end
local function count(agent)
  local bb = agent.bb
  bb.count = (bb.count or 0) + 1
end
local service_entries = {{type = "sense", interval = 0.25}, {type = "count", interval = 0.5}}
local service_fns, service_wheres = {sense, count}, {"Root (service sense)", "Root (service count)"}
local names = {}
for i = 1, 7 do names[i] = "S" .. i end
names[8] = "Idle"
-- Node ids in pre-order: the root 1, sequence i at 4i - 2 (its set, wait and set after it), the idle wait 30.
local function sequence_id(i) return 4 * i - 2 end
local wait_id = {}
for i = 1, 7 do wait_id[i] = sequence_id(i) + 2 end
wait_id[8] = 30
local spare_root, spare_seq, spare_wait = {}, {}, {}
local function take(spare)
  local kept = #spare
  if kept > 0 then
    local memory = spare[kept]
    spare[kept] = nil
    memory.running, memory.started_at, memory.loops = true, clock, 0
    return memory
  end
  return nil
end
-- A finished run's memory emptied and kept for the next: a composite's (its countdown table kept)
-- and a wait's.
local function give(spare, memory)
  memory.running, memory.started_at, memory.loops, memory.order, memory.position = nil, nil, nil, nil, nil
  local countdowns = memory.services
  if countdowns then for i = #countdowns, 1, -1 do countdowns[i] = nil end end
  spare[#spare + 1] = memory
end
local function give_wait(memory)
  memory.running, memory.started_at, memory.loops, memory.started, memory.left = nil, nil, nil, nil, nil
  spare_wait[#spare_wait + 1] = memory
end
local ORDER = {1, 2, 3, 4, 5, 6, 7, 8}
local THREE = {1, 2, 3}
local function append(agent, id) local active = agent.active active[#active + 1] = id end
-- A wait starting: its memory, the time left.
local function start_wait(agent, i, time)
  local id = wait_id[i]
  local memory = take(spare_wait) or {running = true, started_at = clock, loops = 0, started = nil, left = nil}
  agent.memory[id] = memory
  agent.where, agent.current = "wait", id
  memory.started = true
  memory.left = time
  agent.status[id] = RUNNING
  append(agent, id)
  return RUNNING
end
-- A wait's tick after its first: true when it finished (its memory given back).
local function wait_done(agent, i, dt)
  local id = wait_id[i]
  local memory = agent.memory[id]
  agent.where, agent.current = "wait", id
  local left = memory.left - dt
  memory.left = left
  if left > 0 then
    agent.status[id] = RUNNING
    append(agent, id)
    return false
  end
  agent.status[id] = SUCCESS
  give_wait(memory)
  agent.memory[id] = nil
  return true
end
local function set(agent, id, key, value)
  local state = boards[agent.bb]
  agent.where, agent.current = "set", id
  state.values[key] = value
  state.changes = state.changes + 1
  agent.status[id] = SUCCESS
end
local function abort(agent, id)
  agent.memory[id] = nil
  agent.status[id] = "aborted"
end
-- Sequence i's tick: its entry test when it starts, the set, the wait and the set.
local function sequence(agent, i, dt)
  local id = sequence_id(i)
  local memory = agent.memory[id]
  if memory == nil or not memory.running then
    local state = boards[agent.bb]
    if state.values.alarm ~= i then
      agent.memory[id] = nil
      agent.status[id] = FAILURE
      return FAILURE
    end
    memory = take(spare_seq) or {running = true, started_at = clock, loops = 0, order = nil, position = nil, services = nil}
    agent.memory[id] = memory
  end
  if not memory.order then memory.order, memory.position = THREE, 1 end
  local position = memory.position
  if position == 1 then
    set(agent, id + 1, "step", i)
    memory.position, dt = 2, 0
    agent.status[id] = start_wait(agent, i, 0.2)
    append(agent, id)
    return RUNNING
  end
  if not wait_done(agent, i, dt) then
    agent.status[id] = RUNNING
    append(agent, id)
    return RUNNING
  end
  memory.position = 3
  set(agent, id + 3, "done", i)
  agent.status[id] = SUCCESS
  give(spare_seq, memory)
  agent.memory[id] = nil
  return SUCCESS
end
-- The root selector: its services, the observers' lookup, then the running child or the first
-- whose test holds, else the idle wait.
local first_of = {1, 2, 3, 4, 5, 6, 7}
local function root(agent, dt)
  local memory = agent.memory[1]
  if memory == nil or not memory.running then
    memory = take(spare_root) or {running = true, started_at = clock, loops = 0, order = nil, position = nil, services = nil}
    agent.memory[1] = memory
  end
  local countdowns = memory.services
  if not countdowns then countdowns = {} memory.services = countdowns end
  for s = 1, 2 do
    local left = (countdowns[s] or 0) - dt
    if left <= 0 then
      agent.where = service_wheres[s]
      local ok, err = pcall(service_fns[s], agent, service_entries[s], dt)
      if not ok then error(err) end
      left = service_entries[s].interval
    end
    countdowns[s] = left
  end
  if not memory.order then memory.order, memory.position = ORDER, 1 end
  local position = memory.position
  if position > 1 then
    local p = first_of[boards[agent.bb].values.alarm]
    if p and p < position then
      if position == 8 then abort(agent, 30) else
        local id = sequence_id(position)
        local inner = agent.memory[id]
        if agent.memory[id + 2] then abort(agent, id + 2) end
        abort(agent, id)
      end
      agent.aborts = agent.aborts + 1
      agent.last_abort = names[p] .. " over " .. names[position]
      memory.position, position = p, p
    end
  end
  local result = FAILURE
  while position <= 8 do
    local outcome
    if position == 8 then
      if agent.memory[30] then
        outcome = wait_done(agent, 8, dt) and SUCCESS or RUNNING
      else
        outcome = start_wait(agent, 8, 0.5)
      end
    else
      outcome = sequence(agent, position, dt)
    end
    if outcome ~= FAILURE then result = outcome break end
    position = memory.position + 1
    memory.position = position
    dt = 0
  end
  agent.status[1] = result
  if result == RUNNING then append(agent, 1) return result end
  give(spare_root, memory)
  agent.memory[1] = nil
  return result
end
-- The frame's loop over the agents, as the runtime's (without its reads of the engine's objects).
local function tick(agent)
  if agent.alive and not agent.paused then
    local wait, acc = agent.wait - dt, agent.acc + dt
    agent.acc = acc
    if wait <= 0 then
      agent.wait = agent.interval
      local active = agent.active
      for k = #active, 1, -1 do active[k] = nil end
      agent.ticks = agent.ticks + 1
      agent.last_dt = acc
      agent.current = nil
      B._running = agent
      local result = root(agent, acc)
      B._running = nil
      agent.acc = 0
      if result ~= RUNNING then
        agent.finished = agent.finished + 1
        agent.last_result = result
        if next(agent.memory) ~= nil then agent.memory = {} end
      end
    else
      agent.wait = wait
    end
  end
end
local function frame() clock = clock + dt for j = 1, #agents do tick(agents[j]) end end
)lua";

std::string RecordPrelude() {
    char dt[64];
    std::snprintf(dt, sizeof dt, "local dt = %.17g\n", static_cast<double>(kFrame));
    return dt + std::string(kRecordPrelude);
}

void BM_Agents_Record(benchmark::State& state) {
    Level level(nullptr);
    const int loop = bench::CompileLuaLoop(state, level.L(), RecordPrelude(), "frame()", kFrames);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, level.L(), loop, kFrames);
    state.SetItemsProcessed(state.iterations() * kFrames * kAgents);
    Level check(nullptr);
    const std::string tally = std::string("for f = 1, ") + std::to_string(kFrames) + R"lua( do frame() end
local ticks, aborts, finished, writes, sum = 0, 0, 0, 0, 0
for _, a in ipairs(agents) do
  local values = boards[a.bb].values
  ticks, aborts, finished = ticks + a.ticks, aborts + a.aborts, a.finished + finished
  writes = writes + boards[a.bb].changes - 1
  sum = sum + values.n + (values.alarm or 0) + (values.count or 0) + (values.step or 0) + (values.done or 0)
end
)lua";
    bench::SameWork(state, "Agents", bench::LuaResult(check.L(), RecordPrelude(), tally, kTally));
}

// A document of graph name to graph, about 1 MiB written compactly: state trees and trees with
// decorators, transitions, texts and numbers with fractions.
const std::string& GraphDocument() {
    static const std::string text = [] {
        nlohmann::json doc = nlohmann::json::object();
        for (int g = 0; doc.dump().size() < (1u << 20); ++g) {
            nlohmann::json children = nlohmann::json::array();
            for (int i = 0; i < 7; ++i)
                children.push_back({{"type", "sequence"},
                                    {"name", "S" + std::to_string(i)},
                                    {"decorators", {{{"type", "blackboard"}, {"key", "alarm"}, {"op", "=="},
                                                     {"value", i}, {"abort", "lower"}}}},
                                    {"children", {{{"type", "set"}, {"key", "step"}, {"value", i * 0.25}},
                                                  {{"type", "wait"}, {"time", 0.2 + i}, {"random", 0.5}},
                                                  {{"type", "log"}, {"text", "done with step " + std::to_string(i)}}}}});
            nlohmann::json states = nlohmann::json::array();
            states.push_back({{"name", "Idle"}, {"transitions", {{{"to", "Fight"}, {"on", "alarm"}}}}});
            states.push_back({{"name", "Fight"},
                              {"tree", {{"type", "selector"}, {"children", children}}},
                              {"transitions", {{{"to", "Idle"}, {"when", "hp < 3 and not cornered"}}}}});
            doc["graph" + std::to_string(g)] = {{"name", "graph" + std::to_string(g)},
                                                {"blackboard", {{"hp", "number"}, {"cornered", "boolean"}}},
                                                {"root", {{"type", "state_tree"}, {"states", states}}}};
        }
        return doc.dump();
    }();
    return text;
}

void BM_Decode_Quillmoor(benchmark::State& state) {
    Level level(nullptr);
    lua_State* L = level.L();
    lua_pushlstring(L, GraphDocument().data(), GraphDocument().size());
    lua_setglobal(L, "document");
    const int loop = bench::CompileLuaLoop(state, L, "local decode, document = json_decode, document",
                                           "local value = decode(document)", 1);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, 1, [&] {
        state.PauseTiming();
        lua_gc(L, LUA_GCCOLLECT);
        state.ResumeTiming();
    });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(GraphDocument().size()));
}

void BM_Decode_Peer(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(GraphDocument());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(GraphDocument().size()));
}

void BM_Encode_Quillmoor(benchmark::State& state) {
    Level level(nullptr);
    lua_State* L = level.L();
    lua_pushlstring(L, GraphDocument().data(), GraphDocument().size());
    lua_setglobal(L, "document");
    if (luaL_dostring(L, "graphs = json_decode(document) assert(#json_encode(graphs) > 1000000)") != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        return;
    }
    const int loop = bench::CompileLuaLoop(state, L, "local encode, graphs = json_encode, graphs",
                                           "local text = encode(graphs)", 1);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, 1);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(GraphDocument().size()));
}

void BM_Encode_Peer(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(GraphDocument());
    for (auto _ : state) {
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(GraphDocument().size()));
}

} // namespace

BENCHMARK(BM_Agents_Quillmoor)->Name("BM_Agents/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Agents_Peer)->Name("BM_Agents/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Agents_Record)->Name("BM_Agents/record")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Quillmoor)->Name("BM_Decode/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Peer)->Name("BM_Decode/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Quillmoor)->Name("BM_Encode/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Peer)->Name("BM_Encode/peer")->Unit(benchmark::kMillisecond);

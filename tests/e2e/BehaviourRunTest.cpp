// A dedicated server on a Blender-made level with the add-on's behaviour keys: the scene's
// kx_behaviour_graphs holds the state tree "guardian" (as text) and the tree "watch" (as a
// property group), the cube Guard follows guardian with the blackboard {"hp":5}, the cube Watcher
// follows watch, and the test's script gives the cube Sentry a tree of its own. The level's agents
// start on the first frame, an event moves Guard from Idle into Fight.Approach, a blackboard key
// makes Sentry's observer abort its wait, the debugger's view lists Sentry's nodes, and the JSON
// globals answer as scripts expect. In a window, F7 shows the picked agent's graph rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "Driven.h"
#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_behaviour.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_behaviour.glb";

// The .glb's JSON chunk, parsed; null when the file isn't a .glb.
nlohmann::json GlbJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 20 || bytes.compare(0, 4, "glTF") != 0) return nullptr;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[12 + i]);
    if (length > bytes.size() - 20) return nullptr;
    return nlohmann::json::parse(bytes.substr(20, length), nullptr, false);
}

const nlohmann::json* NodeNamed(const nlohmann::json& doc, const std::string& name) {
    for (const nlohmann::json& node : doc["nodes"])
        if (node.value("name", "") == name) return &node;
    return nullptr;
}

TEST(BehaviourLevel, TheExportedLevelHoldsTheAddOnsKeys) {
    const nlohmann::json doc = GlbJson(kLevel);
    ASSERT_TRUE(doc.is_object()) << kLevel;
    const nlohmann::json& scene = doc["scenes"][doc.value("scene", 0)];
    const nlohmann::json& graphs = scene["extras"]["kx_behaviour_graphs"];
    ASSERT_TRUE(graphs.is_object());
    ASSERT_TRUE(graphs["guardian"].is_string()) << "the node editor's JSON text";
    EXPECT_TRUE(graphs["watch"].is_object()) << "a property group";

    const nlohmann::json guardian = nlohmann::json::parse(graphs["guardian"].get<std::string>());
    const nlohmann::json& states = guardian["root"]["states"];
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["name"], "Idle");
    EXPECT_EQ(states[0]["transitions"][0]["on"], "alarm");
    EXPECT_EQ(states[0]["transitions"][0]["to"], "Fight");
    EXPECT_EQ(states[1]["name"], "Fight");
    ASSERT_EQ(states[1]["states"].size(), 2u);
    EXPECT_EQ(states[1]["states"][0]["name"], "Approach");
    EXPECT_EQ(states[1]["states"][0]["initial"], true);
    EXPECT_EQ(states[1]["states"][1]["name"], "Attack");

    const nlohmann::json* guard = NodeNamed(doc, "Guard");
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ((*guard)["extras"]["kx_behaviour"], "guardian");
    EXPECT_EQ((*guard)["extras"]["kx_behaviour_blackboard"], R"({"hp":5})");
}

const char* const kTestScript = R"lua(
local frames = 0
local function history_tail(agent, n)
  local parts = {}
  for i = math.max(1, #agent.history - n + 1), #agent.history do
    local entry = agent.history[i]
    parts[#parts + 1] = (entry.enter and 'enter ' or 'exit ') .. tostring(entry.enter or entry.exit)
  end
  return table.concat(parts, ', ')
end

function on_update()
  frames = frames + 1
  if frames == 1 then
    local read = behaviour_read('level_behaviour.glb')
    local guardian = json_decode(read.guardian)
    local fight = guardian.root.states[2]
    print('read', guardian.root.states[1].name, guardian.root.states[1].transitions[1].on, fight.name,
          fight.states[1].name, fight.states[1].initial, fight.states[2].name, type(read.watch))
    local decoded = json_decode('[1,2.5,null,"x"]')
    print('decode', math.type(decoded[1]), decoded[1], decoded[2], decoded[3], decoded[4])
    print('encode', json_encode{1, 2, 3, x = 1})
    behaviour.define('sentry', {'selector',
      {'sequence', name = 'Alert', decorators = {{'blackboard', key = 'enemy', abort = 'lower'}},
        {'log', name = 'Shout', text = 'enemy seen'}, {'wait', name = 'Hold', time = 60}},
      {'wait', name = 'Rest', time = 5}})
    print('sentry started', find('Sentry'):behaviour('sentry') ~= nil)
  elseif frames == 2 then
    local guard = behaviour.agent(find('Guard'))
    print('guard', guard ~= nil, guard:state(), guard.bb.hp, guard.team, guard.graph.kind)
    local graph = behaviour.graph('guardian')
    print('states', graph.states['Fight.Approach'] ~= nil, graph.states.Attack.path)
    guard:send('alarm')
    local sentry = behaviour.agent(find('Sentry'))
    print('sentry waits', sentry:state(), sentry.aborts)
    sentry.bb.enemy = true
  elseif frames == 3 then
    local guard = behaviour.agent(find('Guard'))
    print('guard fights', guard:state(), guard.last_transition, guard.transitions)
    print('history', history_tail(guard, 3))
    local sentry = behaviour.agent(find('Sentry'))
    print('sentry aborted', sentry.aborts, sentry.last_abort, sentry:state())
    local view = behaviour._debug_view(sentry)
    for _, node in ipairs(view.nodes) do
      print('node', node.id, node.depth, node.name, node.type, node.status, '[' .. node.detail .. ']')
    end
    print('view', view.name, view.graph, view.kind, view.aborts, view.last_abort)
    print('watcher', behaviour.agent(find('Watcher')):state())
    quit()
  end
end
)lua";

class BehaviourRun : public e2e::ScratchTest {
protected:
    BehaviourRun() : ScratchTest("kx_behaviour_") {}
};

TEST_F(BehaviourRun, LevelAgentsStartTransitionOnEventsAndAnObserverAbortsTheWait) {
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: read  Idle  alarm  Fight  Approach  true  Attack  string\n"))
        << "behaviour_read of the level: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: decode  float  1.0  2.5  nil  x\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: encode  [1,2,3]\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: sentry started  true\n")) << r.err;

    EXPECT_TRUE(Has(r.err, "lua: guard  true  Idle  5.0  nil  state_tree\n"))
        << "the level's agent after the first frame, with no team: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: states  true  Fight.Attack\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: guard fights  Fight.Approach  Idle [alarm] -> Fight  1\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: history  exit Idle, enter Fight, enter Fight.Approach\n")) << r.err;

    EXPECT_TRUE(Has(r.err, "lua: sentry waits  Rest  0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "behaviour: Sentry: enemy seen")) << "the log task of Sentry's tree: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: sentry aborted  1  Alert over Rest  Hold\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: node  1  0  selector  selector  running  []\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: node  2  1  Alert  sequence  running  [bb enemy set  (abort lower)]\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: node  3  2  Shout  log  success  []\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: node  4  2  Hold  wait  running  []\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: node  5  1  Rest  wait  aborted  []\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: view  Sentry  sentry  tree  1  Alert over Rest\n")) << r.err;

    EXPECT_TRUE(Has(r.err, "behaviour: Watcher: watching")) << "the graph given as a property group: " << r.err;
    EXPECT_TRUE(Has(r.err, "lua: watcher  wait\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
}

// Sentry has no navigation agent: its tree's move_to fails, once a tick, with one warning, and
// Sentry stays where it stands.
const char* const kAgentlessScript = R"lua(
local frames = 0
function on_update()
  frames = frames + 1
  if frames == 1 then
    find('Sentry'):behaviour({'move_to', to = {10, 0, 0.5}})
  elseif frames == 6 then
    local sentry = behaviour.agent(find('Sentry'))
    local at = find('Sentry').position
    print('agentless', sentry.finished > 1, sentry.last_result, string.format('%.1f', at.x), math.abs(at.y) < 0.01)
    quit()
  end
end
)lua";

TEST_F(BehaviourRun, MoveToOfAnObjectWithoutAnAgentFailsWithItsWarning) {
    {
        std::ofstream out(root_ / "work" / "agentless.lua", std::ios::binary);
        out << kAgentlessScript;
    }
    const Result r = RunProcess(e2e::Bin(), {kLevel, "--server", "--script", "agentless.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: agentless  true  failure  4.0  true\n")) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "behaviour: Sentry: move_to: no agent: add kx_ai_agent or add_agent{}"), 1u) << r.err;
}

// The player's script of the windowed run: Guard is picked for the debugger (which opens the
// view; it is closed again, the choice kept, for F7 to open) and sent into Fight, and Q ends the
// run.
const char* const kPickScript = R"lua(
local frames = 0
function on_update()
  frames = frames + 1
  if frames == 2 then
    behaviour.debug(find('Guard'))
    behaviour.debug(false)
    behaviour.agent(find('Guard')):send('alarm')
  elseif frames == 20 then
    print('ready')
  end
  if input.pressed('Q') then quit() end
end
)lua";

class BehaviourViewRun : public e2e::DrivenTest {
protected:
    BehaviourViewRun() : DrivenTest("kx_behaviour_view_") {}
};

// The view's window at the top right lists Guard's graph: the name, the graph line, the state
// and a row per node (the active ones in yellow), the blackboard, the counters and the history,
// far taller than the one line it shows without an agent; F7 again hides it.
TEST_F(BehaviourViewRun, F7ShowsThePickedAgentsGraphRows) {
    std::string steps = "wait ready\nshot before.png\n" + e2e::HoldKey("F7") + "sleep 0.5\nshot view.png\n";
    steps += e2e::HoldKey("F7") + "sleep 0.5\nshot hidden.png\n" + e2e::HoldKey("q");
    const Result r = Drive(kLevel, kPickScript, steps);
    EXPECT_EQ(r.code, 0) << log_;
    EXPECT_FALSE(Has(log_, "Timed out")) << log_;
    const e2e::Picture view = Shot("view.png");
    ASSERT_EQ(view.w, 640);
    // The view is 268 wide from x 362 and starts at y 60; a row is about 15 pixels high.
    const auto dark = [](const e2e::Picture& p, int y0, int y1) { return p.Dark(370, 620, y0, y1); };
    EXPECT_GT(dark(view, 60, 80), 2500) << "F7 drew the view";
    EXPECT_GT(dark(view, 200, 300), 10000) << "the agent's rows run far below the no-agent line";
    EXPECT_LT(dark(Shot("hidden.png"), 200, 300), dark(Shot("before.png"), 200, 300) + 200) << "F7 again hid it";
    const auto yellow = [](int red, int green, int blue) { return red > 200 && green > 160 && blue < 120; };
    EXPECT_GT(view.Count(370, 620, 60, 360, yellow), 60) << "the active states' rows are yellow";
    const auto white = [](int red, int green, int blue) { return std::min({red, green, blue}) > 190; };
    EXPECT_GT(view.Count(370, 620, 60, 360, white), 400) << "the rows' text";
}

} // namespace

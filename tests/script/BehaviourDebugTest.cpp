// The behaviour runtime's debugger side: the agent the view picks, the view's node details,
// short value texts and history lines, the engine's reading of the view, the open flag and the
// where-text the script debugger shows.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "script/SubsystemBindings.h"

namespace {

// A level with the objects Guard (at 10 m) and Scout (at 20 m), and the camera at the origin.
struct DebugHost : scripttest::Host {
    // Rock never gets a behaviour attached, so it serves as the object without an agent, and later
    // as a blackboard value whose entity is gone.
    entt::entity guard, scout, rock;
    DebugHost() {
        Start();
        kx::Transform at;
        at.position = {10, 0, 0};
        guard = scene.CreateEntity("Guard", at);
        at.position = {20, 0, 0};
        scout = scene.CreateEntity("Scout", at);
        rock = scene.CreateEntity("Rock", kx::Transform{});
        SetEntity("guard", guard);
        SetEntity("scout", scout);
        SetEntity("rock", rock);
        // The nearest agent is measured from this plain table, so Guard at 10 m wins over Scout at
        // 20 m when nothing is chosen or looked at.
        Run("camera = {position = vec3(0, 0, 0)}");
    }
    kx::BehaviourView View(entt::entity looked_at = entt::null) { return scripts.BehaviourDebugView(looked_at); }
};

} // namespace

// The steps share one host and build on each other. An agent chosen with behaviour.debug comes
// first, then the looked-at object, then the distance to the camera, so moving a step changes what
// the later ones see.
TEST(BehaviourDebug, TheViewPicksTheChosenTheLookedAtOrTheNearestAgent) {
    DebugHost h;
    EXPECT_FALSE(h.View().valid) << "no agents at all";
    // The long waits keep both agents running to the end of the test, and this single tick is the
    // one that view.ticks counts below.
    ASSERT_EQ(h.Run("g = behaviour.attach(guard, {'wait', name = 'Stand', time = 100}); "
                    "s = behaviour.attach(scout, {'wait', name = 'Look', time = 100}); behaviour._tick(0.1)"),
              "");
    EXPECT_EQ(h.Eval("behaviour._debug_pick() == g"), "true");
    EXPECT_EQ(h.Eval("type(behaviour._debug_view(g))"), "table");
    EXPECT_EQ(kx::ReadBehaviourView(h.L(), entt::null, {}).name, "Guard") << "without an adapter";
    EXPECT_EQ(h.View().name, "Guard") << "the nearest to the camera";
    EXPECT_EQ(h.View(h.scout).name, "Scout") << "the looked-at agent";
    EXPECT_EQ(h.Eval("behaviour.debug(rock)"), "nil") << "an object without an agent chooses none";
    // Asking for rock chose nobody but still opened the view: the open flag and the choice are
    // separate.
    EXPECT_TRUE(h.scripts.BehaviourDebugOpen());
    EXPECT_EQ(h.View().name, "Guard");
    EXPECT_EQ(h.Eval("behaviour.debug(scout) == s"), "true");
    EXPECT_EQ(h.View(h.guard).name, "Scout") << "the chosen agent first";
    h.Run("s:stop()");
    EXPECT_EQ(h.View(h.guard).name, "Guard") << "a stopped choice falls back";
    h.Run("behaviour.debug(false)");
    EXPECT_FALSE(h.scripts.BehaviourDebugOpen());

    // The flag was closed just above and the view still fills in, so reading a view doesn't depend
    // on it being open.
    const kx::BehaviourView view = h.View();
    EXPECT_EQ(view.graph, "Stand") << "a bare node's graph is named by the node";
    EXPECT_EQ(view.kind, "tree");
    EXPECT_EQ(view.state, "Stand");
    EXPECT_EQ(view.ticks, 1);
    ASSERT_EQ(view.nodes.size(), 1u);
    EXPECT_EQ(view.nodes[0].status, "running");
    EXPECT_TRUE(view.nodes[0].active);
}

TEST(BehaviourDebug, NodeDetailsAndShortTexts) {
    DebugHost h;
    // No tick runs in this test, so the blackboard holds just the five values the script writes.
    ASSERT_EQ(h.Run("a = behaviour.attach(guard, {'selector', {'wait', name = 'A', decorators = {{'blackboard', key = 'enemy', "
                    "abort = 'lower'}, {'cooldown', time = 3}}}, {'wait', name = 'B', decorators = {{'condition', when = 'hp > 2'}, "
                    "{'loop', count = 3}, {'loop'}, {'timeout'}, {'inverter'}, {'blackboard', key = 'hp', op = '<', value = 4}}}}); "
                    "a.bb.hp = 10; a.bb.where = vec3(1, 2, 3); a.bb.thing = rock; a.bb.list = {}; a.bb.word = 'hi'"),
              "");
    // The entity must die after the blackboard took it; that is what turns the value's text into
    // "(gone)".
    h.scene.DestroyTree(h.rock);
    const kx::BehaviourView view = h.View(h.guard);
    ASSERT_EQ(view.nodes.size(), 3u);
    EXPECT_EQ(view.nodes[1].detail, "bb enemy set  (abort lower), cooldown 3");
    // Missing settings show in the text: a loop without a count is plain "loop", a timeout without
    // a time is "timeout nil". The number 4 is printed with two decimals.
    EXPECT_EQ(view.nodes[2].detail, "if hp > 2, loop x3, loop, timeout nil, inverter, bb hp < 4.00");
    EXPECT_EQ(view.nodes[0].detail, "");
    EXPECT_EQ(view.nodes[2].depth, 1);
    // The rows are sorted by key, not by the order of writing: list was set fourth and comes
    // second. Numbers get two decimals, vector parts one.
    const std::pair<std::string, std::string> board[] = {
        {"hp", "10.00"}, {"list", "{...}"}, {"thing", "(gone)"}, {"where", "(1.0, 2.0, 3.0)"}, {"word", "hi"}};
    ASSERT_EQ(view.blackboard.size(), std::size(board));
    for (size_t i = 0; i < std::size(board); ++i) EXPECT_EQ(view.blackboard[i], board[i]);
}

TEST(BehaviourDebug, TheHistoryShowsTheLastSeven) {
    DebugHost h;
    ASSERT_EQ(h.Run("a = behaviour.attach(guard, {type = 'state_tree', states = {{name = 'A', transitions = {{to = 'B', on = 'go'}}}, "
                    "{name = 'B', transitions = {{to = 'A', on = 'back'}}}}}); behaviour._tick(0.5)"),
              "");
    for (int i = 0; i < 6; ++i) h.Run(i % 2 == 0 ? "a:send('go'); behaviour._tick(0.5)" : "a:send('back'); behaviour._tick(0.5)");
    // The first tick logs one entry and the six moves log two each, 13 in all; dropping the last
    // leaves 12. The extra 'go' is never ticked, so the state stays A.
    h.Run("a:send('go'); a.history[#a.history] = nil");  // 12 entries
    ASSERT_EQ(h.Eval("#a.history"), "12");
    const kx::BehaviourView view = h.View();
    ASSERT_EQ(view.history.size(), 7u);
    // Seven of 12 entries means entries 6 to 12. Entry 6 is the exit from A in the fourth tick, at
    // 4 x 0.5 = 2.0 s.
    EXPECT_EQ(view.history.front(), "2.0 exit A");
    EXPECT_EQ(view.history.back(), "3.5 exit B");
    EXPECT_EQ(view.last_transition, "B [back] -> A");
    EXPECT_EQ(view.transitions, 6);
    EXPECT_EQ(view.state, "A");
}

TEST(BehaviourDebug, WhereTheRunningScriptIs) {
    DebugHost h;
    EXPECT_EQ(kx::BehaviourWhere(h.L()), "") << "outside a tick";
    ASSERT_EQ(h.Run("seen = nil; g = behaviour.define('watch', {'call', name = 'Report', fn = function() seen = behaviour._where() "
                    "seen_engine = true end}); a = behaviour.attach(guard, 'watch')"),
              "");
    lua_pushcfunction(h.L(), [](lua_State* L) {
        const std::string where = kx::BehaviourWhere(L);
        // Lua copies the bytes, so the local string may end with the function.
        lua_pushlstring(L, where.data(), where.size());
        return 1;
    });
    lua_setglobal(h.L(), "engine_where");
    // The graph table is shared with the agent, so replacing fn on its root changes what the
    // attached agent calls. engine_where has to be a global by the time this tick runs.
    h.Run("a.functions.Report = nil; g.root.fn = function() seen = engine_where() end; behaviour._tick(0.1)");
    EXPECT_EQ(h.Eval("seen"), "Guard: watch > Report");
    EXPECT_EQ(kx::BehaviourWhere(h.L()), "");
}

TEST(BehaviourDebug, OnlyTheBooleanTrueOpensTheView) {
    DebugHost h;
    // The number 1 counts as true in Lua, so this tells a strict boolean check from a truth test.
    h.Run("behaviour.debug_open = 1");
    EXPECT_FALSE(kx::BehaviourDebugIsOpen(h.L()));
    kx::SetBehaviourDebugOpen(h.L(), true);
    EXPECT_EQ(h.Eval("behaviour.debug_open"), "true");
    // The guard gets an agent so that the invalid view below comes from the error and not from
    // having nothing to show.
    h.Run("behaviour._debug_view = function() error('broken view') end; behaviour.attach(guard, {'wait'})");
    EXPECT_FALSE(h.View(h.guard).valid) << "a failing view is the default one";
}

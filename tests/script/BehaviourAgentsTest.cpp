// The behaviour runtime's agents: starting, swapping and stopping them, intervals, events, the
// level's own graphs and agents, redefinition by name, and replication to clients through a
// stand-in `net`.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"
#include "ScriptTestHost.h"
#include "scene/Components.h"

using behaviourtest::TreeRuntime;

// Run hands back the error text, empty when nothing went wrong, while Eval gives a Lua
// expression's value as text. That is why expectations about raised errors go through Run.
TEST(BehaviourAgents, SwappingAGraphKeepsTheBlackboard) {
    TreeRuntime rt;
    rt.Run("behaviour.define('guard', {'hold', name = 'Watch'}); behaviour.define('patrol', {'hold', name = 'Walk'})");
    rt.Run("a = behaviour.attach(sentry, 'guard', {blackboard = {hp = 3}}); behaviour._tick(0.1)");
    // Attaching to an object that already has an agent returns that agent, with the new graph set
    // and the new keys added to its board. So hp = 3 from the first attach is still there beside
    // mood, and the list stays at one.
    rt.Run("b = behaviour.attach(sentry, 'patrol', {blackboard = {mood = 'calm'}}); behaviour._tick(0.1)");
    EXPECT_EQ(rt.Eval("a == b and #behaviour.agents"), "1");
    EXPECT_EQ(rt.Eval("a.bb.hp .. a.bb.mood .. a.graph_name"), "3calmpatrol");
    // The running task is aborted before the new graph's first task starts, so the two never
    // overlap.
    EXPECT_EQ(rt.Calls(), "start Watch, tick Watch 0, abort Watch, start Walk, tick Walk 0");
    EXPECT_EQ(rt.Eval("behaviour.agent(sentry) == a"), "true");
    // An unknown graph name raises from set_graph, but attach catches it: the caller gets nil and
    // the reason is printed with the object's name in front.
    EXPECT_NE(rt.Run("a:set_graph('nothing')").find("behaviour: no graph \"nothing\""), std::string::npos);
    EXPECT_EQ(rt.Eval("behaviour.attach({name = 'Other', valid = true}, 'nothing')"), "nil");
    EXPECT_NE(rt.Printed().find("behaviour: Other: "), std::string::npos);
    EXPECT_NE(rt.Printed().find("no graph \"nothing\""), std::string::npos);
}

TEST(BehaviourAgents, StoppingEndsTheAgentOnce) {
    TreeRuntime rt;
    rt.Attach("{'hold', name = 'Watch'}");
    rt.Tick(0.1);
    // Passing false as the graph stops the agent, while leaving the graph out only looks it up,
    // which is why the next line reads nil and creates nothing.
    rt.Run("behaviour.attach(sentry, false)");
    EXPECT_EQ(rt.Eval("behaviour.attach(sentry)"), "nil");
    EXPECT_EQ(rt.Eval("#behaviour.agents .. tostring(a.alive)"), "0false");
    rt.Run("a:stop()");
    EXPECT_EQ(rt.Calls(), "start Watch, tick Watch 0, abort Watch") << "stopped once";

    TreeRuntime gone;
    gone.Attach("{'hold', name = 'Watch'}");
    gone.Tick(0.1);
    gone.Run("sentry.valid = false");
    gone.Tick(0.1);
    EXPECT_EQ(gone.Calls(), "start Watch, tick Watch 0, abort Watch") << "a destroyed object stops its agent";
    EXPECT_EQ(gone.Eval("#behaviour.agents"), "0");
}

// The frame reads the engine's own objects through the engine: an agent whose entity is gone
// stops, one whose entity's layer is inactive waits, and a stand-in object among them is read as
// before, each in its place in the list.
TEST(BehaviourAgents, TheFrameReadsEngineObjectsAndStandInsAlike) {
    scripttest::Host host;
    host.Start();
    // Makes an entity and puts its Lua handle in a global, so the test can later change the entity
    // in the registry while the script still holds the handle.
    const auto object = [&](const char* name, const char* global) {
        const entt::entity e = host.scene.CreateEntity(name, kx::Transform{});
        host.SetEntity(global, e);
        return e;
    };
    object("First", "first");
    const entt::entity layered = object("Layered", "layered");
    const entt::entity doomed = object("Doomed", "doomed");
    // frame() empties calls before ticking, so each expected text covers exactly one frame. The
    // attach order First, StandIn, Layered, Doomed is the list order the ticks must follow.
    ASSERT_EQ(host.Run(R"(calls = {}
behaviour.task_type('hold', {tick = function(a, n) calls[#calls + 1] = n.name end,
  abort = function(a, n) calls[#calls + 1] = 'abort ' .. n.name end})
stand_in = {name = 'StandIn', valid = true}
for _, o in ipairs({first, stand_in, layered, doomed}) do behaviour.attach(o, {'hold', name = o.name}) end
function frame() calls = {}; behaviour._tick(0.1); return table.concat(calls, ' ') end)"), "");
    EXPECT_EQ(host.Eval("frame()"), "First StandIn Layered Doomed");
    // The inactive layer must neither tick nor abort its agent, while the destroyed entity must
    // abort. Doomed is last in the list, yet its abort is logged before any tick, so gone objects
    // are handled ahead of the ticking.
    host.scene.registry.emplace<kx::LayerInactive>(layered);
    host.scene.registry.destroy(doomed);
    EXPECT_EQ(host.Eval("frame()"), "abort Doomed First StandIn") << "the gone entity stops, the inactive layer waits";
    host.Run("stand_in.valid = false");
    host.scene.registry.remove<kx::LayerInactive>(layered);
    // Layered goes on ticking in its old place after First, with no abort logged for the frame it
    // waited.
    EXPECT_EQ(host.Eval("frame()"), "abort StandIn First Layered");
    // Layered ran in the first and third frames and sat out the second, hence two ticks.
    EXPECT_EQ(host.Eval("#behaviour.agents .. ' ' .. behaviour.agent(layered).ticks"), "2 2");
}

TEST(BehaviourAgents, IntervalsPausesAndEvents) {
    TreeRuntime rt;
    rt.Run("a = behaviour.attach(sentry, {'hold', name = 'H'}, {interval = 0.5})");
    // Sixty frames make one second. The agent ticks on frame 1, then about 30 frames later; the
    // next tick would fall just after the loop ends, so the count is 2.
    for (int i = 0; i < 60; ++i) rt.Tick(1.0 / 60.0);
    EXPECT_EQ(rt.Eval("a.ticks"), "2") << "the first frame, then once half a second has gathered";
    // The delta handed over is the time gathered since the last tick, not one frame's. The
    // tolerance of 0.02 is a little more than a frame of 1/60, because the interval is only
    // noticed on a frame boundary.
    EXPECT_EQ(rt.Eval("math.abs(a.last_dt - 0.5) < 0.02"), "true");

    TreeRuntime events;
    events.Run("seen = {}; behaviour.task_type('look', {tick = function(ag) for k, v in pairs(ag.events_now) do "
               "seen[#seen + 1] = k .. '=' .. tostring(v) end end})");
    events.Attach("{'look'}");
    // Events are kept by name until the next tick: the second alarm replaces the first, leaving 2,
    // and ping, sent without a value, arrives as true.
    events.Run("a:send('alarm', 1); a:send('alarm', 2); a:send('ping')");
    events.Tick(0.1);
    // pairs gives no fixed order, so both orders of the two events are accepted.
    EXPECT_EQ(events.Eval("#seen .. ' ' .. tostring(seen[1] == 'alarm=2' and seen[2] == 'ping=true' or seen[1] == 'ping=true' and seen[2] == 'alarm=2')"),
              "2 true");
    events.Run("a:pause(); a:send('late')");
    events.Tick(0.1);
    events.Run("a:pause(false)");
    events.Tick(0.1);
    EXPECT_EQ(events.Eval("#seen .. seen[3]"), "3late=true") << "a paused agent keeps its inbox; the old events are gone";
    events.Run("sentry.layer_active = false");
    events.Tick(0.1);
    // Only the very first tick and the one after the pause ended count; the paused frame and the
    // frame with the inactive layer do not.
    EXPECT_EQ(events.Eval("a.ticks"), "2");
}

TEST(BehaviourAgents, AFinishedTreeStartsAgain) {
    TreeRuntime rt;
    rt.Attach("{'quick', name = 'Q', result = 'success'}");
    // The task finishes in the frame it starts, so three ticks make three complete runs, and no
    // tick or abort entry appears between the starts.
    rt.Tick(0.1, 3);
    EXPECT_EQ(rt.Eval("a.finished .. a.last_result"), "3success");
    EXPECT_EQ(rt.Calls(), "start Q, start Q, start Q");
}

TEST(BehaviourAgents, RedefiningAGraphMovesTheAgentsStartedByName) {
    TreeRuntime rt;
    // The first agent is attached by graph name and the second with a table. Redefining 'guard'
    // may only reach the first, since the second has no name to follow.
    rt.Run("behaviour.define('guard', {'hold', name = 'Old'}); a = behaviour.attach(sentry, 'guard'); "
           "t = {'hold', name = 'Direct'}; other = {name = 'Other', valid = true}; b = behaviour.attach(other, t)");
    rt.Tick(0.1);
    // The value is written before the redefinition to show that the restart replaces the tree but
    // leaves the board alone.
    rt.Run("a.bb.hp = 4; behaviour.define('guard', {'hold', name = 'New'})");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a.graph.root.name .. a.bb.hp .. b.graph.root.name"), "New4Direct");
    // Searched for as a part of the log, because the other agent's entries are in it too.
    EXPECT_NE(rt.Calls().find("abort Old, start New"), std::string::npos);
}

TEST(BehaviourAgents, TheLevelsGraphsAndAgentsStartOnItsFirstTick) {
    TreeRuntime rt;
    rt.Run(R"(guard = {name = 'Guard', valid = true}; sentinel = {name = 'Sentinel', valid = true}
level_name = function() return 'keep' end
json_decode = function(text) if text == 'G' then return {'hold', name = 'Stand'} elseif text == 'HP' then return {hp = 5} end return nil, 'not JSON' end
behaviour_graphs = function() return {graphs = {guardian = 'G', broken = 'x'}, agents = {
  {entity = guard, graph = 'guardian', team = '', blackboard = 'HP'},
  {entity = sentinel, graph = 'broken', team = 't', blackboard = ''}}} end)");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("#behaviour.agents"), "1");
    // The blackboard text is decoded into the agent's board, and an empty team text becomes no
    // team at all.
    EXPECT_EQ(rt.Eval("behaviour.agent(guard).bb.hp .. tostring(behaviour.agent(guard).team)"), "5nil");
    // Exactly one line is printed: the sentinel's missing graph adds no second message.
    EXPECT_EQ(rt.Printed(), "behaviour: graph broken: bad JSON\n");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("#printed"), "1") << "once per level";
}

TEST(BehaviourAgents, TheHostPublishesAndClientsSeeTheRemoteView) {
    TreeRuntime host;
    // Publishing goes through net.set into shared, under a key made from the object's net_id, here
    // 'behaviour:7'. The transition sits on Town, so the event 'go' works while its child Work is
    // active.
    host.Run(R"(shared = {}
net = {active = function() return true end, is_host = function() return true end, set = function(k, v) shared[k] = v end}
sentry.net_id = 7
a = behaviour.attach(sentry, {type = 'state_tree', states = {{name = 'Town', states = {{name = 'Work'},
  {name = 'Fight', transitions = {}}}, transitions = {{to = 'Town.Fight', on = 'go'}}}}}))");
    host.Tick(0.1);
    // Entering Town goes on to its first child, giving the full path Town.Work. A graph passed as
    // a table without a name is published as 'graph'.
    EXPECT_EQ(host.Eval("shared['behaviour:7'].state .. ' ' .. shared['behaviour:7'].graph .. ' ' .. behaviour.published"),
              "Town.Work graph 1");
    host.Tick(0.1, 5);
    EXPECT_EQ(host.Eval("behaviour.published"), "1") << "only changes are sent";
    host.Run("a:send('go')");
    host.Tick(0.1, 3);
    EXPECT_EQ(host.Eval("shared['behaviour:7'].state .. ' ' .. behaviour.published"), "Town.Fight 2");

    TreeRuntime client;
    client.Run(R"(shared = {}
net = {is_client = function() return true end, get = function(k) return shared[k] end}
sentry.net_id = 7)");
    EXPECT_EQ(client.Eval("behaviour.attach(sentry, {'hold', name = 'H'})"), "nil") << "nothing published yet";
    // The attach now returns a view instead of an agent. The graph passed in is not used: the view
    // reports the published name g.
    client.Run("shared['behaviour:7'] = {state = 'Town.Fight.Cover', graph = 'g'}; view = sentry_view or behaviour.attach(sentry, {'hold'})");
    EXPECT_EQ(client.Eval("view.remote and view.state() .. ' ' .. view.graph_name() .. ' ' .. view.graph.name"), "Town.Fight.Cover g g");
    // A path matches whole names only. With the state Town.Fight.Cover, both Fight and Town.Fight
    // hold, but Fig does not, although it is the start of a name.
    const struct {
        const char* path;
        const char* in;
    } cases[] = {{"Fight", "true"}, {"Town.Fight", "true"}, {"Fig", "false"}, {"Cover", "true"}, {"Town.Fight.Cover", "true"}};
    for (const auto& c : cases) EXPECT_EQ(client.Eval(std::string("view:in_state('") + c.path + "')"), c.in) << c.path;
    // The published entry is replaced and nothing is attached again, so this shows that the view
    // reads the shared value at each call and keeps no copy.
    client.Run("shared['behaviour:7'] = {state = 'Town.Work', graph = 'g'}");
    EXPECT_EQ(client.Eval("view.state() .. ' ' .. tostring(behaviour.remote(sentry) ~= nil) .. ' ' .. tostring(behaviour.attach(sentry) ~= nil)"),
              "Town.Work true true");
    client.Tick(0.1);
    EXPECT_EQ(client.Eval("#behaviour.agents .. ' ' .. behaviour.time() .. ' ' .. calls_text()"), "0 0 ") << "clients run no agents";
}

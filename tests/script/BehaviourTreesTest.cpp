// The behaviour runtime running trees: decorators with observer and self aborts, cooldowns,
// timeouts and loops, services, tasks, the composites and subtrees, ticked through the frame.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"

using behaviourtest::Runtime;

using behaviourtest::TreeRuntime;

// The selector first settles on B because `enemy` is unset. Once the key holds a value, the
// observer on a child listed before B has to stop B and start its own child within one tick. With
// two observers on the same key both tests hold at once, and the child listed first wins, with a
// single abort counted.
TEST(BehaviourTrees, AnObserverAbortsTheLowerChild) {
    for (const bool two : {false, true}) {
        SCOPED_TRACE(two ? "two observers" : "one observer");
        TreeRuntime rt;
        const std::string watch = "decorators = {{'blackboard', key = 'enemy', abort = 'lower'}}";
        rt.Attach("{'selector', " + std::string(two ? "{'hold', name = 'A0', " + watch + "}, " : "") + "{'hold', name = 'A', " +
                  watch + "}, {'hold', name = 'B', time = 5}}");
        rt.Tick(0.1);
        // A node that starts during a tick is also ticked in it, but with a dt of 0, so the 0.1
        // that passed before it started isn't charged to it.
        EXPECT_EQ(rt.Calls(), "start B, tick B 0");
        EXPECT_EQ(rt.Eval("a:active_node('B')"), "true");
        rt.Run("a.bb.enemy = true");
        rt.Tick(0.1);
        EXPECT_EQ(rt.Calls(), two ? "abort B, start A0, tick A0 0" : "abort B, start A, tick A 0");
        EXPECT_EQ(rt.Eval("a.aborts"), "1");
        EXPECT_EQ(rt.Eval("a.last_abort"), two ? "A0 over B" : "A over B");
        // Ids follow the order in which the nodes are written, parent before children: selector 1,
        // A 2, B 3. With A0 in front, B moves to 4.
        EXPECT_EQ(rt.Eval("a.status[a.graph.nodes[" + std::string(two ? "4" : "3") + "].id]"), "aborted");
    }
}

// Chase has no `time`, so it would hold for ever; only its own decorator can end it. The condition
// is tested again on each tick while the node runs, and when it goes the node is aborted and the
// tree finishes with failure.
TEST(BehaviourTrees, ASelfAbortStopsTheNodeWhenItsConditionGoes) {
    TreeRuntime rt;
    rt.Attach("{'hold', name = 'Chase', decorators = {{'condition', when = 'target', abort = 'self'}}}");
    rt.Run("a.bb.target = 1");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "start Chase, tick Chase 0");
    rt.Run("a.bb.target = nil");
    rt.Tick(0.1);
    // The condition is tested before the task is ticked, so the tick that aborts Chase logs no
    // further tick of it.
    EXPECT_EQ(rt.Calls(), "abort Chase");
    EXPECT_EQ(rt.Eval("a.aborts .. ' ' .. a.last_abort"), "1 Chase (its condition went)");
    EXPECT_EQ(rt.Eval("a.last_result"), "failure");
}

// Wait's first tick counts 0, so a one-second hold needs three ticks of 0.5: 0, then 0.5, then
// 1.0. The sequence goes on to Log in that third tick instead of leaving it to the next frame.
TEST(BehaviourTrees, SequencesPassNoTimeToTheChildrenAfterTheFirst) {
    TreeRuntime rt;
    rt.Attach("{'sequence', {'hold', name = 'Wait', time = 1}, {'quick', name = 'Log', result = 'success'}}");
    rt.Tick(0.5, 2);
    EXPECT_EQ(rt.Calls(), "start Wait, tick Wait 0, tick Wait 0.5");
    rt.Tick(0.5);
    EXPECT_EQ(rt.Calls(), "tick Wait 0.5, start Log") << "the log runs in the tick in which the wait finishes";
    EXPECT_EQ(rt.Eval("a.finished .. ' ' .. a.last_result"), "1 success");
    rt.Tick(0.5);
    EXPECT_EQ(rt.Calls(), "start Wait, tick Wait 0") << "a finished tree starts again from its root";
}

// Without a policy, one failing child fails the parallel, but only after its siblings have had
// their tick. Long is therefore ticked in the deciding tick and aborted afterwards.
TEST(BehaviourTrees, ParallelsTickEveryChildBeforeDeciding) {
    TreeRuntime rt;
    rt.Attach("{'parallel', {'hold', name = 'Long', time = 3}, {'hold', name = 'Short', time = 1, result = 'failure'}}");
    rt.Tick(0.5, 2);
    // Reading the log also empties it, so the check below sees the third tick alone. By then Short
    // has gathered 0.5 s, and the next 0.5 brings it to its limit of 1.
    rt.Calls();
    rt.Tick(0.5);
    EXPECT_EQ(rt.Calls(), "tick Long 0.5, tick Short 0.5, abort Long");
    EXPECT_EQ(rt.Eval("a.last_result"), "failure");

    TreeRuntime one;
    one.Attach("{'parallel', policy = 'one', {'hold', name = 'X', time = 1, result = 'failure'}, "
               "{'hold', name = 'Y', time = 2, result = 'failure'}}");
    one.Tick(1.0, 2);  // X fails in the second tick, Y is still running
    EXPECT_EQ(one.Eval("a.finished"), "0");
    // Under 'one' a single failure doesn't decide. Y reaches its 2 s in this third tick (0, 1, 2)
    // and fails too, and with no child left that could succeed the parallel fails.
    one.Tick(1.0);
    EXPECT_EQ(one.Eval("a.finished .. ' ' .. a.last_result"), "1 failure");
}

// A loop starts its node at most once a tick, even when the task finishes in its start, so an
// instant task can't spin within a frame. Between runs the node reports running.
TEST(BehaviourTrees, LoopsRunAgain) {
    TreeRuntime rt;
    rt.Attach("{'runs', name = 'Step', decorators = {{'loop', count = 3}}}");
    // With count = 3 the first two runs leave the node running, and the third passes the task's
    // success on.
    const char* statuses[] = {"running", "running", "success"};
    for (const char* status : statuses) {
        rt.Tick(0.1);
        EXPECT_EQ(rt.Eval("a.status[1]"), status);
    }
    EXPECT_EQ(rt.Eval("runs.Step"), "3");

    TreeRuntime until;
    // `until` is a Lua keyword, so as a table key it has to be written in brackets. Runs 1 to 3
    // succeed and the loop goes on; run 4 fails, which is the result waited for, so the loop
    // itself ends in success.
    until.Attach("{'runs', name = 'Try', fail_on = 4, decorators = {{'loop', ['until'] = 'failure'}}}");
    until.Tick(0.1, 4);
    EXPECT_EQ(until.Eval("runs.Try .. ' ' .. a.finished .. ' ' .. a.last_result"), "4 1 success");
}

// The cooldown counts from the moment the node finishes, on a clock that adds up the ticks' dt.
// Shout ends at clock 1, is refused at 2, 3, 4 and 5, and may run again at 1 + 5 = 6, the limit
// included. While it is refused the selector falls through to Idle.
TEST(BehaviourTrees, ACooldownRefusesTheNodeAfterItFinishes) {
    TreeRuntime rt;
    rt.Attach("{'selector', {'runs', name = 'Shout', decorators = {{'cooldown', time = 5}}}, {'runs', name = 'Idle'}}");
    rt.Tick(1.0);  // clock 1: Shout succeeds
    EXPECT_EQ(rt.Calls(), "run Shout");
    for (int t = 2; t <= 5; ++t) {
        rt.Tick(1.0);
        EXPECT_EQ(rt.Calls(), "run Idle") << "clock " << t;
    }
    rt.Tick(1.0);  // clock 6
    EXPECT_EQ(rt.Calls(), "run Shout");
}

TEST(BehaviourTrees, ATimeoutFailsTheNodeWithoutCountingAnAbort) {
    TreeRuntime rt;
    rt.Attach("{'hold', name = 'Wait', time = 5, decorators = {{'timeout', time = 2}, {'inverter'}}}");
    rt.Tick(0.5);  // starts at clock 0.5
    // Three more ticks bring the clock to 2.0, which is 1.5 s after the start and still inside the
    // timeout.
    rt.Tick(0.5, 3);
    EXPECT_EQ(rt.Eval("a.finished"), "0");
    rt.Calls();
    rt.Tick(0.5);  // clock 2.5: two seconds since the start
    // The task's own abort function runs on a timeout, so it can clean up, although the agent's
    // abort counter stays at 0.
    EXPECT_EQ(rt.Calls(), "abort Wait");
    EXPECT_EQ(rt.Eval("a.last_result .. ' ' .. a.aborts"), "failure 0") << "the inverter doesn't turn a timeout round";
}

// A decorator that refuses entry gives failure directly: the task isn't started and exit
// decorators such as the inverter don't touch that failure. Exit decorators change only the result
// of a node that did run.
TEST(BehaviourTrees, ExitDecoratorsAndEntryFailures) {
    // The row with succeed and inverter fixes the order: exit decorators apply from the last to
    // the first. The inverter turns failure into success and succeed keeps it; the other way
    // round, the result would be failure. In the last row no 'go' event has been sent, so the node
    // is refused.
    const struct {
        const char* node;
        const char* result;
        const char* calls;
    } cases[] = {
        {"{'quick', name = 'Q', result = 'failure', decorators = {{'condition', when = 'false'}, {'inverter'}}}", "failure", ""},
        {"{'quick', name = 'Q', result = 'failure', decorators = {{'inverter'}}}", "success", "start Q"},
        {"{'quick', name = 'Q', result = 'success', decorators = {{'fail'}}}", "failure", "start Q"},
        {"{'quick', name = 'Q', result = 'failure', decorators = {{'succeed'}}}", "success", "start Q"},
        {"{'quick', name = 'Q', result = 'failure', decorators = {{'succeed'}, {'inverter'}}}", "success", "start Q"},
        {"{'quick', name = 'Q', result = 'success'}", "success", "start Q"},
        {"{'quick', name = 'Q', result = 'success', decorators = {{'event', event = 'go'}}}", "failure", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        TreeRuntime rt;
        rt.Attach(c.node);
        rt.Tick(0.1);
        EXPECT_EQ(rt.Eval("a.last_result"), c.result);
        EXPECT_EQ(rt.Calls(), c.calls) << "a start that finishes calls no tick";
    }
}

// Each child fails its first run, so the selector has to try all three before it fails itself, and
// the log shows the whole shuffled order.
TEST(BehaviourTrees, ARandomSelectorTriesTheShuffledOrder) {
    bool reordered = false;
    for (int seed = 1; seed <= 8; ++seed) {
        TreeRuntime rt;
        // The seed is set in the fresh state before the tree runs, as the shuffle draws on Lua's
        // own random generator.
        rt.Run("math.randomseed(" + std::to_string(seed) + ")");
        rt.Attach("{'random', {'runs', name = 'A', fail_on = 1}, {'runs', name = 'B', fail_on = 1}, "
                  "{'runs', name = 'C', fail_on = 1}}");
        rt.Tick(0.1);
        const std::string calls = rt.Calls();
        // The same length together with all three names means that each child ran exactly once, in
        // whatever order.
        EXPECT_EQ(calls.size(), std::string("run A, run B, run C").size()) << calls;
        for (const char* name : {"run A", "run B", "run C"}) EXPECT_NE(calls.find(name), std::string::npos) << calls;
        EXPECT_EQ(rt.Eval("a.last_result"), "failure");
        reordered = reordered || calls != "run A, run B, run C";
    }
    // A single seed may happen to leave the order as written, so only one of the eight has to
    // change it.
    EXPECT_TRUE(reordered) << "some seed shuffles the children";
}

// Failures in scripts are contained. A service that raises an error is reported and its node goes
// on, while a task that raises an error or has no registered type fails its node.
TEST(BehaviourTrees, TasksServicesAndTheirFailures) {
    TreeRuntime rt;
    rt.Run("seen = {}; behaviour.service('look', function(a, s, dt) seen[#seen + 1] = a.where .. ' ' .. dt end); "
           "behaviour.service('bad', function() error('blind') end)");
    // 'look' is listed twice, once with the default interval and once with 1 s, and each entry
    // keeps its own time. Guard holds for 10 s, so the sequence doesn't reach the unregistered
    // 'dance' here.
    rt.Attach("{'sequence', {'hold', name = 'Guard', time = 10, services = {'look', {type = 'look', interval = 1}, 'bad'}}, "
              "{'dance'}}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("#seen"), "2") << "services run in the node's first tick";
    EXPECT_EQ(rt.Eval("seen[1]"), "Guard (service look) 0.1");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("#seen"), "2") << "0.25 s by default";
    rt.Tick(0.2);
    // 0.3 s have passed since the first run: the entry with the default 0.25 s is due again, the
    // one with 1 s isn't.
    EXPECT_EQ(rt.Eval("#seen"), "3");
    const std::string printed = rt.Printed();
    EXPECT_NE(printed.find("behaviour: Sentry: "), std::string::npos);
    EXPECT_NE(printed.find("blind"), std::string::npos) << printed;

    TreeRuntime unknown;
    // Both children lack a type and the tree fails and restarts on each of three ticks, which
    // makes six attempts but one warning. The warning names the first node that met the missing
    // type.
    unknown.Attach("{name = 'patrol', root = {'selector', {'dance', name = 'Jig'}, {'dance', name = 'Reel'}}}");
    unknown.Tick(0.1, 3);
    EXPECT_EQ(unknown.Printed(), "behaviour: Sentry: patrol: Jig: no task type \"dance\" (behaviour.task_type)\n")
        << "once per agent and type";
    EXPECT_EQ(unknown.Eval("a.last_result"), "failure");

    TreeRuntime broken;
    broken.Run("behaviour.task_type('boom', {start = function() error('kaput') end})");
    broken.Attach("{'boom', name = 'Bomb'}");
    broken.Tick(0.1);
    EXPECT_NE(broken.Printed().find("Bomb: "), std::string::npos);
    EXPECT_EQ(broken.Eval("a.last_result"), "failure");
}

// '$limit' stands for the value of the board's key `limit`. While that is nil, comparing it with 3
// raises an error inside the decorator. Unlike a missing task type, this is reported again on each
// tick, and the agent isn't put out of action by it.
TEST(BehaviourTrees, AnErrorInTheTickFailsTheRootEveryTick) {
    TreeRuntime rt;
    rt.Attach("{'runs', name = 'R', decorators = {{'blackboard', key = 'hp', op = '<', value = '$limit'}}}");
    rt.Run("a.bb.hp = 3");
    rt.Tick(0.1, 2);
    EXPECT_EQ(rt.Eval("#printed"), "2");
    EXPECT_EQ(rt.Eval("a.status[1]"), "failure");
    rt.Run("a.bb.limit = 5");
    rt.Tick(0.1);
    // Once the limit is 5 the test 3 < 5 holds, so the node runs for the first time and no third
    // line is printed.
    EXPECT_EQ(rt.Eval("#printed .. ' ' .. runs.R"), "2 1");
}

// A subtree whose graph isn't defined fails its node with a warning, and the sequence stops before
// After. The name is resolved when the node runs, so a graph defined later is picked up without
// attaching the agent again.
TEST(BehaviourTrees, SubtreesRunInPlaceWithTheirOwnMemory) {
    TreeRuntime rt;
    rt.Attach("{'sequence', {'subtree', name = 'Sub', graph = 'step'}, {'runs', name = 'After'}}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Printed(), "behaviour: Sentry: no graph \"step\"\n");
    rt.Run("behaviour.define('step', {'sequence', {'runs', name = 'Inner'}, {'hold', name = 'Hold', time = 0.2}})");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "run Inner, start Hold, tick Hold 0") << "the graph is looked up again";
    // The host takes 1 to 3 (sequence, Sub, After), so the inlined root gets 4. Separate ids keep
    // the status and memory of the inlined nodes apart from the host's.
    EXPECT_EQ(rt.Eval("a.graph.nodes[4].id"), "4") << "the inlined nodes are numbered after the host's";
    EXPECT_EQ(rt.Eval("a.graph.nodes[2].inlined.id"), "4");
    rt.Tick(0.2);
    EXPECT_EQ(rt.Calls(), "tick Hold 0.2, run After");

    // A graph that contains itself would be inlined without end. The runtime reports the loop at
    // the inner subtree node and fails it, which fails the tree.
    TreeRuntime loop;
    loop.Run("behaviour.define('self', {'sequence', {'runs', name = 'Go'}, {'subtree', name = 'Again', graph = 'self'}})");
    loop.Attach("'self'");
    loop.Tick(0.1);
    EXPECT_NE(loop.Printed().find("behaviour: Sentry: subtree loop at Again"), std::string::npos);
    EXPECT_EQ(loop.Eval("a.last_result"), "failure");
}

// The tree restarts in the tick after it finishes, and the second run must not inherit the first
// one's remaining wait. The wait goes 0.5, 0.25, 0 over three ticks, and the last set runs in the
// tick in which it reaches 0.
TEST(BehaviourTrees, BuiltInWaitsAndSetsStartCleanEachRun) {
    TreeRuntime rt;
    rt.Attach("{'sequence', {'set', key = 'step', value = 1}, {'wait', time = 0.5}, {'set', key = 'done', value = 2}}");
    const int finished[] = {0, 0, 1, 1, 1, 2};  // a run takes three ticks of 0.25 s: the wait's first counts none
    for (int tick = 0; tick < 6; ++tick) {
        rt.Tick(0.25);
        EXPECT_EQ(rt.Eval("a.finished"), std::to_string(finished[tick])) << "tick " << tick + 1;
        EXPECT_EQ(rt.Eval("a.memory[2]"), "nil") << "a set keeps no memory once it has run";
        EXPECT_EQ(rt.Eval("a.status[2]"), "success");
        // This is the fourth tick, the first of the second run, in which the wait has just started
        // and its dt counts as 0.
        if (tick == 3) {
            EXPECT_EQ(rt.Eval("a.status[3] .. ' ' .. a.memory[3].left"), "running 0.5") << "the second run's wait starts full";
        }
    }
    // Two runs of two sets make four changes, so writing a value the key already holds counts as
    // well.
    EXPECT_EQ(rt.Eval("a.bb.step .. ' ' .. a.bb.done .. ' ' .. behaviour._board_changes(a.bb)"), "1 2 4");
}

// A built-in wait running inside a composite inside another: each tick leaves the same statuses,
// active list, where-text, current task and time left whether the inner composite is a plain one
// or one with a service (which runs every tick it is due); a wait type registered meanwhile takes
// over the running wait.
TEST(BehaviourTrees, AWaitRunningInAnInnerCompositeTicksAsItsOwn) {
    const char* inners[] = {"'sequence'", "'selector'", "'random'", "'sequence', services = {{type = 'count', interval = 0.1}}"};
    for (const char* inner : inners) {
        SCOPED_TRACE(inner);
        TreeRuntime rt;
        rt.Run("counted = 0; behaviour.service('count', function() counted = counted + 1 end)");
        rt.Attach("{'selector', {'hold', name = 'A', decorators = {{'blackboard', key = 'k', abort = 'lower'}}}, "
                  "{" + std::string(inner) + ", name = 'Inner', {'wait', name = 'W', time = 1}}}");
        // The ticks count 0, 0.25 and 0.25 for the wait, which leaves 0.5 of its 1 s. The active
        // list runs from the deepest node to the root: W 4, Inner 3, selector 1.
        rt.Tick(0.25, 3);
        EXPECT_EQ(rt.Eval("a.status[3] .. ' ' .. a.status[4] .. ' ' .. table.concat(a.active, ',') .. ' ' .. a.where .. ' ' .. "
                          "a.current.name .. ' ' .. a.memory[4].left"),
                  "running running 4,3,1 W W 0.5");
        // Only the variant with a service has a comma right after the quoted name, at index 10.
        // The plain names of the same length have their terminator there, and the shorter 'random'
        // is ruled out by the first test before index 10 is read. The 0.1 s interval is due in
        // each 0.25 s tick, hence 3.
        EXPECT_EQ(rt.Eval("counted"), inner[1] == 's' && inner[10] == ',' ? "3" : "0");
        rt.Run("behaviour.task_type('wait', {tick = function(a, n) calls[#calls + 1] = 'my tick ' .. n.name end})");
        rt.Tick(0.25);
        EXPECT_EQ(rt.Calls(), "my tick W");
        rt.Run("a.bb.k = true");
        rt.Tick(0.25);
        // The abort is named after the selector's own child, Inner, not after the task running
        // inside it, yet both get the status aborted. The active list is then just A and the
        // selector.
        EXPECT_EQ(rt.Eval("a.last_abort .. ' ' .. a.status[3] .. ' ' .. a.status[4] .. ' ' .. table.concat(a.active, ',')"),
                  "A over Inner aborted aborted 2,1");
    }
}

// Task types are looked up by name when a node runs, not bound when the tree is attached. A wait
// already under way gets the new tick without the new start, because the node itself isn't
// restarted.
TEST(BehaviourTrees, ATaskTypeRegisteredOverABuiltInOneIsUsedFromThen) {
    TreeRuntime rt;
    rt.Attach("{'sequence', {'set', key = 'x', value = 1}, {'wait', name = 'W', time = 5}}");
    rt.Tick(0.1);
    rt.Run("behaviour.task_type('wait', {start = function(a, n) calls[#calls + 1] = 'my start ' .. n.name end, "
           "tick = function(a, n) calls[#calls + 1] = 'my tick ' .. n.name; return 'success' end}); "
           "behaviour.task_type('set', {start = function(a, n) calls[#calls + 1] = 'my set ' .. n.key; return 'success' end})");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "my tick W") << "the running wait goes on under the type now registered";
    EXPECT_EQ(rt.Eval("a.finished"), "1");
    rt.Tick(0.1);
    // The new wait's start returns nothing, so its tick follows in the same frame, and the whole
    // tree finishes in one tick.
    EXPECT_EQ(rt.Calls(), "my set x, my start W, my tick W");
    EXPECT_EQ(rt.Eval("behaviour._board_changes(a.bb)"), "1") << "only the built-in set wrote the board";
}

// The board declares hp as a number and keeps out the boolean. Because the set still reports
// success, the sequence reaches the second set, and only that accepted write counts as a change.
TEST(BehaviourTrees, ASetTheBoardRefusesWarnsAndStillSucceeds) {
    TreeRuntime rt;
    rt.Attach("{blackboard = {hp = 'number'}, root = {'sequence', {'set', key = 'hp', value = true}, "
              "{'set', key = 'hp', value = 4}}}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Printed(), "behaviour: Sentry: blackboard \"hp\" is number, not boolean\n");
    EXPECT_EQ(rt.Eval("a.bb.hp .. ' ' .. a.last_result .. ' ' .. behaviour._board_changes(a.bb)"), "4 success 1");
}

// A lower-priority abort has to agree with the decorator's entry test for each operator, negated
// ones included. The values in `fails` show that false counts as unset, and that comparing false
// with < simply doesn't hold instead of raising an error.
TEST(BehaviourTrees, ObserversTakeOverOnEveryOperator) {
    const struct {
        const char* test;   // the blackboard decorator's fields past key 'k'
        const char* fails;  // a value of k for which it doesn't hold
        const char* holds;  // and one for which it does
    } cases[] = {
        {"op = '==', value = 3", "false", "3"},    {"op = '~=', value = 3", "3", "4"},
        {"op = '<', value = 3", "false", "2"},     {"op = '>=', value = 3", "2", "3"},
        {"op = 'set'", "false", "'yes'"},          {"op = '==', value = 3, negate = true", "3", "4"},
        {"op = 'unset', negate = true", "false", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        TreeRuntime rt;
        rt.Run("behaviour.define('watch', {'selector', {'hold', name = 'A', decorators = {{'blackboard', key = 'k', " +
               std::string(c.test) + ", abort = 'lower'}}}, {'hold', name = 'B', time = 5}})");
        // The failing value is on the board before the first tick, so A is refused on entry and B
        // is the child running when the value changes.
        rt.Run("a = behaviour.attach(sentry, 'watch'); a.bb.k = " + std::string(c.fails));
        rt.Tick(0.1);
        ASSERT_EQ(rt.Calls(), "start B, tick B 0");
        rt.Tick(0.1);
        EXPECT_EQ(rt.Calls(), "tick B 0.1") << "no take-over while the test fails";
        rt.Run("a.bb.k = " + std::string(c.holds));
        rt.Tick(0.1);
        EXPECT_EQ(rt.Calls(), "abort B, start A, tick A 0");
        EXPECT_EQ(rt.Eval("a.aborts .. ' ' .. a.last_abort"), "1 A over B");
    }
}

// The agent is attached by name and `g` stays the same Lua table, so the runtime can't tell by the
// table's identity that the graph is new; defining it again is what brings in the added child.
TEST(BehaviourTrees, ATableRedefinedInPlaceRunsItsNewChildren) {
    TreeRuntime rt;
    rt.Run("g = {'sequence', {'quick', name = 'A', result = 'success'}}; behaviour.define('d', g)");
    rt.Attach("'d'");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "start A");
    // `children` isn't in the table as written; the first define has put it there, so the insert
    // depends on that call having run.
    rt.Run("table.insert(g.children, 1, {'quick', name = 'B', result = 'success'}); behaviour.define('d', g)");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "start B, start A");
}

// Observers that test one key for equality: the first child whose value the board holds takes
// over, a float holding the same number as an integer counts, and a value no child tests lets the
// running child go on.
TEST(BehaviourTrees, ObserversOnOneKeyTakeOverByTheBoardsValue) {
    // B and C both test for 3, so 3.0 also shows that the earlier child wins a tie. With 7 or nil
    // no test holds, D goes on and no abort is counted.
    const struct {
        const char* value;
        const char* last_abort;
        const char* runs;
    } cases[] = {
        {"3.0", "B over D", "B"},
        {"2", "A over D", "A"},
        {"7", "", "D"},
        {"nil", "", "D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TreeRuntime rt;
        const auto watch = [](const char* name, int value) {
            return std::string("{'hold', name = '") + name + "', decorators = {{'blackboard', key = 'alarm', op = '==', value = " +
                   std::to_string(value) + ", abort = 'lower'}}}";
        };
        rt.Attach("{'selector', " + watch("A", 2) + ", " + watch("B", 3) + ", " + watch("C", 3) + ", {'hold', name = 'D', time = 5}}");
        rt.Tick(0.1);
        rt.Run("calls = {}; a.bb.alarm = " + std::string(c.value));
        rt.Tick(0.1);
        EXPECT_EQ(rt.Eval("a.last_abort or ''"), c.last_abort);
        EXPECT_EQ(rt.Eval("a.aborts"), *c.last_abort ? "1" : "0");
        EXPECT_EQ(rt.Eval("a.current.name"), c.runs);
    }
}

// An error in one agent's root fails that agent's tick alone: it is warned of with the error's own
// text, its root's status is failure and its gathered time spent; the agents after it tick in the
// same frame, and every frame.
TEST(BehaviourTrees, AnErrorInOneAgentsRootLeavesTheOthersTicking) {
    TreeRuntime rt;
    rt.Run("first = behaviour.attach({name = 'First', valid = true}, {'hold', name = 'F'})");
    rt.Run("mid = behaviour.attach({name = 'Mid', valid = true}, "
           "{'runs', name = 'R', decorators = {{'blackboard', key = 'hp', op = '<', value = '$limit'}}}); mid.bb.hp = 3");
    rt.Run("last = behaviour.attach({name = 'Last', valid = true}, {'hold', name = 'L'})");
    // Ticking the root directly under pcall yields the raw error text, position included, so the
    // check on the printed line needn't spell out Lua's wording. The call may leave lines behind,
    // hence the reset of `printed` before the real tick.
    const std::string own = rt.Eval("select(2, pcall(behaviour._tick_node, mid, mid.graph.root, 0))");
    ASSERT_NE(own.find("attempt to compare"), std::string::npos) << own;
    rt.Run("printed = {}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "start F, tick F 0, start L, tick L 0");
    EXPECT_EQ(rt.Printed(), "behaviour: Mid: " + own + "\n");
    // `_running` has to be cleared after the error too, or the runtime would go on naming an agent
    // that is no longer being ticked.
    EXPECT_EQ(rt.Eval("mid.status[1] .. ' ' .. mid.acc .. ' ' .. tostring(behaviour._running)"), "failure 0 nil");
    rt.Run("printed = {}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Calls(), "tick F 0.1, tick L 0.1");
    // The failing agent's ticks are counted like the others', two each, and the direct call above
    // isn't among them. `printed` was emptied before the second tick, so the one line is that
    // tick's own warning.
    EXPECT_EQ(rt.Eval("#printed .. ' ' .. first.ticks .. mid.ticks .. last.ticks"), "1 222");
}

// The behaviour runtime's state trees: initial chains, transitions on events, time, conditions
// and finished work, re-entry rules, actions of every form and the kept history.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"

using behaviourtest::TreeRuntime;

namespace {

// Idle (alarm -> Fight) and Fight with Approach (initial) and Attack; every entry and exit is
// written into `calls` by the states' actions.
const char* kGuardian = R"({type = 'state_tree', states = {
  {name = 'Idle', enter = function() calls[#calls + 1] = 'enter Idle' end, exit = function() calls[#calls + 1] = 'exit Idle' end,
   transitions = {{to = 'Fight', on = 'alarm'}}},
  {name = 'Fight', enter = function() calls[#calls + 1] = 'enter Fight' end, exit = function() calls[#calls + 1] = 'exit Fight' end,
   states = {{name = 'Attack'}, {name = 'Approach', initial = true, enter = 'goal = nil',
     transitions = {{to = 'Fight', when = 'goal == "Fight"'}, {to = 'Fight.Approach', when = 'goal == "Fight.Approach"'},
       {to = 'Attack', when = 'goal == "Attack"'}, {to = 'Idle', when = 'goal == "Idle"'}}}}}}})";

// Joins the last n history entries, oldest first. With 40 entries and n = 3 it reads 38 to 40; a
// shorter history is read from its start. Each entry has either enter or exit set. The code is a
// function called on the spot because Eval takes an expression.
std::string HistoryTail(TreeRuntime& rt, int n) {
    return rt.Eval("(function() local t = {} for i = math.max(1, #a.history - " + std::to_string(n - 1) +
                   "), #a.history do local h = a.history[i] t[#t + 1] = (h.enter and 'enter ' .. h.enter or 'exit ' .. h.exit) end "
                   "return table.concat(t, ', ') end)()");
}

} // namespace

TEST(BehaviourStateTrees, AnEventMovesTheTreeThroughItsChain) {
    TreeRuntime rt;
    rt.Attach(kGuardian);
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a:state()"), "Idle");
    EXPECT_EQ(rt.Calls(), "enter Idle");
    // A sent event waits for the next tick; nothing moves until then.
    rt.Run("a:send('alarm')");
    rt.Tick(0.1);
    // Entering Fight goes on to its initial child. Approach is second in the list, so the flag
    // decides and not the order.
    EXPECT_EQ(rt.Eval("a:state()"), "Fight.Approach");
    EXPECT_EQ(rt.Eval("a.last_transition"), "Idle [alarm] -> Fight");
    EXPECT_EQ(HistoryTail(rt, 3), "exit Idle, enter Fight, enter Fight.Approach");
    EXPECT_EQ(rt.Eval("a:in_state('Fight') and a:in_state('Fight.Approach') and not a:in_state('Idle')"), "true");
    // One transition but three entries: Idle at the start, then Fight and Fight.Approach, since
    // every state of the chain counts.
    EXPECT_EQ(rt.Eval("a.transitions .. ' ' .. a.state_entries"), "1 3");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a.transitions"), "1") << "the event is gone in the tick after";
}

TEST(BehaviourStateTrees, TheTargetIsAlwaysEnteredAgain) {
    // The calls show only Fight and Idle, because Approach's entry is a text action that logs
    // nothing and Attack has no actions. For Attack and Fight.Approach the list is therefore
    // empty, and the state and the entry count prove the move.
    const struct {
        const char* goal;
        const char* calls;
        const char* state;
    } cases[] = {
        {"Fight", "exit Fight, enter Fight", "Fight.Approach"},   // up to the parent: both left, both entered
        {"Fight.Approach", "", "Fight.Approach"},                    // the leaf itself: left and entered, Fight stays
        {"Attack", "", "Fight.Attack"},
        {"Idle", "exit Fight, enter Idle", "Idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goal);
        TreeRuntime rt;
        rt.Attach(kGuardian);
        rt.Run("a:send('alarm')");
        rt.Tick(0.1, 2);
        // Reading the calls also empties the list, so the check below sees only what the second
        // move caused.
        rt.Calls();
        const int entries = std::stoi(rt.Eval("a.state_entries"));
        // Approach clears goal when it is entered. Without that, going to Fight would lead back to
        // Approach with the condition still true, and the transition would fire again in the same
        // tick.
        rt.Run(std::string("a.bb.goal = '") + c.goal + "'");
        rt.Tick(0.1);
        EXPECT_EQ(rt.Calls(), c.calls);
        EXPECT_EQ(rt.Eval("a:state()"), c.state);
        // The text names the target by its full path, so the short name Attack appears as
        // Fight.Attack.
        EXPECT_EQ(rt.Eval("a.last_transition"), std::string("Fight.Approach -> ") +
                                                     (std::string(c.goal) == "Attack" ? "Fight.Attack" : c.goal));
        EXPECT_EQ(rt.Printed(), "");
        EXPECT_GT(std::stoi(rt.Eval("a.state_entries")), entries);
    }
}

TEST(BehaviourStateTrees, TimeAndFinishedWorkFireTransitions) {
    TreeRuntime rt;
    rt.Attach("{type = 'state_tree', states = {{name = 'Rest', transitions = {{to = 'Work', after = 3}}}, "
              "{name = 'Work', tasks = {{'hold', name = 'Dig', time = 0.2}}, transitions = {{to = 'Done', on_complete = 'success'}}}, "
              "{name = 'Done', transitions = {{to = 'Rest', on_complete = 'done'}}}}}");
    rt.Tick(1.0);  // entered at clock 1
    // At clock 2 and 3 only 1 and 2 seconds have passed since the entry, short of the 3 that
    // `after` asks for.
    rt.Tick(1.0, 2);
    EXPECT_EQ(rt.Eval("a:state()"), "Rest");
    // 4 - 1 = 3 seconds, so the limit itself is enough. Dig also starts in this tick, with no time
    // passed yet.
    rt.Tick(1.0);  // clock 4
    EXPECT_EQ(rt.Eval("a:state()"), "Work");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a:state()"), "Work");
    // Dig has now run 0.1 + 0.1 = 0.2 seconds and succeeds.
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a:state()"), "Done") << "on_complete fires in the tick the tasks finish";
    rt.Tick(0.1, 5);
    EXPECT_EQ(rt.Eval("a:state()"), "Done") << "a state without work never completes";
}

TEST(BehaviourStateTrees, TransitionLoopsSettleAndMissingTargetsWarn) {
    TreeRuntime rt;
    // Both conditions always hold, so the states would pass control to each other without end if a
    // tick did not limit its transitions.
    rt.Attach("{type = 'state_tree', states = {{name = 'Ping', transitions = {{to = 'Pong', when = 'true'}}}, "
              "{name = 'Pong', transitions = {{to = 'Ping', when = 'true'}}}}}");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a.transitions"), "5") << "four before the work and one after";
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a.transitions"), "10");

    TreeRuntime lost;
    // Both transitions answer the same event, so the order matters: the first one matches, and its
    // target does not exist.
    lost.Attach("{type = 'state_tree', states = {{name = 'Idle', transitions = {{to = 'Nowhere', on = 'go'}, {to = 'Away', on = 'go'}}}, "
                "{name = 'Away'}}}");
    for (int i = 0; i < 2; ++i) {
        lost.Run("a:send('go')");
        lost.Tick(0.1);
    }
    // Each tick checks before and after the work: the warning comes at both.
    std::string warned;
    // Two ticks with two checks each give four equal lines; the warning is not held back after the
    // first time.
    for (int i = 0; i < 4; ++i) warned += "behaviour: Sentry: Idle: no state \"Nowhere\"\n";
    EXPECT_EQ(lost.Printed(), warned);
    EXPECT_EQ(lost.Eval("a:state()"), "Idle") << "the missing target blocks the transitions after it";
}

TEST(BehaviourStateTrees, AParentStateKeepsTickingItsTasks) {
    TreeRuntime rt;
    rt.Attach("{type = 'state_tree', states = {{name = 'Town', tasks = {{'hold', name = 'Hum'}}, "
              "states = {{name = 'Work', tasks = {{'hold', name = 'Dig'}}}}}}}");
    rt.Tick(0.1, 2);
    // The parent's task comes before the child's in each tick. The number is the time the task has
    // run, so a first tick shows 0 and the second 0.1.
    EXPECT_EQ(rt.Calls(), "start Hum, tick Hum 0, start Dig, tick Dig 0, tick Hum 0.1, tick Dig 0.1");
    EXPECT_EQ(rt.Eval("a:state()"), "Town.Work");
    EXPECT_EQ(rt.Eval("a:active_node('Town') and a:active_node('Work') and a:active_node('Dig')"), "true");
}

TEST(BehaviourStateTrees, ActionsOfEveryForm) {
    TreeRuntime rt;
    rt.Attach("{type = 'state_tree', states = {{name = 'S'}}}");
    // The tick function raises an error on purpose: a task used as an action gets its start and
    // nothing more.
    rt.Run("a.bb.enemy = 'orc'; behaviour.task_type('mark', {start = function(ag, n, m) calls[#calls + 1] = 'mark ' .. n.label; "
           "m.used = true end, tick = function() error('never ticked') end})");
    // The forms are a table of values to write, where '$enemy' reads the blackboard; a text; a
    // function; a single task; and a list run in order. In the last row the calls "mark a, mark b"
    // are joined with count 2.
    const struct {
        const char* action;
        const char* check;
        const char* value;
    } cases[] = {
        {"{alert = true, target = '$enemy'}", "a.bb.alert and a.bb.target", "orc"},
        {"'mood = \"grim\"'", "a.bb.mood", "grim"},
        {"function(o, bb, ag) bb.who = o.name end", "a.bb.who", "Sentry"},
        {"{type = 'mark', label = 'one'}", "calls_text()", "mark one"},
        {"{{type = 'mark', label = 'a'}, 'count = 2', {type = 'mark', label = 'b'}}", "calls_text() .. a.bb.count", "mark a, mark b2"},
    };
    for (const auto& c : cases) {
        rt.Run(std::string("behaviour._run_action(a, ") + c.action + ")");
        EXPECT_EQ(rt.Eval(c.check), c.value) << c.action;
    }
    // A text that doesn't compile, an unknown task type and a function that fails must each print
    // one message and let the script go on, hence 3 messages.
    rt.Run("printed = {}; behaviour._run_action(a, 'this is not lua'); behaviour._run_action(a, {type = 'nothing'}); "
           "behaviour._run_action(a, function() error('oops') end)");
    EXPECT_EQ(rt.Eval("#printed"), "3") << rt.Printed();
    EXPECT_NE(rt.Printed().find("Sentry action"), std::string::npos) << "the text's chunk name is the agent's";
}

TEST(BehaviourStateTrees, ActionTextsAreCompiledOncePerGraph) {
    TreeRuntime rt;
    rt.Attach("{type = 'state_tree', states = {{name = 'A', enter = 'n = (n or 0) + 1', transitions = {{to = 'A', when = 'true'}}}}}");
    // The compiler is wrapped after attaching, so the transition's condition, compiled with the
    // graph, isn't counted. Only the entry text is left.
    rt.Run("compiled = 0; local real = behaviour_compile; behaviour_compile = function(...) compiled = compiled + 1 "
           "return real(...) end");
    rt.Tick(0.1, 3);
    // The first entry adds 1 and each of the three ticks makes five transitions back to A: 1 + 3 x
    // 5 = 16 runs from one compilation.
    EXPECT_EQ(rt.Eval("a.bb.n"), "16");
    EXPECT_EQ(rt.Eval("compiled"), "1");
}

TEST(BehaviourStateTrees, TheHistoryKeepsTheLastForty) {
    TreeRuntime rt;
    rt.Attach("{type = 'state_tree', states = {{name = 'A', transitions = {{to = 'B', on = 'go'}}}, "
              "{name = 'B', transitions = {{to = 'A', on = 'back'}}}}}");
    for (int i = 0; i < 30; ++i) {
        rt.Run(i % 2 == 0 ? "a:send('go')" : "a:send('back')");
        rt.Tick(0.1);
    }
    // Thirty moves log two entries each after the first one, 61 in all, so the oldest 21 have been
    // dropped.
    EXPECT_EQ(rt.Eval("#a.history"), "40");
    EXPECT_EQ(HistoryTail(rt, 2), "exit B, enter A");
    EXPECT_EQ(rt.Eval("a.history[40].t > a.history[1].t"), "true");
}

TEST(BehaviourStateTrees, ANestedStateTreeFinishesAtAFinalState) {
    TreeRuntime rt;
    // Plan is a state tree used as one step of a sequence, so the sequence can go on only when
    // Plan reports a result, which it does on reaching End.
    rt.Attach("{'sequence', {type = 'state_tree', name = 'Plan', states = {{name = 'Go', tasks = {{'hold', name = 'Walk', time = 0.1}}, "
              "transitions = {{to = 'End', on_complete = 'success'}}}, {name = 'End', final = true}}}, {'quick', name = 'Next', result = 'success'}}");
    rt.Tick(0.1, 2);
    // Walk finishes in the second tick, and Plan ends and Next starts within that same tick.
    EXPECT_EQ(rt.Calls(), "start Walk, tick Walk 0, tick Walk 0.1, start Next");
    EXPECT_EQ(rt.Eval("a.finished"), "1");
    rt.Run("behaviour.define('empty', {type = 'state_tree'})");
    rt.Run("a:set_graph('empty')");
    rt.Tick(0.1);
    EXPECT_EQ(rt.Eval("a.last_result"), "failure") << "a state tree without states fails";
}

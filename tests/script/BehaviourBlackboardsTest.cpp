// The behaviour runtime's blackboards: typed keys, team boards, the graph's schema, the value and
// position rules of graph fields, the condition environment, conditions and the decorators'
// tests.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"
#include "ScriptTestHost.h"

using behaviourtest::Runtime;

namespace {

// A runtime with the agent `a` (object named Guard, team guards) whose graph declares hp as a
// number with the default 10, target untyped without a default, and where as a vector.
struct BoardRuntime : Runtime {
    // The agent is put together by hand from _new_agent and _merge_schema, so no tree starts and
    // no tick is needed. A schema entry is either a table with type and default or just the type
    // word, as for where.
    BoardRuntime() {
        Run("obj = {name = 'Guard', valid = true}; g = behaviour.define('g', {root = {'wait'}, blackboard = "
            "{hp = {type = 'number', default = 10}, target = 'object', where = 'vector', any = 'colour'}}); "
            "a = behaviour._new_agent(obj, {team = 'guards'}); a.graph = g; behaviour._merge_schema(a.bb, g)");
    }
};

} // namespace

TEST(BehaviourBlackboards, TypedKeysRefuseOtherKinds) {
    BoardRuntime rt;
    EXPECT_EQ(rt.Eval("a.bb.hp"), "10") << "the default is the first value";
    // Filling in defaults is not counted as a change, and neither is a refused write further down,
    // so the counter moves only with accepted writes.
    EXPECT_EQ(rt.Eval("behaviour._board_changes(a.bb)"), "0");
    EXPECT_EQ(rt.Eval("a.bb:set('hp', 'ten')"), "false");
    EXPECT_EQ(rt.Printed(), "behaviour: Guard: blackboard \"hp\" is number, not string\n");
    EXPECT_EQ(rt.Eval("a.bb:get('hp')"), "10");
    EXPECT_EQ(rt.Eval("behaviour._board_changes(a.bb)"), "0");
    // An assignment has no result to return, so the refusal shows only in the value staying at 10.
    rt.Run("a.bb.hp = 'eleven'");  // field syntax checks the type too
    EXPECT_EQ(rt.Eval("a.bb.hp"), "10");
    // Called with a dot, without the board as first argument: set accepts both forms.
    EXPECT_EQ(rt.Eval("a.bb.set('hp', 4)"), "true");
    EXPECT_EQ(rt.Eval("a.bb.hp"), "4");
    EXPECT_EQ(rt.Eval("a.bb:set('hp', nil)"), "true") << "nil clears a key of any type";
    EXPECT_EQ(rt.Eval("a.bb.hp"), "nil");
    EXPECT_EQ(rt.Eval("a.bb:set('any', {})"), "true") << "an unknown type word checks nothing";
    EXPECT_EQ(rt.Eval("a.bb:set('free', 'x') and a.bb.free"), "x");
    // The four accepted writes are hp = 4, hp = nil, any and free. The two refused texts for hp
    // are not among them.
    EXPECT_EQ(rt.Eval("behaviour._board_changes(a.bb)"), "4");
    // A key that is not a string reads as nil and does not raise.
    EXPECT_EQ(rt.Eval("a.bb:get(5)"), "nil");
}

TEST(BehaviourBlackboards, KindsOfValues) {
    // The real host is needed here, since entity handles and vec3 come from the engine and their
    // kinds have to be told apart.
    scripttest::Host host;
    host.Start();
    const entt::entity guard = host.scene.CreateEntity("Guard", kx::Transform{});
    host.SetEntity("guard", guard);
    const struct {
        const char* value;
        const char* kind;
    } cases[] = {
        {"nil", "nil"},       {"vec3(1, 2, 3)", "vector"}, {"guard", "object"}, {"{1, 2, 3}", "table"},
        {"'x'", "string"},    {"2", "number"},             {"true", "boolean"}, {"print", "function"},
    };
    for (const auto& c : cases) EXPECT_EQ(host.Eval(std::string("behaviour._kind_of(") + c.value + ")"), c.kind) << c.value;
    // A vector key takes the graph field {1, 2, 3} read as a vector, not the plain table.
    ASSERT_EQ(host.Run("g = behaviour.define('g', {root = {'wait'}, blackboard = {where = 'vector', who = 'object'}}); "
                       "a = behaviour._new_agent(guard, {}); behaviour._merge_schema(a.bb, g)"),
              "");
    // The type check does not convert. A plain list is refused for a vector key, and the same list
    // passes once behaviour.value has turned it into a vector.
    EXPECT_EQ(host.Eval("a.bb:set('where', {1, 2, 3})"), "false");
    EXPECT_EQ(host.Eval("a.bb:set('where', behaviour.value(a, {1, 2, 3}))"), "true");
    EXPECT_EQ(host.Eval("a.bb.where.z"), "3.0");
    EXPECT_EQ(host.Eval("a.bb:set('who', guard)"), "true");
    EXPECT_EQ(host.Eval("a.bb:set('who', vec3(0, 0, 0))"), "false");
}

TEST(BehaviourBlackboards, TeamBoardsAreShared) {
    BoardRuntime rt;
    // Two agents name the same team and a third has none, so one write to team.alarm must reach
    // the second agent and stay hidden from the third.
    rt.Run("b = behaviour._new_agent({name = 'Other'}, {team = 'guards'}); loner = behaviour._new_agent({name = 'L'}, {}); "
           "a.bb:set('team.alarm', true)");
    EXPECT_EQ(rt.Eval("b.bb:get('team.alarm')"), "true");
    // The dot is part of the key, so field access needs brackets; b.bb.team.alarm would look up a
    // key named team first.
    EXPECT_EQ(rt.Eval("b.bb['team.alarm']"), "true");
    EXPECT_EQ(rt.Eval("behaviour.board('guards').alarm"), "true");
    EXPECT_EQ(rt.Eval("loner.bb:get('team.alarm')"), "nil");
    rt.Run("loner.bb:set('team.seen', 1)");
    EXPECT_EQ(rt.Eval("behaviour.board('').seen"), "1") << "no team shares the board named by the empty text";
    EXPECT_EQ(rt.Eval("a.bb:get('alarm')"), "nil") << "team keys are not the agent's own";
}

TEST(BehaviourBlackboards, ValuesListUnsetSchemaKeysAndTeamEntries) {
    BoardRuntime rt;
    // values() returns the agent's own keys together with the team's, the latter under their full
    // 'team.' names.
    rt.Run("a.bb:set('team.alarm', 'loud'); a.bb.mood = 'calm'; v = a.bb:values()");
    // target and where were declared but never given a value. They are listed as false, because a
    // nil entry would not exist in a Lua table and the key would vanish from the list.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"hp", "10"}, {"target", "false"}, {"where", "false"}, {"mood", "calm"}, {"['team.alarm']", "loud"}};
    // A key in brackets is joined straight to v, any other with a dot, giving v['team.alarm'] but
    // v.hp.
    for (const auto& c : cases) EXPECT_EQ(rt.Eval(std::string("v") + (c.key[0] == '[' ? "" : ".") + c.key), c.value) << c.key;
    // The second schema declares hp as a string, yet the number 3 must still be accepted. The key
    // extra is new, so it is added along with its default.
    rt.Run("g2 = {root = {'wait'}, blackboard = {hp = 'string', extra = {type = 'number', default = 1}}}; "
           "behaviour._merge_schema(a.bb, g2)");
    EXPECT_EQ(rt.Eval("a.bb:set('hp', 3)"), "true") << "a key already in the schema keeps its type";
    EXPECT_EQ(rt.Eval("a.bb.extra"), "1");
}

TEST(BehaviourBlackboards, GraphFieldValuesAndPositions) {
    BoardRuntime rt;
    // find and player are plain globals that stand in for the engine's. Only the name Rock is
    // known to find.
    rt.Run("player = {name = 'P'}; a.bb.spot = 'here'; rock = {valid = true, position = 'rock-pos'}; "
           "gone = {valid = false, position = 'old'}; function find(name) if name == 'Rock' then return rock end end; "
           "a.bb['team.flag'] = 'red'");
    // A leading $ or a key field reads the board, self is the agent's object, and other text stays
    // as it is. Exactly three numbers become a vector, while four remain a list. For positions,
    // text is an object's name looked up through find, and a name that is not found or a bare
    // number gives nil.
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"behaviour.value(a, '$spot')", "here"},
        {"behaviour.value(a, '$team.flag')", "red"},
        {"behaviour.value(a, 'self') == obj", "true"},
        {"behaviour.value(a, 'player').name", "P"},
        {"behaviour.value(a, 'plain')", "plain"},
        {"behaviour.value(a, {key = 'spot'})", "here"},
        {"behaviour.value(a, {1, 2, 3}).z", "3"},
        {"#behaviour.value(a, {1, 2, 3, 4})", "4"},
        {"behaviour.value(a, 7)", "7"},
        {"behaviour.position(a, 'Rock')", "rock-pos"},
        {"behaviour.position(a, 'Nothing')", "nil"},
        {"behaviour.position(a, {pos = 'p'})", "p"},
        {"behaviour.position(a, 5)", "nil"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt.Eval(c.expression), c.result) << c.expression;
}

TEST(BehaviourBlackboards, ConditionEnvironmentReadsTheBoardThenTheGlobals) {
    BoardRuntime rt;
    rt.Run("a.bb.hungry = true; answer = 42; a.bb['team.alarm'] = 'on'; env = behaviour._condition_env(a)");
    // The names self, obj, bb, agent, time and team come from the environment itself, hungry from
    // the board and answer from the globals. An unknown name is nil and raises nothing.
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"self.name", "Guard"}, {"obj.name", "Guard"}, {"bb == a.bb", "true"}, {"agent == a", "true"},
                 {"time", "0"},          {"team.alarm", "on"},   {"hungry", "true"},      {"answer", "42"},
                 {"nothing_here", "nil"}};
    for (const auto& c : cases) EXPECT_EQ(rt.Eval(std::string("env.") + c.name), c.value) << c.name;
    // Making the first argument the chunk's _ENV sends its free names through env, so a bare
    // assignment lands on the board. The text given to hp is refused there.
    rt.Run("f = behaviour_compile('local _ENV = ...; mood = \"angry\"; hp = \"x\"', '=t'); f(env)");
    EXPECT_EQ(rt.Eval("a.bb.mood"), "angry") << "assignments write the blackboard";
    EXPECT_EQ(rt.Eval("a.bb.hp"), "10") << "with the type check";
}

TEST(BehaviourBlackboards, ConditionForms) {
    BoardRuntime rt;
    // The compiled condition is read back from the decorator after define, so the test uses the
    // form that define stores in the graph, not the source text.
    rt.Run("a.bb.hp = 3; behaviour.condition('weak', function(o, bb, ag) return bb.hp < 5 and ag == a and o == obj end); "
           "behaviour.condition('broken', function() error('boom') end); "
           "text = behaviour.define('t', {'wait', decorators = {{'condition', when = 'hp > 2'}}}).root.decorators[1].when");
    // A missing condition holds, and so does text that is no registered name. A condition that
    // raises counts as not holding and prints a warning. An unknown name inside a condition text
    // is only nil, so that condition fails quietly.
    const struct {
        const char* condition;
        const char* holds;
        bool warns;
    } cases[] = {
        {"nil", "true", false},
        {"text", "true", false},
        {"function(o, bb, ag) return ag == a and bb.hp == 3 and o == obj end", "true", false},
        {"'weak'", "true", false},
        {"'no such condition'", "true", false},
        {"false", "false", false},
        {"'broken'", "false", true},
        {"function() error('bad') end", "false", true},
        {"behaviour.define('u', {'wait', decorators = {{'condition', when = 'missing_name'}}}).root.decorators[1].when",
         "false", false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so a warning from an earlier condition cannot be taken for this
        // one's.
        rt.Run("printed = {}");
        EXPECT_EQ(rt.Eval(std::string("behaviour._test_condition(a, ") + c.condition + ")"), c.holds) << c.condition;
        // rfind with position 0 can match only at the very start, which makes it a test for the
        // prefix.
        EXPECT_EQ(rt.Printed().rfind("behaviour: Guard: ", 0) == 0, c.warns) << c.condition << ": " << rt.Printed();
    }
}

TEST(BehaviourBlackboards, DecoratorTests) {
    BoardRuntime rt;
    // The two false values are deliberate. On the board, false counts as unset, but an event sent
    // with the value false has still happened, so presence is what the event test looks at.
    rt.Run("a.bb.hp = 3; a.bb.enemy = false; a.events_now = {alarm = false}");
    // Without an op, the test asks whether the key is set. The value may refer to the board, so
    // '<=' with '$hp' compares 3 with 3, but key is taken literally and '$hp' names a key that
    // does not exist. Ordering an unset key gives false. An unregistered condition name holds, so
    // negate makes it false.
    const struct {
        const char* decorator;
        const char* holds;
    } cases[] = {
        {"{type = 'blackboard', key = 'hp'}", "true"},
        {"{type = 'blackboard', key = 'enemy'}", "false"},
        {"{type = 'blackboard', key = 'enemy', op = 'unset'}", "true"},
        {"{type = 'blackboard', key = 'hp', op = '==', value = 3}", "true"},
        {"{type = 'blackboard', key = 'hp', op = '!=', value = 3}", "false"},
        {"{type = 'blackboard', key = 'hp', op = '~=', value = 2}", "true"},
        {"{type = 'blackboard', key = 'hp', op = '<', value = 4}", "true"},
        {"{type = 'blackboard', key = 'hp', op = '>=', value = 4}", "false"},
        {"{type = 'blackboard', key = 'hp', op = '<=', value = '$hp'}", "true"},
        {"{type = 'blackboard', key = 'mood', op = '>', value = 1}", "false"},
        {"{type = 'blackboard', key = 'hp', op = '<', value = 4, negate = true}", "false"},
        {"{type = 'blackboard', key = '$hp'}", "false"},
        {"{type = 'blackboard', key = 'hp', op = 'about'}", "false"},
        {"{type = 'event', event = 'alarm'}", "true"},
        {"{type = 'event', event = 'quiet'}", "false"},
        {"{type = 'condition', condition = 'no such condition', negate = true}", "false"},
        {"{type = 'cooldown'}", "true"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rt.Eval(std::string("behaviour._decorator_holds(a, ") + c.decorator + ")"), c.holds) << c.decorator;
    // An unknown op does not raise: the decorator fails and the op's name is printed.
    EXPECT_NE(rt.Printed().find("behaviour: Guard: no blackboard op \"about\""), std::string::npos);
    // Ordering against a value that reads a missing key raises.
    EXPECT_NE(rt.Run("behaviour._decorator_holds(a, {type = 'blackboard', key = 'hp', op = '<', value = '$limit'})"), "");
}

// The behaviour runtime's graph format and library: short forms, numbering, decorators, condition
// texts, state trees and their state lookup, the compile errors, and defining and loading graphs.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"

using behaviourtest::Runtime;

// Binding runs the script a second time on the same Lua state. Graphs and task types registered
// before must outlive that, or a rebind would drop the behaviours a game has already defined.
TEST(BehaviourGraphs, TheScriptKeepsItsSharedStateWhenRunAgain) {
    Runtime rt;
    EXPECT_EQ(rt.Eval("behaviour.RUNNING .. behaviour.SUCCESS .. behaviour.FAILURE"), "runningsuccessfailure");
    rt.Run("behaviour.define('patrol', {'wait', time = 1}); behaviour._task_types.mine = {}");
    kx::BindBehaviourScripts(rt.state, rt.context, {});
    EXPECT_EQ(rt.Eval("behaviour.graph('patrol') ~= nil"), "true");
    EXPECT_EQ(rt.Eval("behaviour._task_types.mine ~= nil"), "true");
}

TEST(BehaviourGraphs, AShortFormSequenceIsNumberedInPreOrder) {
    Runtime rt;
    // Run returns the error text, so an empty string means success. The assertion stops the test
    // here because the checks below all read g.
    ASSERT_EQ(rt.Run("g = behaviour.define('walk', {'sequence', {'wait', time = 1}, {'log', text = 'hi'}})"), "");
    EXPECT_EQ(rt.Eval("#g.nodes"), "3");
    EXPECT_EQ(rt.Eval("g.kind"), "tree");
    EXPECT_EQ(rt.Eval("g.name"), "walk");
    // Eval answers in text, so the expected depth and parent are texts too; only the id is a
    // number, as it also builds the node's path.
    const struct {
        int id;
        const char* type;
        const char* depth;
        const char* parent;
    } nodes[] = {{1, "sequence", "0", "nil"}, {2, "wait", "1", "1"}, {3, "log", "1", "1"}};
    for (const auto& n : nodes) {
        const std::string node = "g.nodes[" + std::to_string(n.id) + "]";
        EXPECT_EQ(rt.Eval(node + ".type"), n.type);
        EXPECT_EQ(rt.Eval(node + ".name"), n.type) << "a missing name becomes the type";
        EXPECT_EQ(rt.Eval(node + ".id"), std::to_string(n.id));
        EXPECT_EQ(rt.Eval(node + ".depth"), n.depth);
        // The root has no parent, and the `and` makes its answer nil instead of an error from
        // indexing nil.
        EXPECT_EQ(rt.Eval(node + ".parent and " + node + ".parent.id"), n.parent);
    }
    EXPECT_EQ(rt.Eval("g.nodes[2].time"), "1");
    EXPECT_EQ(rt.Eval("g.nodes[2].unknown"), "nil") << "wait is a built-in task type";
    // An unregistered type such as jig still compiles and is only marked unknown, so define alone
    // does not reveal a mistyped task.
    EXPECT_EQ(rt.Eval("behaviour.define('j', {'jig'}).root.unknown"), "true");
}

TEST(BehaviourGraphs, ChildrenGivenBesideArrayItemsAreKept) {
    Runtime rt;
    // With children given by name, the items after the type are not read as child nodes. 'extra'
    // moves from place 2 to place 1 once the type is taken out, and the only child is the wait.
    ASSERT_EQ(rt.Run("g = behaviour.define('x', {'selector', 'extra', children = {{'wait'}}})"), "");
    EXPECT_EQ(rt.Eval("#g.root.children"), "1");
    EXPECT_EQ(rt.Eval("g.root.children[1].type"), "wait");
    EXPECT_EQ(rt.Eval("g.root[1]"), "extra") << "the items after the type stay";
    EXPECT_EQ(rt.Eval("#g.nodes"), "2");
}

TEST(BehaviourGraphs, AStateRootMakesAStateTree) {
    Runtime rt;
    // The root is written as type 'state', yet it comes out as state_tree: having a state as the
    // root decides the graph's kind.
    ASSERT_EQ(rt.Run("g = behaviour.define('s', {root = {type = 'state', states = {{name = 'Idle'}, "
                     "{name = 'Fight', states = {{name = 'Approach'}}, tasks = {{'wait'}}}}}})"),
              "");
    EXPECT_EQ(rt.Eval("g.kind"), "state_tree");
    EXPECT_EQ(rt.Eval("g.root.type"), "state_tree");
    EXPECT_EQ(rt.Eval("g.root.states[1].type"), "state") << "a state in a states list needs no type";
    // Nested states are keyed by their dotted path from the top. The root adds nothing to it, so
    // the key is Fight.Approach.
    EXPECT_EQ(rt.Eval("g.states['Fight.Approach'].name"), "Approach");
    // The root has depth 0, Fight 1, and a task of Fight 2, the same depth as its child state
    // Approach.
    EXPECT_EQ(rt.Eval("g.states.Fight.tasks[1].depth"), "2");
    EXPECT_EQ(rt.Eval("g.states.Fight.tasks[1].id > g.states['Fight.Approach'].id"), "true")
        << "the states are visited before the tasks";
}

TEST(BehaviourGraphs, StatesAreFoundByPathAndByAName) {
    // A full path finds exactly its state. A bare name also finds a nested state, but a state
    // whose whole path equals the query wins: with Fight.Cover and a top-level Cover, "Cover"
    // gives the top one.
    const struct {
        const char* states;
        const char* query;
        const char* path;  // the path of the state found; "either" when it may be any Cover
    } cases[] = {
        {"{{name='Patrol'}, {name='Fight', states={{name='Cover'}}}}", "Cover", "Fight.Cover"},
        {"{{name='Patrol'}, {name='Fight', states={{name='Cover'}}}}", "Fight.Cover", "Fight.Cover"},
        {"{{name='Fight', states={{name='Cover'}}}, {name='Hide', states={{name='Cover'}}}}", "Cover", "either"},
        {"{{name='Fight', states={{name='Cover'}}}, {name='Hide', states={{name='Cover'}}}}", "Fight.Cover", "Fight.Cover"},
        {"{{name='Fight', states={{name='Cover'}}}, {name='Hide', states={{name='Cover'}}}}", "Hide.Cover", "Hide.Cover"},
        {"{{name='Fight', states={{name='Cover'}}}, {name='Cover'}}", "Cover", "Cover"},
        {"{{name='Fight', states={{name='Cover'}}}, {name='Cover'}}", "Fight.Cover", "Fight.Cover"},
        {"{{name='Fight'}}", "Nowhere", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.states) + " " + c.query);
        Runtime rt;
        ASSERT_EQ(rt.Run(std::string("g = behaviour.define('s', {type='state_tree', states=") + c.states + "})"), "");
        // The empty table takes the place of a state that wasn't found, so its path reads as nil
        // and the Nowhere case needs no branch of its own.
        const std::string found = rt.Eval(std::string("(behaviour._find_state(g, '") + c.query + "') or {}).path");
        // Two nested states share the bare name here and neither path equals it, so the test
        // accepts both and doesn't fix which one is found. The std::string makes this compare
        // text, not pointers.
        if (std::string(c.path) == "either")
            EXPECT_TRUE(found == "Fight.Cover" || found == "Hide.Cover") << found;
        else
            EXPECT_EQ(found, c.path);
    }
}

TEST(BehaviourGraphs, DecoratorsAndConditionTextsAreCompiled) {
    Runtime rt;
    // Compiling turns each condition text into a function stored in `when` and keeps the text in
    // when_src, which is what remains readable afterwards.
    ASSERT_EQ(rt.Run("g = behaviour.define('d', {'wait', name = 'Rest', decorators = {{'condition', when = 'hp > 2'}, "
                     "{'cooldown', time = 3}}})"),
              "");
    EXPECT_EQ(rt.Eval("g.root.decorators[1].type"), "condition");
    EXPECT_EQ(rt.Eval("g.root.decorators[1].when_src"), "hp > 2");
    EXPECT_EQ(rt.Eval("g.root.decorators[1].when({hp = 3})"), "true") << "the text runs against the table given";
    EXPECT_EQ(rt.Eval("g.root.decorators[1].when({hp = 1})"), "false");
    EXPECT_EQ(rt.Eval("g.root.decorators[2].time"), "3");
    ASSERT_EQ(rt.Run("t = behaviour.define('t', {type = 'state_tree', states = {{name = 'A', transitions = "
                     "{{to = 'B', when = 'ready'}}}, {name = 'B'}}})"),
              "");
    EXPECT_EQ(rt.Eval("t.states.A.transitions[1].when_src"), "ready");
    // The expression's own value comes back, here 1 and not true, so callers must test it for
    // truth and not compare it with true.
    EXPECT_EQ(rt.Eval("t.states.A.transitions[1].when({ready = 1})"), "1");
}

TEST(BehaviourGraphs, CompileErrorsNameTheGraphAndTheNode) {
    // Each error is the part that must appear in the message. A bad condition text names its place
    // twice, and for a transition the second naming includes the target, as in "g: A -> B:". The
    // last case has a name of its own, and the message uses that one, deep, instead of the g
    // passed to define.
    const struct {
        const char* graph;
        const char* error;
    } cases[] = {
        {"{'sequence', 5}", "a node without a type in g"},
        {"{root = {children = {}}}", "a node without a type in g"},
        {"{'wait', name = 'W', decorators = {{'invertor'}}}", "g: W: no decorator \"invertor\""},
        {"{'wait', name = 'W', decorators = {{'condition', when = 'hp >'}}}", "g: W: g: W:"},
        {"{type = 'state_tree', states = {{name = 'A', transitions = {{to = 'B', when = '1 +'}}}}}", "g: A: g: A -> B:"},
        {"{name = 'deep', root = (function() local n = {'wait'} for i = 1, 300 do n = {'sequence', n} end return n end)()}",
         "a graph too deep or too large in deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        Runtime rt;
        const std::string error = rt.Run(std::string("behaviour.define('g', ") + c.graph + ")");
        // Only a part is searched for, as the Lua compiler's own words follow it in the condition
        // cases.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A graph that fails to compile must leave nothing registered under the name given.
        EXPECT_EQ(rt.Eval("behaviour.graph('g')"), "nil");
    }
}

TEST(BehaviourGraphs, ConditionTextsNeedTheCompiler) {
    Runtime rt;
    // The runtime looks this global up when a graph is defined, so removing it after binding is
    // enough to reach the error.
    rt.Run("behaviour_compile = nil");
    const std::string error = rt.Run("behaviour.define('g', {'wait', name = 'W', decorators = {{'condition', when = 'x'}}})");
    EXPECT_NE(error.find("g: W: no compiler"), std::string::npos) << error;
}

TEST(BehaviourGraphs, JsonTextNeedsTheDecoder) {
    Runtime rt;
    rt.Run("json_decode = nil");
    EXPECT_NE(rt.Run("behaviour.define('g', '{\"type\": \"wait\"}')").find("behaviour.define: JSON needs json_decode"),
              std::string::npos);
    // The decoder's contract is a table on success, or nil and a message on failure. Only the text
    // 'w' decodes here.
    rt.Run("json_decode = function(text) if text == 'w' then return {type = 'wait'} end return nil, 'not JSON' end");
    EXPECT_EQ(rt.Run("behaviour.define('g', 'w')"), "");
    EXPECT_EQ(rt.Eval("behaviour.graph('g').root.type"), "wait");
    // When the decoder is there but refuses the text, define gives the same message as when it is
    // missing.
    EXPECT_NE(rt.Run("behaviour.define('h', 'oops')").find("behaviour.define: JSON needs json_decode"), std::string::npos);
}

TEST(BehaviourGraphs, RedefiningATableCompilesItAgain) {
    Runtime rt;
    // The first define writes the children into the caller's own table, which is why g.children
    // can be extended. The second must not reuse the earlier result: sequence, wait and the new
    // log make 3 nodes.
    ASSERT_EQ(rt.Run("g = {'sequence', {'wait'}}; behaviour.define('a', g); table.insert(g.children, {'log'}); "
                     "behaviour.define('a', g)"),
              "");
    EXPECT_EQ(rt.Eval("#behaviour.graph('a').nodes"), "3");
    // Defining the same name again replaces the entry, so the name is listed once.
    EXPECT_EQ(rt.Eval("table.concat(behaviour.graphs(), ',')"), "a");
}

TEST(BehaviourGraphs, LoadDefinesTheGoodGraphsAndReportsTheBrokenOnes) {
    Runtime rt;
    // The reader returns a table from graph names to JSON texts. 'G' decodes to a good graph, 'B'
    // does not decode, and 'N' decodes to a root without a type, so each way of failing has one
    // entry.
    rt.Run("behaviour_read = function(file) if file == 'missing.json' then return nil, \"can't read missing.json\" end "
           "return {good = 'G', broken = 'B', bad_node = 'N'} end; "
           "json_decode = function(text) if text == 'G' then return {'wait', time = 1} elseif text == 'N' then "
           "return {root = {}} end return nil, 'not JSON' end");
    // One broken entry must not keep the others from loading; the result lists only the names that
    // were defined.
    EXPECT_EQ(rt.Eval("table.concat(behaviour.load('level.json'), ',')"), "good");
    const std::string printed = rt.Printed();
    // The messages are searched for one by one, because Lua walks a table with text keys in no
    // fixed order.
    EXPECT_NE(printed.find("behaviour.load: broken: not JSON\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("behaviour.load: bad_node: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("a node without a type in bad_node"), std::string::npos) << printed;
    // select(2, ...) takes the second result: a failed read is returned as a message and also
    // printed, not raised as an error.
    EXPECT_EQ(rt.Eval("select(2, behaviour.load('missing.json'))"), "can't read missing.json");
    EXPECT_NE(rt.Printed().find("behaviour.load: can't read missing.json"), std::string::npos);
    rt.Run("behaviour_read = nil");
    EXPECT_EQ(rt.Eval("select(2, behaviour.load('x'))"), "no behaviour_read");
}

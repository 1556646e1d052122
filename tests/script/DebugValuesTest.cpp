// How the debugger shows Lua values and runs expressions in a paused frame: one-line texts,
// table listings, scopes, evaluation, log-point templates and hit conditions.
#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DebugFrontEnd.h"
#include "script/ScriptDebugger.h"

namespace {

using debugtest::json;
using debugtest::Session;

// A plain Lua state with the standard libraries and a global `probe()` that runs the test's
// callback inside a C function, so the Lua function that called it is stack level 1.
class LuaFixture : public testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushlightuserdata(L, this);
        // The lambda captures nothing, so it converts to a plain C function; the fixture reaches
        // it as upvalue 1 instead.
        lua_pushcclosure(L, [](lua_State* S) {
            auto* self = static_cast<LuaFixture*>(lua_touserdata(S, lua_upvalueindex(1)));
            // Tests that set no callback leave this empty, and calling an empty std::function
            // would throw through Lua's C frames.
            if (self->probe) self->probe(S);
            return 0;
        }, 1);
        lua_setglobal(L, "probe");
    }
    void TearDown() override { lua_close(L); }

    // Loads and runs a chunk, source text only. A failed ASSERT returns from this helper alone, so
    // the calling test still goes on.
    void Run(const std::string& code, const std::string& chunk = "=test") {
        ASSERT_EQ(luaL_loadbufferx(L, code.data(), code.size(), chunk.c_str(), "t"), LUA_OK) << lua_tostring(L, -1);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
    }
    // Pushes the value of a Lua expression.
    void Push(const std::string& expression) {
        const std::string code = "return " + expression;
        ASSERT_EQ(luaL_loadstring(L, code.c_str()), LUA_OK);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    }

    lua_State* L = nullptr;
    std::function<void(lua_State*)> probe;
};

using DebugValues = LuaFixture;

// Covers the forms and their limits: numbers keep six significant digits, strings show up to 300
// characters between quotes without escaping, and a table's count stops at 10,000, so 9,999
// entries give the exact number and 10,000 already give "10000+".
TEST_F(DebugValues, EachKindOfValueHasItsOneLineText) {
    kx::ScriptDebugger debugger;
    const std::string x300(300, 'x');
    const struct {
        const char* expression;
        std::string text;
    } cases[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"0.1", "0.1"},
        {"3.14159265", "3.14159"},
        {"1e20", "1e+20"},
        {"2.0", "2"},
        {"nil", "nil"},
        {"false", "false"},
        {"''", "\"\""},
        {"'a\"b\\\\n'", "\"a\"b\\n\""},
        {"string.rep('x', 300)", "\"" + x300 + "\""},
        {"string.rep('x', 301)", "\"" + x300 + "...\""},
        {"{}", "table (0)"},
        {"{1, 2, x = 3}", "table (3)"},
        {"(function() local t = {} for i = 1, 9999 do t[i] = i end return t end)()", "table (9999)"},
        {"(function() local t = {} for i = 1, 10000 do t[i] = i end return t end)()", "table (10000+)"},
        {"(function() local t = {} for i = 1, 50000 do t[i] = i end return t end)()", "table (10000+)"},
        {"load('return function() end', '@scripts/door.lua')()", "function scripts/door.lua:1"},
        {"print", "function (the engine's)"},
        {"coroutine.create(print)", "coroutine"},
    };
    for (const auto& c : cases) {
        // A marker under the value, to show that describing it disturbs nothing further down the
        // stack.
        lua_pushliteral(L, "below");
        Push(c.expression);
        const int top = lua_gettop(L);
        EXPECT_EQ(debugger.ValueText(L, -1), c.text) << c.expression;
        EXPECT_EQ(lua_gettop(L), top) << c.expression;
        EXPECT_STREQ(lua_tostring(L, -2), "below") << c.expression;
        lua_settop(L, 0);
    }
}

TEST_F(DebugValues, EngineValuesAreNamedByTheHostsCallback) {
    kx::ScriptDebugger debugger;
    lua_newuserdatauv(L, 4, 0);
    lua_pushlightuserdata(L, this);
    EXPECT_EQ(debugger.ValueText(L, 1), "userdata");
    EXPECT_EQ(debugger.ValueText(L, 2), "userdata");
    // An empty text from this callback falls back to "userdata", as for the light userdata at
    // index 2.
    debugger.describe_userdata = [](lua_State* S, int index) {
        return lua_type(S, index) == LUA_TUSERDATA ? std::string("Entity(Door)") : std::string();
    };
    EXPECT_EQ(debugger.ValueText(L, 1), "Entity(Door)");
    EXPECT_EQ(debugger.ValueText(L, 2), "userdata");
    // An inspectable value opens as the table the callback pushes; others have nothing to open.
    debugger.inspect_userdata = [](lua_State* S, int index) {
        if (lua_type(S, index) != LUA_TUSERDATA) return false;
        lua_newtable(S);
        return true;
    };
    const json value = debugger.DescribeVariable("door", L, 1);
    EXPECT_EQ(value["type"], "userdata");
    EXPECT_EQ(value["value"], "Entity(Door)");
    // 1 is the first reference this debugger hands out. 0 means there is nothing to open, which
    // the light userdata gets because the inspect callback returned false for it.
    EXPECT_EQ(value["variablesReference"], 1);
    EXPECT_EQ(debugger.DescribeVariable("p", L, 2)["variablesReference"], 0);
    EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(DebugValues, ATableListsIntegerKeysThenStringsThenTheRest) {
    Session s;
    // Integer keys sort by value, so -3 comes before 1 and 100 after 2. Names follow in
    // alphabetical order, b before x. 2.5 is a number but no integer, so it falls among the rest
    // with true.
    Push("{10, 20, x = 1, [true] = 2, [-3] = 'minus', [2.5] = 'half', b = {}, [100] = 'hundred'}");
    const int reference = s.debugger.MakeReference(L, -1);
    const json variables = s.AskPaused(L, "variables", {{"variablesReference", reference}})["body"]["variables"];
    std::vector<std::string> names, values;
    for (const json& v : variables) {
        names.push_back(v["name"]);
        values.push_back(v["value"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[-3]", "[1]", "[2]", "[100]", "b", "x", "[2.5]", "[true]"}));
    EXPECT_EQ(values, (std::vector<std::string>{"\"minus\"", "10", "20", "\"hundred\"", "table (0)", "1", "\"half\"", "2"}));
    EXPECT_GT(variables[4]["variablesReference"].get<int>(), reference);  // the nested table opens too
    EXPECT_EQ(variables[1]["type"], "number");

    // At most 2,000 entries are listed.
    Push("(function() local t = {} for i = 1, 2500 do t[i] = i end return t end)()");
    const int big = s.debugger.MakeReference(L, -1);
    EXPECT_EQ(s.AskPaused(L, "variables", {{"variablesReference", big}})["body"]["variables"].size(), 2000u);
    // Numbers that name nothing give an empty list, as does the running form.
    for (const json& arguments : {json{{"variablesReference", 0}}, json{{"variablesReference", -1}}, json{{"variablesReference", 99}},
                                  json{{"variablesReference", "1"}}, json::object()})
        EXPECT_EQ(s.AskPaused(L, "variables", arguments)["body"]["variables"], json::array()) << arguments;
    // A null state is the running form: the reference was good while paused, yet it lists nothing
    // here.
    EXPECT_EQ(s.AskPaused(nullptr, "variables", {{"variablesReference", reference}})["body"]["variables"], json::array());
}

TEST_F(DebugValues, AFramesScopesShowItsLocalsUpvaluesAndGlobals) {
    Session s;
    std::map<std::string, std::vector<std::string>> shown;
    json scopes, label_scopes, running_scopes;
    // Frame id 2 is f: the probe function is stack level 0, f is level 1, and the id is one more
    // than the level.
    probe = [&](lua_State* S) {
        scopes = s.AskPaused(S, "scopes", {{"frameId", 2}})["body"]["scopes"];
        for (const json& scope : scopes) {
            // References are followed while f is still on the stack, since its locals are gone
            // once the probe returns and f ends.
            const json listed = s.AskPaused(S, "variables", {{"variablesReference", scope["variablesReference"]}});
            for (const json& v : listed["body"]["variables"])
                shown[scope["name"]].push_back(v["name"].get<std::string>() + "=" + v["value"].get<std::string>());
        }
        label_scopes = s.AskPaused(S, "scopes", {{"frameId", kx::ScriptDebugger::kEngineFrameId}})["body"]["scopes"];
        running_scopes = s.AskPaused(nullptr, "scopes", {{"frameId", 2}})["body"]["scopes"];
    };
    // Reading up inside f makes it an upvalue; calling the global probe brings in _ENV, f's other
    // upvalue.
    Run("g_value = 5\nlocal up = 'u'\nfunction f(a) local b = {1}; local c = up; probe() end\nf(2)");
    ASSERT_EQ(scopes.size(), 3u);
    EXPECT_EQ(scopes[0]["name"], "Locals");
    EXPECT_EQ(scopes[0]["expensive"], false);
    EXPECT_EQ(scopes[1]["name"], "Upvalues");
    EXPECT_EQ(scopes[2]["name"], "Globals");
    EXPECT_EQ(scopes[2]["expensive"], true);
    EXPECT_EQ(shown["Locals"], (std::vector<std::string>{"a=2", "b=table (1)", "c=\"u\""}));
    EXPECT_EQ(shown["Upvalues"], (std::vector<std::string>{"up=\"u\""}));  // _ENV is the Globals scope
    const std::vector<std::string>& globals = shown["Globals"];
    // The standard libraries are in this list too, so it is searched for two names instead of
    // compared whole.
    EXPECT_NE(std::find(globals.begin(), globals.end(), "g_value=5"), globals.end());
    EXPECT_NE(std::find(globals.begin(), globals.end(), "probe=function (the engine's)"), globals.end());
    EXPECT_TRUE(label_scopes.empty());
    EXPECT_TRUE(running_scopes.empty());
}

// The chunk gets a table of its own as environment through load, so Globals must list that table
// and not the state's real globals: two names, and no print or string. _ENV is the chunk's single
// upvalue, and as it is shown as Globals, the Upvalues scope is empty.
TEST_F(DebugValues, TheGlobalsOfAFunctionWithItsOwnEnvironmentAreThatTable) {
    Session s;
    std::vector<std::string> globals, upvalues;
    probe = [&](lua_State* S) {
        const json scopes = s.AskPaused(S, "scopes", {{"frameId", 2}})["body"]["scopes"];
        const json global_list = s.AskPaused(S, "variables", {{"variablesReference", scopes[2]["variablesReference"]}});
        for (const json& v : global_list["body"]["variables"]) globals.push_back(v["name"]);
        const json upvalue_list = s.AskPaused(S, "variables", {{"variablesReference", scopes[1]["variablesReference"]}});
        for (const json& v : upvalue_list["body"]["variables"]) upvalues.push_back(v["name"]);
    };
    // probe has to be in env, as the chunk can't reach the real globals to call it.
    Run("local env = {probe = probe, only_here = 1}\nlocal f = load('only_here = only_here + 1 probe()', '=env', 't', env)\nf()");
    EXPECT_EQ(globals, (std::vector<std::string>{"only_here", "probe"}));
    EXPECT_TRUE(upvalues.empty());
}

TEST_F(DebugValues, ExpressionsRunInTheFramesEnvironment) {
    kx::ScriptDebugger debugger;
    struct Outcome {
        bool ok;
        std::string text;  // the value's text, or the error
    };
    // The order matters. Locals come first, then upvalues, then the environment: v is the inner
    // 'local', not the outer 'outer'. Writing a local doesn't reach the frame: a = 5 succeeds with
    // nil, and the next a still gives 2. Levels without a frame, -1 and 50, still evaluate, but a
    // is then an unset global and gives nil. The last entry is no expression, so it runs as
    // statements with their own return.
    std::vector<std::pair<std::string, int>> asked = {
        {"a + 1", 1}, {"a = 5", 1}, {"a", 1}, {"v", 1}, {"g = 5", 1}, {"up_only .. '!'", 1}, {"1 +", 1},
        {"error('no', 0)", 1}, {"error({})", 1}, {"a", -1}, {"a", 50}, {"local q = 3 return q * 2", 1}};
    std::vector<Outcome> outcomes;
    probe = [&](lua_State* S) {
        for (const auto& [expression, level] : asked) {
            const int top = lua_gettop(S);
            std::string error;
            const bool ok = kx::ScriptDebugger::Evaluate(S, level, expression, error);
            // A failure pushes nothing, so the text comes from error. An error value that is no
            // string, as in error({}), gives plain "error".
            outcomes.push_back({ok, ok ? debugger.ValueText(S, -1) : error});
            EXPECT_EQ(lua_gettop(S), top + (ok ? 1 : 0)) << expression;
            lua_settop(S, top);
        }
    };
    // w is built from v and up_only so that both are upvalues of f before the inner v hides the
    // outer one. The assert runs after the probe and makes Run fail if a = 5 had changed the real
    // local.
    Run("local up_only = 'up'\nlocal v = 'outer'\n"
        "function f(a) local w = v .. up_only; local v = 'local'; probe(); assert(a == 2) end\nf(2)");
    // What the compiler says of "1 +" alone (the "return " form was tried first).
    ASSERT_NE(luaL_loadbufferx(L, "1 +", 3, "=(evaluate)", "t"), LUA_OK);
    // Taken from the same compiler under the same chunk name, since the message carries that name
    // and its wording belongs to the Lua library.
    const std::string syntax = lua_tostring(L, -1);
    lua_pop(L, 1);
    const std::vector<std::pair<bool, std::string>> expected = {
        {true, "3"}, {true, "nil"}, {true, "2"}, {true, "\"local\""}, {true, "nil"}, {true, "\"up!\""}, {false, syntax},
        {false, "no"}, {false, "error"}, {true, "nil"}, {true, "nil"}, {true, "6"}};
    ASSERT_EQ(outcomes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcomes[i].ok, expected[i].first) << asked[i].first;
        EXPECT_EQ(outcomes[i].text, expected[i].second) << asked[i].first;
    }
    // Assigning a name that is no local or upvalue wrote the frame's environment.
    lua_getglobal(L, "g");
    EXPECT_EQ(lua_tointeger(L, -1), 5);
}

// The log templates, worked out where a line hook stops in a function with the local hp = 7.
kx::ScriptDebugger* hooked_debugger = nullptr;
// Lua takes a hook as a plain function pointer, so the hook can't capture the test's locals and
// finds them through these globals, which are set before it is installed.
std::vector<std::string>* hooked_templates = nullptr;
std::vector<std::string>* hooked_texts = nullptr;

TEST_F(DebugValues, LogTemplatesReplaceEachBracedExpression) {
    kx::ScriptDebugger debugger;
    // Values go in without quotes and with nothing added between them: {'text'} {hp * 2}{hp} gives
    // text, 14 and 7 as "text 147". An opening brace without its partner is copied as it is, and
    // so is a stray closing one. A failed expression leaves its error between braces, and an empty
    // one gives nil.
    std::vector<std::string> templates = {"hp={hp} of {max", "{undefined_name}", "{1 +}", "{'text'} {hp * 2}{hp}",
                                          "no braces", "{}", "}{hp}"};
    std::vector<std::string> texts;
    hooked_debugger = &debugger;
    hooked_templates = &templates;
    hooked_texts = &texts;
    lua_sethook(L, [](lua_State* S, lua_Debug* ar) {
        if (ar->currentline != 3 || !hooked_texts->empty()) return;
        for (const std::string& t : *hooked_templates) hooked_texts->push_back(hooked_debugger->FormatLogMessage(S, t));
    }, LUA_MASKLINE, 0);
    Run("function f()\n  local hp = 7\n  return hp\nend\nf()");
    // Taken off before the test ends, as the globals point at its locals.
    lua_sethook(L, nullptr, 0, 0);
    ASSERT_NE(luaL_loadbufferx(L, "1 +", 3, "=(evaluate)", "t"), LUA_OK);
    const std::string syntax = lua_tostring(L, -1);
    EXPECT_EQ(texts, (std::vector<std::string>{"hp=7 of {max", "nil", "{" + syntax + "}", "text 147", "no braces", "nil", "}7"}));
}

// A bare number and == let one hit through, %n lets multiples of n through, and an n below 1 lets
// none. Blanks between the operator's characters are skipped, so "> = 2" reads as >=2, and text
// after the number is ignored: "%3x" passes hits 3 and 6. A single = lets nothing through, and -1
// can't match since hits start at 1.
TEST(DebugHitConditions, EachFormLetsItsHitsThrough) {
    const struct {
        const char* condition;
        std::vector<int> pausing;  // of hits 1 to 8
    } cases[] = {
        {"3", {3}},          {"==3", {3}},          {">=3", {3, 4, 5, 6, 7, 8}}, {">3", {4, 5, 6, 7, 8}},
        {"%2", {2, 4, 6, 8}}, {"%0", {}},           {"%-1", {}},                 {"> = 2", {2, 3, 4, 5, 6, 7, 8}},
        {" = = 4", {4}},     {"5 or so", {5}},      {"abc", {}},                 {"-1", {}},
        {"+2", {2}},         {"%3x", {3, 6}},       {"=3", {}},
    };
    for (const auto& c : cases) {
        std::vector<int> pausing;
        for (int hits = 1; hits <= 8; ++hits)
            if (kx::HitConditionHolds(c.condition, hits)) pausing.push_back(hits);
        EXPECT_EQ(pausing, c.pausing) << c.condition;
    }
}

} // namespace

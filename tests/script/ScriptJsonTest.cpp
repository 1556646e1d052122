// Script values to JSON and back, in a level's Lua state (so vec3 is there).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "script/ScriptJson.h"

using namespace kx;
using scripttest::Host;

namespace {

// The tests convert values in a freshly started level's Lua state. ToJson evaluates an expression
// and serializes its value, FromJson parses JSON text and runs an assert on the Lua value. Both
// pass the value through a global (`converted`, `v`), so a later call overwrites what an earlier
// one left.
class ScriptJson : public testing::Test {
protected:
    void SetUp() override { host.Start(); }

    // The JSON text of a Lua expression, or "error: " and the Lua error.
    std::string ToJson(const std::string& expression) {
        lua_State* L = host.L();
        const std::string code = "return " + expression;
        // lua_pcall runs only after the load succeeded. Either failure leaves just its message on
        // the stack, so one pop is enough for both.
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + e;
        }
        lua_setglobal(L, "converted");
        std::string text;
        // LuaToJson raises an error for keys and lengths it can't take, so it runs protected.
        // `text` has two roles: the callback fills it with the JSON, and on false it holds the
        // error's text. The callback fetches the value by its global name and so needs nothing
        // from this function's stack.
        const bool ok = lua::RunProtected(
            L,
            [&](lua_State* S) {
                lua_getglobal(S, "converted");
                text = LuaToJson(S, -1).dump();
            },
            &text);
        return ok ? text : "error: " + text;
    }

    // Converts the JSON to Lua as the global `v` and runs the check.
    std::string FromJson(const std::string& json, const std::string& check) {
        // JsonToLua leaves one value on the stack, which lua_setglobal pops. A JSON null arrives
        // as nil, which leaves `v` unset.
        JsonToLua(host.L(), nlohmann::json::parse(json));
        lua_setglobal(host.L(), "v");
        return host.Run(check);
    }

    Host host;
};

} // namespace

TEST_F(ScriptJson, LuaValuesBecomeJson) {
    struct Case {
        const char* lua;
        const char* json;
    };
    // A whole float such as 3.0 loses its fraction, while 1e16 and 2^60 keep the exponent form.
    // The object keys come out sorted whatever order Lua walks the table in, so the texts can be
    // compared exactly. The table with __len 2 and an __index still gives {}: elements that only a
    // metamethod supplies are not converted.
    const Case cases[] = {
        {"{1, 2, 3}", "[1,2,3]"},
        {"{[1] = 'a', [2] = 'b', [4] = 'd'}", R"({"1":"a","2":"b","4":"d"})"},
        {"{}", "{}"},
        {"{[-3] = true}", R"({"-3":true})"},
        {"3.0", "3"},
        {"2.5", "2.5"},
        {"1e16", "1e+16"},
        {"0/0", "null"},
        {"math.maxinteger", "9223372036854775807"},  // integers stay integers at any size
        {"math.mininteger", "-9223372036854775808"},
        {"2^60", "1.152921504606847e+18"},
        {"vec3(1, 2, 3)", R"({"x":1.0,"y":2.0,"z":3.0})"},
        {"{b = 'x', a = {print, nil}}", R"({"a":[null],"b":"x"})"},
        {"setmetatable({}, {__len = function() return 2 end, __index = function(_, i) return i * 10 end})", "{}"},
        {"'bytes \\0 kept'", "\"bytes \\u0000 kept\""},
    };
    for (const Case& c : cases) EXPECT_EQ(ToJson(c.lua), c.json) << c.lua;
}

TEST_F(ScriptJson, KeysAndLengthsThatAreNoIntegersFail) {
    // %s takes the Lua type name. For the key 1.5 that name is "number", so only the reason after
    // it tells a fraction from a wrong type.
    const std::string notInteger = "stack index -1, expected number, received %s: not a numeric type that fits "
                                   "exactly an integer (number maybe has significant decimals) ";
    struct Case {
        const char* lua;
        const char* received;
    };
    const Case cases[] = {
        {"{[true] = 1}", "boolean"},
        {"{[1.5] = 1}", "number"},
        {"{[{}] = 1}", "table"},
        {"setmetatable({}, {__len = function() return 1.5 end})", "number"},
    };
    for (const Case& c : cases) {
        std::string expected = notInteger;
        expected.replace(expected.find("%s"), 2, c.received);
        const std::string text = ToJson(c.lua);
        EXPECT_NE(text.find(expected), std::string::npos) << c.lua << ": " << text;
    }
}

TEST_F(ScriptJson, NestingAndSharingAreBounded) {
    // A table that holds itself: objects 33 deep, then null.
    ASSERT_EQ(host.Run("loop = {}; loop.self = loop"), "");
    nlohmann::json json = nlohmann::json::parse(ToJson("loop"));
    int depth = 0;
    while (json.is_object()) {
        // The assignment takes its argument by value, so the child is copied before the object
        // that holds it is replaced.
        json = json["self"];
        ++depth;
    }
    EXPECT_EQ(depth, 33);
    EXPECT_TRUE(json.is_null());

    // Twenty levels of one table held twice would be two million values.
    ASSERT_EQ(host.Run("shared = {}; for i = 1, 20 do shared = {shared, shared} end"), "");
    // Twenty doublings end in 2^20 = 1048576 references to the innermost table. The nesting stays
    // below the 33 objects reached above, so the depth limit can't stop this one and a limit on
    // the number of values has to.
    const std::string text = ToJson("shared");
    EXPECT_NE(text.find("too many values to convert to JSON"), std::string::npos) << text.substr(0, 200);

    // JSON deeper than the cap arrives cut off, not as a crash.
    nlohmann::json deep = 1;
    for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({deep});
    JsonToLua(host.L(), deep);
    lua_setglobal(host.L(), "deep");
    // Of the 1000 arrays, 201 arrive as tables. The place inside the last one is nil, not the 1
    // from the bottom.
    EXPECT_EQ(host.Run("local n = 0; local t = deep; while type(t) == 'table' do n = n + 1; t = t[1] end; "
                       "assert(n == 201 and t == nil, n)"),
              "");
}

TEST_F(ScriptJson, JsonValuesBecomeLua) {
    struct Case {
        const char* json;
        const char* check;
    };
    // Only an object with exactly x, y and z, all numbers, becomes a vec3; a fourth key or a
    // string for z keeps it a table. The key "1" stays a string and doesn't become an index. A
    // null leaves a hole without moving later elements, so 2.5 is still at index 5. 2^64 - 1 wraps
    // to -1 in Lua's signed 64-bit integer.
    const Case cases[] = {
        {R"({"x":1,"y":2.5,"z":-3})", "assert(getmetatable(v) == getmetatable(vec3()) and v.y == 2.5 and v.z == -3)"},
        {R"({"x":1,"y":2,"z":3,"w":4})", "assert(type(v) == 'table' and v.w == 4)"},
        {R"({"x":1,"y":2,"z":"3"})", "assert(type(v) == 'table')"},
        {R"({"1":5,"2":6})", "assert(v['1'] == 5 and v[1] == nil)"},
        {R"([1,"a",true,null,2.5])", "assert(v[1] == 1 and math.type(v[1]) == 'integer' and v[2] == 'a' and v[3] and "
                                     "v[4] == nil and v[5] == 2.5)"},
        {"18446744073709551615", "assert(v == -1)"},
        {"null", "assert(v == nil)"},
    };
    for (const Case& c : cases) EXPECT_EQ(FromJson(c.json, c.check), "") << c.json;

    // What LuaToJson makes of a vec3 comes back as a vec3.
    JsonToLua(host.L(), nlohmann::json::parse(ToJson("vec3(4, 5, 6)")));
    lua_setglobal(host.L(), "v");
    EXPECT_EQ(host.Run("assert(getmetatable(v) == getmetatable(vec3()) and v.x == 4 and v.z == 6)"), "");
}

// The compact writer gives LuaToJson's text byte for byte where it writes, and leaves every other
// value to it.
TEST_F(ScriptJson, TheCompactWriterMatchesTheGeneralPathOrLeavesTheValueToIt) {
    lua_State* L = host.L();
    struct Case {
        const char* expression;
        bool written;
    };
    const Case cases[] = {
        {"{b = 1, a = 2}", true},
        {"{1, 'two', true, false}", true},
        {"{}", true},
        {"{x = {y = {z = {}}}, list = {{}, {1}}}", true},
        {"{n = 0.1, big = 1e300, neg = -2.5, huge = 2^60, whole = 3.0, minus_zero = -0.0}", true},
        {"{inf = 1/0, nan = 0/0, ninf = -1/0}", true},
        {"'quote \" back \\\\ tab \\t nl \\n cr \\r ff \\f bs \\b ctl \\1 del \\127'", true},
        {"{['k\"ey'] = 'v', ['B'] = 1, ['a'] = 2, [''] = 3}", true},
        {"{f = print, co = coroutine.create(print)}", true},
        {"{1, nil, 3}", false},                 // a hole: an object of integer keys
        {"12345678901234", true},
        {"nil", true},
        {"{[1] = 'a', [3] = 'c'}", false},      // integer keys in an object: the general path
        {"{1, 2, x = 3}", false},
        {"'caf\\195\\169'", false},             // not ASCII
        {"setmetatable({}, {__len = function() return 2 end})", false},
        {"{v = vec3(1, 2, 3)}", false},
        {"(function() local t = {} for i = 1, 40 do t = {t} end return t end)()", false},   // past the depth
    };
    for (const Case& c : cases) {
        ASSERT_EQ(host.Run(std::string("converted = ") + c.expression), "") << c.expression;
        lua_getglobal(L, "converted");
        // The count includes the value itself. The writer must restore the stack also when it
        // gives up inside a nested table.
        const int top = lua_gettop(L);
        std::string fast;
        EXPECT_EQ(LuaToCompactJson(L, -1, fast), c.written) << c.expression;
        EXPECT_EQ(lua_gettop(L), top);
        if (c.written) {
            // The general path supplies the expected text here. In the other branch the output
            // must be empty even if the unsuitable value sits deep in a table, so that the caller
            // can start again from nothing.
            EXPECT_EQ(fast, LuaToJson(L, -1).dump()) << c.expression;
        }
        else EXPECT_TRUE(fast.empty()) << c.expression;
        lua_pop(L, 1);
    }
}

#pragma once
// The behaviour runtime in a bare Lua state: the standard libraries, the behaviour bindings over
// an empty game context, and a `print` that keeps every line in the global `printed`, so tests
// can give the runtime stand-in entities, `net` tables and the like.
#include <gtest/gtest.h>

#include <string>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "script/GameContext.h"
#include "script/SubsystemBindings.h"

namespace behaviourtest {

struct Runtime {
    kx::GameContext context;
    lua_State* state = luaL_newstate();

    Runtime() {
        luaL_openlibs(state);
        Run("printed = {}; function print(...) local t = {} for i = 1, select('#', ...) do "
            "t[i] = tostring((select(i, ...))) end printed[#printed + 1] = table.concat(t, '\\t') end");
        kx::BindBehaviourScripts(state, context, {});
    }
    ~Runtime() { lua_close(state); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `code`: "" when it ran, else the error's text.
    std::string Run(const std::string& code) {
        if (luaL_loadbufferx(state, code.data(), code.size(), "=code", "t") == LUA_OK &&
            lua_pcall(state, 0, 0, 0) == LUA_OK)
            return "";
        std::string error = lua_tostring(state, -1) ? lua_tostring(state, -1) : "(no text)";
        lua_pop(state, 1);
        return error;
    }

    // The expression's value through tostring, or "error: " and the error's text.
    std::string Eval(const std::string& expression) {
        const std::string code = "return tostring(" + expression + ")";
        if (luaL_loadbufferx(state, code.data(), code.size(), "=code", "t") != LUA_OK ||
            lua_pcall(state, 0, 1, 0) != LUA_OK) {
            std::string error = std::string("error: ") + (lua_tostring(state, -1) ? lua_tostring(state, -1) : "");
            lua_pop(state, 1);
            return error;
        }
        std::string value = lua_tostring(state, -1);
        lua_pop(state, 1);
        return value;
    }

    // Every printed line, each ending in a line break.
    std::string Printed() { return Eval("table.concat(printed, '\\n') .. (#printed > 0 and '\\n' or '')"); }
};

// Stand-in task types that write what happens to them into `calls`:
// hold (runs until `time` seconds of dt have passed, then gives `result` or success),
// runs (the n-th run of the node, counted in `runs`, gives failure when n is `fail_on`),
// quick (start gives `result`).
struct TreeRuntime : Runtime {
    TreeRuntime() {
        Run(R"(
calls = {}; runs = {}
local function note(text) calls[#calls + 1] = text end
behaviour.task_type('hold', {
  start = function(a, n, m) note('start ' .. n.name); m.t = 0 end,
  tick = function(a, n, m, dt) note('tick ' .. n.name .. ' ' .. dt); m.t = m.t + dt
    if n.time and m.t >= n.time - 1e-9 then return n.result or 'success' end end,
  abort = function(a, n, m) note('abort ' .. n.name) end})
behaviour.task_type('runs', {start = function(a, n, m) runs[n.name] = (runs[n.name] or 0) + 1; note('run ' .. n.name)
  if runs[n.name] == n.fail_on then return 'failure' end return n.result or 'success' end})
behaviour.task_type('quick', {start = function(a, n) note('start ' .. n.name); return n.result end,
  tick = function(a, n) note('tick ' .. n.name) end})
sentry = {name = 'Sentry', valid = true}
function calls_text() local t = table.concat(calls, ', '); calls = {}; return t end
)");
    }
    // Starts the agent on the graph (a Lua expression).
    void Attach(const std::string& graph) { ASSERT_EQ(Run("a = behaviour.attach(sentry, " + graph + ")"), ""); }
    void Tick(double dt, int times = 1) {
        for (int i = 0; i < times; ++i) ASSERT_EQ(Run("behaviour._tick(" + std::to_string(dt) + ")"), "");
    }
    std::string Calls() { return Eval("calls_text()"); }
};


} // namespace behaviourtest

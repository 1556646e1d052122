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

} // namespace behaviourtest

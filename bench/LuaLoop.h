// The Lua loop the script benchmarks time: a chunk that sets up the locals its body reads, then
// returns a function running the body a number of times, compiled once; every benchmark
// iteration calls that function once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <lauxlib.h>
#include <lua.h>

namespace bench {

// Compiles `prelude` (Lua statements, usually locals) and the loop of `calls` runs of `body`.
// The loop's registry reference; LUA_NOREF, with the benchmark skipped, when it doesn't compile.
inline int CompileLuaLoop(benchmark::State& state, lua_State* L, const std::string& prelude, const std::string& body,
                          int calls) {
    const std::string code =
        prelude + " return function() for i = 1, " + std::to_string(calls) + " do " + body + " end end";
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_pop(L, 1);
        return LUA_NOREF;
    }
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// Calls the compiled loop once an iteration, then `between()` (which may pause the timing), and
// counts `calls` items an iteration. Releases the loop.
template <class Between>
void TimeLuaLoop(benchmark::State& state, lua_State* L, int loop, int calls, Between&& between) {
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        between();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * calls);
    luaL_unref(L, LUA_REGISTRYINDEX, loop);
}

inline void TimeLuaLoop(benchmark::State& state, lua_State* L, int loop, int calls) {
    TimeLuaLoop(state, L, loop, calls, [] {});
}

// What `expression` gives after `prelude` and one run of `body`, as text for a pair's check: a
// number, a three-float userdata (a vec3, whoever's binding made it) as "(x, y, z)", else what
// tostring gives; the error's text when the chunk fails.
inline std::string LuaResult(lua_State* L, const std::string& prelude, const std::string& body, const std::string& expression) {
    const std::string code = prelude + " " + body + " return " + expression;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        std::string error = std::string("error: ") + lua_tostring(L, -1);
        lua_pop(L, 1);
        return error;
    }
    char text[96];
    if (lua_type(L, -1) == LUA_TNUMBER) {
        std::snprintf(text, sizeof text, "%.6g", lua_tonumber(L, -1));
    } else if (lua_type(L, -1) == LUA_TUSERDATA && lua_rawlen(L, -1) == 3 * sizeof(float)) {
        float v[3];
        std::memcpy(v, lua_touserdata(L, -1), sizeof v);
        std::snprintf(text, sizeof text, "(%.6g, %.6g, %.6g)", v[0], v[1], v[2]);
    } else {
        std::snprintf(text, sizeof text, "%s", luaL_tolstring(L, -1, nullptr));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return text;
}

} // namespace bench

// The behaviour runtime's host: the engine functions the runtime needs (compiling condition
// texts), the built-in text run as "@behaviour.lua" at every level start, and its per-frame
// tick. The runtime itself (graphs, blackboards, trees, state trees, tasks, agents) is Lua:
// scripts/behaviour.lua.
#include <string>
#include <string_view>

#include <lauxlib.h>
#include <lua.h>

#include "core/Log.h"
#include "script/BindingHelpers.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"
#include "scripts/BehaviourScript.h"

namespace kx {

namespace {

// An unnamed chunk is named by its source, cut to this many bytes and "...".
constexpr size_t kChunkNameBytes = 508;

void LogBehaviourError(lua_State* L) {
    std::string message = lua::ErrorText(L, -1);
    if (message.empty()) message = "Unknown exception";
    Log(LogLevel::Error, "behaviour.lua: %s", message.c_str());
}

std::string_view CheckString(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) luaL_typeerror(L, index, "string");
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return {text, length};
}

// behaviour_compile(source, name): the function and nil, or nil and the compiler's message.
// Text only: a precompiled chunk is refused.
int CompileBehaviourText(lua_State* L) {
    const std::string_view source = CheckString(L, 1);
    const std::string_view given = CheckString(L, 2);
    std::string name(given);
    if (name.empty()) {
        name.assign(source.substr(0, kChunkNameBytes));
        if (source.size() > kChunkNameBytes) name += "...";
    }
    if (luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t") != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushnil(L);
    return 2;
}

void RegisterGlobal(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setglobal(L, name);
}

void RunBehaviourScript(lua_State* L) {
    const int top = lua_gettop(L);
    if (lua::LoadText(L, BuiltInBehaviourScript(), "behaviour.lua") != LUA_OK ||
        lua::CallWithDefaultHandler(L, 0, 0) != LUA_OK)
        LogBehaviourError(L);
    lua_settop(L, top);
}

} // namespace

void BindBehaviourScripts(lua_State* L, GameContext&, const BindingConverters&) {
    if (!L) return;
    RegisterGlobal(L, "behaviour_compile", &CompileBehaviourText);
    RunBehaviourScript(L);
}

void TickBehaviourScript(lua_State* L, float dt) {
    if (!L || !PushGlobalTableFunction(L, "behaviour", "_tick")) return;
    lua_pushnumber(L, dt);
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) {
        LogBehaviourError(L);
        lua_pop(L, 1);
    }
}

} // namespace kx

/*
 * Binds the tool tables and gives C++ raw access to the script's global `behaviour` table. The
 * three behaviour functions share one pattern: note the stack top, push the table, work above it,
 * then restore the top, since a value is left there even when it isn't a table.
 */
#include "script/SubsystemBindings.h"

#include <lua.h>


namespace kx {

void BindToolScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    BindCinematics(L, context);
    BindProfiler(L, context);
    BindReplay(L, context);
    BindLiveLink(L, context);
}

namespace {

// Pushes the global `behaviour` (raw reads: no metamethod of the game's runs here); true when it
// is a table.
bool PushBehaviourTable(lua_State* L) {
    lua_pushglobaltable(L);
    lua_pushliteral(L, "behaviour");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    return lua_istable(L, -1);
}

} // namespace

bool BehaviourDebugIsOpen(lua_State* L) {
    const int top = lua_gettop(L);
    bool open = false;
    if (PushBehaviourTable(L)) {
        lua_pushliteral(L, "debug_open");
        // Only a real boolean counts: a `debug_open` of 1 or "true" still reads as closed.
        open = lua_rawget(L, -2) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    }
    lua_settop(L, top);
    return open;
}

void SetBehaviourDebugOpen(lua_State* L, bool open) {
    const int top = lua_gettop(L);
    if (PushBehaviourTable(L)) {
        lua_pushliteral(L, "debug_open");
        lua_pushboolean(L, open);
        lua_rawset(L, -3);
    }
    lua_settop(L, top);
}

std::string BehaviourWhere(lua_State* L) {
    const int top = lua_gettop(L);
    std::string where;
    if (PushBehaviourTable(L)) {
        lua_pushliteral(L, "_where");
        // The status is tested before the type because a failed call also leaves a value, often a
        // string message, which must not pass for a node name.
        if (lua_rawget(L, -2) == LUA_TFUNCTION && lua_pcall(L, 0, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            where.assign(text, length);
        }
    }
    lua_settop(L, top);
    return where;
}


} // namespace kx

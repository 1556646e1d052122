// The abilities script's host: the built-in text (or the file KX_ABILITIES_SCRIPT names) run at
// every level start, and its per-frame tick. The system itself (attributes, tags, effects, cues,
// abilities and their sharing) is Lua: scripts/abilities.lua.
#include <cstdlib>
#include <string>
#include <string_view>

#include <lua.h>

#include "core/Files.h"
#include "core/Log.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"
#include "scripts/AbilitiesScript.h"

namespace kx {

namespace {

// Pushes abilities._tick when the global `abilities` is a table holding a function there (raw
// reads: the game's metamethods don't run here); false, pushing nothing, otherwise.
bool PushAbilitiesTick(lua_State* L) {
    const int top = lua_gettop(L);
    lua_pushglobaltable(L);
    lua_pushliteral(L, "abilities");
    if (lua_rawget(L, -2) == LUA_TTABLE) {
        lua_pushliteral(L, "_tick");
        if (lua_rawget(L, -2) == LUA_TFUNCTION) {
            lua_replace(L, top + 1);
            lua_settop(L, top + 1);
            return true;
        }
    }
    lua_settop(L, top);
    return false;
}

void LogAbilitiesError(lua_State* L) {
    std::string message = lua::ErrorText(L, -1);
    if (message.empty()) message = "Unknown exception";
    Log(LogLevel::Error, "abilities.lua: %s", message.c_str());
}

} // namespace

std::string AbilitiesScriptText() {
    std::string text = BuiltInAbilitiesScript();
    const char* replacement = std::getenv("KX_ABILITIES_SCRIPT");
    std::string file_text;
    // A file that doesn't open leaves the built-in text.
    if (replacement && *replacement && ReadWholeFile(replacement, file_text)) text = std::move(file_text);
    return text;
}

void RunAbilitiesScript(lua_State* L, std::string_view text) {
    const int top = lua_gettop(L);
    if (lua::LoadText(L, text, "abilities.lua") != LUA_OK || lua::CallWithDefaultHandler(L, 0, 0) != LUA_OK)
        LogAbilitiesError(L);
    lua_settop(L, top);
}

void LoadAbilitiesScript(lua_State* L, GameContext&, const BindingConverters&) {
    if (!L) return;
    RunAbilitiesScript(L, AbilitiesScriptText());
}

void TickAbilities(lua_State* L, float dt) {
    if (!L || !PushAbilitiesTick(L)) return;
    lua_pushnumber(L, dt);
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) {
        LogAbilitiesError(L);
        lua_pop(L, 1);
    }
}

} // namespace kx

// The abilities script's host: the built-in text (or the file KX_ABILITIES_SCRIPT names) run at
// every level start, and its per-frame tick. The system itself (attributes, tags, effects, cues,
// abilities and their sharing) is Lua: scripts/abilities.lua.
#include <cstdlib>
#include <string>
#include <string_view>

#include <lua.h>

#include "base/Files.h"
#include "base/Log.h"
#include "script/BindingHelpers.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"
#include "scripts/AbilitiesScript.h"

namespace kx {

namespace {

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
    if (!L || !PushGlobalTableFunction(L, "abilities", "_tick")) return;
    lua_pushnumber(L, dt);
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) {
        LogAbilitiesError(L);
        lua_pop(L, 1);
    }
}

} // namespace kx

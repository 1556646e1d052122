#include "script/ScriptApiList.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <lauxlib.h>

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace kx {

namespace {

using Kind = ScriptApiName::Kind;

// Lua's own globals as a state with the libraries scripts get holds them: a name whose value
// the host left as Lua made it is Lua's, not the engine's.
struct LuaOwn {
    std::map<std::string, lua_CFunction> functions;
    std::set<std::string> others;
};

LuaOwn LuaOwnGlobals() {
    LuaOwn own;
    lua_State* L = luaL_newstate();
    OpenLibraries(L);
    lua_pushglobaltable(L);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            const std::string name = lua_tostring(L, -2);
            if (lua_iscfunction(L, -1)) own.functions[name] = lua_tocfunction(L, -1);
            else own.others.insert(name);
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    return own;
}

bool IsLuaOwn(lua_State* L, const LuaOwn& own, const std::string& name) {
    if (name.rfind("__", 0) == 0) return true;  // the host's own plumbing
    if (own.others.count(name)) return true;    // the library tables, _G, _VERSION
    auto it = own.functions.find(name);
    return it != own.functions.end() && lua_iscfunction(L, -1) && lua_tocfunction(L, -1) == it->second;
}

// The string keys of the table at the top, each with its value pushed while `visit` runs.
template <class Visit> void ForEachField(lua_State* L, Visit&& visit) {
    const int table = lua_gettop(L);
    std::vector<std::string> keys;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        if (lua_type(L, -2) == LUA_TSTRING) keys.emplace_back(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    for (const std::string& key : keys) {
        lua_getfield(L, table, key.c_str());
        visit(key);
        lua_settop(L, table);
    }
}

// A type's members: its methods and properties, then the functions of its type table that aren't
// members (a constructor's `new`).
void ListType(lua_State* L, const std::string& type, std::vector<ScriptApiName>& out) {
    std::set<std::string> members;
    ForEachField(L, [&](const std::string& key) {
        members.insert(key);
        if (lua_isfunction(L, -1)) {
            out.push_back({type, key, Kind::Method, AnswersNeutral(L, -1), false});
        } else if (lua_isuserdata(L, -1)) {
            const auto* entry = static_cast<const lua::PropertyEntry*>(lua_touserdata(L, -1));
            out.push_back({type, key, Kind::Property, ReadsNeutral(*entry), entry->set != nullptr});
        }
    });
    lua_pop(L, 1);
    lua::PushTypeTable(L, type.c_str());
    ForEachField(L, [&](const std::string& key) {
        if (!members.count(key) && lua_isfunction(L, -1) && !lua::IsNotConstructible(L, -1))
            out.push_back({type, key, Kind::Function, false, false});
    });
}

void ListTable(lua_State* L, const std::string& table, std::vector<ScriptApiName>& out, int depth) {
    ForEachField(L, [&](const std::string& key) {
        if (lua_isfunction(L, -1)) out.push_back({table, key, Kind::Function, AnswersNeutral(L, -1), false});
        else if (lua_istable(L, -1) && depth < 1) ListTable(L, table + "." + key, out, depth + 1);
        else out.push_back({table, key, Kind::Value, false, false});
    });
}

} // namespace

std::vector<ScriptApiName> ListScriptApi() {
    Scene scene;
    Camera camera;
    GameContext context;
    context.scene = &scene;
    context.camera = &camera;
    context.player_entity = scene.CreateEntity("Player");  // so that the player's global is there
    ScriptSystem scripts;
    scripts.Start(context);
    std::vector<ScriptApiName> out;
    lua_State* L = scripts.impl()->L();
    if (!L) return out;

    const LuaOwn own = LuaOwnGlobals();
    const int top = lua_gettop(L);
    lua_pushglobaltable(L);
    ForEachField(L, [&](const std::string& name) {
        if (IsLuaOwn(L, own, name)) return;
        if (lua_isfunction(L, -1)) {
            out.push_back({"", name, Kind::Function, AnswersNeutral(L, -1), false});
            return;
        }
        if (!lua_istable(L, -1)) {
            out.push_back({"", name, Kind::Value, false, false});
            return;
        }
        lua::PushMembers(L, name.c_str());
        if (lua_istable(L, -1)) {
            ListType(L, name, out);
            return;
        }
        lua_pop(L, 1);
        const size_t before = out.size();
        ListTable(L, name, out, 0);
        if (out.size() == before) out.push_back({"", name, Kind::Value, false, false});  // an empty table
    });
    lua_settop(L, top);
    scripts.Stop();

    std::sort(out.begin(), out.end(), [](const ScriptApiName& a, const ScriptApiName& b) {
        return a.table != b.table ? a.table < b.table : a.name < b.name;
    });
    return out;
}

} // namespace kx

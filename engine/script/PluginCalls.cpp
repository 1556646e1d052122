// What plugins give the scripts: the `plugins` listing, one table of native functions per
// plugin (called with their arguments as JSON text), plugins' script modules and scripts, and
// the run-Lua hook a native plugin reaches the level's state through.
#include <string>

#include <nlohmann/json.hpp>

#include "dist/Plugins.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptJson.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

// Upvalues: the function pointer and its user pointer, as light userdata.
int CallPluginFunction(lua_State* L) {
    const auto function = reinterpret_cast<kx_plugin_function>(lua_touserdata(L, lua_upvalueindex(1)));
    void* user = lua_touserdata(L, lua_upvalueindex(2));
    return lua::Guarded(L, [&] {
        nlohmann::json arguments = nlohmann::json::array();
        for (int i = 1, top = lua_gettop(L); i <= top; ++i) arguments.push_back(LuaToJson(L, i));
        const std::string text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const char* answer = function(text.c_str(), user);
        if (!answer) {
            lua_pushnil(L);
            return 1;
        }
        const std::string copy(answer);  // the plugin's: copied at once, never freed here
        const nlohmann::json value = nlohmann::json::parse(copy, nullptr, false);
        if (value.is_discarded())
            lua_pushlstring(L, copy.data(), copy.size());
        else
            JsonToLua(L, value);
        return 1;
    });
}

} // namespace

namespace api {

int PluginsList(lua_State* L, ScriptSystem::Impl& host) {
    const Plugins* plugins = host.context->plugins;
    lua_createtable(L, plugins ? static_cast<int>(plugins->plugins.size()) : 0, 0);
    if (!plugins) return 1;
    lua_Integer n = 0;
    for (const PluginRecord& p : plugins->plugins) {
        lua_createtable(L, 0, 5);
        lua_pushboolean(L, p.native);
        lua_setfield(L, -2, "native");
        for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"description", p.description},
                                         {"version", p.version}, {"name", p.name}, {"id", p.id}}) {
            lua_pushlstring(L, value.data(), value.size());
            lua_setfield(L, -2, key);
        }
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

} // namespace api

// Each plugin with native functions gets them in the global named after it: the table or
// userdata there already, else a new table.
void ScriptSystem::Impl::BindPluginFunctions() {
    const Plugins* plugins = context ? context->plugins : nullptr;
    if (!plugins) return;
    lua_State* L = this->L();
    for (const PluginRecord& p : plugins->plugins) {
        if (p.functions.empty()) continue;
        const int type = lua_getglobal(L, p.id.c_str());
        if (type != LUA_TTABLE && type != LUA_TUSERDATA) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setglobal(L, p.id.c_str());
        }
        for (const PluginFunction& f : p.functions) {
            lua_pushlightuserdata(L, reinterpret_cast<void*>(f.function));
            lua_pushlightuserdata(L, f.user);
            lua_pushcclosure(L, &CallPluginFunction, 2);
            lua_setfield(L, -2, f.name.c_str());
        }
        lua_pop(L, 1);
    }
}

// Plugins' scripts start in plugin order, each an instance of no object named by its module
// name; from here on native plugins may run Lua in this level's state.
void ScriptSystem::Impl::StartPluginScripts() {
    Plugins* plugins = context ? context->plugins : nullptr;
    if (!plugins) return;
    plugins->run_lua = [this](const std::string& source) { return PluginRunLua(source); };
    for (const PluginRecord& p : plugins->plugins)
        for (const auto& [name, source] : p.scripts)
            StartInstance(entt::null, name, source, (std::filesystem::path(p.folder) / name.substr(p.id.size() + 1)).string(),
                          "");
}

void ScriptSystem::Impl::StopPluginHook() {
    if (context && context->plugins) context->plugins->run_lua = nullptr;
}

std::string PluginModuleFile(GameContext& context, const std::string& name) {
    return context.plugins ? context.plugins->FindModule(name).string() : std::string();
}

} // namespace kx

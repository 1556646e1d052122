// Hot reload: changed script files and modules run again inside the running level, keeping
// their state.
#include "script/HotReload.h"

#include <cstring>

#include "base/Files.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// Runs changed script text again while keeping the state the old code built up. HotReload compares
// file write times and hands each changed file to ReloadModule or ReloadInstance. An instance runs
// again in its own environment; a module runs in a new one, and its result is merged into the
// table its users already hold. In both, CollectUpvalues must see the old functions before they
// are replaced, then JoinUpvalues ties the new ones to the same captured locals, and
// ReleaseUpvalueRefs ends the borrowing. Only Lua functions take part, as lua_upvaluejoin doesn't
// accept C functions.
bool IsLuaFunction(lua_State* L, int index) { return lua_isfunction(L, index) && !lua_iscfunction(L, index); }

// Writes every pair of the table at `saved` into the table at `env` (constant names only with
// `constants`).
void PutBack(lua_State* L, int saved, int env, bool constants) {
    lua_pushnil(L);
    while (lua_next(L, saved) != 0) {
        if (constants || !IsConstantName(L, -2)) {
            // lua_rawset pops a key and a value, but lua_next needs the key to go on, so a second
            // copy is slid under the value. `saved` and `env` must be absolute indices, since the
            // stack grows here.
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, env);
        } else {
            lua_pop(L, 1);
        }
    }
}

// Joins every Lua function of the table at `table` with the map.
void JoinAll(lua_State* L, int table, const UpvalueMap& map) {
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // Joining changes the function and not the table, so the traversal isn't disturbed.
        if (IsLuaFunction(L, -1)) JoinUpvalues(L, lua_gettop(L), map);
        lua_pop(L, 1);
    }
}

} // namespace

bool IsConstantName(lua_State* L, int index) {
    // Tested first because lua_tolstring turns a number key into a string in place, which would
    // break the caller's lua_next.
    if (lua_type(L, index) != LUA_TSTRING) return false;
    size_t size = 0;
    const char* s = lua_tolstring(L, index, &size);
    bool upper = false;
    for (size_t i = 0; i < size; ++i) {
        if (s[i] >= 'a' && s[i] <= 'z') return false;
        if (s[i] >= 'A' && s[i] <= 'Z') upper = true;
    }
    return upper;
}

void CollectUpvalues(lua_State* L, int table, UpvalueMap& map) {
    // A relative index would point elsewhere after the pushes below.
    table = lua_absindex(L, table);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const int function = lua_gettop(L);
        if (IsLuaFunction(L, function)) {
            for (int i = 1;; ++i) {
                const char* name = lua_getupvalue(L, function, i);
                if (!name) break;
                lua_pop(L, 1);
                // _ENV is left out because sharing it would tie a new function to the old chunk's
                // environment.
                if (std::strcmp(name, "_ENV") == 0 || map.count(name)) continue;
                lua_pushvalue(L, function);
                // The registry reference keeps the old function, and so its captured local, alive
                // after its table entry is overwritten.
                map.emplace(name, std::make_pair(luaL_ref(L, LUA_REGISTRYINDEX), i));
            }
        }
        lua_pop(L, 1);
    }
}

void JoinUpvalues(lua_State* L, int function, const UpvalueMap& map) {
    function = lua_absindex(L, function);
    if (!IsLuaFunction(L, function)) return;
    for (int i = 1;; ++i) {
        const char* name = lua_getupvalue(L, function, i);
        if (!name) break;
        lua_pop(L, 1);
        if (std::strcmp(name, "_ENV") == 0) continue;
        const auto it = map.find(name);
        if (it == map.end()) continue;
        lua_rawgeti(L, LUA_REGISTRYINDEX, it->second.first);
        // From here the new function shares the old variable, and the value its own chunk gave it
        // is dropped: with `local count = 0` in the new text and 7 in the running one, it reads 7.
        lua_upvaluejoin(L, function, i, -1, it->second.second);
        lua_pop(L, 1);
    }
}

// Until released, the references keep the old functions from being collected.
void ReleaseUpvalueRefs(lua_State* L, UpvalueMap& map) {
    for (const auto& entry : map) luaL_unref(L, LUA_REGISTRYINDEX, entry.second.first);
    map.clear();
}

int ScriptSystem::Impl::HotReload(bool force, std::string* log) {
    if (!L() || !context || !context->script_files) return 0;
    int count = 0;
    // Modules first: the instances that use them run again against the new functions. A
    // module's chunk may require another one, so the list is read again each time.
    for (size_t i = 0; i < modules.size(); ++i) {
        const int64_t time = ScriptFileWriteTime(modules[i].path);
        if (!force && time == modules[i].write_time) continue;
        // Stored before the attempt, so a file that fails is reported once and not tried again
        // until it changes or a reload is forced.
        modules[i].write_time = time;
        if (ReloadModule(modules[i], log)) ++count;
    }
    for (size_t i = 0; i < instances.size(); ++i) {
        ScriptInstance& instance = instances[i];
        if (instance.path.empty() || instance.removed) continue;
        const int64_t time = ScriptFileWriteTime(instance.path);
        if (!force && time == instance.write_time) continue;
        instance.write_time = time;
        if (ReloadInstance(instance, log)) ++count;
    }
    reload_count += count;
    return count;
}

bool ScriptSystem::Impl::ReloadInstance(ScriptInstance& instance, std::string* log) {
    std::string text;
    // An empty file is treated like an unreadable one: the running script stays as it is, with
    // nothing logged.
    if (!ReadWholeFile(instance.path, text) || text.empty()) return false;
    lua_State* L = this->L();
    const int top = lua_gettop(L);

    instance.env.Push(L);
    const int env = lua_gettop(L);
    lua_newtable(L);  // what the running script holds, functions aside
    const int saved = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, env) != 0) {
        // Functions aren't saved, so that putting the values back can't overwrite the new code's
        // functions.
        if (lua_isfunction(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, saved);
    }
    UpvalueMap upvalues;
    // Has to happen before the chunk runs, since the chunk writes its new functions over the old
    // ones in the same environment.
    CollectUpvalues(L, env, upvalues);

    bool ran = false;
    if (instance.mod.empty()) {
        ran = lua::LoadText(L, text, instance.chunk_name) == LUA_OK;
        if (ran) lua::SetChunkEnvironment(L, -1, env);
    } else {
        ran = LoadModChunk(text, instance.chunk_name, instance.mod, env, false) == LUA_OK;
    }
    if (ran) ran = RunChunk(instance.mod, 0, 0) == LUA_OK;
    if (!ran) {
        const std::string message = (instance.mod.empty() ? "" : "mod " + instance.mod + ": ") + lua::ErrorText(L, -1);
        // Constants are restored too, as the chunk may have assigned some before it failed.
        PutBack(L, saved, env, true);
        ReleaseUpvalueRefs(L, upvalues);
        lua_settop(L, top);
        ReportContainedError(instance.name + " (reload)", message);
        if (log) *log += instance.name + ": " + message + "\n";
        return false;
    }

    // Constants keep what the new text gave them: if MAX_SPEED was 10 and speed 4, and the file
    // now sets 12 and 0, the script goes on with 12 and 4.
    PutBack(L, saved, env, false);
    JoinAll(L, env, upvalues);
    ReleaseUpvalueRefs(L, upvalues);
    TakeCallbacks(instance);
    // A script that had been stopped gets another chance once its new code has run.
    instance.stopped = false;
    RefreshUpdateSlot(instance);
    RegisterChunkWithDebugger(instance.chunk_name, instance.path, text);

    lua_pushliteral(L, "on_reload");
    // A raw lookup finds only the script's own on_reload, not one reached through the
    // environment's metatable.
    lua_rawget(L, env);
    lua::ProtectedFunction on_reload = lua::MakeProtected(L, -1);
    lua_settop(L, top);
    CallWithSelf(instance, on_reload);
    if (log) *log += instance.name + "\n";
    return true;
}

// `module` is taken by value: its chunk may require another module and grow the list, which could
// leave a reference into it dangling.
bool ScriptSystem::Impl::ReloadModule(ScriptModule module, std::string* log) {
    // A file that can't be read now isn't reloaded (nor counted): its module keeps running.
    std::string text;
    if (!ReadWholeFile(module.path, text)) return false;
    lua_State* L = this->L();
    const int top = lua_gettop(L);

    // A new environment reading the globals, or its mod's sandbox.
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    if (module.mod.empty())
        lua_pushglobaltable(L);
    else
        MakeSandbox(module.mod).Push(L);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    bool ran = false;
    if (module.mod.empty()) {
        ran = lua::LoadText(L, text, module.chunk_name) == LUA_OK;
        if (ran) lua::SetChunkEnvironment(L, -1, -2);
    } else {
        ran = LoadModChunk(text, module.chunk_name, module.mod, -1, false) == LUA_OK;
    }
    // Takes the environment from under the chunk, or under the error text, so that the top of the
    // stack is right for both paths below.
    lua_remove(L, -2);
    if (ran) ran = RunChunk(module.mod, 0, 1) == LUA_OK;
    if (!ran) {
        const std::string message = (module.mod.empty() ? "" : "mod " + module.mod + ": ") + lua::ErrorText(L, -1);
        lua_settop(L, top);
        ReportContainedError(module.chunk_name + " (reload)", message);
        if (log) *log += module.chunk_name + ": " + message + "\n";
        return false;
    }

    const int result = lua_gettop(L);
    ModuleCache(module.cache_mod).Push(L);
    const int cache = lua_gettop(L);
    lua_pushlstring(L, module.name.data(), module.name.size());
    lua_rawget(L, cache);
    const int old = lua_gettop(L);
    // A nil result leaves the cached value alone. Any other result that can't be merged table into
    // table replaces the cache entry, and those who already hold the old value keep it.
    if (lua_istable(L, result) && lua_istable(L, old)) {
        // Everyone who required the module keeps the old table, now with the new functions.
        UpvalueMap upvalues;
        CollectUpvalues(L, old, upvalues);
        lua_pushnil(L);
        while (lua_next(L, result) != 0) {
            bool store = true;
            if (lua_isfunction(L, -1)) {
                JoinUpvalues(L, -1, upvalues);
            } else if (!IsConstantName(L, -2)) {
                lua_pushvalue(L, -2);
                // Plain values are stored only where the old table has none. With count = 3 in the
                // old table and count = 0, LIMIT = 8, step = 1 in the new one, count stays 3,
                // LIMIT becomes 8 and step is added.
                store = lua_rawget(L, old) == LUA_TNIL;
                lua_pop(L, 1);
            }
            if (store) {
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, old);
            } else {
                lua_pop(L, 1);
            }
        }
        ReleaseUpvalueRefs(L, upvalues);
        lua_pushliteral(L, "on_reload");
        lua_rawget(L, old);
        // An error in on_reload is reported, but the new functions are already in place and the
        // reload still counts.
        if (lua_isfunction(L, -1) && RunChunk(module.mod, 0, 0) != LUA_OK) {
            ReportContainedError(module.chunk_name + " on_reload", lua::ErrorText(L, -1));
        }
    } else if (!lua_isnil(L, result)) {
        lua_pushlstring(L, module.name.data(), module.name.size());
        lua_pushvalue(L, result);
        lua_rawset(L, cache);
    }
    lua_settop(L, top);
    RegisterChunkWithDebugger(module.chunk_name, module.path, text);
    if (log) *log += module.chunk_name + "\n";
    return true;
}

} // namespace kx

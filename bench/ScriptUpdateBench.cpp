// The script host's per-frame update over 1,000 and 10,000 scripted objects whose on_update bumps
// a counter of its own, against two floors making the same calls (each instance's function with
// a new Entity value and the frame time):
//   - bare: a plain luaL_newstate state with Lua's own allocator, the same chunk loaded once per
//     instance in an environment of its own whose __index is the globals, as the host makes them;
//   - engine: the host's own state (its allocator, its heap of the whole script API) called with
//     plain lua_pcall, which leaves out only the host's checks, message handler and profiler test.
// After the timing every side reads each instance's counter back: a count that isn't the number
// of updates run fails that side.
//
//   bench/ratios.py build/bench/bench_ScriptUpdateBench quillmoor bare
//   bench/ratios.py build/bench/bench_ScriptUpdateBench quillmoor engine
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/World.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

constexpr float kFrame = 1.0f / 60.0f;
constexpr const char* kChunkName = "prop.lua";
constexpr const char* kSource = "count = 0\nfunction on_update(self, dt) count = count + 1 end\n";

// Fails the benchmark unless every object's instance started and every environment's `count` is
// the number of updates run.
void CheckCounts(benchmark::State& state, lua_State* L, const std::vector<int>& envs, int64_t updates) {
    if (static_cast<int64_t>(envs.size()) != state.range(0)) {
        state.SkipWithError(("only " + std::to_string(envs.size()) + " instances started").c_str());
        return;
    }
    for (const int env : envs) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, env);
        lua_getfield(L, -1, "count");
        const lua_Integer count = lua_tointeger(L, -1);
        lua_pop(L, 2);
        if (count != updates) {
            state.SkipWithError(("an instance ran " + std::to_string(count) + " updates of " + std::to_string(updates)).c_str());
            return;
        }
    }
}

// Calls every function with a new Entity of its handle (its metatable from the registry) and dt.
void CallAll(lua_State* L, const std::vector<int>& functions, const std::vector<uint32_t>& handles, int metatable) {
    for (size_t i = 0; i < functions.size(); ++i) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, functions[i]);
        std::memcpy(lua_newuserdatauv(L, sizeof(uint32_t), 0), &handles[i], sizeof(uint32_t));
        lua_rawgeti(L, LUA_REGISTRYINDEX, metatable);
        lua_setmetatable(L, -2);
        lua_pushnumber(L, kFrame);
        if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);
    }
}

// ---- the engine's update, and its own state as a floor

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    explicit Level(int count) {
        context.scene = &scene;
        context.camera = &camera;
        for (int i = 0; i < count; ++i) {
            const entt::entity e = scene.CreateEntity("Prop");
            scene.registry.emplace<kx::Script>(e, kx::Script{kChunkName, kSource, ""});
        }
        scripts.Start(context);
    }
    // The objects' instances (the level's built-in script has no on_update).
    std::vector<int> Environments() {
        std::vector<int> envs;
        for (const kx::ScriptInstance& instance : scripts.impl()->instances)
            if (instance.entity != entt::null) envs.push_back(instance.env.id());
        return envs;
    }
};

void BM_ScriptUpdate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Level level(count);
    for (auto _ : state) level.scripts.Update(kFrame);
    CheckCounts(state, level.scripts.impl()->L(), level.Environments(), static_cast<int64_t>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ScriptUpdate)->Name("ScriptUpdate/quillmoor")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_EngineStatePcalls(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Level level(count);
    kx::ScriptSystem::Impl& impl = *level.scripts.impl();
    lua_State* L = impl.L();
    std::vector<int> functions;
    std::vector<uint32_t> handles;
    for (const kx::ScriptInstance& instance : impl.instances) {
        if (instance.on_update.Empty()) continue;
        functions.push_back(instance.on_update.function.id());
        handles.push_back(entt::to_integral(instance.entity));
    }
    luaL_getmetatable(L, kx::kEntityType);
    const int metatable = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) CallAll(L, functions, handles, metatable);
    luaL_unref(L, LUA_REGISTRYINDEX, metatable);
    CheckCounts(state, L, level.Environments(), static_cast<int64_t>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EngineStatePcalls)->Name("ScriptUpdate/engine")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- a bare Lua 5.4 state

int EntityToString(lua_State* L) {
    uint32_t handle = 0;
    std::memcpy(&handle, lua_touserdata(L, 1), sizeof(handle));
    lua_pushfstring(L, "Entity(%d)", static_cast<int>(handle));
    return 1;
}

int EntityEq(lua_State* L) {
    lua_pushboolean(L, std::memcmp(lua_touserdata(L, 1), lua_touserdata(L, 2), sizeof(uint32_t)) == 0);
    return 1;
}

// The libraries the host opens, and an Entity metatable with a members table as its __index.
lua_State* NewBareState() {
    lua_State* L = luaL_newstate();
    const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},         {LUA_MATHLIBNAME, luaopen_math},
                                  {LUA_STRLIBNAME, luaopen_string},  {LUA_TABLIBNAME, luaopen_table},
                                  {LUA_COLIBNAME, luaopen_coroutine}, {LUA_OSLIBNAME, luaopen_os},
                                  {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (const luaL_Reg& library : libraries) {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }
    luaL_newmetatable(L, "Entity");
    lua_newtable(L);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &EntityEq);
    lua_setfield(L, -2, "__eq");
    lua_pushcfunction(L, &EntityToString);
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);
    return L;
}

struct BareLevel {
    lua_State* L = NewBareState();
    std::vector<int> envs;
    std::vector<int> functions;
    std::vector<uint32_t> handles;
    int metatable = LUA_NOREF;
    std::string compiled;  // the chunk's dump

    explicit BareLevel(int count) {
        luaL_getmetatable(L, "Entity");
        metatable = luaL_ref(L, LUA_REGISTRYINDEX);
        for (int i = 0; i < count; ++i) Start(static_cast<uint32_t>(i));
    }
    ~BareLevel() { lua_close(L); }
    BareLevel(const BareLevel&) = delete;
    BareLevel& operator=(const BareLevel&) = delete;

    // The text is parsed once; every later copy loads its compiled form, debug information
    // kept, as the host's chunk cache does for a level's many copies of one script.
    bool LoadChunk() {
        const std::string chunk = std::string("@") + kChunkName;
        if (!compiled.empty()) return luaL_loadbufferx(L, compiled.data(), compiled.size(), chunk.c_str(), "b") == LUA_OK;
        if (luaL_loadbufferx(L, kSource, std::strlen(kSource), chunk.c_str(), "t") != LUA_OK) return false;
        lua_dump(L, &AppendDump, &compiled, 0);
        return true;
    }
    static int AppendDump(lua_State*, const void* p, size_t size, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
        return 0;
    }

    // One instance: its own table over the globals, the chunk run in it, then its self.
    void Start(uint32_t handle) {
        lua_newtable(L);
        const int env = lua_gettop(L);
        lua_createtable(L, 0, 1);
        lua_pushglobaltable(L);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, env);
        if (!LoadChunk()) {
            lua_settop(L, env - 1);
            return;
        }
        lua_pushvalue(L, env);
        lua_setupvalue(L, -2, 1);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            lua_settop(L, env - 1);
            return;
        }
        std::memcpy(lua_newuserdatauv(L, sizeof(handle), 0), &handle, sizeof(handle));
        lua_rawgeti(L, LUA_REGISTRYINDEX, metatable);
        lua_setmetatable(L, -2);
        lua_setfield(L, env, "self");
        lua_getfield(L, env, "on_update");
        functions.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
        handles.push_back(handle);
        envs.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
    }
};

void BM_BarePcalls(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    BareLevel level(count);
    for (auto _ : state) CallAll(level.L, level.functions, level.handles, level.metatable);
    CheckCounts(state, level.L, level.envs, static_cast<int64_t>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BarePcalls)->Name("ScriptUpdate/bare")->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

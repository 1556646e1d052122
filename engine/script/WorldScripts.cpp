// The world's script globals: forest_settings, draw_distance and streaming_settings. The rooms
// table joins them here when rooms and portals are built.
#include <algorithm>
#include <cmath>

#include <lua.h>

#include "gameplay/Forest.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "script/GameContext.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

constexpr float kMinDrawDistance = 10.0f;
constexpr float kMaxDrawDistance = 100000.0f;
constexpr float kMinLoadDistance = 1.0f;

GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

void PushFunction(lua_State* L, GameContext& context, lua_CFunction f, const char* name) {
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, f, 1);
    lua_setglobal(L, name);
}

// An option of the table at `index`: the number when the key holds one, else `fallback`.
float NumberOption(lua_State* L, int index, const char* key, float fallback) {
    lua_getfield(L, index, key);
    const float value = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : fallback;
    lua_pop(L, 1);
    return value;
}

// An integer option: a number with a float subtype (2.0) or a fraction counts as absent.
int32_t IntegerOption(lua_State* L, int index, const char* key, int32_t fallback) {
    lua_getfield(L, index, key);
    int32_t value = fallback;
    if (lua_isinteger(L, -1)) {
        const lua_Integer v = lua_tointeger(L, -1);
        value = static_cast<int32_t>(std::clamp<lua_Integer>(v, INT32_MIN, INT32_MAX));
    }
    lua_pop(L, 1);
    return value;
}

void SetNumber(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void SetInteger(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

int ForestSettingsFn(lua_State* L) {
    Scene* scene = Context(L).scene;
    if (!scene) {
        lua_newtable(L);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TTABLE) {
        SetForestSettings(*scene, NumberOption(L, 1, "lod_scale", scene->forestLodScale),
                          NumberOption(L, 1, "shadow_distance", scene->forestShadowDistance),
                          IntegerOption(L, 1, "shadow_lod", scene->forestShadowLod));
    }
    lua_createtable(L, 0, 5);
    SetNumber(L, "lod_scale", scene->forestLodScale);
    SetNumber(L, "shadow_distance", scene->forestShadowDistance);
    SetInteger(L, "shadow_lod", scene->forestShadowLod);
    SetInteger(L, "trees", static_cast<lua_Integer>(scene->registry.storage<ForestTree>().size()));
    SetInteger(L, "trees_placed", scene->treesPlaced);
    return 1;
}

int DrawDistanceFn(lua_State* L) {
    Scene* scene = Context(L).scene;
    if (!scene) {
        lua_pushnil(L);
        return 1;
    }
    float& distance = scene->environment.draw_distance;
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const double asked = lua_tonumber(L, 1);
        if (!std::isnan(asked))
            distance = static_cast<float>(std::clamp<double>(asked, kMinDrawDistance, kMaxDrawDistance));
    }
    lua_pushnumber(L, distance);
    return 1;
}

int StreamingSettingsFn(lua_State* L) {
    WorldStreaming* streaming = Context(L).streaming;
    if (!streaming) {
        lua_newtable(L);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TTABLE) {
        streaming->hlod = NumberOption(L, 1, "hlod", streaming->hlod);
        streaming->fade = NumberOption(L, 1, "fade", streaming->fade);
        lua_getfield(L, 1, "distance");
        if (lua_type(L, -1) == LUA_TNUMBER) {
            const float asked = static_cast<float>(lua_tonumber(L, -1));
            streaming->distance = std::isnan(asked) ? streaming->distance : std::max(asked, kMinLoadDistance);
            streaming->unload_distance = streaming->distance + streaming->cell_size * 0.5f;
        }
        lua_pop(L, 1);
    }
    lua_createtable(L, 0, 9);
    SetNumber(L, "distance", streaming->distance);
    SetNumber(L, "hlod", streaming->hlod);
    SetNumber(L, "fade", streaming->fade);
    SetInteger(L, "hlod_shown", streaming->HiddenCount());
    SetInteger(L, "fading", streaming->FadingCount());
    SetInteger(L, "baked", streaming->baked_far);
    SetInteger(L, "stale", streaming->stale_far);
    SetInteger(L, "far", streaming->FarOnlyCount());
    SetInteger(L, "loaded", streaming->LoadedCount());
    return 1;
}

} // namespace

void BindWorldScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    PushFunction(L, context, ForestSettingsFn, "forest_settings");
    PushFunction(L, context, DrawDistanceFn, "draw_distance");
    PushFunction(L, context, StreamingSettingsFn, "streaming_settings");
}

} // namespace kx

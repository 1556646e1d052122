// The two readers of animation tables that every caller shares, so that play_animation, the
// Entity method, player_body and the network's avatars apply one set of keys, defaults and limits.
// They only read the Lua value: nothing in the scene changes and the table isn't kept.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/Log.h"
#include "scene/AnimationClip.h"
#include "script/BindingHelpers.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

constexpr const char* kClipRoles[] = {"idle", "walk", "run", "sprint", "crouch", "crouch_walk", "jump", "fly"};
constexpr const char* kGaits[] = {"walk", "run", "sprint"};

constexpr float kMinGaitSpeed = 0.3f, kMaxGaitSpeed = 100.0f;
constexpr float kMaxSprintFrom = 200.0f;
constexpr float kMinScale = 0.05f, kMaxScale = 20.0f;

bool IsClipRole(std::string_view key) {
    return std::find(std::begin(kClipRoles), std::end(kClipRoles), key) != std::end(kClipRoles);
}

// The clips = {...} pairs in the order Lua's next gives them; a pair that isn't a role with a
// clip name is skipped with a warning.
void ReadClipRoles(lua_State* L, int clips, const char* context, ClipSet& out) {
    lua_pushnil(L);
    while (lua_next(L, clips)) {
        const bool string_key = lua_type(L, -2) == LUA_TSTRING;
        std::string key = "?";
        if (string_key) {
            size_t size = 0;
            const char* text = lua_tolstring(L, -2, &size);
            key.assign(text, size);
        }
        if (string_key && IsClipRole(key) && lua_type(L, -1) == LUA_TSTRING) {
            size_t size = 0;
            const char* clip = lua_tolstring(L, -1, &size);
            out.clips[key] = std::string(clip, size);
        } else {
            Log(LogLevel::Warn,
                "%s: clips = {...} takes idle, walk, run, sprint, crouch, crouch_walk, jump and fly (each a clip's "
                "name); \"%s\" isn't one",
                context, key.c_str());
        }
        lua_pop(L, 1);
    }
}

} // namespace

AnimationOptions ScriptSystem::Impl::ReadAnimationOptions(lua_State* L, int options, std::optional<float> speed) {
    AnimationOptions result;
    const int type = lua_type(L, options);
    if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        ReadBoolOption(L, options, "loop", result.loop);
        ReadNumberOption(L, options, "speed", result.speed);
        ReadNumberOption(L, options, "fade", result.fade);
        ReadBoolOption(L, options, "root_motion", result.root_motion);
    } else if (type == LUA_TBOOLEAN) {
        result.loop = lua_toboolean(L, options) != 0;
        if (speed) result.speed = *speed;
    }
    return result;
}

ClipSet ScriptSystem::Impl::ReadClipSet(lua_State* L, int table, const char* context) {
    ClipSet result;
    table = lua_absindex(L, table);
    if (PushOption(L, table, "clips") == LUA_TTABLE) ReadClipRoles(L, lua_gettop(L), context, result);
    lua_pop(L, 1);

    PushOption(L, table, "speeds");
    const int speeds = lua_gettop(L);
    for (const char* gait : kGaits) {
        float value = 0.0f;
        if (ReadNumberOption(L, speeds, gait, value) && !std::isnan(value))
            result.speeds[gait] = std::clamp(value, kMinGaitSpeed, kMaxGaitSpeed);
    }
    lua_pop(L, 1);

    // NaN (0/0) counts as not given: it would pass any clamp and reach the clips' rates.
    float value = 0.0f;
    if (ReadNumberOption(L, table, "sprint_from", value) && !std::isnan(value))
        result.sprint_from = std::clamp(value, 0.0f, kMaxSprintFrom);
    if (ReadNumberOption(L, table, "scale", value) && !std::isnan(value))
        result.scale = std::clamp(value, kMinScale, kMaxScale);
    return result;
}

} // namespace kx

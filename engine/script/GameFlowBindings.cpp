// Output, reload, game time, the level's clips, captures, the view and the game's flow: the
// script functions whose whole behaviour is their wrapper's.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "script/GameContext.h"
#include "base/Log.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptDebugger.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

constexpr float kMinTimeScale = 0.02f;
constexpr float kMaxTimeScale = 4.0f;

// A screen coordinate from 0 to 1 as a pixel column or row, inside the picture.
int PixelIndex(double t, int size) {
    const double p = t * size;
    if (!(p >= 0.0)) return 0;  // NaN too
    return static_cast<int>(std::min(p, static_cast<double>(size - 1)));
}

} // namespace

namespace api {

// print and log: each argument through the global tostring, two blanks before every piece
// but the first of a line that still is empty.
int Print(lua_State* L, ScriptSystem::Impl& host) {
    const std::string line = JoinPrintArgs(L, 1, lua_gettop(L));
    if (host.log_gate.Admit(host.RunningMod(), ScriptLogClock())) Log(LogLevel::Info, "lua: %s", line.c_str());
    if (host.console_output) *host.console_output += line + "\n";
    if (host.context && host.context->script_debugger) host.context->script_debugger->SendOutput(line + "\n", "stdout");
    return 0;
}

// quit() ends the run, and a test run that reaches it passes: quit(1) reads like a failing test
// but passes too, so an argument is pointed out once a run.
int Quit(lua_State* L, ScriptSystem::Impl& host) {
    if (lua_gettop(L) > 0 && !host.quit_argument_said) {
        host.quit_argument_said = true;
        const int type = lua_type(L, 1);
        const std::string given =
            type == LUA_TNUMBER || type == LUA_TSTRING ? lua::ErrorText(L, 1) : luaL_typename(L, 1);
        Log(LogLevel::Warn, "quit(%s): quit() takes no argument and ends the run as a pass; a test fails with "
            "error() or assert()", given.c_str());
    }
    host.context->quit_request = true;
    return 0;
}

int ScriptsReload(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushinteger(L, host.HotReload(lua::OptBoolean(L, 1, false), nullptr));
    return 1;
}

int ScriptsReloads(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushinteger(L, host.reload_count);
    return 1;
}

int SetTimeScale(lua_State* L, ScriptSystem::Impl& host) {
    const float scale = lua::CheckNumber(L, 1);
    if (std::isnan(scale)) return 0;  // no scale at all: the one in force stays
    host.context->time_scale = std::clamp(scale, kMinTimeScale, kMaxTimeScale);
    return 0;
}

int TimeScale(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushnumber(L, host.context->time_scale);
    return 1;
}


// after(seconds, fn): due at the game time plus the delay. A delay that is no finite number
// is due at the next update, like 0.
int After(lua_State* L, ScriptSystem::Impl& host) {
    const float seconds = lua::CheckNumber(L, 1);
    lua::CheckCallable(L, 2);
    const float now = host.context->game_time;
    // A timer is the engine's memory, charged to the mod whose call makes it.
    const uint32_t owner = ChargeEngineMemory(L, kTimerBytes);
    host.timers.push_back({std::isfinite(seconds) ? now + seconds : now, host.MakeCallback(L, 2), owner});
    return 0;
}

// random(), random(hi), random(lo, hi): lo + (hi - lo) * 24 bits of the level's generator.
int Random(lua_State* L, ScriptSystem::Impl& host) {
    double lo = 0.0, hi = 1.0;
    const bool first = lua::HasNumber(L, 1), second = lua::HasNumber(L, 2);
    if (first && second) {
        lo = lua::CheckNumber(L, 1);
        hi = lua::CheckNumber(L, 2);
    } else if (first) {
        hi = lua::CheckNumber(L, 1);
    } else if (second) {
        hi = lua::CheckNumber(L, 2);
    }
    const uint32_t u = host.rng();
    lua_pushnumber(L, lo + (hi - lo) * static_cast<double>(u >> 8) * (1.0 / 16777216.0));
    return 1;
}

// play_animation(name, opts, speed): any clip of that name, whatever it targets.
int PlayAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::optional<float> speed = args[2].given ? std::optional<float>(args[2].number) : std::nullopt;
    const AnimationOptions options = ScriptSystem::Impl::ReadAnimationOptions(L, args[1].index, speed);
    lua_pushboolean(L, host.scene()->PlayAnimation(std::string(args[0].text), options, entt::null));
    return 1;
}

int Crossfade(lua_State* L, ScriptSystem::Impl& host) {
    const std::string clip(lua::CheckString(L, 1));
    const float seconds = lua::OptNumber(L, 2, 0.3f);
    const bool loop = lua::OptBoolean(L, 3, true);
    lua_pushboolean(L, PlayClip(*host.scene(), entt::null, clip, loop, 1.0f, seconds));
    return 1;
}

int StopAnimation(lua_State* L, ScriptSystem::Impl& host) {
    const std::string clip(lua::CheckString(L, 1));
    StopClip(*host.scene(), entt::null, clip, lua::OptNumber(L, 2, 0.0f));
    return 0;
}

int IsPlaying(lua_State* L, ScriptSystem::Impl& host) {
    const std::string clip(lua::CheckString(L, 1));
    lua_pushboolean(L, IsClipPlaying(*host.scene(), entt::null, clip));
    return 1;
}

int Animations(lua_State* L, ScriptSystem::Impl& host) {
    const Scene& scene = *host.scene();
    lua_createtable(L, static_cast<int>(scene.clips.size()), 0);
    for (size_t i = 0; i < scene.clips.size(); ++i) {
        lua_pushlstring(L, scene.clips[i].name.data(), scene.clips[i].name.size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// screen_color(u, v): the last captured picture's colour there; v = 0 is its bottom row.
int ScreenColor(lua_State* L, ScriptSystem::Impl& host) {
    const double u = lua::CheckNumber(L, 1);
    const double v = lua::CheckNumber(L, 2);
    const GameContext& context = *host.context;
    const int w = context.screen_width, h = context.screen_height;
    if (w <= 0 || h <= 0 || context.screen_pixels.size() < static_cast<size_t>(w) * h * 3) {
        lua_pushnil(L);
        return 1;
    }
    const size_t at = (static_cast<size_t>(PixelIndex(1.0 - v, h)) * w + PixelIndex(u, w)) * 3;
    const std::uint8_t* pixel = &context.screen_pixels[at];
    PushVec3(L, glm::vec3(pixel[0], pixel[1], pixel[2]) / 255.0f);
    return 1;
}

// look(yaw, pitch): queued for the player's view when it takes looks, else the free camera
// turns at once. Script headings become engine yaws as -90 minus the heading.
int Look(lua_State* L, ScriptSystem::Impl& host) {
    const float yaw = -90.0f - lua::CheckNumber(L, 1);
    const float pitch = lua::CheckNumber(L, 2);
    GameContext& context = *host.context;
    if (context.player_entity != entt::null && context.player_view_takes_looks) {
        context.look_given = true;
        context.look_yaw = yaw;
        context.look_pitch = pitch;
    } else if (context.camera) {
        context.camera->yaw = yaw;
        context.camera->pitch = pitch;
    }
    return 0;
}

// input.glyph(action, device): the markup the interface's text draws as the control's glyph.
int InputGlyph(lua_State* L, ScriptSystem::Impl&) {
    std::string markup("{@");
    markup.append(lua::CheckString(L, 1));
    if (lua_type(L, 2) == LUA_TSTRING) markup.append(":").append(lua::CheckString(L, 2));
    markup.append("}");
    lua_pushlstring(L, markup.data(), markup.size());
    return 1;
}

int ModsChangedFlag(lua_State* L, ScriptSystem::Impl&) {
    lua_pushboolean(L, ModsChanged());
    return 1;
}

int ModsStopped(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushinteger(L, host.stopped_count);
    return 1;
}

} // namespace api
} // namespace kx

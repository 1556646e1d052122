// The Entity members that reshape a lamp (its spot cone, range, shadows, the sun's size and a
// spot's cookie), show a picture on an object's screen, and play and style a sprite's
// flip-book. They change kx::Light and kx::Sprite only: both renderers read them every frame.
//
// A value that isn't a finite number changes nothing (std::clamp would let NaN through).
#include <algorithm>
#include <cmath>
#include <string>

#include "base/Log.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kRadiansPerDegree = kPi / 180.0f;
constexpr float kMaxSunAngleDegrees = 60.0f;

// Null for a dead entity as well as for a missing component, so one test covers both in each
// member. The registry is asked only about entities that are alive, as try_get requires.
template <class Component> Component* Live(const ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<Component>(e) : nullptr;
}

// The written number when it is finite; NaN otherwise, which the setters skip.
float FiniteValue(lua_State* L, int index) {
    const float v = NumberValue(L, index);
    return std::isfinite(v) ? v : NAN;
}

// The blend isn't stored; it follows from inner = (1 - blend) * outer. An outer cone of 0.5 with
// an inner one of 0.4 gives 0.2. A closed cone reads 0 instead of dividing by zero.
float SpotBlend(const Light& light) { return light.outer_cone > 0.0f ? 1.0f - light.inner_cone / light.outer_cone : 0.0f; }

// The last frame of the sheet, 0-based: a sheet of no frames has one.
int32_t LastFrame(const Sprite& sprite) {
    // Multiplies in 64 bits because two large 32-bit grid sizes could overflow. A 4 by 3 sheet
    // gives 11; a 0 by 3 sheet gives -1, which the clamp raises to 0.
    const int64_t total = int64_t(sprite.grid_cols) * sprite.grid_rows;
    return static_cast<int32_t>(std::clamp<int64_t>(total - 1, 0, INT32_MAX));
}

// A whole number at `index`: an integer, or a finite number rounded to the nearest one.
bool WholeNumber(lua_State* L, int index, int32_t& out) {
    if (lua_isinteger(L, index)) {
        out = Integer32(lua_tointeger(L, index));
        return true;
    }
    if (lua_type(L, index) != LUA_TNUMBER) return false;
    const double v = lua_tonumber(L, index);
    if (!std::isfinite(v)) return false;
    // Rounds halves away from zero, so 2.5 becomes 3. The clamp must come before the cast, because
    // casting a double outside the 32-bit range is undefined.
    out = static_cast<int32_t>(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
    return true;
}

} // namespace

namespace api {

// ---- lamps

void SetEntityLightSpotSize(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    const float degrees = FiniteValue(L, value_index);
    if (!light || std::isnan(degrees)) return;
    // 90 degrees gives a half angle of 0.785. The lower limit of 1 degree keeps the outer cone
    // above zero, and SpotBlend needs that to recover the blend later.
    const float half = std::clamp(degrees, 1.0f, 180.0f) * kRadiansPerDegree * 0.5f;
    // Must be read before either cone changes, since it is worked out from both. With a blend of
    // 0.2, a half angle of 0.785 gives an inner cone of 0.628.
    const float blend = SpotBlend(*light);
    light->inner_cone = (1.0f - blend) * half;
    light->outer_cone = half;
}

int EntityLightSpotBlend(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, light ? SpotBlend(*light) : 0.0f);
    return 1;
}

// Moves the inner cone only. A blend of 0 puts it on the outer cone for a hard edge, and 1 shrinks
// it to nothing, so the light fades from the axis outwards.
void SetEntityLightSpotBlend(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    const float blend = FiniteValue(L, value_index);
    if (light && !std::isnan(blend)) light->inner_cone = (1.0f - std::clamp(blend, 0.0f, 1.0f)) * light->outer_cone;
}

int EntityLightRange(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, light ? light->range : 0.0f);
    return 1;
}

// A negative range is stored as 0; there is no upper limit.
void SetEntityLightRange(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    const float range = FiniteValue(L, value_index);
    if (light && !std::isnan(range)) light->range = std::max(0.0f, range);
}

int EntityLightShadows(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushboolean(L, light && light->cast_shadows);
    return 1;
}

// Lua's truth applies: only nil and false turn the shadows off, and the number 0 turns them on.
void SetEntityLightShadows(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    if (Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L)))
        light->cast_shadows = lua_toboolean(L, value_index);
}

int EntitySunAngle(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, light ? light->sun_angle / kRadiansPerDegree : 0.0f);
    return 1;
}

// Converts to the radians the light stores and limits the angle first: 90 is stored as 60 degrees
// and reads back as about 60.
void SetEntitySunAngle(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    const float degrees = FiniteValue(L, value_index);
    if (light && !std::isnan(degrees))
        light->sun_angle = std::clamp(degrees, 0.0f, kMaxSunAngleDegrees) * kRadiansPerDegree;
}

// Gives back the path as the script wrote it, not the resolved one, and nil when there is no
// cookie.
int EntityLightCookie(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    if (light && !light->cookie.empty())
        lua_pushlstring(L, light->cookie.data(), light->cookie.size());
    else
        lua_pushnil(L);
    return 1;
}

// A new cookie path drops the loaded picture and the renderer's tried flag, so the renderer loads
// the new file on its next frame; the same path again keeps the picture it has.
void SetEntityLightCookie(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    Light* light = Live<Light>(host, e);
    if (!light) return;
    size_t length = 0;
    // Anything but a string counts as an empty path, which takes the cookie away. The type is
    // tested first because lua_tolstring would turn a number into a string in the caller's stack
    // slot.
    const char* text = lua_type(L, value_index) == LUA_TSTRING ? lua_tolstring(L, value_index, &length) : nullptr;
    const std::string path = text ? std::string(text, length) : std::string();
    // Only a new picture is refused on other lamps. An empty path passes, so a cookie can be
    // cleared whatever the lamp's kind.
    if (!path.empty() && light->kind != LightKind::Spot) {
        // The flag lives in the host, not in the lamp, so a script that writes this every frame,
        // or to many lamps, gets one warning while the flag is set.
        if (!host.cookie_refusal_said) {
            host.cookie_refusal_said = true;
            const NameComponent* name = host.scene()->registry.try_get<NameComponent>(e);
            Log(LogLevel::Warn, "light_cookie: only spot lamps take a cookie (%s isn't one)", name ? name->name.c_str() : "?");
        }
        return;
    }
    if (path == light->cookie) return;
    // Two forms are kept: `cookie` as written, for the getter and the comparison above, and
    // `cookie_path` as the resolved file.
    light->cookie = path;
    light->cookie_path = path.empty() ? std::string() : ScriptAssetPath(host, path);
    light->cookie_texture.reset();
    light->cookie_loaded = false;
}

int EntityLightCookieFloor(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, light ? light->cookie_floor : 0.0f);
    return 1;
}

// Limited to 0 to 1, so 1.5 is stored as 1.
void SetEntityLightCookieFloor(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = Live<Light>(PropertyHost(entry), PropertyReceiver(L));
    const float floor = FiniteValue(L, value_index);
    if (light && !std::isnan(floor)) light->cookie_floor = std::clamp(floor, 0.0f, 1.0f);
}

// The object's "screen" material shows the picture; an object without one shows it on all of
// its materials.
void SetEntityScreenTexture(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    // The lambda pushes onto the stack before it uses this index, so a relative one would point at
    // the wrong value by then.
    const int value = lua_absindex(L, value_index);
    // Builds by hand the arguments a script call of EntitySetMaterialTexture would have: a
    // material name or nil, the picture, and a third argument marked as not given. This way the
    // property and the method share one implementation.
    const auto call = [&](bool named) {
        CallArgs args;
        args.self = entt::to_integral(PropertyReceiver(L));
        args.count = 3;
        if (named)
            lua_pushliteral(L, "screen");
        else
            lua_pushnil(L);
        // CallArg holds a stack index, so the name or nil has to be a real stack slot that stays
        // in place until the call returns.
        const int name = lua_gettop(L);
        args.at[0] = CallArg{named, name, 0.0f, 0, false, {}, glm::vec3(0.0f), entt::null};
        args.at[1] = CallArg{true, value, 0.0f, 0, false, {}, glm::vec3(0.0f), entt::null};
        args.at[2] = CallArg{false, 0, 0.0f, 0, false, {}, glm::vec3(0.0f), entt::null};
        args.top = lua_gettop(L);
        EntitySetMaterialTexture(L, host, args);
        // The result on top is read as the number of materials changed; lua_tointeger gives 0 for
        // something that isn't a number.
        const lua_Integer changed = lua_tointeger(L, -1);
        // Drops the name and whatever the call left above it, so the second attempt and the caller
        // find the stack as it was.
        lua_settop(L, name - 1);
        return changed;
    };
    // Falls back to all materials only when the named attempt changed nothing.
    if (call(true) == 0) call(false);
}

// ---- sprites

int EntitySpriteFrame(lua_State* L, const lua::PropertyEntry& entry) {
    const Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushinteger(L, sprite ? lua_Integer(sprite->frame) + 1 : 0);
    return 1;
}

void SetEntitySpriteFrame(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    if (!sprite) return;
    // Choosing a frame by hand stops the flip-book, which would otherwise move on from it.
    sprite->playing = false;
    const lua_Integer last = LastFrame(*sprite);
    // Clamps in Lua's wide integer before narrowing, so a huge number can't wrap. On a 4 by 3
    // sheet, 20 becomes 12 and is stored as 11; 0, or a value that isn't a number, shows the first
    // frame.
    sprite->frame = static_cast<int32_t>(std::clamp<lua_Integer>(lua_tointeger(L, value_index), 1, last + 1) - 1);
}

// The boolean and integer fields, by the entry's tag.


static bool* SpriteFlag(Sprite& sprite, int field) {
    switch (field) {
        case kSpritePlayingFlag: return &sprite.playing;
        case kSpriteFlipXFlag: return &sprite.flip_x;
        case kSpriteFlipYFlag: return &sprite.flip_y;
        case kSpriteShadowsFlag: return &sprite.shadows;
        case kSpriteLitFlag: return &sprite.lit;
        case kSpritePixelatedFlag: return &sprite.pixelated;
        default: return nullptr;
    }
}

int EntitySpriteFlag(lua_State* L, const lua::PropertyEntry& entry) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    const bool* flag = sprite ? SpriteFlag(*sprite, entry.tag) : nullptr;
    lua_pushboolean(L, flag && *flag);
    return 1;
}

// Setting the playing flag only stops or resumes: frame and time stay as they are, whereas
// EntityPlaySprite starts again from the first frame.
void SetEntitySpriteFlag(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    if (bool* flag = sprite ? SpriteFlag(*sprite, entry.tag) : nullptr) *flag = lua_toboolean(L, value_index);
}

void SetEntitySpriteColor(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    const glm::vec3 color = *TestVec3(L, value_index);
    if (!sprite || !IsFiniteVector(color)) return;
    const glm::vec3 kept = glm::max(color, glm::vec3(0.0f));
    // The alpha has its own property, so it is carried over. Colour channels have a floor of 0 but
    // no ceiling, while alpha is held between 0 and 1.
    sprite->color = glm::vec4(kept, sprite->color.a);
}

int EntitySpriteAlpha(lua_State* L, const lua::PropertyEntry& entry) {
    const Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, sprite ? sprite->color.a : 0.0f);
    return 1;
}

void SetEntitySpriteAlpha(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    const float alpha = FiniteValue(L, value_index);
    if (sprite && !std::isnan(alpha)) sprite->color.a = std::clamp(alpha, 0.0f, 1.0f);
}

// layer (tag 0) and order (tag 1).
int EntitySpriteSorting(lua_State* L, const lua::PropertyEntry& entry) {
    const Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushinteger(L, sprite ? (entry.tag == 0 ? sprite->layer : sprite->order) : 0);
    return 1;
}

// The entry's tag chooses the field, as in the getter. lua_tointeger gives 0 for a value it can't
// convert, so such a write sets 0.
void SetEntitySpriteSorting(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Sprite* sprite = Live<Sprite>(PropertyHost(entry), PropertyReceiver(L));
    if (!sprite) return;
    (entry.tag == 0 ? sprite->layer : sprite->order) = Integer32(lua_tointeger(L, value_index));
}

// Takes either one options table or the plain arguments first, count, fps, loop. What isn't given
// keeps the sprite's present setting, so a call without arguments replays the last range from its
// start.
int EntityPlaySprite(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Sprite* sprite = Live<Sprite>(host, args.Self());
    if (!sprite) return 0;
    const int first_arg = args[0].index;
    int32_t first = sprite->first;
    if (lua_type(L, first_arg) == LUA_TTABLE) {
        // Read through WholeNumber so that a float such as 2.6 is rounded to frame 3. A missing
        // option isn't a number, so `first` keeps the stored value; the pop follows in either
        // case.
        PushOption(L, first_arg, "first");
        if (int32_t given = 0; WholeNumber(L, -1, given)) first = given - 1;
        lua_pop(L, 1);
        ReadIntegerOption(L, first_arg, "count", sprite->count);
        if (float fps = 0.0f; ReadNumberOption(L, first_arg, "fps", fps) && std::isfinite(fps)) sprite->fps = fps;
        ReadBoolOption(L, first_arg, "loop", sprite->loop);
    } else if (lua_type(L, first_arg) == LUA_TNUMBER) {
        if (int32_t given = 0; WholeNumber(L, first_arg, given)) first = given - 1;
        if (args[1].given) sprite->count = Integer32(args[1].integer);
        if (args[2].given && std::isfinite(args[2].number)) sprite->fps = args[2].number;
        if (args[3].given) sprite->loop = args[3].boolean;
    }
    const int64_t total = int64_t(sprite->grid_cols) * sprite->grid_rows;
    // `first` must be clamped before the count, because the frames that remain are counted from
    // it.
    first = std::clamp(first, 0, LastFrame(*sprite));
    // Treats an empty sheet as one frame, so at least 1 remains after the clamp. On a 4 by 4
    // sheet, first 5 is stored as 4 and leaves 12 frames.
    const int64_t remaining = std::max<int64_t>(total, 1) - first;
    // Cuts the run at the end of the sheet and keeps at least one frame: with 12 remaining, a
    // count of 20 becomes 12 and a count of 0 becomes 1.
    sprite->count = remaining < sprite->count ? static_cast<int32_t>(remaining) : std::max(sprite->count, 1);
    sprite->first = first;
    sprite->frame = first;
    // Clears the time left over from the previous run, so the first frame gets its full duration.
    sprite->time = 0.0f;
    sprite->playing = true;
    return 0;
}

// Leaves the frame and the time where they are, so the sprite keeps showing the picture it stopped
// on.
int EntityStopSprite(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Sprite* sprite = Live<Sprite>(host, args.Self())) sprite->playing = false;
    return 0;
}

} // namespace api
} // namespace kx

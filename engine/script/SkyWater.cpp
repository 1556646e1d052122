// The sky, clouds, wind and water from scripts: the settings of the level's environment block
// that the sky, cloud, ocean and fog code and both renderers read every frame (a change shows
// from the next frame on), the queries of what the clouds and the sky give at a point, and the
// water sampler behind water_height, water_normal, water_flow and water_info.
#include <algorithm>
#include <cmath>
#include <string>

#include "gameplay/Clouds.h"
#include "gameplay/Ocean.h"
#include "physics/PhysicsWorld.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr float kDegrees = 0.017453292f;

WorldSettings& Environment(ScriptSystem::Impl& host) { return host.scene()->environment; }

bool ReadFiniteVec3(lua_State* L, int options, const char* key, glm::vec3& out) {
    glm::vec3 v(0.0f);
    if (!ReadVec3Option(L, options, key, v) || !IsFiniteVector(v)) return false;
    out = v;
    return true;
}

// The sun's direction towards the sky from the last frame the renderer drew (zero without a sun).
glm::vec3 TowardsSun(const GameContext& context) {
    return context.renderer ? -context.renderer->ActiveStats().sun_direction : glm::vec3(0.0f);
}

} // namespace

namespace api {

// One sample of the level's water under a script point (x, y): the level's water object (the
// highest surface of its rivers and ocean; the one the physics step's buoyancy reads when the
// context has none of its own), else a switched-on ocean, else none. A point that isn't finite
// has no water.
bool SampleWater(const ScriptSystem::Impl& host, const glm::vec3& point, WaterSample& out) {
    out = WaterSample{};
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    const float x = point.x, z = -point.y;
    const GameContext& context = *host.context;
    const WaterSampler* water = context.water ? context.water : context.physics ? context.physics->water : nullptr;
    if (water) return water->Sample(x, z, out);
    if (!context.ocean || !context.ocean->on) return false;
    out.height = context.ocean->HeightAt(x, z);
    out.normal = context.ocean->NormalAt(x, z);
    const glm::vec3 flow = context.ocean->SurfaceVelocity(x, z);
    out.flow = glm::vec3(flow.x, 0.0f, flow.z);
    return true;
}

int SetSky(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int o = args[0].index;
    ReadBoolOption(L, o, "physical", w.sky_physical);
    ReadFiniteNumberOption(L, o, "air", w.sky_air);
    ReadFiniteNumberOption(L, o, "dust", w.sky_dust);
    ReadFiniteNumberOption(L, o, "ozone", w.sky_ozone);
    ReadFiniteNumberOption(L, o, "altitude", w.sky_altitude);
    ReadFiniteNumberOption(L, o, "strength", w.sky_strength);
    glm::vec3 sun(0.0f);
    if (ReadFiniteVec3(L, o, "sun", sun)) w.sky_sun_dir = ZUpToYUp(sun);
    return 0;
}

int SetClouds(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int o = args[0].index;
    std::string word;
    if (ReadStringOption(L, o, "mode", word)) w.clouds = CloudModeNamed(word);
    ReadFiniteNumberOption(L, o, "cover", w.cloud_cover);
    ReadFiniteNumberOption(L, o, "altitude", w.cloud_altitude);
    ReadFiniteNumberOption(L, o, "thickness", w.cloud_thickness);
    ReadFiniteNumberOption(L, o, "density", w.cloud_density);
    ReadFiniteNumberOption(L, o, "scale", w.cloud_scale);
    ReadFiniteNumberOption(L, o, "shadows", w.cloud_shadows);
    ReadFiniteNumberOption(L, o, "detail", w.cloud_detail);
    if (ReadFiniteNumberOption(L, o, "towers", w.cloud_towers)) w.cloud_towers = std::max(0.1f, w.cloud_towers);
    if (ReadStringOption(L, o, "type", word)) CloudTypeNamed(word, w.cloud_type);
    if (ReadFiniteNumberOption(L, o, "cirrus", w.cirrus_cover)) w.cirrus_cover = std::clamp(w.cirrus_cover, 0.0f, 1.0f);
    ReadFiniteNumberOption(L, o, "cirrus_altitude", w.cirrus_altitude);
    ReadFiniteNumberOption(L, o, "cirrus_scale", w.cirrus_scale);
    ReadFiniteNumberOption(L, o, "cirrus_shadows", w.cirrus_shadows);
    ReadFiniteNumberOption(L, o, "cirrus_speed", w.cirrus_speed);
    glm::vec3 wind(0.0f);
    if (ReadFiniteVec3(L, o, "wind", wind)) w.cloud_wind = glm::vec2(wind.x, -wind.y);
    return 0;
}

int GetClouds(lua_State* L, ScriptSystem::Impl& host) {
    const WorldSettings& w = Environment(host);
    lua_createtable(L, 0, 8);
    SetNumberField(L, "cover", w.cloud_cover);
    SetNumberField(L, "thickness", w.cloud_thickness);
    SetNumberField(L, "density", w.cloud_density);
    SetNumberField(L, "cirrus", w.cirrus_cover);
    SetNumberField(L, "cirrus_altitude", w.cirrus_altitude);
    const bool layer = w.clouds == CloudMode::Layer;
    SetStringField(L, "mode", w.clouds == CloudMode::Volumetric ? "volumetric" : layer ? "layer" : "off");
    SetStringField(L, "type", CloudTypeName(w.cloud_type));
    SetNumberField(L, "towers", w.cloud_towers);
    return 1;
}

int CloudShadow(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 sun = TowardsSun(*host.context);
    const float lengthSquared = sun.x * sun.x + sun.y * sun.y + sun.z * sun.z;
    if (!(lengthSquared >= 0.5f)) {
        lua_pushnumber(L, 1.0);
        return 1;
    }
    lua_pushnumber(L, Clouds::ShadowAt(Environment(host), ZUpToYUp(args[0].vector), sun / std::sqrt(lengthSquared)));
    return 1;
}

int CloudCover(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const WorldSettings& w = Environment(host);
    const glm::vec3& p = args[0].vector;
    lua_pushnumber(L, CloudModeFor(w, false) == 0 ? 0.0f : Clouds::CoverAt(w, p.x, -p.y));
    return 1;
}

int CirrusCover(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3& p = args[0].vector;
    lua_pushnumber(L, Clouds::CirrusCoverAt(Environment(host), p.x, -p.y));
    return 1;
}

// The strength is stored as given (no clamp); the direction, degrees counter-clockwise from the
// script +X axis seen from above, becomes the engine ground-plane vector (cos a, -sin a).
int SetWind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int o = args[0].index;
    ReadFiniteNumberOption(L, o, "strength", w.wind_strength);
    float degrees = 0.0f;
    if (ReadFiniteNumberOption(L, o, "direction", degrees)) {
        const float a = degrees * kDegrees;
        w.wind_direction = glm::vec2(std::cos(a), -std::sin(a));
    }
    return 0;
}

// Switched on unless `on` is false; the direction in degrees becomes the engine heading in
// radians, turned the other way.
int SetOcean(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int o = args[0].index;
    bool on = true;
    ReadBoolOption(L, o, "on", on);
    w.ocean = on;
    ReadFiniteNumberOption(L, o, "level", w.ocean_level);
    ReadFiniteNumberOption(L, o, "wind", w.ocean_wind);
    float degrees = 0.0f;
    if (ReadFiniteNumberOption(L, o, "direction", degrees)) w.ocean_direction = -(degrees * kDegrees);
    ReadFiniteNumberOption(L, o, "waves", w.ocean_waves);
    ReadFiniteNumberOption(L, o, "choppy", w.ocean_choppy);
    ReadFiniteNumberOption(L, o, "foam", w.ocean_foam);
    ReadFiniteVec3(L, o, "color", w.ocean_color);
    return 0;
}

int WaterHeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WaterSample sample;
    if (SampleWater(host, args[0].vector, sample)) lua_pushnumber(L, sample.height);
    else lua_pushnil(L);
    return 1;
}

int WaterNormal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WaterSample sample;
    PushVec3(L, SampleWater(host, args[0].vector, sample) ? ToScriptAxes(sample.normal) : glm::vec3(0.0f, 0.0f, 1.0f));
    return 1;
}

int WaterFlow(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WaterSample sample;
    if (SampleWater(host, args[0].vector, sample)) PushVec3(L, ToScriptAxes(sample.flow));
    else lua_pushnil(L);
    return 1;
}

int WaterInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WaterSample sample;
    if (!SampleWater(host, args[0].vector, sample)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    SetNumberField(L, "height", sample.height);
    PushVec3(L, ToScriptAxes(sample.flow));
    lua_setfield(L, -2, "flow");
    SetNumberField(L, "depth", sample.depth);
    SetNumberField(L, "foam", sample.foam);
    SetBoolField(L, "river", sample.river);
    return 1;
}

int PlayerSwimming(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, host.context->swimming);
    return 1;
}

// The sky's light arriving from a direction (straight up without one), linear RGB.
int SkyLight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const bool given = args[0].given && IsFiniteVector(args[0].vector);
    const glm::vec3 direction = ZUpToYUp(given ? args[0].vector : glm::vec3(0.0f, 0.0f, 1.0f));
    PushVec3(L, host.context->renderer ? host.context->renderer->AmbientLight(direction) : glm::vec3(0.0f));
    return 1;
}

} // namespace api
} // namespace kx

/*
 * Turns the custom properties of a glTF scene into the fields of the scene's WorldSettings, one
 * key after another. ReadSceneSettings is the way in and calls the group readers in a fixed order,
 * with all of them writing into the one settings object the loader's scene owns. The small helpers
 * pass a field's current value as its own fallback, so a missing key keeps what the field held
 * before the read. Fields read with a literal fallback are set again on each read, whether or not
 * their key is there. Directions are turned into the engine's Y-up axes on the way in.
 */
#include "scene/LevelSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "base/Files.h"
#include "scene/Extras.h"
#include "scene/GameplaySettings.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using json = nlohmann::json;

// Pi over 180: 90 degrees becomes about 1.5708 radians.
constexpr float kDegToRad = 0.017453292f;
// Marks a key as absent. JSON has no NaN, so this fallback can't be confused with a value from the
// level, as 0 or -1 could.
const float kUnset = std::numeric_limits<float>::quiet_NaN();

// A number (or boolean) key that is present with a usable value.
bool TryFloat(const json& extras, const char* key, float& out) {
    // On false `out` is left untouched, so a caller may pass an uninitialised variable as long as
    // it tests the result first.
    float v = ReadFloat(extras, key, kUnset);
    if (std::isnan(v)) return false;
    out = v;
    return true;
}

// The vector form of TryFloat. Testing x is enough, since the fallback fills all three components
// with NaN.
bool TryVec3(const json& extras, const char* key, glm::vec3& out) {
    glm::vec3 v = ReadVec3(extras, key, glm::vec3(kUnset));
    if (std::isnan(v.x)) return false;
    out = v;
    return true;
}

// The field is both the fallback and the target, so the defaults in WorldSettings stand until a
// key replaces them.
void Float(const json& e, const char* key, float& field) { field = ReadFloat(e, key, field); }
void Bool(const json& e, const char* key, bool& field) { field = ReadBool(e, key, field); }
void Colour(const json& e, const char* key, glm::vec3& field) { field = ReadVec3(e, key, field); }

// A path key: resolved against the level, empty when missing.
std::string PathKey(const Loader& loader, const json& e, const char* key) {
    return loader.ResolveAssetPath(ReadString(e, key, ""));
}

// An enumerated text key that leaves its field alone when missing or empty.
template <class Field, class Map>
void Choice(const json& e, const char* key, Field& field, Map map) {
    // `map` only sees non-empty text, so what an unknown word means is decided there and not here.
    std::string v = ReadString(e, key, "");
    if (!v.empty()) field = map(v);
}

// The base look: sky and ground colours, light, gravity, the textures, depth of field and the grade.
void ReadBaseLook(Loader& loader, const json& e, WorldSettings& w) {
    Colour(e, "kx_sky_zenith", w.sky_zenith);
    Colour(e, "kx_sky_horizon", w.sky_horizon);
    Colour(e, "kx_ground", w.ground);
    Float(e, "kx_ambient", w.ambient);
    Float(e, "kx_exposure", w.exposure);
    // The sign in the level doesn't matter: 9.81 and -9.81 both give y = -9.81, so gravity never
    // points up. The x and z parts are left alone.
    w.gravity.y = -std::fabs(ReadFloat(e, "kx_gravity", std::fabs(w.gravity.y)));
    Float(e, "kx_bloom", w.bloom);
    Float(e, "kx_fog", w.fog);
    Bool(e, "kx_autoplay", w.autoplay);
    // Path keys are assigned even when absent, so a level without the key clears the field. The VR
    // hands below are the exception: their field changes only when the key holds text.
    w.sky_texture = PathKey(loader, e, "kx_sky_texture");
    w.lightmap = PathKey(loader, e, "kx_lightmap");
    w.light_probes = PathKey(loader, e, "kx_light_probes");
    Bool(e, "kx_dof", w.dof);
    Float(e, "kx_dof_focus", w.dof_focus);
    Float(e, "kx_dof_fstop", w.dof_fstop);
    Float(e, "kx_saturation", w.saturation);
    Float(e, "kx_contrast", w.contrast);
    Float(e, "kx_temperature", w.temperature);
    Float(e, "kx_tint", w.tint);
    Float(e, "kx_vignette", w.vignette);
    w.grade_lut = PathKey(loader, e, "kx_grade_lut");
    if (!ReadString(e, "kx_vr_hands", "").empty()) w.vr_hands = PathKey(loader, e, "kx_vr_hands");
    // Only the exact word "standard" turns the filmic curve off; a missing key or any other word
    // leaves it on.
    w.filmic = ReadString(e, "kx_tonemap", "filmic") != "standard";
}

void ReadPhysicalSky(WorldSettings& w, const json& e) {
    Float(e, "kx_sky_strength", w.sky_strength);
    Float(e, "kx_sky_air", w.sky_air);
    Float(e, "kx_sky_dust", w.sky_dust);
    Float(e, "kx_sky_ozone", w.sky_ozone);
    Float(e, "kx_sky_altitude", w.sky_altitude);
    Bool(e, "kx_sky_physical", w.sky_physical);
    glm::vec3 sun;
    // The stored direction is already Y-up. Using it as the fallback would convert it a second
    // time, so the key is tested first and the field is written only when it is there.
    if (TryVec3(e, "kx_sky_sun_dir", sun)) w.sky_sun_dir = ZUpToYUp(sun);
}

// No range is enforced here; for a level, Loader::Build runs the scene extras through the key
// checker's Clamp before any of these readers see them.
void ReadVolumetricFog(WorldSettings& w, const json& e) {
    Bool(e, "kx_fog_volumetric", w.fog_volumetric);
    Float(e, "kx_fog_height", w.fog_height);
    Float(e, "kx_fog_falloff", w.fog_falloff);
    Float(e, "kx_fog_anisotropy", w.fog_anisotropy);
    Float(e, "kx_fog_lamps", w.fog_lamps);
}

void ReadFlashlight(WorldSettings& w, const json& e) {
    Bool(e, "kx_flashlight", w.flashlight);
    Float(e, "kx_flashlight_intensity", w.flashlight_intensity);
    Float(e, "kx_flashlight_angle", w.flashlight_angle);
    Float(e, "kx_flashlight_range", w.flashlight_range);
    Float(e, "kx_flashlight_battery", w.flashlight_battery);
}

// How far the fog and the drawing reach, and whether hidden things are culled.
void ReadDistances(WorldSettings& w, const json& e) {
    Float(e, "kx_fog_distance", w.fog_distance);
    // NaN can't come from JSON, but keep the clamp total anyway.
    float draw = ReadFloat(e, "kx_draw_distance", w.draw_distance);
    // The clamp also covers a value that came from the field itself. A key of 5 becomes 10, and
    // 250000 becomes 100000.
    w.draw_distance = std::isnan(draw) ? w.draw_distance : std::clamp(draw, 10.0f, 100000.0f);

    // A word other than "off" or "on" selects Auto, while a missing key keeps the current mode.
    Choice(e, "kx_occlusion", w.occlusion, [](const std::string& v) {
        return v == "off" ? LevelOcclusion::Off : v == "on" ? LevelOcclusion::On : LevelOcclusion::Auto;
    });
}

void ReadClouds(WorldSettings& w, const json& e) {
    Choice(e, "kx_clouds", w.clouds, CloudModeNamed);
    Float(e, "kx_cloud_cover", w.cloud_cover);
    Float(e, "kx_cloud_altitude", w.cloud_altitude);
    Float(e, "kx_cloud_thickness", w.cloud_thickness);
    Float(e, "kx_cloud_density", w.cloud_density);
    Float(e, "kx_cloud_scale", w.cloud_scale);
    Float(e, "kx_cloud_shadows", w.cloud_shadows);
    Float(e, "kx_cloud_detail", w.cloud_detail);
    // Auto is the starting value and stands unless CloudTypeNamed writes another type.
    Choice(e, "kx_cloud_type", w.cloud_type, [](const std::string& v) {
        CloudType type = CloudType::Auto;
        CloudTypeNamed(v, type);
        return type;
    });
    Float(e, "kx_cirrus_cover", w.cirrus_cover);
    Float(e, "kx_cirrus_altitude", w.cirrus_altitude);
    Float(e, "kx_cirrus_scale", w.cirrus_scale);
    Float(e, "kx_cirrus_shadows", w.cirrus_shadows);
}

// The wind, the ocean, and the wind that moves the clouds.
void ReadWindAndOcean(WorldSettings& w, const json& e) {
    Float(e, "kx_wind_strength", w.wind_strength);
    float degrees;
    // The field holds a vector and the key an angle, so the field can't serve as the fallback. 0
    // degrees gives (1, 0) and 90 degrees gives (0, -1).
    if (TryFloat(e, "kx_wind_direction", degrees)) {
        float a = degrees * kDegToRad;
        w.wind_direction = glm::vec2(std::cos(a), -std::sin(a));
    }

    Bool(e, "kx_ocean", w.ocean);
    Float(e, "kx_ocean_level", w.ocean_level);
    Float(e, "kx_ocean_wind", w.ocean_wind);
    Float(e, "kx_ocean_waves", w.ocean_waves);
    Float(e, "kx_ocean_choppy", w.ocean_choppy);
    Float(e, "kx_ocean_foam", w.ocean_foam);
    // The field holds negated radians, so the fallback is turned back into degrees first: a key of
    // 90 stores about -1.5708, and a missing key makes the round trip to the same value, rounding
    // aside.
    w.ocean_direction = -(ReadFloat(e, "kx_ocean_direction", -w.ocean_direction / kDegToRad) * kDegToRad);
    Colour(e, "kx_ocean_color", w.ocean_color);
    glm::vec3 cloudWind;
    if (TryVec3(e, "kx_cloud_wind", cloudWind)) {
        glm::vec3 v = ZUpToYUp(cloudWind);
        // The wind is horizontal: the converted vector's y is dropped, and z becomes the second
        // component.
        w.cloud_wind = glm::vec2(v.x, v.z);
    }
}

void ReadTimeOfDay(WorldSettings& w, const json& e) {
    // The literal false makes this an opt-in for each level; the hour, latitude and other values
    // below keep their current settings when absent.
    w.time_of_day = ReadBool(e, "kx_time_of_day", false);
    Float(e, "kx_time_hour", w.time_hour);
    Float(e, "kx_day_minutes", w.day_minutes);
    Float(e, "kx_latitude", w.latitude);
    Float(e, "kx_north", w.north);
    w.day_of_year = ReadInt(e, "kx_day_of_year", w.day_of_year);
}

void ReadWeather(WorldSettings& w, const json& e) {
    w.weather = ReadBool(e, "kx_weather", false);
    w.weather_preset = ReadString(e, "kx_weather_preset", w.weather_preset);
    w.climate = ReadString(e, "kx_climate", w.climate);
    Float(e, "kx_weather_blend", w.weather_blend);
    Float(e, "kx_weather_change", w.weather_change);
    Bool(e, "kx_precipitation", w.precipitation);
    // Styles and palettes fall back to empty text, and the two lists are emptied by
    // ReadColourList, so nothing from an earlier read remains.
    w.rain_style = ReadString(e, "kx_rain_style", "");
    w.rain_palette = ReadString(e, "kx_rain_palette", "");
    w.dust_style = ReadString(e, "kx_dust_style", "");
    w.dust_palette = ReadString(e, "kx_dust_palette", "");
    ReadColourList(e, "kx_rain_colors", w.rain_colors);
    ReadColourList(e, "kx_dust_colors", w.dust_colors);
    w.rain_size = ReadFloat(e, "kx_rain_size", 1.0f);
    w.dust_size = ReadFloat(e, "kx_dust_size", 1.0f);
    w.rain_glow = ReadFloat(e, "kx_rain_glow", 0.6f);
    w.dust_glow = ReadFloat(e, "kx_dust_glow", 0.0f);
}

void ReadEnvironment(Loader& loader, const json& e) {
    // The groups write separate fields, so their order among themselves doesn't change the result.
    WorldSettings& w = loader.scene->environment;
    ReadBaseLook(loader, e, w);
    ReadPhysicalSky(w, e);
    ReadVolumetricFog(w, e);
    ReadFlashlight(w, e);
    ReadDistances(w, e);
    ReadClouds(w, e);
    ReadWindAndOcean(w, e);
    ReadTimeOfDay(w, e);
    ReadWeather(w, e);
    w.reverb_default = ReadString(e, "kx_reverb_default", "none");
}

void ReadAutoExposure(WorldSettings& w, const json& e) {
    Bool(e, "kx_auto_exposure", w.auto_exposure);
    Float(e, "kx_exposure_bias", w.exposure_bias);
    Float(e, "kx_exposure_range", w.exposure_range);
}

} // namespace

bool ParseLevelJson(std::string_view text, json& out) {
    // Cleared before parsing, so a failed call can't leave an earlier document in `out`.
    out = nullptr;
    json parsed = ParseJsonText(text, /*allowComments=*/false);
    if (parsed.is_discarded()) return false;
    out = std::move(parsed);
    return true;
}

void ReadColourList(const json& extras, const char* key, std::vector<glm::vec3>& list, size_t limit) {
    list.clear();
    if (!extras.is_object()) return;
    auto it = extras.find(key);
    if (it == extras.end() || !it->is_array()) return;
    for (const json& element : *it) {
        // Only kept colours count towards the limit. With [[1,0,0], [1,0], "x", [0,1,0,9]] the
        // list ends as (1,0,0) and (0,1,0): the short array and the text are skipped, and the
        // fourth number is ignored.
        if (list.size() >= limit) break;
        if (!element.is_array() || element.size() < 3) continue;
        glm::vec3 c;
        // The chain stops at the first element that isn't a number or boolean, and the partly
        // filled colour is dropped.
        if (NumberOrBool(element[0], c.x) && NumberOrBool(element[1], c.y) && NumberOrBool(element[2], c.z))
            list.push_back(c);
    }
}

void ReadSceneSettings(Loader& loader, const json& extras) {
    WorldSettings& w = loader.scene->environment;
    ReadLayersAndGraphs(w, extras);
    ReadEnvironment(loader, extras);
    ReadSoundCues(loader, extras);
    ReadAutoExposure(w, extras);
    ReadGameplayKeys(loader, extras);
}

} // namespace kx

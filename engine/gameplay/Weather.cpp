// The weather's level start, its looks and presets, and its sounds.
#include "gameplay/Weather.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/AudioSystem.h"
#include "base/AppOptions.h"
#include "base/Log.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

using namespace preset_field;


float FiniteOr(float value, float fallback, const char* key) {
    // Checked before the callers clamp, because `std::clamp` hands a NaN straight through.
    if (std::isfinite(value)) return value;
    Log(LogLevel::Warn, "Level key %s isn't a finite number; using %g", key, static_cast<double>(fallback));
    return fallback;
}

std::int32_t RainStyleNumber(const std::string& word) {
    if (word == "drops") return 0;
    if (word == "glowing") return 1;
    if (word == "characters") return 2;
    // Any other word, an empty one included, means no override; `PresetLook` tests for 0 or more.
    return -1;
}

std::int32_t DustStyleNumber(const std::string& word) {
    if (word == "puffs") return 0;
    if (word == "grains") return 1;
    if (word == "characters") return 2;
    return -1;
}

void SetColour(float* rgb, const glm::vec3& c) {
    rgb[0] = c.x;
    rgb[1] = c.y;
    rgb[2] = c.z;
}

// The next weathers after `current` with their weights, in the climate's table.
std::vector<std::pair<std::string, float>> ClimateCandidates(const std::string& current, const std::string& climate) {
    // Any climate but these two uses the middle values, so a misspelt one still works.
    const bool dry = climate == "dry", cold = climate == "cold";
    // Weights are relative, not percentages. In a dry climate fog has 0 here, leaving cloudy at 3
    // in 4.
    if (current == "clear") return {{"cloudy", 3.0f}, {"foggy", dry ? 0.0f : 0.5f}, {"clear", 1.0f}};
    if (current == "cloudy") return {{"clear", 2.0f}, {"overcast", dry ? 0.5f : 2.0f}, {"cloudy", 1.0f}};
    if (current == "overcast")
        return {{"cloudy", 2.0f}, {cold ? "snow" : "rain", dry ? 0.5f : 2.0f}, {"foggy", 0.5f}};
    if (current == "foggy") return {{"cloudy", 2.0f}, {"overcast", 1.0f}, {"clear", 1.0f}};
    if (current == "rain") return {{"overcast", 2.0f}, {"storm", 1.0f}, {"cloudy", 1.0f}};
    if (current == "storm") return {{"rain", 3.0f}, {"overcast", 1.0f}};
    if (current == "snow") return {{"overcast", 2.0f}, {"blizzard", 0.7f}, {"cloudy", 1.0f}};
    if (current == "blizzard") return {{"snow", 3.0f}, {"overcast", 1.0f}};
    // Reached by presets outside the chain, such as the digital ones, which so lead back into it
    // through cloudy.
    return {{"cloudy", 1.0f}};
}

} // namespace

// ---- the sounds through the audio system

std::int32_t AudioWeatherSounds::MakeLoop(const std::string& path, std::int32_t bus) { return audio_.Play(path, bus); }
void AudioWeatherSounds::PlayOnce(const std::string& path, float volume, std::int32_t bus) {
    audio_.PlayAt(path, volume, std::nullopt, bus, PlayOptions{});
}
bool AudioWeatherSounds::IsPlaying(std::int32_t voice) const { return audio_.IsPlaying(voice); }
void AudioWeatherSounds::Resume(std::int32_t voice) { audio_.StartSound(voice, false); }
void AudioWeatherSounds::SetVolume(std::int32_t voice, float volume) { audio_.SetVolume(voice, volume); }
void AudioWeatherSounds::Stop(std::int32_t voice) { audio_.Stop(voice); }

// Keeps the top 24 bits, which a float holds exactly, so the largest result is 1 - 2^-24. Scaling
// all 32 bits could round up to 1.
float Weather::Uniform() { return static_cast<float>(random() >> 8) * (1.0f / 16777216.0f); }

// ---- level start

void Weather::Start(Scene& scene) {
    const WorldSettings& level = scene.environment;
    clock = TimeOfDay::FromLevel(level);
    enabled = level.weather;
    // The order matters from here: the overrides look colours up in the palettes, the digital
    // presets copy "clear" and use the overrides, and the target may name a digital preset.
    presets = BuiltInPresets();
    palettes = BuiltInPalettes();
    ReadStyleOverrides(level);
    MakeDigitalPresets();
    StartTarget(level);
    const float hour = std::isfinite(level.time_hour) ? level.time_hour : 12.0f;
    // The seed follows the starting hour, so a level draws the same random numbers each time it
    // starts: hour 12 gives 12000 + 12345 = 24345.
    random.seed(static_cast<std::uint32_t>(static_cast<int>(hour * 1000.0f) + 12345));
    CopyBaseValues(level);
    // Has to come after `CopyBaseValues`, which sets `sun` to null and would wipe out the one
    // found.
    FindSun(scene);
    ResetVoicesAndGrid();
}

void Weather::ReadStyleOverrides(const WorldSettings& level) {
    rain_style = RainStyleNumber(level.rain_style);
    dust_style = DustStyleNumber(level.dust_style);
    rain_palette = ResolvePaletteColours(palettes, level.rain_palette, level.rain_colors);
    dust_palette = ResolvePaletteColours(palettes, level.dust_palette, level.dust_colors);
    rain_size = std::clamp(FiniteOr(level.rain_size, 1.0f, "kx_rain_size"), 0.1f, 8.0f);
    rain_glow = std::max(0.0f, FiniteOr(level.rain_glow, 0.6f, "kx_rain_glow"));
    dust_size = std::clamp(FiniteOr(level.dust_size, 1.0f, "kx_dust_size"), 0.1f, 8.0f);
    dust_glow = std::max(0.0f, FiniteOr(level.dust_glow, 0.0f, "kx_dust_glow"));
    // Must not end up empty, since `MakeDigitalPresets` takes its first colour.
    digital_colors = rain_palette.empty() ? palettes.at("neon_rwb") : rain_palette;
}

void Weather::MakeDigitalPresets() {
    // A copy of "clear", so the fields not set below keep that preset's values.
    WeatherPreset rain = presets.at("clear");
    rain.cover = 0.35f;
    rain.fog = 0.006f;
    rain.rain = 0.35f;
    rain.wind = 0.35f;
    rain.light = 0.75f;
    rain.sky = 0.8f;
    rain.saturation = 1.05f;
    rain.rain_glyphs = 1.0f;
    rain.wet = 0.3f;
    rain.cirrus = 0.4f;
    // Locks the style, so `PresetLook` doesn't lay the level's rain style over it; the level's
    // glow, size and colours are built in here instead.
    rain.rain_style_locked = 1.0f;
    rain.rain_glow = rain_glow;
    rain.rain_size = rain_size;
    SetColour(rain.rain_color, digital_colors.front());
    rain.SetRainColours(digital_colors);
    presets["digital_rain"] = rain;

    WeatherPreset dust = presets.at("clear");
    dust.cover = 0.25f;
    dust.fog = 0.02f;
    dust.wind = 1.1f;
    dust.light = 0.65f;
    dust.sky = 0.8f;
    dust.saturation = 0.85f;
    dust.cirrus = 0.3f;
    dust.dust = 0.8f;
    dust.dust_glyphs = 1.0f;
    // The number `DustStyleNumber` gives for "characters".
    dust.dust_style = 2.0f;
    dust.dust_style_locked = 1.0f;
    dust.dust_size = dust_size;
    dust.dust_glow = dust_glow;
    const std::vector<glm::vec3>& colours = dust_palette.empty() ? palettes.at("sand") : dust_palette;
    SetColour(dust.dust_color, colours.front());
    dust.SetDustColours(colours);
    presets["digital_dust"] = dust;
}

void Weather::StartTarget(const WorldSettings& level) {
    // Both ends of the blend are the same preset and the blend is complete, so a level opens in
    // its weather without a transition.
    name = from = presets.count(level.weather_preset) ? level.weather_preset : "clear";
    blend = 1.0f;
    blend_rate = 0.0f;
    blend_time = std::max(0.0f, FiniteOr(level.weather_blend, 30.0f, "kx_weather_blend"));
    change_interval = std::max(0.0f, FiniteOr(level.weather_change, 0.0f, "kx_weather_change"));
    climate = level.climate;
    precipitation_on = level.precipitation;
    const WeatherPreset& target = presets.at(name);
    // A level that opens in rain or snow has its ground fully wet or covered from the first frame,
    // with no build-up.
    wetness = target.rain > 0.0f ? 1.0f : 0.0f;
    snow_cover = target.snow > 0.0f ? 1.0f : 0.0f;
    flash = 0.0f;
    strikes = 0;
    flash_age = -1.0f;
    thunder.clear();
    timed.clear();
    strike_requests.clear();
    remote = false;
    change_timer = 0.0f;
    lightning_timer = 0.0f;
    // With no weights set, `PickNextPreset` goes by the climate's table.
    climate_weights.clear();
    // Reset along with `strikes`, so that both counts start from 0 and no strike of an earlier
    // level is reported.
    events = Events{};
}

void Weather::CopyBaseValues(const WorldSettings& level) {
    // Taken before the weather drives these settings; copying them later would keep the weather's
    // values as if they were the level's own.
    base_cover = level.cloud_cover;
    base_density = level.cloud_density;
    base_fog = level.fog;
    base_wind = level.wind_strength;
    base_sky = level.sky_strength;
    base_saturation = level.saturation;
    base_mode = static_cast<std::int32_t>(level.clouds);
    base_physical_sky = level.sky_physical;
    base_sky_dust = level.sky_dust;
    base_cirrus = level.cirrus_cover;
    base_thickness = level.cloud_thickness;
    weather_applied = false;
    clock_applied = false;
    sun = entt::null;
}

// The level's sun: the directional light met first walking the light storage from its end.
void Weather::FindSun(Scene& scene) {
    sun_made = false;
    const auto& lights = scene.registry.storage<Light>();
    // Tests before it decrements, so the unsigned index visits 0 and an empty storage ends the
    // loop at once. With no sun light found, `sun` stays null.
    for (size_t i = lights.size(); i-- > 0;) {
        const entt::entity e = lights.data()[i];
        const Light& light = lights.get(e);
        if (light.kind != LightKind::Sun) continue;
        sun = e;
        sun_color = light.color;
        sun_intensity = light.intensity;
        sun_size = light.sun_angle;
        return;
    }
}

void Weather::ResetVoicesAndGrid() {
    near_emitter = dust_emitter = entt::null;
    splash_emitters.fill(entt::null);
    far_emitters.fill(entt::null);
    near_idle = dust_idle = 0.0f;
    camera_known = false;
    camera_motion = glm::vec3(0.0f);
    // With -1 `KeepLoop` makes a new loop, and with the retry times at 0 it tries on the first
    // call that wants sound.
    rain_voice = wind_voice = -1;
    rain_volume = wind_volume = 0.0f;
    rain_volume_scale = wind_volume_scale = thunder_volume_scale = 1.0f;
    rain_retry_ = wind_retry_ = 0.0f;
    rain_warned_ = wind_warned_ = false;
    sound_folder = game_folder.empty() ? std::string("sounds") : game_folder + "/sounds";
    shelter.Clear();
    gpu_block.fill(glm::vec4(0.0f));
    // Raised after the block is cleared, so that readers comparing versions notice the change.
    ++gpu_version;
}

// ---- presets and looks

WeatherPreset Weather::PresetLook(const std::string& preset) const {
    const auto found = presets.find(preset);
    // Works on a copy, so the overrides don't alter the stored presets. An unknown name gives a
    // default look.
    WeatherPreset p = found != presets.end() ? found->second : WeatherPreset{};
    if (p.rain_style_locked < 0.5f && rain_style >= 0) {
        p.rain_glyphs = rain_style == 2 ? 1.0f : 0.0f;
        // Plain drops don't glow, whatever the level's glow says.
        p.rain_glow = rain_style == 0 ? 0.0f : rain_glow;
        p.rain_size = rain_size;
        // Without a palette from the level the preset keeps its own colours.
        if (!rain_palette.empty()) {
            SetColour(p.rain_color, rain_palette.front());
            p.SetRainColours(rain_palette);
        }
    }
    if (p.dust_style_locked < 0.5f && dust_style >= 0) {
        p.dust_style = static_cast<float>(dust_style);
        p.dust_glyphs = dust_style == 2 ? 1.0f : 0.0f;
        p.dust_size = dust_size;
        p.dust_glow = dust_glow;
        if (!dust_palette.empty()) {
            SetColour(p.dust_color, dust_palette.front());
            p.SetDustColours(dust_palette);
        }
    }
    return p;
}

WeatherPreset Weather::CurrentLook() const {
    WeatherPreset look = BlendPresets(PresetLook(from), PresetLook(name), SmoothUnit(blend));
    // A look drawn with characters but carrying no colours of its own borrows the digital ones.
    if (look.rain_glyphs > 0.5f && look.rain_color_count < 0.5f && !digital_colors.empty())
        look.SetRainColours(digital_colors);
    return look;
}

bool Weather::SetPreset(const std::string& preset, float seconds) {
    const auto found = presets.find(preset);
    if (found == presets.end()) return false;
    if (seconds < 0.0f) seconds = blend_time;
    // Nothing to do once settled. Asked for again halfway through its blend, the same preset
    // starts a new blend from the look reached so far.
    if (preset == name && blend >= 1.0f) return true;
    const WeatherPreset target = found->second;
    // Freezes the look on screen as the new starting point, so a change in the middle of a blend
    // doesn't jump. It must come before `from`, `name` and `blend` change, since `CurrentLook`
    // reads them.
    presets["__from"] = CurrentLook();
    from = "__from";
    name = preset;
    if (seconds > 0.0f) {
        blend = 0.0f;
        // Progress per second: 30 seconds give about 0.033.
        blend_rate = 1.0f / seconds;
        return true;
    }
    blend = 1.0f;
    blend_rate = 0.0f;
    if (target.rain > 0.0f) {
        // Light rain wets in proportion: 0.2 gives 0.4, and anything above 0.3 gives 1, each times
        // the preset's `wet`. The maximum below keeps ground that is already wetter as it is.
        const float w = target.rain > 0.3f ? 1.0f : 2.0f * target.rain;
        wetness = std::max(wetness, w * target.wet);
    }
    if (target.snow > 0.0f) snow_cover = 1.0f;
    return true;
}

void Weather::PickNextPreset() {
    std::vector<std::pair<std::string, float>> candidates;
    // Weights set by name replace the climate's table entirely. Unknown presets are skipped and
    // negative weights count as 0.
    if (!climate_weights.empty()) {
        for (const auto& [preset, weight] : climate_weights)
            if (presets.count(preset)) candidates.emplace_back(preset, std::max(0.0f, weight));
    } else {
        candidates = ClimateCandidates(name, climate);
    }
    float sum = 0.0f;
    for (const auto& c : candidates) sum += c.second;
    // With no weight at all there is nothing to draw from, and the weather stays.
    if (!(sum > 0.0f)) return;
    // Walks along the weights until the draw is used up: from "clear" in a temperate climate the
    // sum is 4.5, so 0.7 gives 3.15; less 3 for cloudy leaves 0.15, and fog's 0.5 uses that up.
    float u = Uniform() * sum;
    for (const auto& [preset, weight] : candidates) {
        u -= weight;
        if (u > 0.0f) continue;
        // Drawing the present weather means it simply lasts longer. The -1 asks for the level's
        // blend time.
        if (preset != name) SetPreset(preset, -1.0f);
        return;
    }
}

// ---- lightning

void Weather::StrikeAt(const glm::vec3& point) {
    ++strikes;
    flash_age = 0.0f;
    last_bolt = point;
    // Queued, since no scene is at hand here to put a bolt into. Unlike a random strike, this one
    // adds no entry to `thunder` here.
    strike_requests.push_back({true, point});
}

void Weather::AddRandomStrike() {
    ++strikes;
    flash_age = 0.0f;
    strike_requests.push_back({false, glm::vec3(0.0f)});
    // A delay from 0.6 to about 6 seconds: a draw of 0.5 gives 3.3.
    thunder.push_back(Uniform() * 5.4f + 0.6f);
}

// ---- sounds

void Weather::UpdateSounds(WeatherSounds* sounds, const glm::vec3& camera, const WeatherPreset& look, float dt) {
    if (!sounds) return;
    const float e = Exposure(camera);
    // Shelter muffles but doesn't silence: no exposure leaves 0.35 of the rain, full exposure 1.
    // The wind loses half as much, keeping 0.675.
    const float open = e * 0.65f + 0.35f;
    // With the weather off the wanted level is 0, so loops already playing fade out rather than
    // stop short.
    const float r = enabled ? std::clamp(look.rain, 0.0f, 1.0f) * open : 0.0f;
    const float w = enabled ? SmoothUnit((look.wind - 0.35f) / 0.85f) * (open * 0.5f + 0.5f) : 0.0f;
    KeepLoop(*sounds, rain_voice, rain_retry_, rain_warned_, "rain_loop.wav", r, dt);
    KeepLoop(*sounds, wind_voice, wind_retry_, wind_warned_, "wind_loop.wav", w, dt);
    // Closes a share of the gap each frame, about 0.032 at 60 frames a second. The cap stops a
    // frame longer than half a second from overshooting.
    const float k = std::min(2.0f * dt, 1.0f);
    rain_volume += (r * 0.8f * rain_volume_scale - rain_volume) * k;
    wind_volume += (w * 0.6f * wind_volume_scale - wind_volume) * k;
    SetLoopVolume(*sounds, rain_voice, rain_volume);
    SetLoopVolume(*sounds, wind_voice, wind_volume);
}

// A loop is made once for the level; a file that won't play is asked for again at most once a
// second, and named in one warning.
void Weather::KeepLoop(WeatherSounds& sounds, std::int32_t& voice, float& retry, bool& warned, const char* file,
                       float wanted, float dt) {
    // Nothing is loaded until the sound is first wanted, so a level without rain doesn't ask for
    // the rain loop.
    if (voice >= 0 || !(wanted > 0.0f)) return;
    retry -= dt;
    if (retry > 0.0f) return;
    voice = sounds.MakeLoop(SoundPath(file), kSoundBus);
    if (voice >= 0) return;
    retry = 1.0f;
    if (!warned) Log(LogLevel::Warn, "Weather sound %s/%s can't be played", sound_folder.c_str(), file);
    warned = true;
}

// The game's own sound of that name, or the engine's (in its assets' "sounds") when the game has none.
std::string Weather::SoundPath(const char* file) const {
    const std::string own = sound_folder + "/" + file;
    // With an error code the check doesn't throw; a path that can't be examined counts as absent.
    std::error_code ec;
    if (std::filesystem::exists(PathFromUtf8(own), ec)) return own;
    const std::string engine = AssetsFolder.empty() ? std::string() : AssetsFolder + "/sounds/" + file;
    if (!engine.empty() && std::filesystem::exists(PathFromUtf8(engine), ec)) return engine;
    return own;
}

void Weather::SetLoopVolume(WeatherSounds& sounds, std::int32_t voice, float volume) {
    if (voice < 0) return;
    // The eased volume nears 0 without quite reaching it, so a threshold ends the loop: from 0.8
    // that takes about 2.5 seconds.
    if (volume > 0.005f) {
        if (!sounds.IsPlaying(voice)) sounds.Resume(voice);
        sounds.SetVolume(voice, volume);
    } else if (sounds.IsPlaying(voice)) {
        // The voice number is kept, so the same loop is resumed when the volume rises again.
        sounds.Stop(voice);
    }
}

} // namespace kx

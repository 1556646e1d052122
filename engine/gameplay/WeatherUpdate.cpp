// The weather's frame: the clock and the sun, the look's state (blend, changes by itself,
// wetness, snow, lightning and thunder), the level's values it drives, and the renderers' block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// Advances the weather and the time of day by one frame and writes the result into the level's
// settings, its directional light and a block of values for the renderers. Update wraps the
// engine's audio and the view for Step, which runs the stages in a fixed order: restore what was
// switched off, place the sun, advance the look, drive the level, light the sun, fill the block.
// The base_ and sun_ members hold the level's own values, and the driven ones are computed from
// them afresh, so nothing accumulates. Stages pass results on through members such as daylight_,
// flash and last_dt.
constexpr float kMoonSize = 0.009250244f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kSpeedOfSound = 343.0f;

// The rotation whose +Z points along `direction` (a light shines along its local -Z).
glm::mat3 FacingRotation(const glm::vec3& direction) {
    // Near the vertical the usual up axis is almost parallel to the direction and the cross
    // product would vanish, so +Z takes its place. The direction must have unit length; (0, 0, 1)
    // gives the identity matrix.
    const glm::vec3 aux = std::fabs(direction.y) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    glm::vec3 right = glm::cross(aux, direction);
    right /= std::sqrt(std::max(glm::dot(right, right), 1e-5f));
    const glm::vec3 up = glm::cross(direction, right);
    return glm::mat3(right, up, direction);
}

void WriteBaseClouds(WorldSettings& level, const Weather& w) {
    level.cloud_cover = w.base_cover;
    level.cloud_density = w.base_density;
    level.clouds = static_cast<CloudMode>(w.base_mode);
    level.fog = w.base_fog;
    level.wind_strength = w.base_wind;
    level.saturation = w.base_saturation;
    level.sky_dust = w.base_sky_dust;
    level.cirrus_cover = w.base_cirrus;
    level.cloud_thickness = w.base_thickness;
    // The towers' neutral factor is 1: DriveLevel multiplies the base thickness by the same
    // number, so 1 belongs to the plain base thickness.
    level.cloud_towers = 1.0f;
}

} // namespace

void Weather::Update(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const ViewPoint& view, float gdt) {
    AudioWeatherSounds sounds(audio);
    const glm::vec2 flat(view.direction.x, view.direction.z);
    // Looking straight up or down leaves no horizontal part, and normalizing a zero vector would
    // give NaN, so the forward direction becomes zero instead.
    camera_forward = glm::dot(flat, flat) > 1e-6f ? glm::normalize(flat) : glm::vec2(0.0f);
    Step(scene, &physics, &sounds, view.position, gdt);
}

void Weather::Step(Scene& scene, const PhysicsWorld* physics, WeatherSounds* sounds, const glm::vec3& camera,
                   float dt) {
    WorldSettings& level = scene.environment;
    last_dt = dt;
    // With the clock running and the weather off, this look is what the later stages receive: the
    // level's own cover and wind, and the preset's defaults for the rest.
    WeatherPreset look;
    look.cover = base_cover;
    look.density = 1.0f;
    look.wind = base_wind;
    if (!clock.enabled && !enabled) {
        RestoreAllOff(scene);
    } else {
        RestoreTurnedOff(scene);
        SteerSunByClock(scene);
        if (enabled) {
            UpdateState(sounds, camera, dt);
            // Read after UpdateState, which moves the blend on and may pick another preset, so the
            // level gets this frame's look.
            look = CurrentLook();
            DriveLevel(level, look);
            UpdateShelterGrid(physics, camera);
        } else {
            flash = 0.0f;
        }
        // daylight_ was set by SteerSunByClock above. With neither the clock nor drive_sky in
        // charge, the level's sky strength is left alone.
        if (drive_sky || clock.enabled) level.sky_strength = daylight_ * base_sky * look.sky;
        level.flash = flash;
        UpdateShaderValues(look);
        RunStrikeRequests(scene, physics, camera);
        RunTimedEntities(scene);
        UpdateNightSky(level);
        LightSun(scene, look);
    }
    UpdateNearPrecipitation(scene, camera, look);
    UpdateSplashes(scene, camera, look);
    UpdateDust(scene, camera, look);
    UpdateSounds(sounds, camera, look, dt);
    FillGpuBlock();
}

// Neither the clock nor the weather runs: the level gets its own values back once.
void Weather::RestoreAllOff(Scene& scene) {
    WorldSettings& level = scene.environment;
    level.night = level.day_angle = 0.0f;
    flash = level.flash = 0.0f;
    shader_rain_glow = 0.0f;
    // The two flags make the restore happen once. Without this return the base values would
    // overwrite, frame after frame, whatever else sets the level while both systems are off.
    if (!weather_applied && !clock_applied) return;
    WriteBaseClouds(level, *this);
    level.sky_strength = base_sky;
    level.sky_physical = base_physical_sky;
    GiveSunItsOwnLight(scene);
    weather_applied = clock_applied = false;
}

void Weather::RestoreTurnedOff(Scene& scene) {
    WorldSettings& level = scene.environment;
    // The flags still hold the previous frame's state here, so each test is true only in the frame
    // of switching off. They must be overwritten after both tests, not before.
    if (weather_applied && !enabled) {
        WriteBaseClouds(level, *this);
        wetness = snow_cover = 0.0f;
    }
    if (clock_applied && !clock.enabled) {
        level.sky_physical = base_physical_sky;
        GiveSunItsOwnLight(scene);
    }
    weather_applied = enabled;
    clock_applied = clock.enabled;
}

void Weather::GiveSunItsOwnLight(Scene& scene) {
    if (!scene.registry.valid(sun)) return;
    Light* light = scene.registry.try_get<Light>(sun);
    if (!light) return;
    light->color = sun_color;
    light->intensity = sun_intensity;
    light->sun_angle = sun_size;
}

// The clock runs on and the sun (or the moon at night) places the level's directional light.
void Weather::SteerSunByClock(Scene& scene) {
    // Full daylight and the light's own colour and size are the values LightSun uses when the
    // clock is off; the branches below replace them.
    daylight_ = 1.0f;
    sun_light_factor_ = 1.0f;
    sun_light_color_ = sun_color;
    sun_light_size_ = sun_size;
    if (!clock.enabled) return;
    clock.Advance(last_dt);
    const float h = clock.SunHeight();
    glm::vec3 direction;
    // Heights are in degrees. SmoothUnit's input is 0 at -6 and 1 at 2, so a sun at -2 gives 0.5.
    if (h > -6.0f) {
        direction = clock.SunDirection();
        sun_light_factor_ = SmoothUnit((h + 6.0f) / 8.0f);
    } else {
        direction = clock.MoonDirection();
        // Rounding can push the y of a unit vector slightly past 1, where asin returns NaN, hence
        // the clamp. The division turns radians into degrees.
        const float moon = std::asin(std::clamp(direction.y, -1.0f, 1.0f)) / 0.017453292f;
        // The first ramp goes from 0 at a sun height of -6 to 1 at -12, the second from 0 at a
        // moon height of -3 to 1 at 8. Both this and the daytime ramp start from 0 at -6, where
        // the one light changes over from sun to moon. The moon's peak factor is 0.12.
        sun_light_factor_ = SmoothUnit((h + 6.0f) / -6.0f) * 0.12f * SmoothUnit((moon + 3.0f) / 11.0f);
        daylight_ = 0.15f;
        sun_light_color_ = glm::vec3(0.55f, 0.66f, 1.0f);
        sun_light_size_ = kMoonSize;
    }
    // sun_made stops a second light from being created when the first one has been deleted from
    // the scene.
    if (!scene.registry.valid(sun) && !sun_made) MakeSun(scene, h > -6.0f);
    TurnSunTowards(scene, direction);
    // A level with a sky texture keeps its own setting.
    if (scene.environment.sky_texture.empty()) scene.environment.sky_physical = true;
}

// A level without a directional light gets one of its own, once a level.
void Weather::MakeSun(Scene& scene, bool daytime) {
    sun = scene.CreateEntity("Sun (time of day)");
    Light light;
    light.kind = LightKind::Sun;
    light.color = glm::vec3(1.0f);
    light.intensity = 4.0f;
    light.sun_angle = kMoonSize;
    scene.registry.emplace<Light>(sun, light);
    sun_color = glm::vec3(1.0f);
    sun_intensity = 4.0f;
    sun_size = kMoonSize;
    sun_made = true;
    // The caller copied the light's colour and size before this light existed. By day they are
    // refreshed here; at night the moon's values must stay.
    if (daytime) {
        sun_light_color_ = sun_color;
        sun_light_size_ = sun_size;
    }
}

// The light's +Z towards the sky; under a parent its world matrix is set, in place.
void Weather::TurnSunTowards(Scene& scene, const glm::vec3& direction) {
    if (!scene.registry.valid(sun)) return;
    const glm::mat3 rotation = FacingRotation(direction);
    const Parent* parent = scene.registry.try_get<Parent>(sun);
    if (parent && scene.registry.valid(parent->parent)) {
        glm::mat4 world(rotation);
        // The rotation replaces the whole matrix, so the current world position is put back in the
        // last column; otherwise the light would jump to the origin.
        world[3] = glm::vec4(glm::vec3(scene.WorldMatrix(sun)[3]), 1.0f);
        scene.SetWorldMatrix(sun, world);
    } else if (Transform* t = scene.registry.try_get<Transform>(sun)) {
        t->rotation = glm::quat_cast(rotation);
    }
}

void Weather::DriveLevel(WorldSettings& level, const WeatherPreset& look) {
    if (drive_clouds) {
        // Mode 0 is replaced by Volumetric while the weather drives the clouds; another mode
        // chosen by the level is kept.
        level.clouds = base_mode == 0 ? CloudMode::Volumetric : static_cast<CloudMode>(base_mode);
        level.cloud_cover = look.cover;
        level.cloud_density = look.density * base_density;
        level.cirrus_cover = std::max(look.cirrus, base_cirrus);
        level.cloud_thickness = look.towers * base_thickness;
        level.cloud_towers = look.towers;
    }
    // The larger value wins, so a clear look never thins the level's own fog. Cirrus follows the
    // same rule above.
    level.fog = std::max(look.fog, base_fog);
    level.wind_strength = look.wind;
    // Uses the wind strength written just before: 0.5 gives 12 times the wind direction, and still
    // air gives 4 times.
    if (drive_clouds) level.cloud_wind = (level.wind_strength * 16.0f + 4.0f) * level.wind_direction;
    level.saturation = look.saturation * base_saturation;
    level.sky_dust = (look.dust * 10.0f + 1.0f) * base_sky_dust;
}

void Weather::UpdateShaderValues(const WeatherPreset& look) {
    const bool falling = enabled && precipitation_on && look.rain > look.snow;
    shader_rain_glow = enabled ? std::clamp(look.rain_glow, 0.0f, 4.0f) : 0.0f;
    shader_rain = falling ? std::clamp(look.rain, 0.0f, 1.5f) : 0.0f;
    // Wrapped at 1000 so that the float keeps enough precision for small frame steps.
    shader_time = std::fmod(shader_time + last_dt, 1000.0f);
    // The count comes from outside too (scripts, the network): kept within the eight slots.
    const int n = std::clamp(static_cast<int>(look.rain_color_count), 0, WeatherPreset::kColourSlots);
    const glm::vec3 own(look.rain_color[0], look.rain_color[1], look.rain_color[2]);
    // Spreads n colours over three outputs by integer division: n = 2 picks slots 0, 0, 1 and n =
    // 8 picks 0, 2, 5. The index stays below n.
    for (int i = 0; i < 3; ++i) glow_colors[static_cast<size_t>(i)] = n > 0 ? look.RainColour(i * n / 3) : own;
}

void Weather::RunStrikeRequests(Scene& scene, const PhysicsWorld* physics, const glm::vec3& camera) {
    for (const StrikeRequest& request : strike_requests) {
        if (request.has_point)
            thunder.push_back(std::min(glm::length(request.point - camera) / kSpeedOfSound, 12.0f));
        if (bolts_on && flash_factor > 0.0f)
            MakeBolt(scene, physics, camera, request.has_point ? std::optional(request.point) : std::nullopt);
    }
    // Each request is served once, even when bolts are off. A strike with a point also queued its
    // thunder: 1029 m away is heard after 3 s, and the cap of 12 s is reached at 4116 m.
    strike_requests.clear();
}

void Weather::RunTimedEntities(Scene& scene) {
    std::erase_if(timed, [&](TimedEntity& t) {
        t.seconds -= last_dt;
        // Something else may have destroyed the entity already; then only the entry is dropped.
        const bool alive = scene.registry.valid(t.entity);
        if (alive && t.seconds > 0.0f) return false;
        if (alive) scene.DestroyTree(t.entity);
        return true;
    });
}

void Weather::UpdateNightSky(WorldSettings& level) const {
    if (!clock.enabled) {
        level.night = level.day_angle = 0.0f;
        return;
    }
    // The night ramp starts at a sun height of -4 and is complete at -14.
    level.night = SmoothUnit((clock.SunHeight() + 4.0f) / -10.0f);
    level.day_angle = clock.hour / 24.0f * kTwoPi;
}

void Weather::LightSun(Scene& scene, const WeatherPreset& look) {
    if (!(drive_sun || clock.enabled) || !scene.registry.valid(sun)) return;
    Light* light = scene.registry.try_get<Light>(sun);
    if (!light) return;
    light->color = sun_light_color_;
    // Starts from the stored intensity, not the light's current one, which would shrink further
    // every frame. An own intensity of 4 under a full moon factor of 0.12 gives 0.48 before the
    // look's share.
    light->intensity = sun_light_factor_ * sun_intensity * look.light;
    light->sun_angle = sun_light_size_;
}

// ---- the look's state

void Weather::UpdateState(WeatherSounds* sounds, const glm::vec3& camera, float dt) {
    if (blend < 1.0f) blend = std::min(1.0f, blend + dt * blend_rate);
    RunAutomaticChange(dt);
    const WeatherPreset look = CurrentLook();
    UpdateWetness(look, dt);
    UpdateSnowCover(look, dt);
    RunRandomLightning(look, dt);
    UpdateFlash(dt);
    RunThunder(sounds, camera, dt);
}

// Exponential waits with a mean of the interval, never under a quarter of it.
void Weather::RunAutomaticChange(float dt) {
    // Written as a negated test so that NaN also switches the changes off. A remote weather
    // doesn't choose its own presets.
    if (!(change_interval > 0.0f) || remote) return;
    if (change_timer <= 0.0f)
        change_timer = std::max(change_interval * 15.0f, -std::log(1.0f - Uniform()) * change_interval * 60.0f);
    change_timer -= dt;
    if (change_timer > 0.0f) return;
    PickNextPreset();
    // Zero makes the next frame draw a new wait. The interval is in minutes: for 10, a draw of 0.5
    // waits about 416 s, and the shortest wait is 150 s.
    change_timer = 0.0f;
}

void Weather::UpdateWetness(const WeatherPreset& look, float dt) {
    if (look.rain > 0.02f) {
        // Rain of strength 1 needs 40 s to go from dry to fully wet. Ground wetter than the look
        // asks for dries towards that level, and the min and max stop either way from
        // overshooting.
        if (wetness < look.wet) wetness = std::min(look.wet, wetness + look.rain * dt / 40.0f);
        else wetness = std::max(look.wet, wetness - dt / 180.0f);
        return;
    }
    const float s = clock.enabled ? SmoothUnit((clock.SunHeight() + 2.0f) / 32.0f) : 1.0f;
    // Drying takes 180 s under a high sun with a look light of 1, and 600 s with no sun, where
    // only the 0.3 is left.
    wetness = std::max(0.0f, wetness - (s * 0.7f * look.light + 0.3f) * dt / 180.0f);
}

void Weather::UpdateSnowCover(const WeatherPreset& look, float dt) {
    // Snow of strength 1 covers the ground in 90 s. It melts in 240 s, or in 60 s under rain of
    // strength 1, which makes the rate four times as high.
    if (look.snow > 0.02f) snow_cover = std::min(1.0f, snow_cover + look.snow * dt / 90.0f);
    else snow_cover = std::max(0.0f, snow_cover - (look.rain * 3.0f + 1.0f) * dt / 240.0f);
}

void Weather::RunRandomLightning(const WeatherPreset& look, float dt) {
    if (!(look.lightning > 0.0f) || remote) return;
    if (lightning_timer <= 0.0f)
        lightning_timer = std::max(1.5f, -std::log(1.0f - Uniform()) * 60.0f / look.lightning);
    lightning_timer -= dt;
    if (lightning_timer > 0.0f) return;
    AddRandomStrike();
    lightning_timer = 0.0f;
}

// A bright first stroke, a return stroke at 0.22 s and a faint one at 0.4 s.
void Weather::UpdateFlash(float dt) {
    // A negative age means that no flash is running.
    if (flash_age < 0.0f) {
        flash = 0.0f;
        return;
    }
    const float a = flash_age;
    const float b = 0.7f * std::max(0.0f, 1.0f - std::fabs(a - 0.22f) / 0.07f) + std::max(0.0f, 1.0f - a / 0.1f) +
                    0.4f * std::max(0.0f, 1.0f - std::fabs(a - 0.4f) / 0.1f);
    flash = std::min(1.0f, b) * std::clamp(flash_factor, 0.0f, 1.0f);
    // The age moves on after the brightness is computed, so an age of 0 is shown at its full peak
    // even in a long frame.
    flash_age += dt;
    if (flash_age > 0.6f) flash_age = -1.0f;
}

void Weather::RunThunder(WeatherSounds* sounds, const glm::vec3& camera, float dt) {
    std::erase_if(thunder, [&](float& delay) {
        // Delays run down and expire without a sound output too, so the list can't grow when
        // sounds is null.
        delay -= dt;
        if (delay > 0.0f) return false;
        if (sounds) {
            const char* file = (random() >> 31) ? "thunder_2.wav" : "thunder_1.wav";
            sounds->PlayOnce(SoundPath(file), (Exposure(camera) * 0.5f + 0.5f) * thunder_volume_scale, kSoundBus);
        }
        return true;
    });
}

// ---- the scripts' events

std::vector<Weather::FrameEvent> Weather::TakeFrameEvents() {
    std::vector<FrameEvent> out;
    // Several strikes between two calls become one event. A counter that went down gives none, and
    // the mark follows it either way.
    if (strikes != events.strikes && strikes > events.strikes) out.push_back({Happening::Lightning, {}});
    events.strikes = strikes;
    if (!clock.enabled) {
        // These marks mean "nothing seen yet", so the first call after the clock starts only
        // records the hour and the sun's height.
        events.hour_mark = -1;
        events.sun_height = 1e9f;
        return out;
    }
    const auto whole = static_cast<std::int64_t>(std::floor(clock.hour));
    // Counting hours across days keeps midnight a plain step: day 1 at 23 is 47, and day 2 at 0 is
    // 48. A jump over several hours still gives one event.
    const std::int64_t mark = std::int64_t{clock.day} * 24 + whole;
    if (events.hour_mark >= 0 && mark != events.hour_mark) out.push_back({Happening::Hour, {whole % 24, clock.day}});
    const float s = clock.SunHeight(), p = events.sun_height;
    if (p < 1e8f) {
        if (p < 0.0f && s >= 0.0f) out.push_back({Happening::Dawn, {clock.day}});
        if (s < 0.0f && p >= 0.0f) out.push_back({Happening::Dusk, {clock.day}});
    }
    events.hour_mark = mark;
    events.sun_height = s;
    return out;
}

// ---- the renderers' block

void Weather::FillGpuBlock() {
    GpuBlock& b = gpu_block;
    if (!enabled) {
        // An enabled block has ones in its second entry, so two zero entries mean that the
        // switched-off state is already written and the version can stay.
        if (b[0] == glm::vec4(0.0f) && b[1] == glm::vec4(0.0f)) return;
        b[0] = b[1] = glm::vec4(0.0f);
        ++gpu_version;
        return;
    }
    GpuBlock next;
    const glm::ivec2 origin = shelter.Origin();
    const float cell = ShelterGrid::kCellSize;
    next[0] = glm::vec4(static_cast<float>(origin.x) * cell, static_cast<float>(origin.y) * cell, cell,
                        static_cast<float>(ShelterGrid::kSide));
    next[1] = glm::vec4(wetness, snow_cover, 1.0f, 1.0f);
    float* heights = &next[kGpuHeights / 4].x;
    const auto& slots = shelter.Slots();
    for (int dz = 0; dz < ShelterGrid::kSide; ++dz)
        for (int dx = 0; dx < ShelterGrid::kSide; ++dx) {
            const std::int32_t x = origin.x + dx, z = origin.y + dz;
            const ShelterGrid::Slot& s = slots[static_cast<size_t>(ShelterGrid::SlotIndex(x, z))];
            // A slot may still hold a different cell from the one asked for. Its stored
            // coordinates tell, and a mismatch is written as no surface rather than a wrong
            // height.
            heights[dz * ShelterGrid::kSide + dx] = (s.x == x && s.z == z) ? s.top : ShelterGrid::kNoSurface;
        }
    const size_t glow = kGpuEntries - 4;
    next[glow] = glm::vec4(shader_rain_glow, shader_rain, shader_time, 0.0f);
    for (size_t i = 0; i < 3; ++i) next[glow + 1 + i] = glm::vec4(glow_colors[i], 0.0f);
    // The version rises only when the bytes differ. Since shader_time is among them, a running
    // frame normally changes the block and a frame with no time step may not.
    if (std::memcmp(next.data(), b.data(), sizeof(GpuBlock)) == 0) return;
    b = next;
    ++gpu_version;
}

} // namespace kx

#pragma once
// Weather and time of day: the look blended between presets, the clock that moves the sun and
// moon, the ground's wetness and snow, lightning and thunder, the rain and wind loops, the sky
// exposure grid and the block of values the renderers' weather programs read.
#include "scene/Entity.h"

#include <array>
#include <memory>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "gameplay/ShelterGrid.h"
#include "gameplay/TimeOfDay.h"
#include "gameplay/ViewPoint.h"
#include "gameplay/WeatherPresets.h"

namespace kx {

class AudioSystem;
class PhysicsWorld;
class Scene;
class Texture;
struct ParticleEmitter;

// The 288 x 192 sRGB atlas of 54 dot-font glyphs (A-Z, 0-9, then @#$%&*<>{}[]|/\~^=) in cells of
// 32 x 32, nine across; made on first use and shared for the process.
std::shared_ptr<Texture> GlyphAtlas();
// Its RGBA8 pixels, top row first.
std::vector<std::uint8_t> GlyphAtlasPixels();

// A bolt's path from `start` to `end` after `passes` rounds of displaced midpoints (2^n + 1 points).
std::vector<glm::vec3> SubdivideBolt(const glm::vec3& start, const glm::vec3& end, int passes, float roughness,
                                     std::mt19937& random);
// Appends the path's points to the template's ribbon (at most 4,000), the first starting a strip.
void AddBoltPoints(ParticleEmitter& bolt, const std::vector<glm::vec3>& path);

// What the weather asks of the sound system: its loops, one-shots and their volumes.
class WeatherSounds {
public:
    virtual ~WeatherSounds() = default;
    // A looping voice on the bus, at volume 0 and not started; -1 when the file can't play.
    virtual std::int32_t MakeLoop(const std::string& path, std::int32_t bus) = 0;
    // A one-shot that isn't placed in the world.
    virtual void PlayOnce(const std::string& path, float volume, std::int32_t bus) = 0;
    virtual bool IsPlaying(std::int32_t voice) const = 0;
    // Starts the voice again where it stopped.
    virtual void Resume(std::int32_t voice) = 0;
    virtual void SetVolume(std::int32_t voice, float volume) = 0;
    virtual void Stop(std::int32_t voice) = 0;
};

// The weather's sounds through the engine's audio system.
class AudioWeatherSounds final : public WeatherSounds {
public:
    explicit AudioWeatherSounds(AudioSystem& audio) : audio_(audio) {}
    std::int32_t MakeLoop(const std::string& path, std::int32_t bus) override;
    void PlayOnce(const std::string& path, float volume, std::int32_t bus) override;
    bool IsPlaying(std::int32_t voice) const override;
    void Resume(std::int32_t voice) override;
    void SetVolume(std::int32_t voice, float volume) override;
    void Stop(std::int32_t voice) override;

private:
    AudioSystem& audio_;
};

class Weather {
public:
    static constexpr uint32_t kSeed = 12345;
    static constexpr std::int32_t kSoundBus = 4;
    static constexpr size_t kGpuEntries = 1030;   // 16,480 bytes of vec4
    static constexpr size_t kGpuHeights = 8;      // the first float of the height grid
    using GpuBlock = std::array<glm::vec4, kGpuEntries>;

    // The level's clock and weather settings, a fresh look and the level's sun.
    void Start(Scene& scene);
    // One frame of weather and clock, as the frame's "Weather" zone runs it.
    void Update(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const ViewPoint& view, float gdt);
    // The same with the physics world and the sounds optional (absent: no shelter, no sound).
    void Step(Scene& scene, const PhysicsWorld* physics, WeatherSounds* sounds, const glm::vec3& camera, float dt);

    // ---- presets and looks
    WeatherPreset PresetLook(const std::string& preset) const;
    WeatherPreset CurrentLook() const;
    // Blends towards the named preset over `seconds` (negative: the level's blend time; 0 or less:
    // at once); false, changing nothing, for a name that isn't a preset.
    bool SetPreset(const std::string& preset, float seconds);
    void PickNextPreset();
    bool AppendPaletteColours(const std::vector<std::string>& names, std::vector<glm::vec3>& colours) const {
        return kx::AppendPaletteColours(palettes, names, colours);
    }

    // ---- lightning
    void StrikeAt(const glm::vec3& point);
    void AddRandomStrike();

    // ---- the sky exposure grid
    void UpdateShelterGrid(const PhysicsWorld* physics, const glm::vec3& camera) { shelter.Update(physics, camera); }
    float Exposure(const glm::vec3& point) const { return shelter.Exposure(point); }
    float CellExposure(int32_t x, int32_t z, float y) const { return shelter.CellExposure(x, z, y); }
    int CountShelterCells() const { return shelter.CountCells(); }

    // ---- the network's "_weather" text
    bool WriteNetState(std::string& text) const;
    void ReadNetState(const std::string& text);

    // ---- what the renderers read: the block and a version that rises when it changes
    const GpuBlock& Gpu() const { return gpu_block; }
    std::uint64_t GpuVersion() const { return gpu_version; }

    // A uniform number in [0, 1) from the weather's generator.
    float Uniform();

    // ---- state, in the weather's order
    TimeOfDay clock;
    bool enabled = false;
    std::string name = "clear";        // the target preset
    std::string from = "clear";        // the preset blended from
    float blend = 1.0f;                // progress, 0..1
    float blend_time = 30.0f;          // the level's default blend, seconds
    float change_interval = 0.0f;      // minutes between changes by itself; 0 never
    std::string climate = "temperate";
    float wetness = 0.0f;
    float snow_cover = 0.0f;
    float flash = 0.0f;
    bool bolts_on = true;
    glm::vec3 last_bolt{0.0f};         // where the last strike at a point hit, engine axes
    float flash_factor = 1.0f;         // the flash scale (0.15 with reduced flashing), used in 0..1
    bool precipitation_on = true;
    PresetMap presets;
    PaletteMap palettes;
    std::map<std::string, float> climate_weights;
    bool drive_sun = true, drive_sky = true, drive_clouds = true;
    std::int32_t strikes = 0;
    // The level's own values, written back when the weather stops.
    float base_cover = 0.45f, base_density = 1.0f, base_fog = 0.0f, base_wind = 0.4f, base_sky = 1.0f;
    float base_saturation = 1.0f;
    std::int32_t base_mode = 0;
    bool base_physical_sky = false;
    float base_sky_dust = 1.0f, base_cirrus = 0.0f, base_thickness = 1200.0f;
    bool weather_applied = false, clock_applied = false;
    entt::entity sun = entt::null;
    glm::vec3 sun_color{1.0f, 1.0f, 1.0f};
    float sun_intensity = 3.0f;
    float sun_size = 0.0f;
    bool sun_made = false;
    entt::entity near_emitter = entt::null, dust_emitter = entt::null;
    float near_idle = 0.0f, dust_idle = 0.0f;
    float last_dt = 0.0f;
    std::mt19937 random{kSeed};
    float blend_rate = 0.0f;
    bool remote = false;
    float change_timer = 0.0f;
    float lightning_timer = 0.0f;
    float flash_age = -1.0f;
    std::vector<float> thunder;        // seconds until each thunder
    struct StrikeRequest {
        bool has_point = false;
        glm::vec3 point{0.0f};
    };
    std::vector<StrikeRequest> strike_requests;
    std::array<entt::entity, 4> far_emitters{entt::null, entt::null, entt::null, entt::null};
    std::array<entt::entity, 2> splash_emitters{entt::null, entt::null};   // the first is used
    glm::vec3 camera_motion{0.0f}, last_camera{0.0f};   // the smoothed velocity, the last position
    bool camera_known = false;
    // The camera's horizontal forward direction (x, z), set by the frame before the update;
    // (0, 0) when looking straight down or up.
    glm::vec2 camera_forward{0.0f, 0.0f};
    std::int32_t last_bolt_branches = 0;   // branches of the most recent bolt
    struct TimedEntity {
        entt::entity entity = entt::null;
        float seconds = 0.0f;
    };
    std::vector<TimedEntity> timed;
    float shader_rain_glow = 0.0f, shader_rain = 0.0f, shader_time = 0.0f;
    std::array<glm::vec3, 3> glow_colors{};
    std::int32_t rain_style = -1, dust_style = -1;   // the level's overrides; -1 none
    std::vector<glm::vec3> rain_palette, dust_palette;
    float rain_size = 1.0f, rain_glow = 0.6f, dust_size = 1.0f, dust_glow = 0.0f;
    std::vector<glm::vec3> digital_colors;
    std::int32_t rain_voice = -1, wind_voice = -1;
    float rain_volume = 0.0f, wind_volume = 0.0f;
    float rain_volume_scale = 1.0f, wind_volume_scale = 1.0f, thunder_volume_scale = 1.0f;
    std::string game_folder;           // set by the application; the sounds are in its "sounds"
    std::string sound_folder;          // the game's "sounds" folder
    ShelterGrid shelter;
    GpuBlock gpu_block{};
    std::uint64_t gpu_version = 0;

    // What the frame remembers between two updates to raise the scripts' weather events: the
    // strike count, the clock's hour mark (-1: none yet) and the sun's height (1e9: none yet).
    struct Events {
        std::int32_t strikes = 0;
        std::int64_t hour_mark = -1;
        float sun_height = 1e9f;
    };
    Events events;
    // What the frame tells the scripts after the weather's update: a strike (no arguments), a new
    // hour (hour, day), the sun rising (day) or setting (day).
    enum class Happening { Lightning, Hour, Dawn, Dusk };
    struct FrameEvent {
        Happening what;
        std::vector<std::int64_t> arguments;
    };
    // The events since the last call, in that order; the frame calls it after Update.
    std::vector<FrameEvent> TakeFrameEvents();

private:
    // Start's steps.
    void ReadStyleOverrides(const WorldSettings& level);
    void MakeDigitalPresets();
    void StartTarget(const WorldSettings& level);
    void CopyBaseValues(const WorldSettings& level);
    void FindSun(Scene& scene);
    void ResetVoicesAndGrid();

    // Update's steps.
    void RestoreAllOff(Scene& scene);
    void RestoreTurnedOff(Scene& scene);
    void SteerSunByClock(Scene& scene);
    void MakeSun(Scene& scene, bool daytime);
    void TurnSunTowards(Scene& scene, const glm::vec3& direction);
    void DriveLevel(WorldSettings& level, const WeatherPreset& look);
    void UpdateShaderValues(const WeatherPreset& look);
    void RunStrikeRequests(Scene& scene, const PhysicsWorld* physics, const glm::vec3& camera);
    void RunTimedEntities(Scene& scene);
    void UpdateNightSky(WorldSettings& level) const;
    void LightSun(Scene& scene, const WeatherPreset& look);
    void GiveSunItsOwnLight(Scene& scene);
    void MakeBolt(Scene& scene, const PhysicsWorld* physics, const glm::vec3& camera, std::optional<glm::vec3> point);
    void UpdateNearPrecipitation(Scene& scene, const glm::vec3& camera, const WeatherPreset& look);
    void UpdateFarRain(Scene& scene, const glm::vec3& position, const glm::quat& rotation, const ParticleEmitter& near,
                       const WeatherPreset& look, float inner, float outer);
    void StopFarRain(Scene& scene, bool destroy);
    void TrackCamera(const glm::vec3& camera);
    void IdleNearPrecipitation(Scene& scene);
    void StrikeEffects(Scene& scene, const PhysicsWorld* physics, const glm::vec3& point);
    void SpawnStrikeEmitter(Scene& scene, const std::string& name, const ParticleEmitter& emitter,
                            const glm::vec3& point, const glm::vec3& normal);
    void BranchBolt(const std::vector<glm::vec3>& path, float length, int level, float weight,
                    std::array<ParticleEmitter*, 4>& templates);
    glm::vec3 BoltStrikePoint(const PhysicsWorld* physics, const glm::vec3& camera, std::optional<glm::vec3> point,
                              float clouds, float& top, float& distance);
    void UpdateSplashes(Scene& scene, const glm::vec3& camera, const WeatherPreset& look);
    void UpdateDust(Scene& scene, const glm::vec3& camera, const WeatherPreset& look);
    void FillGpuBlock();

    // UpdateState and its steps.
    void UpdateState(WeatherSounds* sounds, const glm::vec3& camera, float dt);
    void RunAutomaticChange(float dt);
    void UpdateWetness(const WeatherPreset& look, float dt);
    void UpdateSnowCover(const WeatherPreset& look, float dt);
    void RunRandomLightning(const WeatherPreset& look, float dt);
    void UpdateFlash(float dt);
    void RunThunder(WeatherSounds* sounds, const glm::vec3& camera, float dt);

    // Sounds.
    void UpdateSounds(WeatherSounds* sounds, const glm::vec3& camera, const WeatherPreset& look, float dt);
    std::string SoundPath(const char* file) const;
    void KeepLoop(WeatherSounds& sounds, std::int32_t& voice, float& retry, bool& warned, const char* file,
                  float wanted, float dt);
    void SetLoopVolume(WeatherSounds& sounds, std::int32_t voice, float volume);

    // The sun's light this frame, from the clock (its own light without it).
    glm::vec3 sun_light_color_{1.0f};
    float sun_light_factor_ = 1.0f;
    float sun_light_size_ = 0.0f;
    float daylight_ = 1.0f;
    float rain_retry_ = 0.0f, wind_retry_ = 0.0f;
    bool rain_warned_ = false, wind_warned_ = false;
};

} // namespace kx

#pragma once
// The level-wide settings a scene holds: sky, light, fog, post-processing, clouds, wind, ocean,
// time of day, weather, precipitation and the level's gameplay settings. A default-constructed
// record is what a scene has before a level loads and after Scene::Clear.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

namespace kx {

// The level's word on occlusion culling; Auto leaves it to the renderer's governor.
enum class LevelOcclusion : std::int32_t { Unset = -1, Off = 0, On = 1, Auto = 2 };
// How the sky's clouds are drawn.
enum class CloudMode : std::int32_t { None = 0, Volumetric = 1, Layer = 2 };
// The clouds' look; Auto lets the cover choose.
enum class CloudType : std::int32_t { Auto = 0, Cumulus = 1, Stratus = 2, Cumulonimbus = 3, Altocumulus = 4 };

inline constexpr const char* kCloudTypeNames[] = {"auto", "cumulus", "stratus", "cumulonimbus", "altocumulus"};

// "volumetric" and "layer" name their modes; any other word is None.
inline CloudMode CloudModeNamed(std::string_view word) {
    return word == "volumetric" ? CloudMode::Volumetric : word == "layer" ? CloudMode::Layer : CloudMode::None;
}

// The type of that lower-case name into `type`; false, leaving it, for any other word.
inline bool CloudTypeNamed(std::string_view word, CloudType& type) {
    for (std::int32_t i = 0; i < 5; ++i)
        if (word == kCloudTypeNames[i]) {
            type = static_cast<CloudType>(i);
            return true;
        }
    return false;
}

inline const char* CloudTypeName(CloudType type) {
    return kCloudTypeNames[std::clamp(static_cast<std::int32_t>(type), 0, 4)];
}

struct SoundClip {
    std::string file;        // resolved path; empty when not given
    std::int32_t layer = 1;  // at least 1
    float weight = 1.0f;
};

struct SoundCue {
    std::string name;  // the cue's key
    std::vector<SoundClip> clips;
    std::string pick = "shuffle";
    float volume = 1.0f;
    float volume_variance = 0.0f;
    float pitch = 1.0f;
    float pitch_variance = 0.0f;
    float cooldown = 0.0f;
    std::int32_t max_instances = 0;
    std::string bus = "effects";
    float radius = 10.0f;
};

struct GrappleSettings {
    bool enabled = false;
    std::string mode = "swing";  // "swing" or "pull"
    float range = 40.0f;
    float speed = 15.0f;
    float hook_speed = 150.0f;
    float pull_mass = 40.0f;
    float width = 0.02f;
    glm::vec3 color{0.3f, 0.24f, 0.17f};
    float hop = 4.0f;
    bool hook = true;
    std::string fire_sound;
    std::string catch_sound;
    float volume = 0.8f;
    std::string vr_button = "trigger";  // "trigger" or "grip"
};

struct StreamCell {
    std::string file;
    glm::vec3 bounds_min{0.0f, 0.0f, 0.0f};
    glm::vec3 bounds_max{0.0f, 0.0f, 0.0f};
    std::int32_t cell_x = 0;
    std::int32_t cell_z = 0;
    std::string lightmap;
    std::string probes;
    float load = 0.0f;
};

struct WorldSettings {
    std::vector<std::pair<std::string, std::string>> behaviour_graphs;  // (name, JSON text)
    std::string layers;                                                  // JSON text
    glm::vec3 sky_zenith{0.22f, 0.42f, 0.78f};
    glm::vec3 sky_horizon{0.7f, 0.8f, 0.92f};
    glm::vec3 ground{0.3f, 0.27f, 0.24f};
    float ambient = 0.6f;
    float exposure = 1.0f;
    glm::vec3 gravity{0.0f, -9.81f, 0.0f};
    float bloom = 0.6f;
    float fog = 0.004f;
    bool autoplay = true;
    std::string sky_texture;
    float sky_strength = 1.0f;
    float sky_boost = 0.0f;    // 0..1, written each frame by the weather (storm light); 0 without weather
    bool sky_physical = false;
    float sky_air = 1.0f;
    float sky_dust = 1.0f;
    float sky_ozone = 1.0f;
    float sky_altitude = 0.0f;
    glm::vec3 sky_sun_dir{0.0f, 0.0f, 0.0f};  // zero: not given
    std::string lightmap;
    std::string light_probes;
    bool fog_volumetric = false;
    float fog_height = 0.0f;
    float fog_falloff = 10.0f;
    float fog_anisotropy = 0.6f;
    float fog_lamps = 1.0f;
    bool flashlight = false;
    float flashlight_intensity = 2000.0f;
    float flashlight_angle = 40.0f;   // full cone, degrees; used clamped to 2..170
    float flashlight_range = 35.0f;
    float flashlight_battery = 0.0f;  // seconds; 0 or less: no limit
    float fog_distance = 150.0f;
    float draw_distance = 1000.0f;    // within 10..100000
    LevelOcclusion occlusion = LevelOcclusion::Unset;
    CloudMode clouds = CloudMode::None;
    float cloud_cover = 0.45f;
    float cloud_altitude = 1500.0f;
    float cloud_thickness = 1200.0f;
    float cloud_density = 1.0f;
    float cloud_scale = 1.0f;
    float cloud_shadows = 0.8f;
    CloudType cloud_type = CloudType::Auto;
    float cloud_towers = 1.0f;
    float cloud_detail = 0.6f;
    glm::vec2 cloud_wind{6.0f, 2.0f};
    glm::vec2 cloud_drift{0.0f, 0.0f};
    float cirrus_cover = 0.0f;
    float cirrus_altitude = 9000.0f;
    float cirrus_scale = 1.0f;
    float cirrus_shadows = 0.25f;
    float cirrus_speed = 2.5f;
    glm::vec2 cirrus_drift{0.0f, 0.0f};
    float flash = 0.0f;
    glm::vec2 wind_direction{1.0f, 0.0f};
    float wind_strength = 0.4f;
    bool ocean = false;
    float ocean_level = 0.0f;
    float ocean_wind = 7.0f;
    float ocean_direction = 0.0f;
    float ocean_waves = 1.0f;
    float ocean_choppy = 1.0f;
    float ocean_foam = 1.0f;
    glm::vec3 ocean_color{0.01f, 0.05f, 0.08f};
    bool time_of_day = false;
    float time_hour = 12.0f;
    float day_minutes = 24.0f;
    float latitude = 40.0f;
    std::int32_t day_of_year = 172;
    float north = 0.0f;
    bool weather = false;
    std::string weather_preset = "clear";
    float weather_blend = 30.0f;
    float weather_change = 0.0f;
    std::string climate = "temperate";
    bool precipitation = true;
    std::string rain_style;
    std::string rain_palette;
    std::string dust_style;
    std::string dust_palette;
    std::vector<glm::vec3> rain_colors;
    std::vector<glm::vec3> dust_colors;
    float rain_size = 1.0f;
    float rain_glow = 0.6f;
    float dust_size = 1.0f;
    float dust_glow = 0.0f;
    float night = 0.0f;
    float day_angle = 0.0f;
    std::vector<SoundCue> sound_cues;
    std::string reverb_default = "none";
    bool auto_exposure = false;
    float exposure_bias = 0.0f;
    float exposure_range = 2.0f;
    bool dof = false;
    float dof_focus = 0.0f;
    float dof_fstop = 2.8f;
    float saturation = 1.0f;
    float contrast = 1.0f;
    float temperature = 6500.0f;
    float tint = 0.0f;
    float vignette = 0.35f;
    bool filmic = true;
    float glitch_amount = 0.0f;
    float glitch_split = 1.0f;
    float glitch_bands = 0.5f;
    float glitch_tear = 0.25f;
    float glitch_scan = 0.3f;
    float glitch_rate = 14.0f;
    std::string grade_lut;
    std::string vr_hands;
    bool camera_set = false;
    glm::vec3 camera_position{0.0f, 0.0f, 0.0f};
    glm::vec3 camera_target{0.0f, 0.0f, -1.0f};
    float camera_ortho = 0.0f;  // 0: perspective
    bool player = true;
    bool third_person = false;
    bool view_switch = true;
    GrappleSettings grapple;
    bool flight = false;
    float flight_speed = 10.0f;
    float flight_boost = 2.5f;
    bool climb = false;
    bool glide = false;
    std::vector<StreamCell> stream_cells;
    float stream_distance = 150.0f;
    float stream_cell = 64.0f;
    float stream_hlod = 0.0f;
    float stream_fade = 0.6f;
    std::int32_t cell_min_x = 0;
    std::int32_t cell_min_z = 0;
    std::int32_t cell_count_x = 0;
    std::int32_t cell_count_z = 0;
    std::int32_t net_ids = 0;  // never below 0
};

// The wind's strength as the surfaces sway by it: a value that isn't a finite number is calm.
inline float FiniteWind(float strength) { return std::isfinite(strength) ? strength : 0.0f; }

} // namespace kx

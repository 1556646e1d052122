#pragma once
// Weather and time of day.
#include "scene/Entity.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "gameplay/ShelterGrid.h"
#include "gameplay/ViewPoint.h"
#include "gameplay/WeatherPresets.h"

namespace kx {

class AudioSystem;
class PhysicsWorld;
class Scene;

struct WeatherPalette {
    std::vector<glm::vec3> colors;
};

class Weather {
public:
    static constexpr uint32_t kSeed = 12345;

    // Starts the level's weather from its settings: the sky exposure grid starts empty. The
    // presets, the clock and the sun aren't simulated in this build yet: the level's own sky and
    // fog stay as they are.
    void Start(Scene& scene);
    // Advances the weather by a game step: while the level's weather is on, the sky exposure grid
    // follows the camera. Time of day, the presets' blend and lightning aren't simulated yet.
    void Update(Scene& scene, PhysicsWorld& physics, AudioSystem& audio, const ViewPoint& view, float gdt);

    // The sky exposure grid round the camera (once a frame while the weather is on), how open a
    // point or a column's height is to the sky (0 well under cover, 1 in the open), and how many
    // of its columns are known.
    void UpdateShelterGrid(const PhysicsWorld* physics, const glm::vec3& camera) { shelter.Update(physics, camera); }
    float Exposure(const glm::vec3& point) const { return shelter.Exposure(point); }
    float CellExposure(int32_t x, int32_t z, float y) const { return shelter.CellExposure(x, z, y); }
    int CountShelterCells() const { return shelter.CountCells(); }

    std::map<std::string, WeatherPreset> presets;   // by name
    uint32_t on = 0;                  // time of day running
    float hour = 12.0f;               // kept in [0, 24)
    float day_minutes = 24.0f;        // real minutes a game day lasts, never below 0
    float latitude = 40.0f;           // kept in [-90, 90]
    int32_t day_of_year = 172;        // kept in [1, 365]
    float north = 0.0f;
    float sun_elevation = 0.0f;
    float sun_azimuth = 0.0f;
    std::string name = "clear";       // the preset shown
    std::string from = "clear";       // the preset blended from
    float blend = 1.0f;               // 0 to 1
    float blend_time = 30.0f;
    float auto_change = 0.0f;         // "auto"
    std::string climate = "temperate";
    float wetness = 0.0f;
    float snow_cover = 0.0f;
    float flash = 0.0f;
    float flash_factor = 1.0f;        // lightning flashes' intensity (0.15 with reduced flashing)
    float puddles = 0.0f;
    float wind_angle = 0.0f;
    bool keep_level_values = true;
    float since_change = 0.0f;
    float next_change = -1.0f;
    float change_scale = 1.0f;
    bool precipitation_on = true;
    std::map<std::string, WeatherPalette> palettes;
    std::map<std::string, std::string> particle_styles;
    bool clouds_on = true;
    bool fog_on = true;
    bool wind_on = true;
    float rain_density = 0.45f;
    float rain_speed = 1.0f;
    float snow_density = 0.4f;
    float snow_speed = 1.0f;
    float splash_scale = 1.0f;
    float drop_scale = 1.0f;
    float precipitation_distance = 1200.0f;
    int32_t palette_index = -1;
    glm::vec3 tint{1.0f, 1.0f, 1.0f};
    float lightning_factor = 3.0f;
    int32_t rain_emitter = -1;
    int32_t snow_emitter = -1;
    std::mt19937 random{kSeed};
    // Lightning and precipitation state.
    float next_lightning = -1.0f;
    std::vector<glm::vec3> strikes;
    entt::entity precipitation_entity = entt::null;
    float thunder_volume = 1.0f;
    float thunder_delay = 0.6f;
    float lightning_scale = 1.0f;
    glm::vec3 lightning_color{1.0f, 1.0f, 1.0f};
    std::string sound;
    std::vector<std::string> sounds;
    ShelterGrid shelter;
};

} // namespace kx

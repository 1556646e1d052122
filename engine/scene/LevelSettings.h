#pragma once
// The level's settings from the custom properties of its glTF scene: sky, light, fog,
// post-processing, clouds, wind, ocean, time of day, weather and precipitation, followed by the
// gameplay settings (scene/GameplaySettings.h). Read once per level load, on the main thread;
// streaming cells, spawned models and avatars never read them.
//
// Keys follow the forgiving rules of the extras readers (scene/Extras.h): a key that is absent
// or of the wrong JSON type leaves its field as it is unless the key has a default of its own;
// nothing is logged.
#include <cstddef>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kx {

class Loader;

// Most colours a level's rain or dust colour list keeps.
constexpr size_t kMaxLevelColours = 256;

// Fills the loader's scene settings (its kx::WorldSettings and level texts) from the glTF
// scene's extras, key by key.
void ReadSceneSettings(Loader& loader, const nlohmann::json& extras);

// Empties `list`; when the key holds an array, appends (a, b, c) for every element that is an
// array of three or more numbers or booleans (the first three), in order, skipping other
// elements; at most `limit` colours.
void ReadColourList(const nlohmann::json& extras, const char* key, std::vector<glm::vec3>& list,
                    size_t limit = kMaxLevelColours);

// Parses JSON text held inside a level's key. False (and `out` null) for text that doesn't
// parse or that nests arrays and objects deeper than a glTF document may.
bool ParseLevelJson(std::string_view text, nlohmann::json& out);

} // namespace kx

#pragma once
// The sky's environment map: an HDRI picture, a physical sky rendered for the current sun, or a
// procedural three-colour gradient, with its nine irradiance coefficients. The map is rebuilt
// only when its cache key changes. The plain functions are shared with the Vulkan renderer.
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

class Sky;
struct WorldSettings;

namespace Environment {
// Direction of an equirectangular texel coordinate (v = 0 the zenith row, Y up).
glm::vec3 UVToDir(glm::vec2 uv);
} // namespace Environment

// Irradiance coefficients (order 0 to 2, irradiance / pi) of an RGB float picture.
void ProjectSh9(const float* rgb, int width, int height, glm::vec3 out[9]);
// The irradiance those coefficients give in a unit direction, never below 0.
glm::vec3 EvaluateSh9(const glm::vec3 coefficients[9], const glm::vec3& direction);
// The share of sunlight left after the atmosphere towards `to_sun`.
glm::vec3 SunTransmittance(const WorldSettings& settings, const glm::vec3& to_sun);
// The procedural sky's colour in a direction.
glm::vec3 ProceduralSkyColor(const WorldSettings& settings, const glm::vec3& direction);
// The procedural picture (256 x 128 RGB floats).
std::vector<float> ProceduralSkyPicture(const WorldSettings& settings);
// The sky's picture when no physical sky is drawn: the level's sky texture, or the procedural
// gradient (logging why) when there is none or it can't be read.
struct SkyPicture {
    std::vector<float> rgb;   // width x height RGB floats, row 0 the zenith
    int width = 0, height = 0;
    bool from_file = false;
};
SkyPicture LoadSkyPicture(const WorldSettings& settings);
// The key of everything that shapes the map.
std::string SkyCacheKey(const WorldSettings& settings, const glm::vec3& to_sun, const glm::vec3& sunIlluminance);

// Rebuilds the sky's map when its key changed; true when it was rebuilt this call. Needs the
// OpenGL context current.
bool UpdateSky(Sky& sky, const WorldSettings& settings, const glm::vec3& to_sun, const glm::vec3& sunIlluminance);

} // namespace kx

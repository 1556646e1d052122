#pragma once
// Baked light probes: a grid of probes, each nine spherical-harmonic RGB coefficients of the
// irradiance there (over pi) with its free distances towards the six axis directions, as the
// level's probe file and the streamed cells' grids give them; the light at a point and the
// irradiance arriving from a direction, the way the lit programs read them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

// A light-probe grid as the renderer uploads it: dimensions, origin, spacing and its texels,
// 9 x dims.x wide, one row a (y, z) pair (y fastest): each row holds nine tiles of dims.x
// texels, tile t of probe x at texel t x dims.x + x. Tiles 0 to 6 carry the probe's 27 floats
// (nine RGB coefficients of irradiance / pi, four floats a tile, the last one padded with 0),
// tile 7 its free distance towards -x, +x, -y, +y and tile 8 towards -z, +z.
struct ProbeGridData {
    glm::ivec3 dims{0};
    glm::vec3 origin{0.0f};
    float spacing = 0.0f;
    std::vector<glm::vec4> coefficients;
    bool Empty() const { return dims.x <= 0 || dims.y <= 0 || dims.z <= 0 || coefficients.empty(); }
    // Probes in the grid (x count x y count x z count); 0 for an empty grid.
    int ProbeCount() const { return Empty() ? 0 : dims.x * dims.y * dims.z; }
};

// The nine spherical-harmonic RGB coefficients of one point's light (band 0, then the three of
// band 1 in y, z, x order, then the five of band 2).
using ShCoefficients = std::array<glm::vec3, 9>;

struct LightProbes {
    // The coefficients at a point (engine axes): the eight probes around it blended by distance,
    // each weighted by how much of it the point sees (a probe behind a wall fades out over
    // 20 cm), or plainly by distance when none is seen. The point is held inside the grid. All
    // zero for a grid without probes or one whose texels don't cover its dimensions.
    static ShCoefficients Sample(const ProbeGridData& grid, const glm::vec3& point);
    // The irradiance arriving from around a unit direction (engine axes), never below 0.
    static glm::vec3 Irradiance(const ShCoefficients& coefficients, const glm::vec3& direction);
};

// A probe grid as its file holds it: probe (i, j, k) is number (k x y + j) x x + i, with nine RGB
// coefficients and six free distances (towards -x, +x, -y, +y, -z, +z) each.
struct LightProbeGrid {
    int32_t x = 0, y = 0, z = 0;
    glm::vec3 origin{0.0f};
    float spacing = 1.0f;
    std::vector<glm::vec3> coefficients;   // 9 a probe
    std::vector<float> free_distances;     // 6 a probe

    bool Empty() const { return x <= 0 || y <= 0 || z <= 0 || coefficients.empty(); }
    // The grid's light at a point (engine axes): clamped trilinear over the eight probes around
    // it, a probe whose free space ends more than 0.2 m short of the point left out; plain
    // trilinear when every one is. All zero for an empty grid.
    ShCoefficients Sample(const glm::vec3& point) const;
    // The texture layout: one row a (y, z) pair (row k x y + j) of nine tiles of x texels; tiles 0
    // to 6 the 27 coefficient floats, tile 7 the free distances -x, +x, -y, +y, tile 8 -z, +z.
    std::vector<glm::vec4> GpuCoefficients() const;
    // The grid in the renderers' upload form.
    ProbeGridData GpuData() const;
};

// Replaces the grid with the file's ("KXLP", version 1 or 2); on failure logs one warning and
// leaves the grid empty.
bool ReadLightProbes(LightProbeGrid& grid, const std::string& path);
// The renderers' reader: the file's grid in their upload form.
bool ReadLightProbeTexels(const std::string& path, ProbeGridData& out);
// The light arriving from a unit direction, per channel never below 0.
glm::vec3 EvaluateSh9(const ShCoefficients& coefficients, const glm::vec3& direction);

} // namespace kx

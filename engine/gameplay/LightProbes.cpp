/*
 * Samples a light-probe grid straight from its texture layout and evaluates the result for a
 * direction. Sample finds the cell around the point, asks Visibility how well each corner probe
 * sees it, and sums the tiles that Tile fetches; the nine coefficients it returns are what
 * Irradiance takes. Tile does no bounds check, so Sample tests the texel count before the first
 * fetch.
 */
#include "gameplay/LightProbes.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

namespace kx {

namespace {

constexpr int kCoefficientTiles = 7;   // 27 floats, four a tile
constexpr float kWallFade = 0.2f;      // metres

const glm::vec4& Tile(const ProbeGridData& grid, const glm::ivec3& probe, int tile) {
    const size_t row = static_cast<size_t>(probe.y) + static_cast<size_t>(probe.z) * static_cast<size_t>(grid.dims.y);
    const size_t width = static_cast<size_t>(grid.dims.x) * 9;
    return grid.coefficients[row * width + static_cast<size_t>(tile * grid.dims.x + probe.x)];
}

// How much of the probe the grid point g sees: per axis its free distance towards g less how far
// g lies from it along that axis, over 20 cm.
float Visibility(const ProbeGridData& grid, const glm::ivec3& probe, const glm::vec3& g) {
    const glm::vec4& free0 = Tile(grid, probe, 7);
    const glm::vec4& free1 = Tile(grid, probe, 8);
    // The sign of d picks the side to read: a point on the +x side of the probe uses the second
    // float of tile 7, one on the -x side the first.
    const glm::vec3 d = g - glm::vec3(probe);
    const glm::vec3 towards(d.x > 0.0f ? free0.y : free0.x, d.y > 0.0f ? free0.w : free0.z,
                            d.z > 0.0f ? free1.y : free1.x);
    float seen = 1.0f;
    for (int axis = 0; axis < 3; ++axis)
        seen *= std::clamp((towards[axis] - std::fabs(d[axis]) * grid.spacing) / kWallFade + 1.0f, 0.0f, 1.0f);
    return seen;
}

} // namespace

ShCoefficients LightProbes::Sample(const ProbeGridData& grid, const glm::vec3& point) {
    ShCoefficients out{};
    if (grid.Empty() ||
        grid.coefficients.size() < static_cast<size_t>(grid.dims.x) * 9 * static_cast<size_t>(grid.dims.y) *
                                       static_cast<size_t>(grid.dims.z))
        return out;
    const glm::ivec3 last = grid.dims - 1;
    // The spacing of a default ProbeGridData is 0, so the lower bound avoids a division by zero.
    glm::vec3 g = (point - grid.origin) / std::max(grid.spacing, 1e-4f);
    for (int axis = 0; axis < 3; ++axis)
        g[axis] = std::isfinite(g[axis]) ? std::clamp(g[axis], 0.0f, static_cast<float>(last[axis])) : 0.0f;
    const glm::ivec3 base = glm::min(glm::ivec3(glm::floor(g)), last);
    const glm::vec3 t = g - glm::vec3(base);

    glm::vec4 sum[kCoefficientTiles];
    float total = 0.0f;
    for (int pass = 0; pass < 2 && !(total > 1e-6f); ++pass) {
        std::fill(std::begin(sum), std::end(sum), glm::vec4(0.0f));
        total = 0.0f;
        for (int corner = 0; corner < 8; ++corner) {
            const glm::ivec3 o(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
            const glm::ivec3 probe = glm::min(base + o, last);
            float w = 1.0f;
            for (int axis = 0; axis < 3; ++axis) w *= o[axis] ? t[axis] : 1.0f - t[axis];
            if (pass == 0) w *= Visibility(grid, probe, g);
            if (!(w > 0.0f)) continue;
            // Whole tiles can be blended before they are unpacked because all floats of a probe
            // share one weight.
            for (int k = 0; k < kCoefficientTiles; ++k) sum[k] += Tile(grid, probe, k) * w;
            total += w;
        }
    }
    if (!(total > 1e-6f)) return out;
    float f[kCoefficientTiles * 4];
    for (int k = 0; k < kCoefficientTiles; ++k)
        for (int c = 0; c < 4; ++c) f[k * 4 + c] = sum[k][c] / total;
    // Coefficients straddle tiles: number 1 is f[3] to f[5], the last float of tile 0 and the
    // first two of tile 1. f[27] is the padding and is dropped.
    for (int k = 0; k < 9; ++k) out[static_cast<size_t>(k)] = glm::vec3(f[k * 3], f[k * 3 + 1], f[k * 3 + 2]);
    return out;
}

glm::vec3 LightProbes::Irradiance(const ShCoefficients& c, const glm::vec3& d) {
    const glm::vec3 e = c[0] * 0.282095f + 0.488603f * (c[1] * d.y + c[2] * d.z + c[3] * d.x) +
                        1.092548f * (c[4] * (d.x * d.y) + c[5] * (d.y * d.z) + c[7] * (d.x * d.z)) +
                        c[6] * (0.315392f * (3.0f * d.z * d.z - 1.0f)) + c[8] * (0.546274f * (d.x * d.x - d.y * d.y));
    // Bands 1 and 2 can be negative and outweigh band 0: with c[0] = 1, c[2] = -1 and the rest 0,
    // the direction +z gives 0.282 - 0.489, which is held at 0.
    return glm::max(e, glm::vec3(0.0f));
}

} // namespace kx

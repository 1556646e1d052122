// The light-probe grid file ("KXLP"): its reader, the CPU twin of the shaders' sampling and the
// grid's texture layout.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <glm/common.hpp>

#include "base/Log.h"
#include "gameplay/LightProbes.h"

namespace kx {

namespace {

// Loads light-probe grids, samples them on the CPU and lays them out for upload. ReadLightProbes
// fills a LightProbeGrid from the file; Sample then blends its probes at a point, while GpuData
// and GpuCoefficients rearrange the same arrays into the tiled texels of a ProbeGridData.
// ReadLightProbeTexels joins reading and layout in one step. The grid's methods index its arrays
// by x, y and z without further checks, so these must agree with the array sizes.
constexpr float kOpenFreeDistance = 10000.0f;   // version 1 files: nothing blocks
constexpr float kWallFade = 0.2f;               // metres
constexpr size_t kCoefficientBytes = 9 * 3 * 4;
constexpr size_t kFreeBytes = 6 * 4;

struct ProbeHeader {
    char magic[4];
    uint32_t version;
    int32_t dims[3];
    float origin[3];
    float spacing;
};
static_assert(sizeof(ProbeHeader) == 36);

// The spacing test is written as > 0 so that a NaN fails too; Sample divides by this value.
bool HeaderAccepted(const ProbeHeader& h) {
    return std::memcmp(h.magic, "KXLP", 4) == 0 && (h.version == 1 || h.version == 2) && h.dims[0] >= 1 &&
           h.dims[1] >= 1 && h.dims[2] >= 1 && h.spacing > 0.0f;
}

// The probe count when the file can hold that many coefficients; 0 when it can't.
uint64_t ProbeCountHeld(const ProbeHeader& h, uint64_t fileSize) {
    const uint64_t n = uint64_t(h.dims[0]) * uint64_t(h.dims[1]) * uint64_t(h.dims[2]);
    // The size test comes first because the unsigned subtraction would wrap for a file shorter
    // than the header. Dividing the remainder keeps n * 108 from overflowing. A 2 x 2 x 2 grid has
    // 8 probes and needs 864 bytes after the header's 36.
    if (fileSize < sizeof(ProbeHeader) || n > (fileSize - sizeof(ProbeHeader)) / kCoefficientBytes) return 0;
    return n;
}

} // namespace

bool ReadLightProbes(LightProbeGrid& grid, const std::string& path) {
    grid = LightProbeGrid{};
    std::ifstream in(path, std::ios::binary);
    ProbeHeader h{};
    if (!in.read(reinterpret_cast<char*>(&h), sizeof(h)) || !HeaderAccepted(h)) {
        Log(LogLevel::Warn, "Could not read light probes %s", path.c_str());
        return false;
    }
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    const uint64_t n = ec ? 0 : ProbeCountHeld(h, size);
    if (n == 0) {
        Log(LogLevel::Warn, "Light probes %s are truncated", path.c_str());
        return false;
    }
    // Allocated only after n was checked against the real file size, which bounds the memory a
    // header can ask for. The distances start at the open value, and version 1 files keep it
    // because they carry none.
    std::vector<glm::vec3> coefficients(n * 9);
    std::vector<float> free(n * 6, kOpenFreeDistance);
    const bool coefficientsRead = bool(in.read(reinterpret_cast<char*>(coefficients.data()),
                                               static_cast<std::streamsize>(n * kCoefficientBytes)));
    const bool freeRead = h.version == 1 || (coefficientsRead && size - sizeof(ProbeHeader) - n * kCoefficientBytes >=
                                                                     n * kFreeBytes &&
                                             in.read(reinterpret_cast<char*>(free.data()),
                                                     static_cast<std::streamsize>(n * kFreeBytes)));
    if (!coefficientsRead || !freeRead) {
        Log(LogLevel::Warn, "Light probes %s are truncated", path.c_str());
        return false;
    }
    grid.x = h.dims[0];
    grid.y = h.dims[1];
    grid.z = h.dims[2];
    grid.origin = glm::vec3(h.origin[0], h.origin[1], h.origin[2]);
    grid.spacing = h.spacing;
    grid.coefficients = std::move(coefficients);
    grid.free_distances = std::move(free);
    return true;
}

bool ReadLightProbeTexels(const std::string& path, ProbeGridData& out) {
    LightProbeGrid grid;
    if (!ReadLightProbes(grid, path)) return false;
    out = grid.GpuData();
    return true;
}

ShCoefficients LightProbeGrid::Sample(const glm::vec3& point) const {
    ShCoefficients out{};
    if (Empty()) return out;
    const glm::ivec3 dims(x, y, z), last = dims - 1;
    glm::vec3 g = (point - origin) / spacing;
    // A point outside takes the light at the grid's edge; a NaN or infinite coordinate falls back
    // to index 0.
    for (int a = 0; a < 3; ++a) g[a] = std::isfinite(g[a]) ? std::clamp(g[a], 0.0f, float(last[a])) : 0.0f;
    const glm::ivec3 i0 = glm::min(glm::ivec3(glm::floor(g)), last);
    // At the far edge both corners are the same probe and t is 0, so an axis with a single probe
    // works as well.
    const glm::ivec3 i1 = glm::min(i0 + 1, last);
    const glm::vec3 t = g - glm::vec3(i0);
    float total = 0.0f;
    // Pass 0 weighs by distance and visibility. Pass 1 runs only when that left next to no weight,
    // and drops the visibility factor; the sums restart from zero.
    for (int pass = 0; pass < 2 && !(total > 1e-6f); ++pass) {
        out = ShCoefficients{};
        total = 0.0f;
        for (int corner = 0; corner < 8; ++corner) {
            glm::ivec3 c;
            float w = 1.0f;
            for (int a = 0; a < 3; ++a) {
                const bool high = (corner >> a) & 1;
                c[a] = high ? i1[a] : i0[a];
                w *= high ? t[a] : 1.0f - t[a];
            }
            const size_t probe = (size_t(c.z) * size_t(y) + size_t(c.y)) * size_t(x) + size_t(c.x);
            for (int a = 0; a < 3 && pass == 0; ++a) {
                const float d = g[a] - float(c[a]);
                const float free = free_distances[probe * 6 + size_t(a * 2 + (d > 0.0f ? 1 : 0))];
                // Full weight while the free distance reaches the point, none from 0.2 m beyond
                // it: 0.5 m free and a point 0.6 m away give a factor of 0.5.
                w *= std::clamp((free - std::fabs(d) * spacing) / kWallFade + 1.0f, 0.0f, 1.0f);
            }
            if (!(w > 0.0f)) continue;
            for (size_t k = 0; k < 9; ++k) out[k] += coefficients[probe * 9 + k] * w;
            total += w;
        }
    }
    if (!(total > 1e-6f)) return ShCoefficients{};
    // Dividing by the weight actually gathered keeps hidden probes from darkening the result.
    for (glm::vec3& c : out) c /= total;
    return out;
}

std::vector<glm::vec4> LightProbeGrid::GpuCoefficients() const {
    if (Empty()) return {};
    const size_t width = size_t(x) * 9;
    std::vector<glm::vec4> texels(width * size_t(y) * size_t(z), glm::vec4(0.0f));
    for (int32_t k = 0; k < z; ++k)
        for (int32_t j = 0; j < y; ++j)
            for (int32_t i = 0; i < x; ++i) {
                const size_t probe = (size_t(k) * size_t(y) + size_t(j)) * size_t(x) + size_t(i);
                const size_t row = size_t(k) * size_t(y) + size_t(j);
                float f[28] = {};
                // Takes the nine vec3 as 27 packed floats; the 28th stays 0 and pads tile 6.
                std::memcpy(f, &coefficients[probe * 9], 27 * sizeof(float));
                // Points at this probe's texel in tile 0; each further tile lies x texels on. With
                // x = 4 and i = 2, tile 3 is texel 14 of the row's 36.
                glm::vec4* at = &texels[row * width + size_t(i)];
                for (int tile = 0; tile < 7; ++tile)
                    at[size_t(tile) * size_t(x)] = glm::vec4(f[tile * 4], f[tile * 4 + 1], f[tile * 4 + 2], f[tile * 4 + 3]);
                const float* fd = &free_distances[probe * 6];
                at[7 * size_t(x)] = glm::vec4(fd[0], fd[1], fd[2], fd[3]);
                at[8 * size_t(x)] = glm::vec4(fd[4], fd[5], 0.0f, 0.0f);
            }
    return texels;
}

ProbeGridData LightProbeGrid::GpuData() const {
    ProbeGridData data;
    if (Empty()) return data;
    data.dims = glm::ivec3(x, y, z);
    data.origin = origin;
    data.spacing = spacing;
    data.coefficients = GpuCoefficients();
    return data;
}

glm::vec3 EvaluateSh9(const ShCoefficients& coefficients, const glm::vec3& direction) {
    return LightProbes::Irradiance(coefficients, direction);
}

} // namespace kx

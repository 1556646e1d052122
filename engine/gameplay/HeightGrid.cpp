// The baked height grid: its file (a 36-byte header, then 16-bit samples row by row) and the
// height and normal queries over it.
#include "gameplay/HeightGrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dist/Mods.h"

namespace kx {

namespace {

constexpr uint16_t kHole = 65535;
constexpr int32_t kMinSide = 2;
constexpr int32_t kMaxSide = 16384;
constexpr float kMinWeight = 0.0001f;

struct HeightHeader {
    char magic[4];
    int32_t version, width, depth;
    float origin_x, origin_y, spacing, offset, scale;
};
static_assert(sizeof(HeightHeader) == 36);

bool HeaderAccepted(const HeightHeader& h) {
    return std::memcmp(h.magic, "KXHT", 4) == 0 && h.version == 1 && h.width >= kMinSide && h.width <= kMaxSide &&
           h.depth >= kMinSide && h.depth <= kMaxSide && h.spacing > 0.0f;
}

std::string HeightsPathOf(const std::string& level_path) {
    std::filesystem::path path(level_path);
    path.replace_extension(".heights");
    return ResolveGamePath(path).string();
}

} // namespace

bool ReadHeights(HeightGrid& grid, const std::string& level_path) {
    grid = HeightGrid{};
    if (level_path.empty()) return false;
    const std::string path = HeightsPathOf(level_path);
    std::ifstream in(path, std::ios::binary);
    HeightHeader h{};
    if (!in.read(reinterpret_cast<char*>(&h), sizeof(h)) || !HeaderAccepted(h)) return false;
    // The sides are at most 16384 each, so the sample count fits; what the file holds is checked
    // before the samples are allocated.
    const uint64_t count = uint64_t(h.width) * uint64_t(h.depth);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size < sizeof(HeightHeader) + count * 2) return false;
    std::vector<uint16_t> samples(count);
    if (!in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(count * 2))) return false;
    grid.path = path;
    grid.width = h.width;
    grid.depth = h.depth;
    grid.origin_x = h.origin_x;
    grid.origin_y = h.origin_y;
    grid.spacing = h.spacing;
    grid.offset = h.offset;
    grid.scale = h.scale;
    grid.samples = std::move(samples);
    return true;
}

bool HeightGrid::Sample(float x, float y, float& height) const {
    if (width <= 0) return false;
    const float u = (x - origin_x) / spacing, v = (y - origin_y) / spacing;
    if (!(u >= 0.0f && u <= float(width - 1) && v >= 0.0f && v <= float(depth - 1))) return false;
    const int32_t i = std::min(width - 2, static_cast<int32_t>(std::floor(u)));
    const int32_t j = std::min(depth - 2, static_cast<int32_t>(std::floor(v)));
    const float fu = u - float(i), fv = v - float(j);
    const int32_t corner[4][2] = {{i, j}, {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
    const float weight[4] = {(1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv};
    float sum = 0.0f, total = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const uint16_t s = samples[size_t(corner[k][1]) * size_t(width) + size_t(corner[k][0])];
        if (s == kHole) continue;
        sum += weight[k] * (float(s) * scale + offset);
        total += weight[k];
    }
    if (total < kMinWeight) return false;
    height = sum / total;
    return true;
}

namespace {

// The slope along one axis from the neighbours on either side: central where both are found,
// one-sided at an edge or a hole, flat when neither is.
float Slope(bool lowFound, float low, bool highFound, float high, float h0, float d) {
    if (lowFound && highFound) return (high - low) / (2.0f * d);
    if (highFound) return (high - h0) / d;
    if (lowFound) return (h0 - low) / d;
    return 0.0f;
}

} // namespace

bool HeightGrid::NormalAt(float x, float y, glm::vec3& normal) const {
    float h0 = 0.0f;
    if (!Sample(x, y, h0)) return false;
    const float d = spacing;
    float xl = 0, xh = 0, yl = 0, yh = 0;
    const bool fxl = Sample(x - d, y, xl), fxh = Sample(x + d, y, xh);
    const bool fyl = Sample(x, y - d, yl), fyh = Sample(x, y + d, yh);
    const float sx = Slope(fxl, xl, fxh, xh, h0, d), sy = Slope(fyl, yl, fyh, yh, h0, d);
    normal = glm::vec3(-sx, -sy, 1.0f) / std::sqrt(sx * sx + sy * sy + 1.0f);
    return true;
}

} // namespace kx

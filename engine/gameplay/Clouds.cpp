#include "gameplay/Clouds.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "render/Texture.h"

namespace kx {

namespace {

constexpr int kSide = Clouds::kNoiseSide;
constexpr size_t kTexels = static_cast<size_t>(kSide) * kSide;

// A lattice coordinate (or the seed) spread over the whole word.
uint32_t HashWord(uint32_t x) { return x * 1664525u + 1013904223u; }

// The lattice value at hashed coordinates, in [0, 1).
float LatticeValue(uint32_t hx, uint32_t hy, uint32_t seedWord) {
    const uint32_t v = hx + seedWord * hy;
    const uint32_t w = hy + seedWord * v;
    const uint32_t u = seedWord + v * w;
    const uint32_t h = (v ^ (v >> 16)) + (u ^ (u >> 16)) * (w ^ (w >> 16));
    return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

int Wrap(int i, int n) { return ((i % n) + n) % n; }

uint8_t RoundByte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(255.0f * v), 0L, 255L)); }

std::vector<uint8_t> BuildNoiseImage() {
    const std::vector<float> cover = Clouds::NoiseLayer({4, 8, 16, 32, 64}, 11, false);
    const std::vector<float> green = Clouds::NoiseLayer({16, 32, 64}, 37, true);
    const std::vector<float> blue = Clouds::NoiseLayer({8, 16, 32, 64}, 71, true);
    std::vector<uint8_t> image(kTexels * 4);
    for (size_t i = 0; i < kTexels; ++i) {
        const long c16 = std::clamp(std::lround(65535.0f * cover[i]), 0L, 65535L);
        image[i * 4 + 0] = static_cast<uint8_t>(c16 >> 8);
        image[i * 4 + 1] = RoundByte(green[i]);
        image[i * 4 + 2] = RoundByte(blue[i]);
        image[i * 4 + 3] = static_cast<uint8_t>(c16 & 255);
    }
    return image;
}

} // namespace

std::array<glm::vec4, 6> Clouds::Evaluate(const WorldSettings&, bool, uint64_t) { return {}; }

void Clouds::Update(float) {}

int CloudModeFor(const WorldSettings&, bool) { return 0; }

float Clouds::CoverAt(const WorldSettings&, float, float) { return 0.0f; }

float Clouds::CirrusCoverAt(const WorldSettings&, float, float) { return 0.0f; }

float Clouds::ShadowAt(const WorldSettings&, const glm::vec3&, const glm::vec3&) { return 1.0f; }

float Clouds::ValueNoise(int px, int py, int cells, uint32_t seed) {
    const float cellSize = static_cast<float>(kSide) / static_cast<float>(cells);
    const float gx = (static_cast<float>(px) + 0.5f) / cellSize, gy = (static_cast<float>(py) + 0.5f) / cellSize;
    const int ix = static_cast<int>(std::floor(gx)), iy = static_cast<int>(std::floor(gy));
    const float fx = gx - static_cast<float>(ix), fy = gy - static_cast<float>(iy);
    const uint32_t hx0 = HashWord(static_cast<uint32_t>(Wrap(ix, cells)));
    const uint32_t hx1 = HashWord(static_cast<uint32_t>(Wrap(ix + 1, cells)));
    const uint32_t hy0 = HashWord(static_cast<uint32_t>(Wrap(iy, cells)));
    const uint32_t hy1 = HashWord(static_cast<uint32_t>(Wrap(iy + 1, cells)));
    const uint32_t seedWord = HashWord(seed);
    const float sx = fx * fx * (3.0f - 2.0f * fx), sy = fy * fy * (3.0f - 2.0f * fy);
    const float n00 = LatticeValue(hx0, hy0, seedWord), n10 = LatticeValue(hx1, hy0, seedWord);
    const float n01 = LatticeValue(hx0, hy1, seedWord), n11 = LatticeValue(hx1, hy1, seedWord);
    const float a = n00 + (n10 - n00) * sx;
    const float b = n01 + (n11 - n01) * sx;
    return a + (b - a) * sy;
}

std::vector<float> Clouds::NoiseLayer(const std::vector<int>& cells, uint32_t seed, bool ridged) {
    std::vector<float> raw(kTexels, 0.0f);
    float weightSum = 0.0f;
    for (size_t k = 0; k < cells.size(); ++k) weightSum += std::pow(0.5f, static_cast<float>(k));
    for (int row = 0; row < kSide; ++row)
        for (int column = 0; column < kSide; ++column) {
            float sum = 0.0f;
            for (size_t k = 0; k < cells.size(); ++k) {
                const float g = ValueNoise(column, row, cells[k], seed + static_cast<uint32_t>(k));
                sum += (ridged ? 1.0f - std::fabs(2.0f * g - 1.0f) : g) * std::pow(0.5f, static_cast<float>(k));
            }
            raw[static_cast<size_t>(row) * kSide + column] = sum / weightSum;
        }
    // Equalised: every layer spreads evenly over 0..1, so a cover of c leaves a share c of the
    // texels above 1 - c.
    std::vector<uint32_t> order(kTexels);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return raw[a] < raw[b]; });
    std::vector<float> layer(kTexels);
    for (size_t k = 0; k < kTexels; ++k)
        layer[order[k]] = (static_cast<float>(k) + 0.5f) / static_cast<float>(kTexels);
    return layer;
}

const std::vector<uint8_t>& Clouds::NoiseImage() {
    static const std::vector<uint8_t> image = BuildNoiseImage();
    return image;
}

std::shared_ptr<Texture> Clouds::NoiseTexture() {
    return Texture::FromRgba8(NoiseImage().data(), kSide, kSide, false);
}

glm::vec3 Clouds::SampleNoise(float u, float v) {
    const std::vector<uint8_t>& image = NoiseImage();
    const float fx = (u - std::floor(u)) * kSide - 0.5f, fy = (v - std::floor(v)) * kSide - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    const float tx = fx - x0f, ty = fy - y0f;
    const int x0 = static_cast<int>(x0f), y0 = static_cast<int>(y0f);
    auto texel = [&](int x, int y) {
        const uint8_t* p = &image[(static_cast<size_t>(Wrap(y, kSide)) * kSide + Wrap(x, kSide)) * 4];
        return glm::vec3((p[0] * 256.0f + p[3]) / 65535.0f, p[1] / 255.0f, p[2] / 255.0f);
    };
    const glm::vec3 top = texel(x0, y0) * (1.0f - tx) + texel(x0 + 1, y0) * tx;
    const glm::vec3 bottom = texel(x0, y0 + 1) * (1.0f - tx) + texel(x0 + 1, y0 + 1) * tx;
    return top * (1.0f - ty) + bottom * ty;
}

} // namespace kx

#include "gameplay/Clouds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

#include "base/JobPool.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"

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

// t clamped to 0..1 through the smoothstep curve, as the programs' smoothstep.
float Smooth01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The unit direction of the cloud wind; along +x when there is none.
glm::vec2 WindDirection(const glm::vec2& wind) {
    const float lengthSquared = wind.x * wind.x + wind.y * wind.y;
    return lengthSquared > 1e-6f ? wind / std::sqrt(lengthSquared) : glm::vec2(1.0f, 0.0f);
}

struct CloudKinds {
    float storm = 0.0f, stratus = 0.0f, altocumulus = 0.0f;
};

// The weights of the cumulus layer's kinds; none of them is plain cumulus. The automatic type
// reads overcast cover as stratus, a thin high layer as altocumulus and tall towers as a storm.
CloudKinds KindWeights(const WorldSettings& w) {
    switch (static_cast<CloudType>(std::clamp(static_cast<int>(w.cloud_type), 0, 4))) {
    case CloudType::Cumulus: return {};
    case CloudType::Stratus: return {0.0f, 1.0f, 0.0f};
    case CloudType::Cumulonimbus: return {1.0f, 0.0f, 0.0f};
    case CloudType::Altocumulus: return {0.0f, 0.0f, 1.0f};
    case CloudType::Auto: break;
    }
    const float towersSpan = 2.2f - 1.4f;   // in single precision, as the programs take it
    CloudKinds k;
    k.storm = Smooth01((w.cloud_towers - 1.4f) / towersSpan);
    k.stratus = Smooth01((w.cloud_cover - 0.85f) * 4.0f) * (1.0f - k.storm);
    k.altocumulus = (1.0f - Smooth01((w.cloud_thickness - 900.0f) / 600.0f)) *
                    Smooth01((w.cloud_altitude - 2800.0f) / 1000.0f) * (1.0f - k.storm) * (1.0f - k.stratus);
    return k;
}

// Takes one span off a drift component past it, towards zero: four whole repeats of the noise.
void WrapDrift(glm::vec2& drift, float span) {
    for (int i = 0; i < 2; ++i) {
        if (drift[i] > span) drift[i] -= span;
        else if (drift[i] < -span) drift[i] += span;
    }
}

uint8_t RoundByte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(255.0f * v), 0L, 255L)); }

// The four texels a sample at (u, v) blends, as linear filtering with repeat takes them: their
// columns and rows wrapped into the image, and the blend's weights towards the second of each.
struct Footprint {
    int x0, x1, y0, y1;
    float tx, ty;
};

Footprint FootprintAt(float u, float v) {
    const float fx = (u - std::floor(u)) * kSide - 0.5f, fy = (v - std::floor(v)) * kSide - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    const int x0 = static_cast<int>(x0f), y0 = static_cast<int>(y0f);
    // The side is a power of two, so the positive remainder is the low bits.
    static_assert((kSide & (kSide - 1)) == 0);
    constexpr int kMask = kSide - 1;
    return {x0 & kMask, (x0 + 1) & kMask, y0 & kMask, (y0 + 1) & kMask, fx - x0f, fy - y0f};
}

// The 16-bit cover value of a texel: red its high byte, alpha its low one.
float Cover16(const uint8_t* texel) { return (texel[0] * 256.0f + texel[3]) / 65535.0f; }

// The cover channel alone at (u, v), as SampleNoise blends it.
float SampleCover(float u, float v) {
    const Footprint f = FootprintAt(u, v);
    const uint8_t* image = Clouds::NoiseImage().data();
    auto cover = [&](int x, int y) { return Cover16(&image[(static_cast<size_t>(y) * kSide + static_cast<size_t>(x)) * 4]); };
    const float top = cover(f.x0, f.y0) * (1.0f - f.tx) + cover(f.x1, f.y0) * f.tx;
    const float bottom = cover(f.x0, f.y1) * (1.0f - f.tx) + cover(f.x1, f.y1) * f.tx;
    return top * (1.0f - f.ty) + bottom * f.ty;
}

// The cumulus cover and the inverse of its noise's repeat, as the programs' vectors hold them.
float CumulusCover(const WorldSettings& w) { return std::clamp(w.cloud_cover, 0.0f, 1.3f); }
float CumulusInverseRepeat(const WorldSettings& w) { return 1.0f / (std::max(0.01f, w.cloud_scale) * 8000.0f); }

} // namespace

std::vector<uint8_t> Clouds::BuildNoiseImage() {
    std::array<std::vector<float>, 3> layers = {RawLayer({4, 8, 16, 32, 64}, 11, false), RawLayer({16, 32, 64}, 37, true),
                                                RawLayer({8, 16, 32, 64}, 71, true)};
    JobPool::ParallelFor(layers.size(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) layers[i] = Equalised(layers[i]);
    });
    const std::vector<float>& cover = layers[0];
    const std::vector<float>& green = layers[1];
    const std::vector<float>& blue = layers[2];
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


std::array<glm::vec4, 6> Clouds::Evaluate(const WorldSettings& level, bool lean, uint64_t frame, int textureIndex) {
    const WorldSettings& w = level;
    const glm::vec2 way = WindDirection(w.cloud_wind);
    const CloudKinds kinds = KindWeights(w);
    return {
        glm::vec4(CumulusCover(w), w.cloud_altitude, std::max(w.cloud_thickness, 10.0f),
                  std::max(0.0f, w.cloud_density) * 0.02f),
        glm::vec4(w.cloud_drift.x, w.cloud_drift.y, static_cast<float>(CloudModeFor(w, lean)),
                  CumulusInverseRepeat(w)),
        glm::vec4(static_cast<float>(frame % 64), std::clamp(w.cloud_shadows, 0.0f, 1.0f),
                  std::clamp(w.cloud_detail, 0.0f, 1.0f), static_cast<float>(textureIndex)),
        glm::vec4(std::clamp(w.cirrus_cover, 0.0f, 1.0f), std::max(w.cirrus_altitude, 100.0f),
                  1.0f / (std::max(0.01f, w.cirrus_scale) * 24000.0f), std::clamp(w.cirrus_shadows, 0.0f, 1.0f)),
        glm::vec4(w.cirrus_drift.x, w.cirrus_drift.y, way.x, way.y),
        glm::vec4(kinds.storm, kinds.stratus, kinds.altocumulus, 0.0f),
    };
}

void Clouds::Update(WorldSettings& level, float dt) {
    if (level.cirrus_cover > 0.0f) {
        level.cirrus_drift += level.cloud_wind * level.cirrus_speed * dt;
        WrapDrift(level.cirrus_drift, std::max(0.01f, level.cirrus_scale) * 24000.0f * 4.0f);
    }
    if (level.clouds != CloudMode::None) {
        level.cloud_drift += level.cloud_wind * dt;
        WrapDrift(level.cloud_drift, std::max(0.01f, level.cloud_scale) * 8000.0f * 4.0f);
    }
}

int CloudModeFor(const WorldSettings& level, bool lean) {
    const int mode = std::clamp(static_cast<int>(level.clouds), 0, 2);
    if (mode == 0 || level.cloud_cover <= 0.0f) return 0;
    return lean ? 2 : mode;
}

float Clouds::CoverAt(const WorldSettings& level, float x, float z) {
    const float inverseRepeat = CumulusInverseRepeat(level);
    const float n = SampleCover((x + level.cloud_drift.x) * inverseRepeat, (z + level.cloud_drift.y) * inverseRepeat);
    return Smooth01((n - (1.0f - CumulusCover(level))) / 0.3f);
}

float Clouds::CirrusCoverAt(const WorldSettings& level, float x, float z) {
    const std::array<glm::vec4, 6> u = Evaluate(level, false, 0, 0);
    const float cover = u[3].x;
    if (cover <= 0.0f) return 0.0f;
    // The noise turned to the wind: stretched along it, fine across it.
    const glm::vec2 q = glm::vec2(x, z) + glm::vec2(u[4].x, u[4].y);
    const glm::vec2 d(u[4].z, u[4].w);
    const glm::vec2 r = glm::vec2(q.x * d.x + q.y * d.y, -q.x * d.y + q.y * d.x) * u[3].z;
    const glm::vec3 a = SampleNoise(0.3f * r.x, r.y);
    const glm::vec3 b = SampleNoise(0.9f * r.x + 0.37f, 3.5f * r.y + 0.61f);
    const glm::vec3 c = SampleNoise(1.6f * r.x + 0.71f, 11.0f * r.y + 0.13f);
    const float n = 0.58f * a.x + 0.22f * b.y + 0.2f * c.z;
    const float e0 = 0.95f - cover, e1 = 1.45f - cover;
    return Smooth01((n - e0) / (e1 - e0)) * (0.2f + 0.35f * b.z + 0.45f * c.z * c.z);
}

float Clouds::ShadowAt(const WorldSettings& level, const glm::vec3& p, const glm::vec3& towards_sun) {
    const glm::vec3& l = towards_sun;
    if (l.y <= 0.02f) return 1.0f;
    const std::array<glm::vec4, 6> u = Evaluate(level, false, 0, 0);
    float s = 1.0f;
    const float mid = u[0].y + 0.25f * u[0].z;
    if (CloudModeFor(level, false) != 0 && p.y <= mid) {
        const glm::vec3 q = p + l * ((mid - p.y) / l.y);
        const float tau = CoverAt(level, q.x, q.z) * u[0].z * u[0].w * 0.6f;
        s = 1.0f + (std::exp(-tau) - 1.0f) * u[2].y;
    }
    if (u[3].x > 0.0f && p.y < u[3].y) {
        const glm::vec3 q = p + l * ((u[3].y - p.y) / l.y);
        s *= 1.0f - CirrusCoverAt(level, q.x, q.z) * u[3].w;
    }
    return s;
}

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

std::vector<float> Clouds::RawLayer(const std::vector<int>& cells, uint32_t seed, bool ridged) {
    std::vector<float> raw(kTexels, 0.0f);
    float weightSum = 0.0f;
    for (size_t k = 0; k < cells.size(); ++k) weightSum += std::pow(0.5f, static_cast<float>(k));
    // Rows on the job pool: each texel is its own sum, so the image is the same on any count of threads.
    JobPool::ParallelFor(kSide, 8, [&](uint64_t begin, uint64_t end) {
        for (int row = static_cast<int>(begin); row < static_cast<int>(end); ++row)
            for (int column = 0; column < kSide; ++column) {
                float sum = 0.0f;
                for (size_t k = 0; k < cells.size(); ++k) {
                    const float g = ValueNoise(column, row, cells[k], seed + static_cast<uint32_t>(k));
                    sum += (ridged ? 1.0f - std::fabs(2.0f * g - 1.0f) : g) * std::pow(0.5f, static_cast<float>(k));
                }
                raw[static_cast<size_t>(row) * kSide + column] = sum / weightSum;
            }
    });
    return raw;
}

// Equalised: every layer spreads evenly over 0..1, so a cover of c leaves a share c of the texels
// above 1 - c. The sums are ranked with ties kept in texel order: each key is the sum's bits (the
// sums are at least 0, so their bits rank as they do) above the texel's index.
std::vector<float> Clouds::Equalised(const std::vector<float>& raw) {
    std::vector<uint64_t> keys(kTexels);
    for (size_t i = 0; i < kTexels; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &raw[i], sizeof bits);
        keys[i] = (uint64_t(bits) << 32) | i;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<float> layer(kTexels);
    for (size_t k = 0; k < kTexels; ++k)
        layer[keys[k] & 0xffffffffu] = (static_cast<float>(k) + 0.5f) / static_cast<float>(kTexels);
    return layer;
}

std::vector<float> Clouds::NoiseLayer(const std::vector<int>& cells, uint32_t seed, bool ridged) {
    return Equalised(RawLayer(cells, seed, ridged));
}

const std::vector<uint8_t>& Clouds::NoiseImage() {
    static const std::vector<uint8_t> image = BuildNoiseImage();
    return image;
}

std::shared_ptr<Texture> Clouds::NoiseTexture() {
    return Texture::FromRgba8(NoiseImage().data(), kSide, kSide, false);
}

glm::vec3 Clouds::SampleNoise(float u, float v) {
    const Footprint f = FootprintAt(u, v);
    const uint8_t* image = NoiseImage().data();
    auto texel = [&](int x, int y) {
        const uint8_t* p = &image[(static_cast<size_t>(y) * kSide + static_cast<size_t>(x)) * 4];
        return glm::vec3(Cover16(p), p[1] / 255.0f, p[2] / 255.0f);
    };
    const glm::vec3 top = texel(f.x0, f.y0) * (1.0f - f.tx) + texel(f.x1, f.y0) * f.tx;
    const glm::vec3 bottom = texel(f.x0, f.y1) * (1.0f - f.tx) + texel(f.x1, f.y1) * f.tx;
    return top * (1.0f - f.ty) + bottom * f.ty;
}

} // namespace kx

#pragma once
// The virtual texture's geometry and bookkeeping rules for blended terrain: page sizes, the pool's
// size, page keys and parents, the windows round the camera, which decals may be baked into the
// pages, and the header the scene shaders read (rvt.glsl). The pool, the bake pass and the
// request read-back are the renderer's (VkRenderer::UpdateVt).
#include <array>
#include <cstdint>

#include <glm/mat4x4.hpp>

namespace kx::vk::vt {

constexpr int kLevels = 14;
constexpr int kPageTexels = 128, kPayload = 120, kBorder = 4;
constexpr int kWindow = 64;                       // pages across a level's window
constexpr int kMaxBakedDecals = 512, kNewDecalsPerFrame = 16;
constexpr uint32_t kHeaderWords = 64;
constexpr uint32_t kTableWords = kLevels * kWindow * kWindow;   // 57,344
constexpr uint32_t kRequestOffset = 229632, kRequestBytes = 7168, kBufferBytes = 236800;

// The level-0 page size in metres from the setting: at least 0.05 m.
float PageSize(float setting);

// The pool's physical pages and how many lie across each atlas image.
struct Pool {
    uint32_t pages = 0, across = 0;
};
Pool PoolSize(int32_t setting, uint32_t max_image_dimension);

// A page coordinate's parent one level up: floor(x / 2).
int64_t Parent(int64_t x);
// The key of page (x, z) of a level: level in bits 60-63, x and z as signed 30-bit fields.
uint64_t PageKey(int level, int64_t x, int64_t z);
// A level's window's first page along an axis round the camera's coordinate.
int64_t WindowOrigin(double camera, float page_size);

// Whether a decal under its world matrix lies flat enough to be baked into the ground's pages:
// its projection axis (the matrix's y column) within about 45 degrees of straight up.
bool DecalLiesFlat(const glm::mat4& world);

// The header the scene shaders read; off (word 0 zero) while the virtual texture doesn't run.
struct HeaderInputs {
    bool on = false;
    float page_size = 1.0f;
    uint32_t atlas_across = 0;     // pages per atlas row
    uint32_t debug = 0;
    uint32_t frame = 0;
    float bias = 0.0f;
    float pixel_at_1m = 0.0f;
    bool orthographic = false;
    std::array<int32_t, 2 * kLevels> origins{};   // each level's window's first page x, z
};
std::array<uint32_t, kHeaderWords> MakeHeader(const HeaderInputs& in);

} // namespace kx::vk::vt

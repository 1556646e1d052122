#pragma once
// The frame's projected decals: their GPU records and a grid of clusters over the camera's view
// (16 x 9 tiles, 24 depth slices) listing the decals that may touch each cluster, so that a lit
// pixel visits only its own cluster's decals. Both renderers build it once per frame and camera.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "scene/Registry.h"
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace kx {

struct Decal;
class Texture;

// One decal as decals.glsl reads it (std430, 144 bytes).
struct DecalRecord {
    glm::mat4 to_local{0.0f};      // world to the decal's box (-1..1 on each axis, projecting along +Y)
    glm::vec4 color{0.0f};         // linear colour and opacity
    glm::vec4 tangent{0.0f};       // the picture's +u in the world; w the normal map strength
    glm::vec4 bitangent{0.0f};     // its +v; w the roughness (-1: the surface's own)
    glm::ivec4 tex{-1, -1, -1, 0}; // colour, normal map, metallic-roughness indices (-1: none)
    glm::vec4 params{0.0f};        // angle fade start, metallic (-1: the surface's own), 1 baked, 0
};
static_assert(sizeof(DecalRecord) == 144, "a decal record is 144 bytes");

// A shared texture's index on the GPU (a layer of the decal array, a bindless slot); -1: none.
using DecalTextureResolver = std::function<int32_t(const std::shared_ptr<Texture>&)>;
// Whether a decal entity is baked into the terrain's virtual texture.
using DecalBakedTest = std::function<bool(entt::entity)>;

struct DecalList {
    static constexpr int kMaxRecords = 2048;
    static constexpr int kTilesX = 16, kTilesY = 9, kSlices = 24;
    static constexpr int kClusters = kTilesX * kTilesY * kSlices;   // 3,456
    static constexpr uint32_t kMaxPerCluster = 32;

    std::vector<DecalRecord> records;   // never empty: one neutral record when no decal is drawn
    int32_t count = 0;                  // the records built this frame
    float grid_near = 0.05f;
    float slice_scale = 1.0f;           // 24 / ln(far / near)
    // Per cluster (first, count), then the lists; with a baked test a second table of the decals
    // not baked follows the first. Cluster = x + 16 (y + 9 k); first indexes this same array.
    std::vector<uint32_t> table;

    // half_factors: tan(half field of view) along x and y (0 for an orthographic camera);
    // ortho_half: the view's half width and height (0 for a perspective one).
    void Build(const Registry& registry, const glm::mat4& view, glm::vec2 half_factors, glm::vec2 ortho_half,
               float near_plane, float far_plane, const DecalTextureResolver& resolve, bool normal_maps,
               const DecalBakedTest& baked = {});
};

// The record of a decal under its world matrix; false when it isn't drawn (hidden, without a
// material, or faded out).
bool MakeDecalRecord(const Decal& decal, const glm::mat4& world, const DecalTextureResolver& resolve, bool normal_maps,
                     DecalRecord& out);

} // namespace kx

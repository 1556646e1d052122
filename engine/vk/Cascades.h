#pragma once
// The sun's shadow cascades fitted to slices of the camera's view: split distances between a
// logarithmic and a linear spread, one texel-snapped orthographic light matrix per slice, the
// planes the gathering keeps casters with, the slice volumes of the caster sweep test, and the
// per-draw cascade masks. No Vulkan here.
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/GlShadows.h"

namespace kx {

struct Camera;

namespace vk {

struct ClusterDraw;
struct Draw;

struct CascadeSet {
    glm::mat4 matrix[4];
    float farSplit[4] = {};
    float size[4] = {};
    float sweepLength[4] = {};
    float margin[4] = {};
    glm::vec4 cullingPlanes[4][6];
    glm::vec4 slicePlanes[4][6];
    float splits[5] = {};
    int count = 0;
    bool sliceCulling = false;   // the sweep test against the slice volumes applies
    bool reused = false;         // the stored cascades were taken (no margins, no slices)
};

struct CascadeInputs {
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};   // towards the scene
    float shadowDistance = 120.0f;
    int32_t resolution = 2048;
    int count = 4;
    float aspect = 16.0f / 9.0f;
    bool sliceCulling = false;
    const CascadeSet* stored = nullptr;          // reuse these matrices, far splits and sizes
};

CascadeSet FitCascades(const Camera& camera, const CascadeInputs& in);

// This frame's record of what the cascade image would hold: the matrices, the camera they were
// fitted from (levels of detail follow it), the image's side, and a hash and count of the
// casters of each layer (owner, static id, level of detail, material, cascade mask). Invalid when
// some caster is not settled: no static id yet (it moved within the last 30 frames, or is
// skinned, morphed or deforming), fading, or moved on the GPU (`movesOnGpu`, may be empty).
SunCascadeRecord RecordCascades(const CascadeSet& set, const glm::vec3& camera, int32_t resolution,
                                const std::vector<Draw>& opaque, const std::vector<uint8_t>& opaqueMasks,
                                const std::function<bool(const Draw&)>& movesOnGpu);

// Signs the clustered casters into a valid record: each one that casts into some cascade (as the
// culling's cascade test takes it) by owner, static id, cluster range, material and cascades, and
// `detail` (what else picks its clusters: the error threshold, the render height). A clustered
// caster without a static id makes the record invalid.
void SignClusterCasters(SunCascadeRecord& record, const CascadeSet& set, const glm::vec3& sunDirection,
                        const std::vector<ClusterDraw>& draws, uint32_t detail);

// Whether the image drawn with `stored` already holds what `now` would draw.
bool SameCascades(const SunCascadeRecord& stored, const SunCascadeRecord& now);

// Bit c of each draw's mask: it casts shadows and its sphere lies inside cascade c's four side
// planes and, with the sweep test, its sphere swept towards the sun passes the slice volume.
// Runs on the job pool, 512 draws a task.
void CascadeMasks(const std::vector<Draw>& draws, const CascadeSet& set, const glm::vec3& sunDirection,
                  bool sweep, std::vector<uint8_t>& masks);

} // namespace vk
} // namespace kx

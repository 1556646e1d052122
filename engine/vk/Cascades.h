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

// Where one cascade's casters come from this frame.
struct CascadeCasterSources {
    const std::vector<Draw>* opaque = nullptr;
    const std::vector<uint8_t>* masks = nullptr;        // CascadeMasks of the opaque list
    const std::vector<ClusterDraw>* clusters = nullptr;
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};
    uint32_t clusterDetail = 0;                         // what else picks the clustered casters' clusters
    bool sprites = false;                               // some sprite casts a shadow (never still)
    std::function<bool(const Draw&)> movesOnGpu;        // a draw whose material moves it on the GPU (may be empty)
};

// One cascade's casters sorted for its keep. Still ones have a static id (they stood still for
// the settling frames) and are neither skinned, morphed nor fading nor moved on the GPU; they are
// summed by owner, static id and shape (level of detail, material; clusters with their range and
// detail) into the hash. The others move: their opaque draws are listed with the layer's texels
// they cover (rows from the top, as the layer is drawn), and a moving clustered caster, which is
// drawn with the layer's other clusters, can't be drawn over a copy.
struct CascadeCasters {
    uint64_t hash = 0;
    uint32_t still = 0;
    bool moving = false;
    bool movingClusters = false;
    glm::ivec4 texels{0};
    std::vector<uint32_t> stillDraws, movingDraws;   // indices in the opaque list
};
void SortCascadeCasters(const CascadeSet& set, int cascade, int32_t resolution, const CascadeCasterSources& in,
                        CascadeCasters& out);

// Bit c of each draw's mask: it casts shadows and its sphere lies inside cascade c's four side
// planes and, with the sweep test, its sphere swept towards the sun passes the slice volume.
// Runs on the job pool, 512 draws a task.
void CascadeMasks(const std::vector<Draw>& draws, const CascadeSet& set, const glm::vec3& sunDirection,
                  bool sweep, std::vector<uint8_t>& masks);

} // namespace vk
} // namespace kx

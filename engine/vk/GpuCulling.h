#pragma once
// The GPU culling of clustered meshes without a device: the frame's culling jobs and batch
// records for each set of passes (0 the camera, 1-4 the sun's cascades, 5 the lamps' shadow
// tiles), the cascade test of a caster's sphere, the depth pyramids' size and the dispatch
// batches of the culling pass.
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/ClusterLists.h"

namespace kx::vk {

struct CascadeSet;
struct ClusterDraw;

constexpr int kCullSets = 6;
constexpr int kCullLampSet = 5;
constexpr uint32_t kCullRowsPerDispatch = 65535;

// What decides which sets a clustered draw joins this frame.
struct CullSetInputs {
    glm::vec4 cameraPlanes[6];
    const CascadeSet* cascades = nullptr;   // null: the sun casts no shadows this frame
    glm::vec3 sunDirection{0.0f, -1.0f, 0.0f};
    bool lampTiles = false;                  // at least one lamp shadow tile is drawn
};

// The frame's jobs (two uvec4 each: {cluster base, count, object, vertex offset} and {first
// command, count slot, flags (1: cull back faces), set}) and one batch list per set. A job's
// index is its count slot; every job reserves its whole cluster count of commands.
struct CullJobs {
    std::vector<glm::uvec4> jobs;
    std::vector<ClusterBatch> batches[kCullSets];
    std::vector<int32_t> lampBatch;          // per draw: its batch in the lamp set, or -1
    uint32_t totalCommands = 0;
    uint32_t largestClusters = 0, largestCameraClusters = 0;
    uint32_t JobCount() const { return uint32_t(jobs.size() / 2); }
};
void BuildCullJobs(const std::vector<ClusterDraw>& draws, const CullSetInputs& in, CullJobs& out);

// Whether a sphere may cast into cascade c: inside its four side planes and, with the sweep test
// (on unless the stored cascades were reused), its sweep towards the sun meets the slice volume.
bool SphereInCascade(const CascadeSet& set, int c, const glm::vec3& sunDirection, const glm::vec3& centre,
                     float radius);

// The depth pyramids for a render size: level 0 the largest powers of two within it.
struct HzbSize {
    uint32_t width = 1, height = 1, levels = 1;
};
HzbSize HzbFor(uint32_t renderWidth, uint32_t renderHeight);

// The culling pass's dispatches over `rows` jobs: {first job, rows} of at most 65535 rows each.
std::vector<std::pair<uint32_t, uint32_t>> CullDispatches(uint32_t rows);

} // namespace kx::vk

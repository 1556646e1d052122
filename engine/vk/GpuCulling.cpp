/*
 * Turns the frame's clustered draws into the jobs, batches and counts the GPU culling works from,
 * on the CPU alone. BuildCullJobs walks the draws once per set, testing their spheres against the
 * camera's planes or through SphereInCascade, so jobs, slots and command ranges come out grouped
 * by set. HzbFor and CullDispatches are separate arithmetic that keeps no state between calls.
 */
#include "vk/GpuCulling.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "vk/Cascades.h"
#include "vk/SceneGather.h"

namespace kx::vk {

namespace {

// The planes need unit normals pointing inwards. With plane (1,0,0,5) and radius 2, a centre at x
// = -6.5 gives -1.5 and stays, x = -8 gives -3 and is dropped.
bool SphereInside(const glm::vec4* planes, int count, const glm::vec3& centre, float radius) {
    for (int i = 0; i < count; ++i)
        if (glm::dot(glm::vec3(planes[i]), centre) + planes[i].w < -radius) return false;
    return true;
}

uint32_t FloorPowerOfTwo(uint32_t v) {
    uint32_t p = 1;
    while (p <= v / 2) p *= 2;
    return p;
}

} // namespace

bool SphereInCascade(const CascadeSet& set, int c, const glm::vec3& sunDirection, const glm::vec3& centre,
                     float radius) {
    // The near and far planes would drop casters between the light and the slice.
    if (!SphereInside(set.cullingPlanes[c], 4, centre, radius)) return false;
    if (set.sliceCulling && !set.reused) {
        const glm::vec3 swept = centre + set.sweepLength[c] * sunDirection;
        for (const glm::vec4& p : set.slicePlanes[c]) {
            const glm::vec3 n(p);
            // The sweep's end further along the normal decides, so a caster outside the slice
            // stays when its sweep reaches in.
            if (std::max(glm::dot(n, swept), glm::dot(n, centre)) + p.w < -(radius + set.margin[c])) return false;
        }
    }
    return true;
}

void BuildCullJobs(const std::vector<ClusterDraw>& draws, const CullSetInputs& in, CullJobs& out) {
    out.jobs.clear();
    for (auto& list : out.batches) list.clear();
    out.lampBatch.assign(draws.size(), -1);
    out.totalCommands = out.largestClusters = out.largestCameraClusters = 0;
    const int cascades = in.cascades ? std::min(in.cascades->count, 4) : 0;
    for (int set = 0; set < kCullSets; ++set) {
        // Camera draws of 10 and 6 clusters get first commands 0 and 10; the next set's first job
        // then has slot 2 and first command 16.
        for (size_t i = 0; i < draws.size(); ++i) {
            const ClusterDraw& d = draws[i];
            bool joins = false;
            if (set == 0)
                joins = !d.hiddenInView && SphereInside(in.cameraPlanes, 6, d.centre, d.radius);
            else if (set < kCullLampSet)
                joins = set <= cascades && d.castsShadow &&
                        SphereInCascade(*in.cascades, set - 1, in.sunDirection, d.centre, d.radius);
            else
                joins = d.castsShadow && in.lampTiles;
            if (!joins) continue;
            const uint32_t slot = out.JobCount();
            // Shadow sets keep their back faces whatever the material says.
            const uint32_t flags = set == 0 && !d.doubleSided ? 1u : 0u;
            out.jobs.push_back({d.clusterBase, d.clusterCount, d.object, d.vertexOffset});
            out.jobs.push_back({out.totalCommands, slot, flags, uint32_t(set)});
            if (set == kCullLampSet) out.lampBatch[i] = int32_t(out.batches[set].size());
            out.batches[set].push_back({d.object, d.material, out.totalCommands, slot, d.clusterCount, d.doubleSided,
                                          d.mirrored});
            out.totalCommands += d.clusterCount;
            out.largestClusters = std::max(out.largestClusters, d.clusterCount);
            if (set == 0) out.largestCameraClusters = std::max(out.largestCameraClusters, d.clusterCount);
        }
    }
}

HzbSize HzbFor(uint32_t renderWidth, uint32_t renderHeight) {
    HzbSize s;
    s.width = FloorPowerOfTwo(std::max(renderWidth, 1u));
    s.height = FloorPowerOfTwo(std::max(renderHeight, 1u));
    // 1920x1080 gives 1024x1024 and 11 levels; a zero size gives 1x1 and one level.
    s.levels = uint32_t(std::floor(std::log2(double(std::max(s.width, s.height))))) + 1;
    return s;
}

std::vector<std::pair<uint32_t, uint32_t>> CullDispatches(uint32_t rows) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // 70000 rows give {0, 65535} and {65535, 4465}; no rows give an empty list.
    for (uint32_t first = 0; first < rows; first += kCullRowsPerDispatch)
        out.push_back({first, std::min(rows - first, kCullRowsPerDispatch)});
    return out;
}

} // namespace kx::vk

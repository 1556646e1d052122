// The GPU culling's CPU side: which sets of passes each clustered draw joins, its job and batch
// records, the cascade test with the sweep towards the sun, the depth pyramids' size and the
// culling pass's dispatch batches.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "vk/Cascades.h"
#include "vk/GpuCulling.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

// Planes that keep everything within `reach` of the origin on x, y and z.
void BoxPlanes(glm::vec4* planes, float reach) {
    const glm::vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        planes[2 * i] = glm::vec4(axes[i], reach);
        planes[2 * i + 1] = glm::vec4(-axes[i], reach);
    }
}

ClusterDraw Record(uint32_t base, uint32_t count, uint32_t object, glm::vec3 centre, bool casts, bool hidden,
                   bool doubleSided) {
    ClusterDraw d;
    d.clusterBase = base;
    d.clusterCount = count;
    d.object = object;
    d.material = object + 10;
    d.vertexOffset = object * 100;
    d.centre = centre;
    d.radius = 1.0f;
    d.castsShadow = casts;
    d.hiddenInView = hidden;
    d.doubleSided = doubleSided;
    return d;
}

TEST(GpuCulling, EachDrawJoinsTheSetsThatSeeItWithItsCommandsReserved) {
    const std::vector<ClusterDraw> draws = {
        Record(0, 5, 0, {0, 0, 0}, true, false, false),     // seen and casting
        Record(5, 3, 1, {0, 0, 0}, true, true, false),      // hidden from the camera, still casting
        Record(8, 7, 2, {50, 0, 0}, false, false, true),    // outside the view, casting nothing
    };
    CascadeSet cascades;
    cascades.count = 2;
    for (auto& planes : cascades.cullingPlanes) BoxPlanes(planes, 100.0f);
    CullSetInputs in;
    BoxPlanes(in.cameraPlanes, 10.0f);
    in.cascades = &cascades;
    in.lampTiles = true;
    CullJobs jobs;
    BuildCullJobs(draws, in, jobs);

    const std::vector<std::vector<uint32_t>> objects = {{0}, {0, 1}, {0, 1}, {}, {}, {0, 1}};
    uint32_t slot = 0, commands = 0;
    for (int set = 0; set < kCullSets; ++set) {
        SCOPED_TRACE(set);
        ASSERT_EQ(jobs.batches[set].size(), objects[size_t(set)].size());
        for (size_t k = 0; k < objects[size_t(set)].size(); ++k) {
            const ClusterBatch& b = jobs.batches[set][k];
            const ClusterDraw& d = draws[b.object];
            EXPECT_EQ(b.object, objects[size_t(set)][k]);
            EXPECT_EQ(b.material, d.material);
            EXPECT_EQ(b.countSlot, slot);
            EXPECT_EQ(b.firstCommand, commands);
            EXPECT_EQ(b.clusterCount, d.clusterCount);
            EXPECT_EQ(jobs.jobs[2 * slot], glm::uvec4(d.clusterBase, d.clusterCount, d.object, d.vertexOffset));
            const uint32_t cullBack = set == 0 && !d.doubleSided ? 1u : 0u;
            EXPECT_EQ(jobs.jobs[2 * slot + 1], glm::uvec4(commands, slot, cullBack, uint32_t(set)));
            ++slot;
            commands += d.clusterCount;
        }
    }
    EXPECT_EQ(jobs.JobCount(), slot);
    EXPECT_EQ(jobs.totalCommands, commands);
    EXPECT_EQ(jobs.largestClusters, 5u);
    EXPECT_EQ(jobs.largestCameraClusters, 5u);
    EXPECT_EQ(jobs.lampBatch, (std::vector<int32_t>{0, 1, -1}));

    // No sun shadows and no lamp tiles: the camera's set alone.
    CullSetInputs cameraOnly = in;
    cameraOnly.cascades = nullptr;
    cameraOnly.lampTiles = false;
    BuildCullJobs(draws, cameraOnly, jobs);
    EXPECT_EQ(jobs.JobCount(), 1u);
    EXPECT_EQ(jobs.totalCommands, 5u);
    BuildCullJobs({}, in, jobs);
    EXPECT_EQ(jobs.JobCount(), 0u);
}

TEST(GpuCulling, ACasterOutsideTheSliceCountsWhenItsSweepTowardsTheSunReachesIt) {
    CascadeSet set;
    set.count = 1;
    BoxPlanes(set.cullingPlanes[0], 100.0f);
    BoxPlanes(set.slicePlanes[0], 5.0f);
    set.sweepLength[0] = 20.0f;
    set.margin[0] = 0.5f;
    set.sliceCulling = true;
    const glm::vec3 down(0.0f, -1.0f, 0.0f);
    EXPECT_TRUE(SphereInCascade(set, 0, down, {0, 0, 0}, 1.0f));
    EXPECT_TRUE(SphereInCascade(set, 0, down, {0, 15, 0}, 1.0f));    // above the slice, its shadow falls in
    EXPECT_FALSE(SphereInCascade(set, 0, down, {0, -15, 0}, 1.0f));  // below it, the shadow falls away
    EXPECT_FALSE(SphereInCascade(set, 0, down, {200, 0, 0}, 1.0f));  // beside the cascade
    set.reused = true;                                               // reused cascades: side planes alone
    EXPECT_TRUE(SphereInCascade(set, 0, down, {0, -15, 0}, 1.0f));
}

TEST(GpuCulling, PyramidSizesAndDispatchBatches) {
    const struct {
        uint32_t w, h, pw, ph, levels;
    } sizes[] = {{1920, 1080, 1024, 1024, 11}, {1280, 720, 1024, 512, 11}, {1, 1, 1, 1, 1}, {640, 480, 512, 256, 10}};
    for (const auto& s : sizes) {
        const HzbSize got = HzbFor(s.w, s.h);
        EXPECT_EQ(got.width, s.pw) << s.w << "x" << s.h;
        EXPECT_EQ(got.height, s.ph) << s.w << "x" << s.h;
        EXPECT_EQ(got.levels, s.levels) << s.w << "x" << s.h;
    }
    using Batches = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(CullDispatches(70000), (Batches{{0, 65535}, {65535, 4465}}));
    EXPECT_EQ(CullDispatches(65535), (Batches{{0, 65535}}));
    EXPECT_EQ(CullDispatches(0), Batches{});
}

} // namespace
} // namespace kx::vk

// The frame's virtual-geometry jobs: the cluster array, one job per instance and view set, groups
// per (material, mesh) run, and the shading-rate tiles of a render size.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "render/GlShadingRates.h"
#include "render/GlVirtualGeometry.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

// A mesh with `clusters` clusters (no GPU), at `vertexStart` in the shared vertex buffer and with
// its cluster indices at `indexStart` in the shared index buffer.
std::shared_ptr<Mesh> ClusteredMesh(int clusters, uint64_t vertexStart, uint64_t indexStart) {
    GlRendererActive = false;
    auto mesh = std::make_shared<Mesh>(std::vector<Vertex>(3), std::vector<uint32_t>{0, 1, 2});
    for (int i = 0; i < clusters; ++i) {
        VgCluster c;
        c.info = glm::uvec4(static_cast<uint32_t>(i * 3), 3u, 0u, 0u);
        mesh->vg_clusters.push_back(c);
    }
    mesh->vertex_start = vertexStart;
    mesh->vg_index_start = indexStart;
    return mesh;
}

DrawItem Item(uint32_t viewMask, bool castsShadows) {
    DrawItem it;
    it.view_mask = viewMask;
    it.casts_shadows = castsShadows;
    return it;
}

struct Job {
    glm::uvec4 a, b;
};
Job JobAt(const VirtualGeometryJobs& vg, size_t i) { return {vg.jobs[2 * i], vg.jobs[2 * i + 1]}; }

TEST(VirtualGeometryJobs, NoDrawsGiveNoJobs) {
    VirtualGeometryJobs vg;
    std::vector<uint32_t> instances{7};
    vg.Prepare({}, {}, 4, {}, false, instances);
    EXPECT_TRUE(vg.jobs.empty());
    EXPECT_TRUE(vg.groups.empty());
    EXPECT_EQ(vg.camera_instances, 0);
    EXPECT_EQ(instances, (std::vector<uint32_t>{7}));
}

// Each set takes the instances its test admits: the camera's view bit, a cascade's bit for
// casters while cascades are drawn, the lamp-caster flag; no cascades or no lamp flags leave
// those sets without commands.
TEST(VirtualGeometryJobs, EachViewSetTakesItsInstances) {
    auto mesh = ClusteredMesh(5, 100, 1000);
    Material mat;
    const std::vector<DrawItem> items = {Item(0b00011, true), Item(0b00101, false), Item(0b00010, true)};
    const std::vector<VgDraw> draws = {{&mesh, &mat, 0}, {&mesh, &mat, 1}, {&mesh, &mat, 2}};
    struct Case {
        const char* name;
        int cascades;
        std::vector<uint8_t> lampCasters;
        int counts[kVgSets];   // instances a set
    };
    const Case cases[] = {
        {"cascades and lamps", 4, {0, 1, 1}, {2, 2, 0, 0, 0, 1}},   // item 1 casts nothing
        {"no cascades", 0, {0, 1, 1}, {2, 0, 0, 0, 0, 1}},
        {"no lamp casters", 4, {}, {2, 2, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualGeometryJobs vg;
        std::vector<uint32_t> instances;
        vg.Prepare(draws, items, c.cascades, c.lampCasters, false, instances);
        ASSERT_EQ(vg.groups.size(), 1u);
        for (int s = 0; s < kVgSets; ++s) EXPECT_EQ(vg.groups[0].command_count[s], c.counts[s] * 5) << "set " << s;
        EXPECT_EQ(vg.camera_instances, c.counts[0]);
        EXPECT_EQ(vg.largest_job, 5);
        EXPECT_EQ(vg.jobs.size(), instances.size() * 2);
        // Every job points at its instance slot, whose entry is its item.
        for (size_t j = 0; j < instances.size(); ++j) {
            const Job job = JobAt(vg, j);
            EXPECT_EQ(job.a, glm::uvec4(0, 5, instances[j], 100));
            EXPECT_EQ(job.b.y, j);
            EXPECT_EQ(job.b.z, 1u) << "single-sided: cull back faces";
        }
    }
}

// Clusters of a mesh are appended once, their first index moved to the mesh's place in the
// shared index buffer; runs of (material, mesh) make groups, and draws of two meshes sharing a
// material sit next to each other whatever their order.
TEST(VirtualGeometryJobs, RunsOfMaterialAndMeshMakeGroups) {
    auto rock = ClusteredMesh(2, 10, 500);
    auto tree = ClusteredMesh(3, 20, 900);
    Material stone, bark;
    bark.double_sided = true;
    const std::vector<DrawItem> items(4, Item(1, false));
    const std::vector<VgDraw> draws = {
        {&rock, &stone, 0}, {&tree, &bark, 1}, {&rock, &bark, 2}, {&rock, &stone, 3}};
    VirtualGeometryJobs vg;
    std::vector<uint32_t> instances;
    vg.Prepare(draws, items, 0, {}, false, instances);
    ASSERT_EQ(vg.clusters.size(), 5u);
    EXPECT_TRUE(vg.clusters_dirty);
    EXPECT_EQ(vg.clusters[0].info.x, 500u);
    EXPECT_EQ(vg.clusters[1].info.x, 503u);
    EXPECT_EQ(vg.clusters[2].info.x, 900u);
    EXPECT_EQ(vg.groups.size(), 3u) << "stone rock, bark rock, bark tree";
    // The two stone rocks form one group of two jobs next to each other.
    int stoneGroup = -1;
    for (size_t g = 0; g < vg.groups.size(); ++g)
        if (vg.groups[g].material == &stone) stoneGroup = static_cast<int>(g);
    ASSERT_GE(stoneGroup, 0);
    EXPECT_EQ(vg.groups[stoneGroup].command_count[0], 4);
    std::vector<uint32_t> stoneItems;
    for (size_t j = 0; j < instances.size(); ++j)
        if (JobAt(vg, j).b.w == static_cast<uint32_t>(stoneGroup) * kVgSets) stoneItems.push_back(instances[j]);
    EXPECT_EQ(stoneItems, (std::vector<uint32_t>{0, 3}));
    // Double-sided bark keeps its back faces.
    for (size_t j = 0; j < instances.size(); ++j) {
        const bool doubleSided = draws[instances[j]].material == &bark;
        EXPECT_EQ(JobAt(vg, j).b.z, doubleSided ? 0u : 1u);
    }

    // A later frame adds no clusters for meshes it already holds.
    vg.clusters_dirty = false;
    instances.clear();
    vg.Prepare(draws, items, 0, {}, false, instances);
    EXPECT_EQ(vg.clusters.size(), 5u);
    EXPECT_FALSE(vg.clusters_dirty);
}

// With the GPU counting its draws, a job's first command is its group's first command in the
// set (the culling compacts each run); without, the running total.
TEST(VirtualGeometryJobs, FirstCommandFollowsTheDrawCounting) {
    auto mesh = ClusteredMesh(4, 0, 0);
    Material mat;
    const std::vector<DrawItem> items(3, Item(1, false));
    const std::vector<VgDraw> draws = {{&mesh, &mat, 0}, {&mesh, &mat, 1}, {&mesh, &mat, 2}};
    for (const bool compacted : {false, true}) {
        VirtualGeometryJobs vg;
        std::vector<uint32_t> instances;
        vg.Prepare(draws, items, 0, {}, compacted, instances);
        ASSERT_EQ(instances.size(), 3u);
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(JobAt(vg, j).b.x, compacted ? 0u : j * 4) << compacted;
        EXPECT_EQ(vg.total_commands, 12);
    }
}

TEST(ShadingRateTiles, OneTexelASixteenPixelTileRoundedUp) {
    EXPECT_EQ(ShadingRateTiles({1920, 1080}), glm::ivec2(120, 68));
    EXPECT_EQ(ShadingRateTiles({16, 17}), glm::ivec2(1, 2));
    EXPECT_EQ(ShadingRateTiles({1, 1}), glm::ivec2(1, 1));
}

} // namespace
} // namespace kx

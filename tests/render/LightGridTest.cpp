// The light grid's arithmetic on the CPU: depth slices, cluster boxes and which lamps each
// cluster lists.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "render/GlLightGrid.h"

namespace kx {
namespace {

using namespace light_grid;

TEST(LightGrid, DepthRangeRaisesNearAndFar) {
    struct Case {
        float near_in, far_in, near_out, far_out;
    };
    const Case cases[] = {
        {0.01f, 100.0f, 0.05f, 100.0f},   // near below 0.05
        {1.0f, 1.5f, 1.0f, 2.0f},         // far below twice the near
        {0.1f, 400.0f, 0.1f, 400.0f},
    };
    for (const Case& c : cases) {
        const DepthRange r = MakeDepthRange(c.near_in, c.far_in);
        EXPECT_FLOAT_EQ(r.near_distance, c.near_out);
        EXPECT_FLOAT_EQ(r.far_distance, c.far_out);
        // The scale turns ln(depth / near) into a slice number that runs from 0 at near to 24 at
        // far.
        EXPECT_NEAR(r.depth_scale, 24.0f / std::log(c.far_out / c.near_out), 1e-4f);
    }
}

// The cluster a view-space point falls in, worked out from the point's projection.
int ClusterOfPoint(glm::vec3 p, const DepthRange& r, glm::vec2 tanHalf) {
    const float depth = -p.z;
    // Dividing by the half extent of the view at this depth puts the view's edges at -1 and 1.
    const glm::vec2 ndc = glm::vec2(p) / (depth * tanHalf);
    const int x = static_cast<int>(std::floor((ndc.x + 1.0f) * 0.5f * kTilesX));
    const int y = static_cast<int>(std::floor((ndc.y + 1.0f) * 0.5f * kTilesY));
    // With near 0.1 and far 100, a depth of 8 gives ln(80) * 24 / ln(1000) = 15.2, so slice 15.
    const int k = static_cast<int>(std::floor(std::log(depth / r.near_distance) * r.depth_scale));
    // Points off the grid are rejected here, while FragmentCell clamps them to the border cells.
    if (x < 0 || x >= kTilesX || y < 0 || y >= kTilesY || k < 0 || k >= kSlices) return -1;
    return ClusterIndex(x, y, k);
}

TEST(LightGrid, LampIsListedInTheClustersItTouchesAndNoOthers) {
    const DepthRange range = MakeDepthRange(0.1f, 100.0f);
    const glm::vec2 tanHalf(std::tan(glm::radians(35.0f)) * 16.0f / 9.0f, std::tan(glm::radians(35.0f)));
    // This view is the identity, so the lamp positions can be used directly as view-space points
    // further down.
    const glm::mat4 view = glm::lookAt(glm::vec3(0, 0, 0), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    struct Case {
        glm::vec3 position;
        float radius;
    };
    const Case cases[] = {{{0.5f, 0.3f, -8.0f}, 1.0f}, {{-3.0f, 1.0f, -20.0f}, 2.5f}, {{0.2f, -0.2f, -0.8f}, 0.3f}};
    for (const Case& c : cases) {
        GpuLight lamp;
        lamp.pos_range = glm::vec4(c.position, c.radius);
        const std::vector<glm::vec4> spheres = ViewSpheres({lamp}, view);
        const auto lists = AssignLights(spheres, 1, range, tanHalf, glm::vec2(0.0f));
        std::set<int> listed;
        for (int i = 0; i < kClusters; ++i) {
            // A lamp may appear once at most in a cluster, even when it spans many of them.
            ASSERT_LE(lists[i].size(), 1u);
            if (!lists[i].empty()) {
                EXPECT_EQ(lists[i][0], 0u);
                listed.insert(i);
            }
        }
        // Every cluster holding a point of the sphere lists the lamp.
        std::set<int> touched;
        const int n = 24;
        for (int a = 0; a <= n; ++a)
            for (int b = 0; b <= n; ++b)
                for (int d = 0; d <= n; ++d) {
                    // Samples a cube of 25 points a side around the lamp: index 0 maps to -radius,
                    // 12 to the centre and 24 to +radius. The next line drops the cube's corners,
                    // which lie outside the sphere.
                    const glm::vec3 o = (glm::vec3(a, b, d) / float(n) * 2.0f - 1.0f) * c.radius;
                    if (glm::length(o) > c.radius) continue;
                    const int cluster = ClusterOfPoint(c.position + o, range, tanHalf);
                    if (cluster >= 0) touched.insert(cluster);
                }
        // Without a touched cluster the loop below would pass without checking anything.
        ASSERT_FALSE(touched.empty());
        for (int t : touched) EXPECT_TRUE(listed.count(t)) << "cluster " << t << " misses the lamp";
        // No cluster far from the sphere lists it: each listed one is next to a touched one.
        for (int l : listed) {
            // Undoes ClusterIndex, where x runs fastest, then y, then the slice. With 16 by 9
            // tiles, index 179 is 3 + 16 * 2 + 144 * 1, so cell (3, 2, 1).
            const int lx = l % kTilesX, ly = (l / kTilesX) % kTilesY, lk = l / (kTilesX * kTilesY);
            bool near = false;
            for (int t : touched) {
                const int tx = t % kTilesX, ty = (t / kTilesX) % kTilesY, tk = t / (kTilesX * kTilesY);
                // One cell of slack on each axis, diagonals included, because the sample points
                // can miss a cluster the sphere only grazes.
                if (std::abs(tx - lx) <= 1 && std::abs(ty - ly) <= 1 && std::abs(tk - lk) <= 1) near = true;
            }
            EXPECT_TRUE(near) << "cluster " << l << " lists a lamp that is nowhere near it";
        }
    }
}

TEST(LightGrid, NoLightsListNothing) {
    const std::vector<glm::vec4> spheres = ViewSpheres({}, glm::mat4(1.0f));
    // An empty light list still yields one zero sphere, so the light count has to be passed
    // separately: the 0 below keeps this filler from being taken for a lamp.
    ASSERT_EQ(spheres.size(), 1u);
    EXPECT_EQ(spheres[0], glm::vec4(0.0f));
    const auto lists = AssignLights(spheres, 0, MakeDepthRange(0.1f, 100.0f), glm::vec2(1.0f), glm::vec2(0.0f));
    for (const auto& l : lists) EXPECT_TRUE(l.empty());
}

TEST(LightGrid, CrowdedClusterKeepsTheFirst256InLightOrder) {
    std::vector<GpuLight> lamps(300);
    // All 300 lamps coincide, so a cluster is reached by all of them or by none. Each list is then
    // either empty or cut at 256, with lamps 256 to 299 left out.
    for (GpuLight& l : lamps) l.pos_range = glm::vec4(0.0f, 0.0f, -5.0f, 0.5f);
    const auto spheres = ViewSpheres(lamps, glm::mat4(1.0f));
    const auto lists = AssignLights(spheres, 300, MakeDepthRange(0.1f, 100.0f), glm::vec2(1.0f), glm::vec2(0.0f));
    size_t full = 0;
    for (const auto& l : lists) {
        if (l.empty()) continue;
        ASSERT_EQ(l.size(), 256u);
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(l[i], i);
        ++full;
    }
    // Guards against a pass in which every list was empty.
    EXPECT_GT(full, 0u);
}

// The frame walks every lamp for every pixel only when each lamp's sphere holds the whole box of
// what it draws: all eight corners, not just the centre or the near ones.
TEST(LightGrid, LightsReachBoxNeedsEveryCornerOfEveryLight) {
    const glm::vec3 lo(-4.0f, 0.0f, -3.0f), hi(4.0f, 2.0f, 3.0f);
    // The corner farthest from the origin, at sqrt(29) or about 5.39. The case using it adds a
    // factor of 1.0001 so that rounding can't put the corner out of range.
    const float cornerFromOrigin = glm::length(glm::vec3(4.0f, 2.0f, 3.0f));
    // The light's type travels in params.w: 0 for a lamp, 1 for a spot and 2 for an area light.
    auto point = [](glm::vec3 at, float range, float type = 0.0f) {
        GpuLight l;
        l.pos_range = glm::vec4(at, range);
        l.params.w = type;
        return l;
    };
    struct Case {
        const char* what;
        std::vector<GpuLight> lights;
        bool reaches;
    };
    // The area light and the 257 lamps have a range of 50, far more than the box needs, so they
    // are refused for their type and their number, not for their reach. An empty list is refused
    // too.
    const Case cases[] = {
        {"no lights", {}, false},
        {"one lamp reaching every corner", {point({0, 1, 0}, 10.0f)}, true},
        {"a corner just at the range", {point({0, 0, 0}, cornerFromOrigin * 1.0001f)}, true},
        {"the far corner out of reach", {point({-4, 0, -3}, 9.0f)}, false},   // far corner 10.8 away
        {"one of two lamps short", {point({0, 1, 0}, 10.0f), point({3, 1, 0}, 4.0f)}, false},
        {"a spot reaching every corner", {point({0, 1, 0}, 10.0f, 1.0f)}, true},
        {"an area light", {point({0, 1, 0}, 50.0f, 2.0f)}, false},
        {"more lamps than a cluster lists", std::vector<GpuLight>(257, point({0, 1, 0}, 50.0f)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(LightsReachBox(c.lights, lo, hi), c.reaches) << c.what;
}

// A zero tangent with a non-zero half size selects the orthographic boxes; the perspective tests
// pass the two the other way round.
TEST(LightGrid, OrthographicClustersKeepTheirWidth) {
    const DepthRange range = MakeDepthRange(0.1f, 50.0f);
    const glm::vec2 half(8.0f, 4.5f);
    // The first, a middle and the last slice must give the same tile, as the width may not grow
    // with depth. Here a tile is 16 / 16 = 1 wide and 9 / 9 = 1 high, and column 3 starts at -8 +
    // 3 = -5.
    for (int k : {0, 11, 23}) {
        const Box b = ClusterBox(ClusterIndex(3, 2, k), range, glm::vec2(0.0f), half);
        EXPECT_NEAR(b.max.x - b.min.x, 2.0f * half.x / kTilesX, 1e-5f);
        EXPECT_NEAR(b.max.y - b.min.y, 2.0f * half.y / kTilesY, 1e-5f);
        EXPECT_NEAR(b.min.x, -half.x + 3 * 2.0f * half.x / kTilesX, 1e-5f);
    }
}

TEST(LightGrid, FragmentCells) {
    const DepthRange r = MakeDepthRange(0.1f, 100.0f);
    struct Case {
        glm::vec2 fragment;
        float depth;
        glm::ivec3 cell;
    };
    // Tiles are 120 pixels square at this size, so (960, 540) gives 8 and 4.5, cell (8, 4). The
    // third depth is built to land at 12.5, mid-slice, where rounding can't tip it into a
    // neighbour. A depth of 1.2 gives ln(12) * 24 / ln(1000) = 8.6, so slice 8.
    const Case cases[] = {
        {{0.0f, 0.0f}, 0.01f, {0, 0, 0}},             // nearer than near: first slice
        {{1919.0f, 1079.0f}, 1000.0f, {15, 8, 23}},   // beyond far: last slice
        {{960.0f, 540.0f}, 0.1f * std::pow(1000.0f, 12.5f / 24.0f), {8, 4, 12}},
        {{2500.0f, -5.0f}, 1.2f, {15, 0, 8}},         // off screen clamps
    };
    for (const Case& c : cases) EXPECT_EQ(FragmentCell(c.fragment, {1920.0f, 1080.0f}, c.depth, r), c.cell);
}

} // namespace
} // namespace kx

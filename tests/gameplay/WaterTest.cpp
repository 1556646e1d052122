// Rivers from flow maps and the one water query over the rivers and the ocean.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gameplay/Ocean.h"
#include "gameplay/Water.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/River.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

using namespace kx;

namespace {

// Builds rivers from small hand-made flow maps and meshes and checks what a water query returns. A
// mesh is rasterised into a height for each texel of its map; Sample blends those heights with the
// map's flow, foam and depth at a point, and Water picks the highest among the rivers and the
// ocean. Rivers keeps its list in step with a scene and mixes the sound a listener hears. Among
// the helpers, FlowMap and Quad feed Built, which wraps them in a renderer and runs the river's
// Build.
struct Rgba {
    // Red and green hold the flow, blue the foam and alpha the depth. 128 is not quite zero: 2 x
    // 128 / 255 - 1 = 0.0039, or 0.008 m/s at a top speed of 2, so still water is compared with
    // that formula or a small bound.
    uint8_t r = 128, g = 128, b = 0, a = 255;
};

// A flow map of w x h texels over [0, size] x [0, size] metres, every texel `fill`.
std::shared_ptr<RiverFlow> FlowMap(int w, int h, float size, Rgba fill, float max_speed = 2.0f) {
    auto f = std::make_shared<RiverFlow>();
    f->width = w;
    f->height = h;
    // The map's corner in x and z, then the inverse of its size, so a world point goes to 0..1 by
    // one subtraction and one product.
    f->rect = glm::vec4(0.0f, 0.0f, 1.0f / size, 1.0f / size);
    f->max_speed = max_speed;
    f->depth = 1.5f;
    f->speed = 1.5f;
    for (int i = 0; i < w * h; ++i) f->pixels.insert(f->pixels.end(), {fill.r, fill.g, fill.b, fill.a});
    return f;
}

void SetTexel(RiverFlow& f, int c, int r, Rgba v) {
    uint8_t* p = &f.pixels[(static_cast<size_t>(r) * f.width + c) * 4];
    p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = v.a;
}

// A quad over x in [x0, x1], z in [z0, z1] whose height rises by `slope` per metre of x, and
// unused vertices that only widen the bounds.
std::shared_ptr<Mesh> Quad(float x0, float x1, float z0, float z1, float y, float slope = 0.0f,
                           std::vector<glm::vec3> extra = {}) {
    std::vector<Vertex> v(4);
    const glm::vec2 c[4] = {{x0, z0}, {x1, z0}, {x1, z1}, {x0, z1}};
    for (int i = 0; i < 4; ++i) v[i].position = glm::vec3(c[i].x, y + slope * (c[i].x - x0), c[i].y);
    for (const glm::vec3& p : extra) v.emplace_back().position = p;
    return std::make_shared<Mesh>(v, std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

MeshRenderer Renderer(std::shared_ptr<Mesh> mesh, std::shared_ptr<RiverFlow> flow, const std::string& name = "River") {
    auto m = std::make_shared<Material>();
    m->name = name;
    m->river_flow = std::move(flow);
    MeshRenderer r;
    r.parts.push_back({std::move(mesh), m});
    return r;
}

River Built(std::shared_ptr<Mesh> mesh, std::shared_ptr<RiverFlow> flow, const glm::mat4& world = glm::mat4(1.0f)) {
    River river;
    river.flow = flow;
    WorldTransform wt;
    wt.world = world;
    river.Build(Renderer(std::move(mesh), flow), wt);
    return river;
}

class WaterTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
};

} // namespace

TEST_F(WaterTest, RiverEdgesAndCoverage) {
    // A full river over [0, 8]^2 at height 1, and a half one over x in [0, 4] whose bounds reach 8.
    const River full = Built(Quad(0, 8, 0, 8, 1.0f), FlowMap(8, 8, 8.0f, {}));
    // The mesh covers columns 0 to 3 while the loose vertex stretches the bounds to 8, so points
    // past x = 4 pass the bounds test and are decided by coverage.
    const River half = Built(Quad(0, 4, 0, 8, 1.0f, 0.0f, {{8.0f, 1.0f, 8.0f}}), FlowMap(8, 8, 8.0f, {}));
    EXPECT_EQ(half.max_x, 8.0f);
    // Heights sit at texel centres. At x = 4.2 the blend is 0.3 of column 3, centred on 3.5, and
    // 0.7 of the empty column 4: enough for water. At 4.4 the covered share is 0.1, too little.
    const struct {
        const char* what;
        const River* river;
        float x, z;
        bool water;
    } cases[] = {
        {"the min x edge", &full, 0.0f, 4.0f, true},
        {"the max x edge", &full, 8.0f, 4.0f, true},
        {"a hair past max x", &full, 8.0001f, 4.0f, false},
        {"below min z", &full, 4.0f, -0.001f, false},
        {"covered cells weigh 0.3", &half, 4.2f, 4.0f, true},
        {"covered cells weigh 0.1", &half, 4.4f, 4.0f, false},
        {"inside the bounds, over no cell", &half, 7.0f, 4.0f, false},
    };
    for (const auto& c : cases) {
        WaterSample s;
        s.height = -7.0f;
        EXPECT_EQ(c.river->Sample(c.x, c.z, s), c.water) << c.what;
        if (c.water) {
            // At x = 4.2 the height is still 1 and not 0.3, so the blend has to be divided by the
            // covered share.
            EXPECT_NEAR(s.height, 1.0f, 1e-5f) << c.what;
            EXPECT_TRUE(s.river);
        } else {
            EXPECT_EQ(s.height, -7.0f) << c.what << ": the sample stays untouched";
        }
    }
}

TEST_F(WaterTest, FlowDepthFoamAndTheSlope) {
    auto flow = FlowMap(8, 8, 8.0f, {255, 128, 64, 255});
    SetTexel(*flow, 1, 4, {128, 128, 0, 255});
    const River river = Built(Quad(0, 8, 0, 8, 1.0f), flow);
    WaterSample s;
    ASSERT_TRUE(river.Sample(5.5f, 4.5f, s));   // a texel centre
    EXPECT_NEAR(s.flow.x, 2.0f, 1e-5f) << "R 255: full speed along +x";
    EXPECT_NEAR(s.flow.z, -(2.0f * 128 / 255 - 1) * 2.0f, 1e-5f);
    EXPECT_NEAR(s.foam, 64.0f / 255.0f, 1e-6f);
    EXPECT_NEAR(s.depth, 1.5f, 1e-6f);
    EXPECT_EQ(s.normal, glm::vec3(0.0f, 1.0f, 0.0f));
    ASSERT_TRUE(river.Sample(1.5f, 4.5f, s));
    EXPECT_NEAR(s.flow.x, (2.0f * 128 / 255 - 1) * 2.0f, 1e-5f) << "(128, 128) is still water";
    EXPECT_LT(std::abs(s.flow.x), 0.02f);

    // Green 255 points along the modelling tool's +y, engine -z.
    const River north = Built(Quad(0, 8, 0, 8, 1.0f), FlowMap(8, 8, 8.0f, {128, 255, 0, 255}));
    ASSERT_TRUE(north.Sample(4.5f, 4.5f, s));
    EXPECT_NEAR(s.flow.z, -2.0f, 1e-5f);

    // Down a slope of 0.5 per metre of x: the normal leans back, the current follows the slope.
    const River slope = Built(Quad(0, 8, 0, 8, 1.0f, 0.5f), FlowMap(8, 8, 8.0f, {255, 128, 0, 255}));
    ASSERT_TRUE(slope.Sample(4.5f, 4.5f, s));
    EXPECT_NEAR(s.height, 1.0f + 0.5f * 4.5f, 1e-4f);
    const glm::vec3 n = glm::normalize(glm::vec3(-0.5f, 1.0f, 0.0f));
    EXPECT_NEAR(s.normal.x, n.x, 1e-4f);
    EXPECT_NEAR(s.normal.y, n.y, 1e-4f);
    // The current stays on the surface: 2 m/s along x over a rise of 0.5 per metre needs 1 m/s
    // upwards.
    EXPECT_NEAR(s.flow.y, 0.5f * 2.0f, 1e-4f);
}

TEST_F(WaterTest, TheShallowsPushTowardsDeeperWater) {
    // Depth falls from 255 at column 0 to shallow at the right bank: at the bank the current
    // gains a push back towards -x.
    auto flow = FlowMap(8, 8, 8.0f, {128, 128, 0, 255});
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) SetTexel(*flow, c, r, {128, 128, 0, static_cast<uint8_t>(255 - c * 34)});
    const River river = Built(Quad(0, 8, 0, 8, 1.0f), flow);
    WaterSample deep, shallow;
    ASSERT_TRUE(river.Sample(0.5f, 4.5f, deep));
    ASSERT_TRUE(river.Sample(6.5f, 4.5f, shallow));
    EXPECT_LT(std::abs(deep.flow.x), 0.02f) << "deep water isn't pushed";
    const float depth01 = (255 - 6 * 34) / 255.0f;
    // Below a depth share of 0.45 a push sets in and grows towards 0.6 m/s as the depth goes to
    // zero. Column 6 has alpha 51, a share of 0.2: 0.6 x 0.25 / 0.45 = 0.333 towards -x, against
    // the 0.008 left over from 128. Its depth is 0.2 x 1.5 = 0.3 m.
    EXPECT_NEAR(shallow.flow.x, (2.0f * 128 / 255 - 1) * 2.0f - 0.6f * (0.45f - depth01) / 0.45f, 1e-4f);
    EXPECT_NEAR(shallow.depth, depth01 * 1.5f, 1e-5f);
}

TEST_F(WaterTest, BuildRasterisesOnlyTheMapAndSkipsBadTriangles) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto flow = FlowMap(8, 8, 8.0f, {});
    // One triangle far outside the map, one with a NaN corner, one degenerate, one real.
    std::vector<Vertex> v(12);
    // The far triangle would walk a huge range of cells if it weren't cut to the grid; the NaN one
    // would spoil comparisons; the third has its corners on one line and no area to divide by.
    // These three lie at height 0 and the real one at 2, so a cell they wrote would show.
    const glm::vec3 p[12] = {{1e7f, 0, 1e7f},  {1e7f + 5, 0, 1e7f}, {1e7f, 0, 1e7f + 5}, {nan, 0, 1},
                             {4, 0, 1},        {1, 0, 4},           {1, 0, 1},           {2, 0, 2},
                             {3, 0, 3},        {0, 2, 0},           {2, 2, 0},           {0, 2, 2}};
    for (int i = 0; i < 12; ++i) v[i].position = p[i];
    // The thirteenth index starts a triangle that never completes and has to be ignored.
    auto mesh = std::make_shared<Mesh>(v, std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0});
    const River river = Built(mesh, flow);
    int covered = 0;
    for (float h : river.heights)
        if (!std::isnan(h)) {
            ++covered;
            EXPECT_EQ(h, 2.0f);
        }
    // Cell centres decide. (0.5, 0.5) is inside, and (1.5, 0.5) and (0.5, 1.5) lie right on the
    // edge x + z = 2, which counts as covered; (1.5, 1.5) is outside.
    EXPECT_EQ(covered, 3) << "cells (0,0), (1,0), (0,1) of the real triangle";

    // Where the mesh overlaps itself the higher surface wins.
    std::vector<Vertex> two(8);
    const glm::vec3 q[8] = {{0, 1, 0}, {8, 1, 0}, {8, 1, 8}, {0, 1, 8}, {0, 3, 0}, {8, 3, 0}, {8, 3, 8}, {0, 3, 8}};
    for (int i = 0; i < 8; ++i) two[i].position = q[i];
    // The upper sheet's triangles come first, so this fails if a later triangle simply overwrites
    // a cell.
    const River stacked =
        Built(std::make_shared<Mesh>(two, std::vector<uint32_t>{4, 5, 6, 4, 6, 7, 0, 1, 2, 0, 2, 3}), flow);
    WaterSample s;
    ASSERT_TRUE(stacked.Sample(4.0f, 4.0f, s));
    EXPECT_EQ(s.height, 3.0f);
    EXPECT_EQ(stacked.max_y, 3.0f);
    EXPECT_EQ(stacked.min_y, 1.0f);
}

TEST_F(WaterTest, SoundPointsAndWhatTheListenerHears) {
    // 16 m of 1 m texels: a point every 4 m from cell 2, so 4 x 4 points.
    const River loud = Built(Quad(0, 16, 0, 16, 0.0f), FlowMap(16, 16, 16.0f, {255, 128, 200, 255}));
    ASSERT_EQ(loud.sound_points.size(), 16u);
    EXPECT_EQ(glm::vec3(loud.sound_points[0]), glm::vec3(2.5f, 0.0f, 2.5f));
    const float t = 2.0f * 255 / 255 - 1;
    // Two loudnesses from 0 to 1 share one float: the river's in whole thousands, the rapids'
    // below them. Here the flow part is 1, giving 999000, and the foam part 1.3 x 200 / 255 - 0.15
    // = 0.870 adds about 869. Scaling by 999 keeps the lower part under 1000, so fmod can split
    // them again.
    const float expected = std::floor(std::clamp(0.75f * t + 0.25f, 0.0f, 1.0f) * 999.0f) * 1000.0f +
                           std::clamp(1.3f * 200 / 255 - 0.15f, 0.0f, 1.0f) * 1.0f * 999.0f;
    EXPECT_NEAR(loud.sound_points[0].w, expected, 0.01f);

    const River dry = Built(Quad(0, 16, 0, 16, 0.0f), FlowMap(16, 16, 16.0f, {255, 128, 200, 12}));
    EXPECT_TRUE(dry.sound_points.empty()) << "depth below 0.05";

    Rivers rivers;
    rivers.list.push_back(dry);
    // With no points the weights add up to nothing, and the direction must be zero instead of a
    // normalised null vector.
    RiverSound quiet = rivers.SoundAt(glm::vec3(8.0f, 0.0f, 8.0f), 60.0f);
    EXPECT_EQ(quiet.river, 0.0f);
    EXPECT_EQ(quiet.rapids, 0.0f);
    EXPECT_EQ(quiet.direction, glm::vec3(0.0f));

    // A listener on one point far from the others: full weight, no direction from that point.
    Rivers one;
    one.list.push_back(loud);
    one.list[0].sound_points.resize(1);
    const RiverSound on = one.SoundAt(glm::vec3(2.5f, 0.0f, 2.5f), 60.0f);
    // At distance 0 the weight is 1, leaving the fixed gains of 0.25 and 0.35. The offset to the
    // point is zero, so it can't give a direction.
    EXPECT_NEAR(on.river, 0.25f * 999.0f / 999.0f, 1e-5f);
    EXPECT_NEAR(on.rapids, 0.35f * std::fmod(expected, 1000.0f) / 999.0f, 1e-5f);
    EXPECT_EQ(on.direction, glm::vec3(0.0f));
    // Beside it the sound comes from the point; beyond the radius nothing.
    const RiverSound beside = one.SoundAt(glm::vec3(2.5f, 0.0f, 12.5f), 60.0f);
    EXPECT_NEAR(beside.direction.z, -1.0f, 1e-5f);
    // The weight falls with distance and reaches 0 at the 60 m radius. At 10 m it is 0.972 / 3.778
    // = 0.257, so the river is heard at 0.064. The last listener is 67.5 m away.
    const float d2 = 100.0f, w = (1.0f - d2 / 3600.0f) / (1.0f + d2 / 36.0f);
    EXPECT_NEAR(beside.river, 0.25f * w, 1e-5f);
    EXPECT_EQ(one.SoundAt(glm::vec3(2.5f, 0.0f, 70.0f), 60.0f).river, 0.0f);
}

TEST_F(WaterTest, TheHighestSurfaceAnswers) {
    Rivers rivers;
    // Each river gets its own foam, 10, 20 or 30, so the foam in the answer tells which one gave
    // it.
    rivers.list.push_back(Built(Quad(0, 8, 0, 8, 1.0f), FlowMap(8, 8, 8.0f, {128, 128, 10, 255})));
    rivers.list.push_back(Built(Quad(0, 8, 0, 8, 1.0f), FlowMap(8, 8, 8.0f, {128, 128, 20, 255})));
    auto east = FlowMap(8, 8, 8.0f, {128, 128, 30, 255});
    east->rect.x = 4.0f;
    rivers.list.push_back(Built(Quad(4, 12, 0, 8, 1.5f), east));
    Ocean ocean;
    Water water;
    water.rivers = &rivers;
    water.ocean = &ocean;
    EXPECT_TRUE(water.Any());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ties go to the earlier river over the later and to a river over the ocean, so a new
    // candidate must be strictly higher. A coordinate that isn't finite gives no water even with
    // the ocean on.
    const struct {
        const char* what;
        bool ocean_on;
        float level, x, z;
        bool water, river;
        float height, foam;
    } cases[] = {
        {"two rivers at one height: the earlier", false, 0.0f, 2.0f, 2.0f, true, true, 1.0f, 10.0f / 255},
        {"a higher river later in the list", false, 0.0f, 6.0f, 2.0f, true, true, 1.5f, 30.0f / 255},
        {"the ocean at exactly the river's height", true, 1.0f, 2.0f, 2.0f, true, true, 1.0f, 10.0f / 255},
        {"the ocean strictly higher", true, 1.001f, 2.0f, 2.0f, true, false, 1.001f, 0.0f},
        {"the ocean where no river is", true, -3.0f, 50.0f, 2.0f, true, false, -3.0f, 0.0f},
        {"no river and no ocean", false, 0.0f, 50.0f, 2.0f, false, false, 0.0f, 0.0f},
        {"a NaN x", true, 1.0f, nan, 2.0f, false, false, 0.0f, 0.0f},
        {"an infinite z", true, 1.0f, 2.0f, INFINITY, false, false, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        ocean.on = c.ocean_on;
        ocean.level = c.level;
        WaterSample s;
        s.height = 42.0f;
        ASSERT_EQ(water.Sample(c.x, c.z, s), c.water) << c.what;
        if (!c.water) {
            EXPECT_EQ(s.height, 42.0f) << c.what;
            continue;
        }
        EXPECT_EQ(s.river, c.river) << c.what;
        EXPECT_NEAR(s.height, c.height, 1e-5f) << c.what;
        EXPECT_NEAR(s.foam, c.foam, 1e-6f) << c.what;
        if (!c.river) {
            EXPECT_EQ(s.depth, 0.0f) << c.what;
        }
    }
    ocean.on = false;
    Rivers none;
    water.rivers = &none;
    EXPECT_FALSE(water.Any());
}

TEST_F(WaterTest, SyncFollowsTheScenesRiverMeshes) {
    Scene scene;
    auto flow = FlowMap(8, 8, 8.0f, {});
    const entt::entity e = scene.CreateEntity("River");
    scene.registry.emplace<MeshRenderer>(e, Renderer(Quad(0, 8, 0, 8, 1.0f), flow));
    scene.registry.emplace_or_replace<WorldTransform>(e);
    const entt::entity bad = scene.CreateEntity("Puddle");
    scene.registry.emplace<MeshRenderer>(bad, Renderer(Quad(20, 28, 0, 8, 1.0f), FlowMap(1, 8, 8.0f, {}), "Puddle"));
    scene.registry.emplace_or_replace<WorldTransform>(bad);
    const entt::entity plain = scene.CreateEntity("Ground");
    scene.registry.emplace<MeshRenderer>(plain, Renderer(Quad(0, 8, 0, 8, 0.0f), nullptr, "Ground"));
    scene.registry.emplace_or_replace<WorldTransform>(plain);

    Rivers rivers;
    rivers.Sync(scene);
    ASSERT_EQ(rivers.list.size(), 1u) << "a 1-texel-wide map makes no river; a plain mesh none";
    EXPECT_EQ(rivers.list[0].entity, e);

    // Raising the entity by 2 m afterwards leaves its water where it was built, also past a
    // rebuild.
    scene.registry.get<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0, 2, 0));
    // More than 20 calls, so the regular recheck falls among them; with the same entity and flow
    // map the height found at first is kept.
    for (int i = 0; i < 25; ++i) rivers.Sync(scene);
    Water water;
    water.rivers = &rivers;
    WaterSample s;
    ASSERT_TRUE(water.Sample(4.0f, 4.0f, s));
    EXPECT_EQ(s.height, 1.0f);

    // A new flow map on the same entity rebuilds it in place; a removed mesh goes at the 20th frame.
    auto moved_flow = FlowMap(8, 8, 8.0f, {});
    // The number of renderers stays the same, so the new map has to be noticed by the recheck, and
    // the test allows 20 calls for it.
    scene.registry.get<MeshRenderer>(e).parts[0].material->river_flow = moved_flow;
    for (int i = 0; i < 20; ++i) rivers.Sync(scene);
    ASSERT_EQ(rivers.list.size(), 1u);
    EXPECT_EQ(rivers.list[0].flow, moved_flow);
    ASSERT_TRUE(water.Sample(4.0f, 4.0f, s));
    // The rebuild reads the transform as it is now, raised by 2 m, so 1 becomes 3.
    EXPECT_EQ(s.height, 3.0f);
    scene.registry.remove<MeshRenderer>(e);
    rivers.Sync(scene);
    EXPECT_TRUE(rivers.list.empty()) << "the renderer count changed: rebuilt at once";
}

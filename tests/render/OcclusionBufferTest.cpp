// The software occlusion buffer (drawing occluders, the depth levels, the box test) and the
// governor that rests occlusion culling while it doesn't pay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render_data/Mesh.h"
#include "render/OcclusionBuffer.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

// A camera at the origin looking down -Z, 16:9.
glm::mat4 ViewProj() { return glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f); }

// A square wall of side 2 * half in the plane z = depth, facing the camera.
std::shared_ptr<Mesh> Wall(float half, float z) {
    GlRendererActive = false;
    std::vector<Vertex> v(4);
    v[0].position = {-half, -half, z};
    v[1].position = {half, -half, z};
    v[2].position = {half, half, z};
    v[3].position = {-half, half, z};
    return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

TEST(OcclusionBuffer, LevelsAreFixedAndNothingDrawnHidesNothing) {
    OcclusionBuffer b;
    b.Begin(ViewProj());
    b.BuildLevels();
    const glm::ivec2 sizes[] = {{256, 144}, {128, 72}, {64, 36}, {32, 18}, {16, 9}, {8, 4}, {4, 2}, {2, 1}};
    ASSERT_EQ(b.LevelCount(), 8);
    for (int l = 0; l < 8; ++l) EXPECT_EQ(b.LevelSize(l), sizes[l]) << l;
    EXPECT_FLOAT_EQ(b.Depth(0, 100, 100), 1.0f);
    EXPECT_TRUE(b.TestBox({0, 0, -20}, glm::vec3(0.5f)));
}

TEST(OcclusionBuffer, WallHidesWhatIsBehindIt) {
    OcclusionBuffer b;
    b.Begin(ViewProj());
    auto wall = Wall(5.0f, -10.0f);
    EXPECT_EQ(b.Rasterize(*wall, glm::mat4(1.0f)), 2);
    EXPECT_FALSE(b.Refused());
    b.BuildLevels();
    struct Case { const char* what; glm::vec3 centre, half; bool visible; };
    const Case cases[] = {
        {"behind the wall", {0, 0, -20}, glm::vec3(1.0f), false},
        {"a wide box behind it", {0, 0, -30}, {6, 3, 1}, false},
        {"in front of it", {0, 0, -5}, glm::vec3(1.0f), true},
        {"crossing it", {0, 0, -10}, glm::vec3(1.0f), true},
        {"beside it, seen past its edge", {12, 0, -20}, glm::vec3(1.0f), true},
        {"around the eye", {0, 0, 0}, glm::vec3(1.0f), true},
        {"behind the eye", {0, 0, 30}, glm::vec3(1.0f), true},
        {"outside the view", {0, 500, -20}, glm::vec3(1.0f), true},
        {"not finite", {std::nanf(""), 0, -20}, glm::vec3(1.0f), true},
    };
    for (const Case& c : cases) EXPECT_EQ(b.TestBox(c.centre, c.half), c.visible) << c.what;

    // Next frame starts empty.
    b.Begin(ViewProj());
    b.BuildLevels();
    EXPECT_TRUE(b.TestBox({0, 0, -20}, glm::vec3(1.0f)));
}

TEST(OcclusionBuffer, BoxTouchingTheOccluderIsVisible) {
    OcclusionBuffer b;
    b.Begin(glm::mat4(1.0f));   // clip = world: depth = z * 0.5 + 0.5
    b.FillTriangle({-10, -10, 0.5f}, {600, -10, 0.5f}, {-10, 600, 0.5f});
    b.BuildLevels();
    EXPECT_TRUE(b.TestBox({0, 0, 0.1f}, glm::vec3(0.1f))) << "nearest depth 0.5 equals the stored one";
    EXPECT_FALSE(b.TestBox({0, 0, 0.2f}, glm::vec3(0.1f)));
}

TEST(OcclusionBuffer, FillTriangleRules) {
    OcclusionBuffer b;
    b.Begin(glm::mat4(1.0f));
    b.FillTriangle({10, 10, 0.5f}, {10.0000001f, 10, 0.5f}, {10, 10.0000001f, 0.5f});   // twice-area < 1e-6
    b.FillTriangle({0, 0, -0.5f}, {256, 0, -0.5f}, {0, 144, -0.5f});                 // depth below 0
    b.FillTriangle({0, 0, 0.3f}, {8, 0, 0.3f}, {0, 8, 0.3f});                        // counter-clockwise
    b.FillTriangle({100, 100, 0.4f}, {100, 108, 0.4f}, {108, 100, 0.4f});            // clockwise
    b.FillTriangle({0, 0, 0.6f}, {8, 0, 0.6f}, {0, 8, 0.6f});                        // farther: loses
    int written = 0;
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x)
            if (b.Depth(0, x, y) < 1.0f) ++written;
    EXPECT_FLOAT_EQ(b.Depth(0, 1, 1), 0.3f);
    EXPECT_FLOAT_EQ(b.Depth(0, 101, 101), 0.4f);
    EXPECT_FLOAT_EQ(b.Depth(0, 10, 10), 1.0f);
    EXPECT_EQ(written, 2 * 36) << "two 8-pixel right triangles cover 36 pixel centres each";
}

// The row span only bounds the work: the covered pixels are exactly those of the plain rule over
// the whole bounding box, for thin, slanted and off-screen triangles alike.
TEST(OcclusionBuffer, RowSpansMatchThePlainPixelRule) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> xy(-60.0f, 320.0f), z(0.0f, 1.0f);
    OcclusionBuffer b;
    for (int t = 0; t < 300; ++t) {
        const glm::vec3 p0(xy(rng), xy(rng) * 0.5f, z(rng));
        glm::vec3 p1(xy(rng), xy(rng) * 0.5f, z(rng)), p2(xy(rng), xy(rng) * 0.5f, z(rng));
        if (t % 3 == 0) p2 = p0 + (p1 - p0) * 0.5f + glm::vec3(0.7f, -0.4f, 0.0f);   // a sliver
        b.Begin(glm::mat4(1.0f));
        b.FillTriangle(p0, p1, p2);
        const float area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 256; ++x) {
                const float px = x + 0.5f, py = y + 0.5f;
                const float w0 = ((py - p1.y) * (p2.x - p1.x) - (px - p1.x) * (p2.y - p1.y)) / area;
                const float w1 = ((py - p2.y) * (p0.x - p2.x) - (px - p2.x) * (p0.y - p2.y)) / area;
                const float w2 = 1.0f - w0 - w1;
                const float d = w0 * p0.z + w1 * p1.z + w2 * p2.z;
                const bool covered = std::fabs(area) >= 1e-6f && w0 >= 0 && w1 >= 0 && w2 >= 0 && d >= 0 && d < 1.0f;
                ASSERT_EQ(b.Depth(0, x, y) < 1.0f, covered) << "triangle " << t << " pixel " << x << "," << y;
            }
    }
}

TEST(OcclusionBuffer, NearPlaneCutsTriangles) {
    OcclusionBuffer b;
    b.Begin(glm::mat4(1.0f));
    // Wholly behind w = 0.001: nothing.
    b.DrawTriangle({-1, -1, 0, -1}, {1, -1, 0, -1}, {0, 1, 0, 0.001f});
    b.BuildLevels();
    EXPECT_FLOAT_EQ(b.Depth(7, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(b.Depth(0, 128, 72), 1.0f);
    // A floor reaching behind the eye: the part in front is drawn (cut into two triangles) and
    // fills the lower half of the view, the upper half stays empty.
    const glm::mat4 vp = ViewProj();
    b.DrawTriangle(vp * glm::vec4(-50, -1, -50, 1), vp * glm::vec4(50, -1, -50, 1), vp * glm::vec4(0, -1, 5, 1));
    EXPECT_LT(b.Depth(0, 128, 10), 1.0f);
    EXPECT_LT(b.Depth(0, 5, 2), 1.0f);
    EXPECT_FLOAT_EQ(b.Depth(0, 128, 100), 1.0f);
}

TEST(OcclusionBuffer, LevelsKeepTheFarthestDepth) {
    OcclusionBuffer b;
    b.Begin(glm::mat4(1.0f));
    b.FillTriangle({0, 0, 0.2f}, {1, 0, 0.2f}, {0, 1, 0.2f});   // pixel (0, 0) only
    b.BuildLevels();
    EXPECT_FLOAT_EQ(b.Depth(0, 0, 0), 0.2f);
    EXPECT_FLOAT_EQ(b.Depth(1, 0, 0), 1.0f) << "three of its four texels are empty";
    b.Begin(glm::mat4(1.0f));
    b.FillTriangle({-10, -10, 0.2f}, {600, -10, 0.2f}, {-10, 600, 0.3f});
    b.BuildLevels();
    for (int l = 1; l < b.LevelCount(); ++l) {
        const glm::ivec2 s = b.LevelSize(l - 1);
        for (int y = 0; y < b.LevelSize(l).y; ++y)
            for (int x = 0; x < b.LevelSize(l).x; ++x) {
                float m = 0.0f;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        m = std::max(m, b.Depth(l - 1, std::min(2 * x + dx, s.x - 1), std::min(2 * y + dy, s.y - 1)));
                ASSERT_FLOAT_EQ(b.Depth(l, x, y), m) << l << ": " << x << "," << y;
            }
    }
}

TEST(OcclusionBuffer, BrokenMeshesAreNotDrawn) {
    OcclusionBuffer b;
    b.Begin(ViewProj());
    auto nan = Wall(10.0f, -10.0f);
    nan->vertices[2].position.x = std::numeric_limits<float>::quiet_NaN();
    auto past = Wall(10.0f, -10.0f);
    past->indices[4] = 4;
    auto inf = Wall(10.0f, -10.0f);
    inf->vertices[0].position.y = std::numeric_limits<float>::infinity();
    for (const auto& m : {nan, past, inf}) {
        EXPECT_EQ(b.Rasterize(*m, glm::mat4(1.0f)), 0);
        EXPECT_TRUE(b.Refused());
    }
    b.BuildLevels();
    EXPECT_TRUE(b.TestBox({0, 0, -20}, glm::vec3(1.0f)));
    // A good mesh after them draws again.
    EXPECT_EQ(b.Rasterize(*Wall(10.0f, -10.0f), glm::mat4(1.0f)), 2);
    EXPECT_FALSE(b.Refused());
}

// 30 losing frames start a rest; trials come after 30, 60, 120, 240, 240 ... frames; a trial
// that pays ends the rest.
TEST(OcclusionGovernor, RestsAndRetries) {
    OcclusionGovernor g;
    EXPECT_TRUE(g.ShouldRun());
    for (int i = 0; i < 29; ++i) g.Update(1.0f, 0, 0);
    EXPECT_FALSE(g.Resting());
    EXPECT_EQ(g.LosingStreak(), 29);
    g.Update(1.0f, 0, 0);
    ASSERT_TRUE(g.Resting());
    const auto framesUntilTrial = [&g] {
        int n = 1;
        while (!g.ShouldRun()) ++n;
        return n;
    };
    for (int wait : {30, 60, 120, 240, 240}) {
        EXPECT_EQ(framesUntilTrial(), wait);
        g.Update(1.0f, 0, 0);   // the trial loses
        EXPECT_TRUE(g.Resting());
    }
    EXPECT_EQ(framesUntilTrial(), 240);
    g.Update(0.5f, 200000, 0);  // 0.6 ms saved: it pays
    EXPECT_FALSE(g.Resting());
    EXPECT_EQ(g.RetryInterval(), 0);
    EXPECT_TRUE(g.ShouldRun());
}

TEST(OcclusionGovernor, SmoothingAndBadClocks) {
    OcclusionGovernor g;
    g.Update(2.0f, 0, 10);
    EXPECT_FLOAT_EQ(g.Cost(), 2.0f) << "the first sample is taken whole";
    EXPECT_FLOAT_EQ(g.Saving(), 1e-3f);
    g.Update(1.0f, 1000, 0);
    EXPECT_NEAR(g.Cost(), 1.9f, 1e-6f);
    EXPECT_NEAR(g.Saving(), 1e-3f + (3e-3f - 1e-3f) * 0.1f, 1e-7f);
    // A winning frame breaks the streak.
    OcclusionGovernor w;
    for (int i = 0; i < 20; ++i) w.Update(1.0f, 0, 0);
    w.Update(-5.0f, 0, 0);   // a clock that went backwards counts 0 ms
    EXPECT_LT(w.Cost(), 1.0f);
    for (int i = 0; i < 40; ++i) w.Update(std::nanf(""), 0, 0);
    EXPECT_FALSE(w.Resting()) << "0 ms never loses against 0 saved";
    EXPECT_EQ(w.LosingStreak(), 0);
}

} // namespace
} // namespace kx

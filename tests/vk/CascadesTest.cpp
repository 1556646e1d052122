// The sun's cascades fitted to the view: split distances, unused cascades that reject all, the
// up axis of an overhead sun, texel snapping, and the per-draw cascade masks.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/Camera.h"
#include "vk/Cascades.h"
#include "vk/SceneGather.h"

namespace kx::vk {
namespace {

bool Inside(const glm::vec4 planes[6], int count, const glm::vec3& p, float radius) {
    for (int i = 0; i < count; ++i)
        if (glm::dot(glm::vec3(planes[i]), p) + planes[i].w < -radius) return false;
    return true;
}

TEST(Cascades, SplitsSpreadBetweenNearAndTheShadowDistance) {
    Camera camera;
    camera.near_plane = 0.01f;
    camera.far_plane = 80.0f;
    CascadeInputs in;
    in.shadowDistance = 200.0f;   // past the far distance: limited to it
    in.sunDirection = {0.3f, -1.0f, 0.2f};
    const CascadeSet four = FitCascades(camera, in);
    EXPECT_FLOAT_EQ(four.splits[0], 0.05f);
    EXPECT_NEAR(four.splits[4], 80.0f, 1e-3f);
    for (int i = 1; i < 5; ++i) EXPECT_GT(four.splits[i], four.splits[i - 1]);
    // Between the linear and the logarithmic split, closer to the logarithmic one.
    const float lin = 0.05f + 0.25f * (80.0f - 0.05f), log = 0.05f * std::pow(80.0f / 0.05f, 0.25f);
    EXPECT_NEAR(four.splits[1], lin + (log - lin) * 0.8f, 1e-3f);
    EXPECT_FLOAT_EQ(four.farSplit[3], four.splits[4]);

    in.count = 2;
    const CascadeSet two = FitCascades(camera, in);
    EXPECT_FLOAT_EQ(two.splits[2], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[3], 80.0f);
    EXPECT_FLOAT_EQ(two.splits[4], 80.0f);
    const glm::vec3 ahead = camera.position + camera.Forward() * 5.0f;
    EXPECT_TRUE(Inside(two.cullingPlanes[0], 4, ahead, 0.5f));
    for (int c = 2; c < 4; ++c) {
        EXPECT_FALSE(Inside(two.cullingPlanes[c], 6, ahead, 1000.0f)) << c;
        EXPECT_EQ(two.sweepLength[c], 0.0f);
        EXPECT_EQ(two.matrix[c], two.matrix[1]);
    }
    EXPECT_FLOAT_EQ(two.margin[0], two.size[0] * 0.5f * 0.02f + 0.25f);
}

TEST(Cascades, AnOverheadSunAndSnappingToTexels) {
    Camera camera;
    CascadeInputs in;
    in.sunDirection = {0.0f, -1.0f, 0.0f};
    const CascadeSet overhead = FitCascades(camera, in);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) ASSERT_FALSE(std::isnan(overhead.matrix[c][k][0])) << "up along the sun";
    EXPECT_TRUE(Inside(overhead.cullingPlanes[0], 6, camera.position + camera.Forward() * 1.0f, 0.1f));

    in.sunDirection = {0.4f, -0.8f, 0.3f};
    const CascadeSet before = FitCascades(camera, in);
    const float texel = before.size[0] / float(in.resolution);
    camera.position.x += texel * 0.001f;
    const CascadeSet after = FitCascades(camera, in);
    EXPECT_EQ(after.size[0], before.size[0]);
    EXPECT_FLOAT_EQ(after.matrix[0][3].x, before.matrix[0][3].x);
    EXPECT_FLOAT_EQ(after.matrix[0][3].y, before.matrix[0][3].y);
    camera.position.x += texel * 3.0f;
    EXPECT_NE(FitCascades(camera, in).matrix[0][3].x, before.matrix[0][3].x);
}

TEST(Cascades, MasksMarkShadowCastersInsideEachCascade) {
    Camera camera;
    CascadeInputs in;
    in.count = 2;
    in.sunDirection = {0.2f, -1.0f, 0.1f};
    in.sliceCulling = true;
    const CascadeSet set = FitCascades(camera, in);
    std::vector<Draw> draws(3);
    draws[0].centre = camera.position + camera.Forward() * 1.0f;   // the first slice
    draws[0].radius = 0.2f;
    draws[0].castsShadow = 1;
    draws[1] = draws[0];
    draws[1].castsShadow = 0;
    draws[2].centre = camera.position - camera.Forward() * 500.0f;   // far behind every slice
    draws[2].radius = 0.2f;
    draws[2].castsShadow = 1;
    std::vector<uint8_t> masks;
    CascadeMasks(draws, set, in.sunDirection, true, masks);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_TRUE(masks[0] & 1u);
    EXPECT_EQ(masks[0] & 0xCu, 0u) << "cascades past the count reject all";
    EXPECT_EQ(masks[1], 0u);
    EXPECT_EQ(masks[2], 0u);
}

} // namespace
} // namespace kx::vk

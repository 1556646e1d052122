#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "xr/Xr.h"

namespace {

kx::Xr::Eye EyeWith(float left, float right, float up, float down) {
    kx::Xr::Eye eye;
    eye.fov[0] = left;
    eye.fov[1] = right;
    eye.fov[2] = up;
    eye.fov[3] = down;
    return eye;
}

// A point on the edge of the field of view lands on the edge of clip space; the near and far
// planes land on depth -1 and 1.
TEST(XrProjection, AnglesMapToTheClipSpaceEdgesAndDepthRunsFromMinusOneToOne) {
    const kx::Xr::Eye eye = EyeWith(-0.942f, 0.698f, 0.733f, -0.942f);
    const float n = 0.1f, f = 100.0f;
    const glm::mat4 m = kx::Xr::Projection(eye, n, f);
    auto clip = [&](float x, float y, float z) {
        const glm::vec4 c = m * glm::vec4(x, y, z, 1.0f);
        return glm::vec3(c) / c.w;
    };
    EXPECT_NEAR(clip(std::tan(-0.942f) * 2.0f, 0.0f, -2.0f).x, -1.0f, 1e-5f);
    EXPECT_NEAR(clip(std::tan(0.698f) * 2.0f, 0.0f, -2.0f).x, 1.0f, 1e-5f);
    EXPECT_NEAR(clip(0.0f, std::tan(0.733f) * 3.0f, -3.0f).y, 1.0f, 1e-5f);
    EXPECT_NEAR(clip(0.0f, std::tan(-0.942f) * 3.0f, -3.0f).y, -1.0f, 1e-5f);
    EXPECT_NEAR(clip(0.0f, 0.0f, -n).z, -1.0f, 1e-4f);
    EXPECT_NEAR(clip(0.0f, 0.0f, -f).z, 1.0f, 1e-4f);
    EXPECT_EQ(m[2][3], -1.0f);
    EXPECT_EQ(m[0][1], 0.0f);
    EXPECT_EQ(m[3][3], 0.0f);
}

} // namespace

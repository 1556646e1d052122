// A two-view frame's right eye without a GPU: the matrices its block fields hold (the left eye's
// jitter laid over its own camera, last frame's matrix for its motion) and the half of the
// temporal histories it keeps, which per-eye mode reads as the other eye's.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "vk/FrameRules.h"
#include "vk/TemporalPass.h"

namespace kx::vk {
namespace {

constexpr float kWidth = 320.0f, kHeight = 180.0f;

// An eye 32 mm to the side of the origin looking down -z, with an off-centre frustum as a
// headset's eye has (OpenGL clip space).
struct Eye {
    glm::mat4 projection, view;
};
Eye EyeAt(float x) {
    return {glm::frustum(-0.06f + x, 0.05f + x, -0.04f, 0.035f, 0.1f, 100.0f),
            glm::lookAt(glm::vec3(x, 1.6f, 0.0f), glm::vec3(x, 1.6f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f))};
}

// Where a point lands in pixels through a Vulkan-clip matrix (y down).
glm::vec2 Pixel(const glm::mat4& vkClip, const glm::vec3& p) {
    const glm::vec4 c = vkClip * glm::vec4(p, 1.0f);
    return (glm::vec2(c) / c.w * 0.5f + 0.5f) * glm::vec2(kWidth, kHeight);
}

// The jitter as TemporalPass::NextJitter lays it over a projection: a shift in clip space.
glm::mat4 Jittered(const glm::mat4& projection, glm::vec2 pixels) {
    return glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * pixels.x / kWidth, 2.0f * pixels.y / kHeight, 0.0f)) *
           projection;
}

TEST(RightEyeMatrices, TheRightEyeTakesTheLeftEyesJitterInPixelsAndLastFramesMatrix) {
    struct Case {
        const char* name;
        glm::vec2 jitter;
        bool previous;
    };
    const Case cases[] = {
        {"no TAA, first frame", {0.0f, 0.0f}, false},
        {"jittered, first frame", {0.37f, -0.21f}, false},
        {"jittered, with last frame's matrix", {-0.45f, 0.12f}, true},
    };
    const Eye left = EyeAt(-0.032f), right = EyeAt(0.032f);
    const glm::mat4 last = glm::translate(right.projection * right.view, glm::vec3(0.05f, 0.0f, 0.0f));
    const glm::vec3 points[] = {{0.0f, 1.5f, -3.0f}, {0.4f, 1.0f, -8.0f}, {-0.7f, 2.2f, -1.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RightEyeMatrices m = RightEyeMatricesOf(right.projection, right.view, left.projection,
                                                      Jittered(left.projection, c.jitter), c.previous ? &last : nullptr);
        const glm::mat4 leftJittered = VkClipFromGl(Jittered(left.projection, c.jitter) * left.view);
        const glm::mat4 leftPlain = VkClipFromGl(left.projection * left.view);
        for (const glm::vec3& p : points) {
            // Both eyes move by the same sub-pixel offset.
            const glm::vec2 rightShift = Pixel(m.viewProj, p) - Pixel(m.curViewProj, p);
            const glm::vec2 leftShift = Pixel(leftJittered, p) - Pixel(leftPlain, p);
            EXPECT_NEAR(rightShift.x, leftShift.x, 1e-3f);
            EXPECT_NEAR(rightShift.y, leftShift.y, 1e-3f);
            EXPECT_NEAR(glm::length(rightShift), glm::length(c.jitter), 1e-3f);
            // The inverses take a drawn depth back to the point.
            for (const auto& [forward, inverse] : {std::pair{m.viewProj, m.invViewProjJ}, {m.curViewProj, m.invViewProj}}) {
                const glm::vec4 clip = forward * glm::vec4(p, 1.0f);
                const glm::vec4 back = inverse * (clip / clip.w);
                EXPECT_NEAR(glm::length(glm::vec3(back) / back.w - p), 0.0f, 1e-3f);
            }
        }
        // The unjittered matrix is the right camera's own, never the left's.
        EXPECT_GT(glm::length(Pixel(m.curViewProj, points[0]) - Pixel(leftPlain, points[0])), 5.0f);
        const glm::mat4 expectedPrevious = c.previous ? VkClipFromGl(last) : m.curViewProj;
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) EXPECT_FLOAT_EQ(m.prevViewProj[col][row], expectedPrevious[col][row]);
    }
}

TEST(TwoViewHistories, TheRightEyesHalfIsTheOneThatPerEyeModeSwapsIn) {
    TemporalPass temporal;
    EXPECT_EQ(temporal.OtherEyePreviousViewProj(), nullptr) << "no matrix before the first two-view frame";
    const glm::mat4 rightLast = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, 0.0f, 0.0f));
    const glm::mat4 leftLast = glm::translate(glm::mat4(1.0f), glm::vec3(-0.1f, 0.0f, 0.0f));
    temporal.KeepViewProj(leftLast);
    temporal.KeepOtherEyeViewProj(rightLast);
    ASSERT_NE(temporal.OtherEyePreviousViewProj(), nullptr);
    EXPECT_EQ(*temporal.OtherEyePreviousViewProj(), rightLast);
    EXPECT_EQ(temporal.PreviousViewProj(glm::mat4(2.0f)), leftLast) << "the left eye's stays the view's";

    // Per-eye mode loading the right eye finds its matrix as the view's own.
    temporal.SwapEyes();
    EXPECT_EQ(temporal.PreviousViewProj(glm::mat4(2.0f)), rightLast);
    temporal.SwapEyes();

    // A camera cut in a two-view frame forgets the right eye's half.
    temporal.ForgetOtherEye();
    EXPECT_EQ(temporal.OtherEyePreviousViewProj(), nullptr);
    EXPECT_EQ(temporal.PreviousViewProj(glm::mat4(2.0f)), leftLast);
}

TEST(TwoViewHistories, TheRightEyesResolveWithoutItsImagesDropsOnlyItsOwnHistory) {
    TemporalPass temporal;   // no pipelines: the resolve can't run
    temporal.Histories().taa = true;
    Image history[2];
    const Image scene, normalMotion, depth;
    EXPECT_EQ(temporal.ResolveOtherEye(VK_NULL_HANDLE, history, {&scene, &normalMotion, &depth, {}}), nullptr);
    EXPECT_TRUE(temporal.Histories().taa) << "the left eye's history is untouched";
    EXPECT_EQ(temporal.View().taaHistory, 0u);
}

} // namespace
} // namespace kx::vk

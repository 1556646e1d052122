// The OpenGL renderer's extra views with a real context: a render target's picture lands in its
// sampled texture the right way up (its first row the top of the picture, as a level's pictures
// are), and drawing it leaves the main view's history, exposure and settings as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

constexpr int kTargetWidth = 64, kTargetHeight = 32;

// The sampled texture's first level as RGBA rows in the texture's own order.
std::vector<uint8_t> SampledRows(const Texture& texture) {
    std::vector<uint8_t> rgba(static_cast<size_t>(texture.width) * texture.height * 4);
    glBindTexture(GL_TEXTURE_2D, texture.gl_name);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return rgba;
}

TEST_F(GlFrameTest, ARenderTargetIsUprightAndLeavesTheMainViewAsItWas) {
    Scene scene;
    scene.BuildTestLevel();
    // Looking level across the floor: sky in the top rows, floor in the bottom ones.
    const Camera cam = LookAt({0.0f, 1.7f, 10.0f}, {0.0f, 1.7f, 0.0f});
    Renderer r;
    r.ApplyQuality(kQualityHigh);
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    for (int i = 0; i < 3; ++i) r.Render(scene, cam, {kWidth, kHeight}, 1.0f / 60.0f);
    const glm::mat4 last = r.frame.last_view_proj;
    const bool history = r.frame.history_valid, taa = r.taa_history_valid;
    const int32_t adapt = r.adapt_current, aa = r.aa;

    std::shared_ptr<Texture> texture = Texture::MakeRenderTarget(kTargetWidth, kTargetHeight);
    ASSERT_TRUE(r.RenderToTarget(scene, cam, texture, true));
    EXPECT_EQ(r.frame.last_view_proj, last);
    EXPECT_EQ(r.frame.history_valid, history);
    EXPECT_EQ(r.taa_history_valid, taa);
    EXPECT_EQ(r.adapt_current, adapt);
    EXPECT_EQ(r.aa, aa);
    EXPECT_TRUE(r.shadows && r.ssao && r.primary_view) << "the reduced settings are the target's alone";
    EXPECT_EQ(r.output_framebuffer, 0u);
    EXPECT_EQ(r.own_targets.size(), 1u);

    const std::vector<uint8_t> rgba = SampledRows(*texture);
    const auto at = [&](int x, int y) { return &rgba[(static_cast<size_t>(y) * kTargetWidth + x) * 4]; };
    const uint8_t* top = at(kTargetWidth / 2, 1);
    const uint8_t* bottom = at(kTargetWidth / 2, kTargetHeight - 2);
    EXPECT_GT(int(top[2]), int(top[0]) + 12) << "the first row is the sky";
    EXPECT_LT(std::abs(int(bottom[2]) - int(bottom[0])), 30) << "the last row is the grey floor";

    // A texture without framebuffers isn't drawn into; a dead target's screen targets go.
    EXPECT_FALSE(r.RenderToTarget(scene, cam, Texture::FromColor(1, 1, 1, 1, true), false));
    const std::shared_ptr<Texture> other = Texture::MakeRenderTarget(kTargetWidth, kTargetHeight);
    ASSERT_TRUE(r.RenderToTarget(scene, cam, other, false));
    EXPECT_EQ(r.own_targets.size(), 2u);
    texture.reset();
    ASSERT_TRUE(r.RenderToTarget(scene, cam, other, false));
    EXPECT_EQ(r.own_targets.size(), 1u);
    r.Shutdown();
    EXPECT_TRUE(r.own_targets.empty());
}

} // namespace
} // namespace kx

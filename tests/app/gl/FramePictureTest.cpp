// Pictures leaving the OpenGL frame in memory: captures on their way back finish in the order
// they were started (a broken one with its error), and a frame's picture is kept when a script
// asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/Application.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

constexpr int kW = 64, kH = 48;

std::unique_ptr<Application> WindowedApp() {
    auto app = std::make_unique<Application>();
    ::testing::internal::CaptureStderr();
    const bool ok = app->window.Create(kW, kH, "Quillmoor test", false, false, false, LoadGlContext);
    ::testing::internal::GetCapturedStderr();
    if (!ok) return nullptr;
    GlRendererActive = true;
    HeadlessRun = false;
    app->run.gl_context = true;   // the renderer isn't built: its frame draws nothing
    app->test_run = true;
    return app;
}

void Fill(float r, float g, float b) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDrawBuffer(GL_BACK);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

TEST(FramePicture, CapturesFinishInTheOrderTheyWereStarted) {
    auto app = WindowedApp();
    ASSERT_TRUE(app);
    PixelRead red, green;
    Fill(1, 0, 0);
    ASSERT_TRUE(StartPixelRead(kW, kH, red));
    Fill(0, 1, 0);
    ASSERT_TRUE(StartPixelRead(kW, kH, green));
    PixelRead broken;   // its buffer went missing
    broken.width = kW;
    broken.height = kH;
    app->script_views.pending_readbacks = {{7, red}, {8, broken}, {9, green}};
    glFinish();
    app->script_views.ReadBackFrame();
    EXPECT_TRUE(app->script_views.pending_readbacks.empty());
    const std::vector<CapturePicture>& got = app->context.captured_pictures;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 7u);
    EXPECT_EQ(got[1].id, 8u);
    EXPECT_EQ(got[2].id, 9u);
    ASSERT_EQ(got[0].pixels.size(), static_cast<size_t>(kW) * kH * 3);
    EXPECT_EQ(got[0].pixels[0], 255);
    EXPECT_EQ(got[0].pixels[1], 0);
    EXPECT_EQ(got[2].pixels[1], 255);
    EXPECT_TRUE(got[0].error.empty());
    EXPECT_TRUE(got[1].pixels.empty());
    EXPECT_EQ(got[1].error, "could not read the picture back");
    EXPECT_EQ(got[1].width, kW);
    app->window.Destroy();
    GlRendererActive = false;
}

TEST(FramePicture, AFramesPictureIsKeptWhenAsked) {
    auto app = WindowedApp();
    ASSERT_TRUE(app);
    Fill(0, 0, 1);
    app->context.frame_picture_request = true;
    app->Frame();
    EXPECT_FALSE(app->context.frame_picture_request);
    EXPECT_EQ(app->context.frame_picture_count, 1u);
    EXPECT_EQ(app->context.frame_picture_width, kW);
    EXPECT_EQ(app->context.frame_picture_height, kH);
    ASSERT_EQ(app->context.frame_picture.size(), static_cast<size_t>(kW) * kH * 3);
    EXPECT_EQ(app->context.frame_picture[0], 0);
    EXPECT_EQ(app->context.frame_picture[2], 255);
    // Without a request the next frame keeps nothing new.
    app->Frame();
    EXPECT_EQ(app->context.frame_picture_count, 1u);
    // A script's capture_screen() of this frame: the picture of the window, for screen_color.
    Fill(1, 0, 0);
    app->context.capture_screen_request = true;
    app->Frame();
    EXPECT_FALSE(app->context.capture_screen_request);
    EXPECT_EQ(app->context.frame_picture_count, 2u);
    EXPECT_EQ(app->context.screen_width, kW);
    EXPECT_EQ(app->context.screen_height, kH);
    ASSERT_EQ(app->context.screen_pixels.size(), static_cast<size_t>(kW) * kH * 3);
    EXPECT_EQ(app->context.screen_pixels[0], 255);
    EXPECT_EQ(app->context.screen_pixels[2], 0);
    app->window.Destroy();
    GlRendererActive = false;
}

} // namespace
} // namespace kx

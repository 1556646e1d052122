// The frame targets on a headless device: the images come at the render, half and output sizes
// in the chosen formats, a second frame with the same request keeps them, and what changes the
// request (a size, the view count, the other eye's histories) makes them again; the fluid and
// upscaler images are made once at their sizes, and a destroyed set is empty.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vk/Context.h"
#include "vk/FrameTargetImages.h"

#include "TestEnv.h"

namespace kx::vk::test {
namespace {

// The test framework builds a new fixture for each test, so every test starts with no images and
// its first Ensure has to make them.
class FrameTargetImagesVk : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("KX_VK_HEADLESS", "1");
        // Stderr is captured around Init so that its log can become the skip message. The capture
        // ends before the skip, because the skip returns from SetUp at once.
        testing::internal::CaptureStderr();
        const bool device = context.Init(nullptr, true, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!device) GTEST_SKIP() << "no Vulkan device: " << log;
        // This callback stores the handle of an image passed to it, which lets a test check
        // whether any was handed over. It captures the fixture, so it may only be called while the
        // fixture lives.
        targets.Init(context, [this](const Image& image) { deferred.push_back(image.image); });
    }
    void TearDown() override {
        // The images belong to the context's device, so they have to go before the context shuts
        // down. TearDown also runs after a skip in SetUp, when targets.Init was never reached.
        targets.Release();
        context.Shutdown();
    }

    // The output size comes first, then the render size: 128 x 96 shown from 64 x 48. One view, no
    // histories for the other eye and up to 5 bloom levels follow.
    static TargetRequest Request() { return {{128, 96}, {64, 48}, 1, false, 5}; }

    Env env;
    Context context;
    FrameTargetImages targets;
    std::vector<VkImage> deferred;
};

TEST_F(FrameTargetImagesVk, ImagesComeAtTheirSizesInTheChosenFormats) {
    const TargetsMade made = targets.Ensure(Request());
    EXPECT_TRUE(made.remade);
    EXPECT_TRUE(made.lampMaskFits);
    const FrameTargets& t = targets.Current();
    const TargetFormats& formats = targets.Formats();
    EXPECT_FALSE(formats.sceneColor.empty());
    ASSERT_TRUE(t.sceneColor.image);
    EXPECT_EQ(t.sceneColor.width, 64u);
    EXPECT_EQ(t.sceneColor.height, 48u);
    EXPECT_EQ(t.sceneColor.format, formats.hdr);
    EXPECT_EQ(t.depth.format, formats.depth);
    EXPECT_EQ(t.depth.width, 64u);
    // Half of the render size, not of the output: 64 x 48 gives 32 x 24.
    EXPECT_EQ(t.halfA.width, 32u);
    EXPECT_EQ(t.mirrorDepth.height, 24u);
    EXPECT_EQ(t.history[0].width, 128u);
    EXPECT_EQ(t.outputA.height, 96u);
    EXPECT_FALSE(t.otherHistory[0].image);
    EXPECT_FALSE(t.sceneColorLayers[0]);
    // Bloom from half the output down while a level keeps 8 texels: 64 x 48, 32 x 24, 16 x 12.
    ASSERT_EQ(t.bloomDown.size(), 3u);
    // Five levels were allowed, but the next one would be 8 x 6 and its height is under 8, so the
    // chain ends at three.
    EXPECT_EQ(t.bloomDown[2].width, 16u);
    EXPECT_EQ(t.bloomUp.size(), 2u);
    EXPECT_EQ(t.views, 1u);
}

TEST_F(FrameTargetImagesVk, OnlyAChangedRequestMakesTheSetAgain) {
    struct Case {
        const char* name;
        void (*change)(TargetRequest&);
        bool remade;
    };
    const Case cases[] = {
        {"the same request", [](TargetRequest&) {}, false},
        {"a wider render size", [](TargetRequest& r) { r.render.width = 80; }, true},
        {"a taller output size", [](TargetRequest& r) { r.output.height = 100; }, true},
        {"two views", [](TargetRequest& r) { r.views = 2; }, true},
        {"the other eye's histories", [](TargetRequest& r) { r.otherHistories = true; }, true},
        {"fewer bloom levels (kept until a size changes)", [](TargetRequest& r) { r.bloomLevels = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes back to the base request, so that each case is measured against it and not against
        // the case before.
        targets.Ensure(Request());
        ASSERT_TRUE(targets.Current().sceneColor.image);
        // The handle is copied because the next Ensure may replace the image in the current set.
        const VkImage before = targets.Current().sceneColor.image;
        TargetRequest request = Request();
        c.change(request);
        EXPECT_EQ(targets.Ensure(request).remade, c.remade);
        EXPECT_EQ(targets.Current().sceneColor.image == before, !c.remade);
        // The sizes must follow the request whether or not the set was remade: 80 wide for the
        // wider render size, 64 for the others.
        EXPECT_EQ(targets.Current().sceneColor.width, request.render.width);
        EXPECT_EQ(targets.Current().history[0].height, request.output.height);
    }
}

TEST_F(FrameTargetImagesVk, TwoViewsTakeALayerEachAndSitSideBySideInTheCopies) {
    TargetRequest request = Request();
    request.views = 2;
    request.otherHistories = true;
    ASSERT_TRUE(targets.Ensure(request).remade);
    const FrameTargets& t = targets.Current();
    EXPECT_EQ(t.views, 2u);
    EXPECT_EQ(t.sceneColor.layers, 2u);
    EXPECT_EQ(t.depth.layers, 2u);
    EXPECT_TRUE(t.sceneColorLayers[0] && t.sceneColorLayers[1]);
    EXPECT_TRUE(t.depthLayers[0] && t.depthLayers[1]);
    // Each eye's reflections and TAA read the surface targets through that eye's layer.
    for (int eye = 0; eye < 2; ++eye) {
        const ViewImages v = ViewImagesOf(t, eye);
        EXPECT_EQ(v.eye, eye);
        // The first pair names the type that the braced ones take. Each pairs an image of this
        // eye's view with the layer view it should read through.
        for (const auto& [image, layer] : {std::pair{&v.sceneColor, t.sceneColorLayers[eye]}, {&v.depth, t.depthLayers[eye]},
                                           {&v.normalMotion, t.normalMotionLayers[eye]},
                                           {&v.specular, t.specularLayers[eye]},
                                           {&v.reflectionWeight, t.reflectionWeightLayers[eye]}}) {
            // Without this check, two null handles would pass the comparison below.
            EXPECT_NE(layer, VK_NULL_HANDLE);
            EXPECT_EQ(image->view, layer);
            EXPECT_EQ(image->layers, 1u);
        }
    }
    // The loop would also pass if both eyes shared one layer, so the layers are compared with each
    // other here.
    EXPECT_NE(t.normalMotionLayers[0], t.normalMotionLayers[1]);
    // The copies hold both eyes in one image, so their width doubles: 2 x 64 = 128, and at half
    // size 2 x 32 = 64.
    EXPECT_EQ(t.depthCopy.width, 128u);
    EXPECT_EQ(t.sceneColorPyramid.width, 128u);
    EXPECT_EQ(t.ao.width, 64u);
    // The other eye has histories of its own, so these keep the plain output width.
    EXPECT_EQ(t.otherHistory[1].width, 128u);
    // Leaving per-eye mode keeps the other histories until the set is made again.
    request.otherHistories = false;
    EXPECT_FALSE(targets.Ensure(request).remade);
}

TEST_F(FrameTargetImagesVk, FluidAndUpscalerImagesAreMadeOnceAtTheirSizes) {
    ASSERT_TRUE(targets.Ensure(Request()).remade);
    ASSERT_TRUE(targets.EnsureFluid({64, 48}));
    // This reference is read again after the later Ensure calls and has to show their results,
    // while the handle below is a copy that keeps the old value.
    const FrameTargets& t = targets.Current();
    const VkImage fluid = t.fluidDepth.image;
    EXPECT_EQ(t.fluidSmooth[1].width, 64u);
    EXPECT_EQ(t.fluidThickness.height, 48u);
    EXPECT_TRUE(targets.EnsureFluid({64, 48}));
    EXPECT_EQ(t.fluidDepth.image, fluid);
    // A new size makes the fluid images again, without another call to Ensure for the main set.
    EXPECT_TRUE(targets.EnsureFluid({32, 24}));
    EXPECT_EQ(t.fluidMotion.width, 32u);

    EXPECT_TRUE(targets.EnsureUpscaler({128, 96}, {64, 48}, true, false).upscaled);
    EXPECT_EQ(t.upscaled.width, 128u);
    EXPECT_EQ(t.motionVectors.width, 64u);
    EXPECT_FALSE(t.hudless.image);
    // Only the last argument changed: the hudless image is added, while the upscaled one is
    // already there and is not reported as made again.
    EXPECT_FALSE(targets.EnsureUpscaler({128, 96}, {64, 48}, true, true).upscaled);
    EXPECT_EQ(t.hudless.format, context.swapchainFormat);
    EXPECT_TRUE(deferred.empty());
}

TEST_F(FrameTargetImagesVk, ADestroyedSetIsEmpty) {
    ASSERT_TRUE(targets.Ensure(Request()).remade);
    ASSERT_TRUE(targets.EnsureFluid({64, 48}));
    // The holder's own current set is passed in, so the checks below see what Destroy leaves in
    // it, fluid images included.
    targets.Destroy(targets.Current());
    const FrameTargets& t = targets.Current();
    EXPECT_FALSE(t.sceneColor.image);
    EXPECT_FALSE(t.history[0].image);
    EXPECT_FALSE(t.fluidDepth.image);
    EXPECT_TRUE(t.bloomDown.empty());
    EXPECT_EQ(t.views, 0u);
    // A later frame makes it again.
    EXPECT_TRUE(targets.Ensure(Request()).remade);
}

} // namespace
} // namespace kx::vk::test

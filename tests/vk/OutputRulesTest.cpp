// The extra outputs' rules without a device: the formats a capture and a render target take
// from the swapchain's, the part of an eye the window shows, and the per-eye exchange of the
// temporal state.
#include <gtest/gtest.h>

#include <tuple>

#include "vk/OutputRules.h"
#include "vk/VkRenderer.h"

namespace kx::vk {
namespace {

TEST(OutputRules, TwinFormatsAndTheCapturableLayouts) {
    const std::tuple<VkFormat, VkFormat, VkFormat, bool> cases[] = {
        // format, sRGB twin, unorm twin, blue first
        {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM, true},
        {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM, true},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, false},
        {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, false},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_UNDEFINED, VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_UNDEFINED, VK_FORMAT_R16G16B16A16_SFLOAT, false},
    };
    for (const auto& [format, srgb, unorm, blueFirst] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(SrgbTwin(format), srgb);
        EXPECT_EQ(UnormTwin(format), unorm);
        EXPECT_EQ(CapturableFormat(format), srgb != VK_FORMAT_UNDEFINED);
        EXPECT_EQ(BlueFirst(format), blueFirst);
    }
}

TEST(OutputRules, AnEyeFillsTheWindowCroppedAndCentred) {
    struct Case {
        uint32_t ww, wh, ew, eh;
        float ox, oy, sx, sy;
    };
    const Case cases[] = {
        {1920, 1080, 1000, 1000, 0.0f, 7.0f / 32.0f, 1.0f, 9.0f / 16.0f},   // the middle 9/16 of its height
        {1000, 1000, 1920, 1080, 7.0f / 32.0f, 0.0f, 9.0f / 16.0f, 1.0f},
        {1280, 720, 640, 360, 0.0f, 0.0f, 1.0f, 1.0f},
        {0, 720, 640, 360, 0.0f, 0.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const EyeCrop crop = CropEyeToWindow(c.ww, c.wh, c.ew, c.eh);
        EXPECT_NEAR(crop.offset.x, c.ox, 1e-5f) << c.ww << "x" << c.wh;
        EXPECT_NEAR(crop.offset.y, c.oy, 1e-5f) << c.ww << "x" << c.wh;
        EXPECT_NEAR(crop.scale.x, c.sx, 1e-5f) << c.ww << "x" << c.wh;
        EXPECT_NEAR(crop.scale.y, c.sy, 1e-5f) << c.ww << "x" << c.wh;
    }
}

TEST(OutputRules, EachEyeKeepsItsOwnTemporalState) {
    VkRenderer r;
    ViewHistory& h = r.temporal.View();
    h.jitterCounter = 5;
    h.histories.taa = true;
    h.previousViewProj[3][0] = 2.0f;
    r.SelectEye(0);   // eye 0 is loaded already: nothing moves
    EXPECT_TRUE(r.perEyeMode);
    EXPECT_EQ(h.jitterCounter, 5u);
    r.SelectEye(1);
    EXPECT_EQ(h.jitterCounter, 0u);
    EXPECT_FALSE(h.histories.taa);
    EXPECT_EQ(h.previousViewProj[3][0], 0.0f);
    h.jitterCounter = 9;
    r.SelectEye(1);   // the same eye again exchanges nothing
    EXPECT_EQ(h.jitterCounter, 9u);
    r.SelectEye(0);
    EXPECT_EQ(h.jitterCounter, 5u);
    EXPECT_TRUE(h.histories.taa);
    EXPECT_EQ(h.previousViewProj[3][0], 2.0f);
    r.SelectEye(1);
    EXPECT_EQ(h.jitterCounter, 9u);
}

} // namespace
} // namespace kx::vk

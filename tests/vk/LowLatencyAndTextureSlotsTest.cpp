// The latency extensions start-up may enable from what a GPU offers, the line that names the
// one in use, and the bindless texture array's element writes for the two frames in flight.
#include <gtest/gtest.h>

#include <string>

#include "vk/Context.h"
#include "vk/LowLatency.h"
#include "vk/VkRenderer.h"

namespace kx::vk {
namespace {

TEST(LowLatency, EachExtensionNeedsWhatItBuildsOn) {
    struct Case {
        const char* name;
        LatencyOffer offer;
        LatencyChoice expected;
        const char* line;
    };
    LatencyOffer all;
    all.present_id = all.present_wait = all.timeline_semaphores = true;
    all.nv_extension = all.amd_extension = all.amd_feature = true;
    LatencyOffer noWait = all;
    noWait.present_wait = false;
    LatencyOffer noTimeline = all;
    noTimeline.timeline_semaphores = false;
    noTimeline.amd_feature = false;
    LatencyOffer off = all;
    off.allowed = false;
    LatencyOffer lavapipe;   // present waits only
    lavapipe.present_id = lavapipe.present_wait = lavapipe.timeline_semaphores = true;
    const Case cases[] = {
        {"everything", all, {true, true, true}, "NVIDIA Reflex (VK_NV_low_latency2)"},
        {"no present waits: no NVIDIA low latency", noWait, {false, false, true}, "AMD Anti-Lag 2 (VK_AMD_anti_lag)"},
        {"no timeline semaphores, no anti-lag feature", noTimeline, {true, false, false},
         "waiting for presents (VK_KHR_present_wait)"},
        {"KX_LOW_LATENCY_EXT=0", off, {false, false, false}, ""},
        {"present waits only", lavapipe, {true, false, false}, "waiting for presents (VK_KHR_present_wait)"},
        {"nothing offered", LatencyOffer{}, {false, false, false}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LatencyChoice got = ChooseLatencyExtensions(c.offer);
        EXPECT_EQ(got.present_wait, c.expected.present_wait);
        EXPECT_EQ(got.nv_low_latency, c.expected.nv_low_latency);
        EXPECT_EQ(got.amd_anti_lag, c.expected.amd_anti_lag);
        EXPECT_EQ(std::string(LowLatencyName(got.present_wait, got.nv_low_latency, got.amd_anti_lag)), c.line);
    }
}

// A slot that isn't being recorded keeps one write per element of the texture array, the
// latest; a renderer that hasn't started records no slot, so both slots wait.
TEST(TextureSlots, AWaitingSlotKeepsOnlyTheLatestWriteOfAnElement) {
    kx::VkRenderer renderer;
    const auto view = [](uintptr_t n) { return reinterpret_cast<VkImageView>(n); };
    renderer.SetTextureSlot(5, view(1));
    renderer.SetTextureSlot(5, view(2));
    renderer.SetTextureSlot(6, view(3));
    for (const kx::VkRenderer::PerFrame& frame : renderer.frames) {
        ASSERT_EQ(frame.pending.size(), 2u);
        EXPECT_EQ(frame.pending[0].element, 5u);
        EXPECT_EQ(frame.pending[0].view, view(2));
        EXPECT_EQ(frame.pending[0].binding, 33u);
        EXPECT_EQ(frame.pending[0].layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        EXPECT_EQ(frame.pending[0].type, uint32_t(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER));
        EXPECT_EQ(frame.pending[1].element, 6u);
    }
}

} // namespace
} // namespace kx::vk

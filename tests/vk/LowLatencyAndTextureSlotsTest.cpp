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

// A write for the slot being recorded happens at once; the other slot keeps one write per
// element, the latest, until it is prepared.
TEST(TextureSlots, TheOtherFrameKeepsOnlyTheLatestWriteOfAnElement) {
    Context context;   // not started: no device, so writes go nowhere
    VkRenderer renderer(context);
    const auto view = [](uintptr_t n) { return reinterpret_cast<VkImageView>(n); };
    context.frameIndex = 0;
    renderer.SetTextureSlot(5, view(1));
    renderer.SetTextureSlot(5, view(2));
    renderer.SetTextureSlot(6, view(3));
    EXPECT_TRUE(renderer.pending_writes[0].empty()) << "the recorded slot is written at once";
    ASSERT_EQ(renderer.pending_writes[1].size(), 2u);
    EXPECT_EQ(renderer.pending_writes[1][0].element, 5u);
    EXPECT_EQ(renderer.pending_writes[1][0].view, view(2));
    EXPECT_EQ(renderer.pending_writes[1][0].binding, VkRenderer::kTextureArrayBinding);
    EXPECT_EQ(renderer.pending_writes[1][0].layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(renderer.pending_writes[1][1].element, 6u);

    // Slot 1 is recorded next: its own writes wait no more, and a new write goes to slot 0.
    context.frameIndex = 1;
    renderer.ApplyPendingWrites(1);
    renderer.SetTextureSlot(6, view(4));
    EXPECT_TRUE(renderer.pending_writes[1].empty());
    ASSERT_EQ(renderer.pending_writes[0].size(), 1u);
    EXPECT_EQ(renderer.pending_writes[0][0].view, view(4));
}

} // namespace
} // namespace kx::vk

// The vendor upscalers' rules that need no library: the jitter sequence, the FidelityFX format
// and resource conversions, the upscale description's sharpening, the XeSS quality and DLSS mode
// tables, Streamline's log filter, and which latency mechanism is named and caps the frame rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vk/Context.h"
#include "vk/Upscalers.h"

namespace kx::vk {
namespace {

// The phase count grows with the square of the upscale ratio, starting from 8 at native size: 8 *
// (1280 / 640)^2 = 32. For 429 to 640 the product is about 17.8 and 18 is expected, so a plain
// truncation to 17 would fail here.
TEST(UpscalerJitter, PhasesFollowTheScaleAndOffsetsAreHaltonTwoThree) {
    EXPECT_EQ(FsrJitterPhaseCount(640, 1280), 32u);
    EXPECT_EQ(FsrJitterPhaseCount(1280, 1280), 8u);
    EXPECT_EQ(FsrJitterPhaseCount(429, 640), 18u);
    EXPECT_EQ(FsrJitterPhaseCount(0, 2), 32u) << "a render width of 0 counts as 1";
    struct Case {
        int32_t index;
        float x, y;
    };
    // Expected offsets are the radical inverse of n = index % 8 + 1 in base 2 for x and base 3 for
    // y, less 0.5 to centre them on the pixel. For index 2, n is 3: binary 11 mirrors to 0.75, and
    // ternary 10 mirrors to 1/9. Index -1 keeps its sign under C++'s %, so n is 0, both inverses
    // are 0 and the offset is the corner (-0.5, -0.5).
    const Case cases[] = {
        {0, 0.5f - 0.5f, 1.0f / 3.0f - 0.5f},          // n = 1
        {1, 0.25f - 0.5f, 2.0f / 3.0f - 0.5f},         // n = 2
        {2, 0.75f - 0.5f, 1.0f / 9.0f - 0.5f},         // n = 3
        {8, 0.5f - 0.5f, 1.0f / 3.0f - 0.5f},          // wraps at 8 phases
        {-1, -0.5f, -0.5f},                            // a negative remainder
    };
    for (const Case& c : cases) {
        float x = 0, y = 0;
        FsrJitterOffset(c.index, 8, x, y);
        EXPECT_NEAR(x, c.x, 1e-6f) << c.index;
        EXPECT_NEAR(y, c.y, 1e-6f) << c.index;
    }
}

TEST(FfxConversion, FormatsDepthStencilBitsAndStates) {
    const std::pair<VkFormat, uint32_t> formats[] = {
        {VK_FORMAT_R16G16B16A16_SFLOAT, ffx::kR16G16B16A16_FLOAT}, {VK_FORMAT_D32_SFLOAT, ffx::kR32_FLOAT},
        {VK_FORMAT_D24_UNORM_S8_UINT, ffx::kR32_UINT},            {VK_FORMAT_D16_UNORM_S8_UINT, ffx::kR16_UNORM},
        {VK_FORMAT_S8_UINT, ffx::kR8_UINT},                        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, ffx::kR10G10B10A2_UNORM},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, ffx::kR11G11B10_FLOAT}, {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, ffx::kR9G9B9E5_SHAREDEXP},
        {VK_FORMAT_R16G16_SFLOAT, ffx::kR16G16_FLOAT},             {VK_FORMAT_B8G8R8A8_SRGB, ffx::kB8G8R8A8_SRGB},
        {VK_FORMAT_BC7_UNORM_BLOCK, ffx::kUnknown},
    };
    // Inside this loop `ffx` is the expected format number and hides the namespace of that name. A
    // format without a counterpart, such as BC7 here, has to give kUnknown rather than a near
    // match.
    for (const auto& [vk, ffx] : formats) EXPECT_EQ(ToFfxFormat(vk), ffx) << vk;

    struct Case {
        VkFormat format;
        VkImageLayout layout;
        VkImageUsageFlags usage;
        uint32_t ffxUsage, state;
    };
    // Two independent rules are mixed in each row. The state follows the layout alone, while the
    // usage joins what the format implies (depth, stencil or both, even with no Vulkan usage bits)
    // with the UAV bit that storage usage adds. Sampled usage adds nothing, so the last row
    // expects 0.
    const Case cases[] = {
        {VK_FORMAT_D32_SFLOAT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, ffx::kUsageDepthTarget, 12},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0,
         ffx::kUsageDepthTarget | ffx::kUsageStencilTarget, 16},
        {VK_FORMAT_S8_UINT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, ffx::kUsageStencilTarget, 32},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_USAGE_STORAGE_BIT, ffx::kUsageUav, 2},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, 256},
    };
    for (const Case& c : cases) {
        Image image;
        image.image = reinterpret_cast<VkImage>(uintptr_t(0x1234));
        image.format = c.format;
        image.width = 64;
        image.height = 32;
        // Layers and mips differ from each other and from 1, so swapped or defaulted fields show
        // up. The layer count comes back as the description's depth, though the type stays a 2D
        // texture.
        image.layers = 2;
        image.mip_levels = 3;
        const ffx::Resource r = ToFfxResource(&image, c.layout, c.usage);
        EXPECT_EQ(r.description.usage, c.ffxUsage) << c.format;
        EXPECT_EQ(r.state, c.state) << c.format;
        EXPECT_EQ(r.description.type, ffx::kTexture2D);
        EXPECT_EQ(r.description.depth, 2u);
        EXPECT_EQ(r.description.mipCount, 3u);
    }
    // A null image has to win over the other arguments: the general layout gives state 2 for a
    // real image, but here the state stays 0 along with the null resource.
    const ffx::Resource none = ToFfxResource(nullptr, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_USAGE_STORAGE_BIT);
    EXPECT_EQ(none.resource, nullptr);
    EXPECT_EQ(none.state, 0u);
}

TEST(FsrDispatch, SharpnessAboveOneIsSentAsOneAndZeroTurnsItOff) {
    const std::pair<float, std::pair<bool, float>> cases[] = {{0.0f, {false, 0.0f}}, {0.6f, {true, 0.6f}},
                                                              {1.5f, {true, 1.0f}}};
    // Sharpening is switched by the value itself: 0 clears the flag, 0.6 passes unchanged and 1.5
    // is clamped to 1.
    for (const auto& [given, sent] : cases) {
        Image output;
        output.image = reinterpret_cast<VkImage>(uintptr_t(0x99));
        output.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        FsrUpscaler::Inputs in;
        in.output = &output;
        in.sharpness = given;
        in.reset = false;
        // The description is built apart from the dispatch, so a null command buffer is enough to
        // check it. The first extent is the render size and the second the upscaled size; each
        // assertion below reads a different side of its extent.
        const ffx::DispatchUpscale d = FsrUpscaler::Description(VK_NULL_HANDLE, {429, 241}, {640, 360}, in);
        EXPECT_EQ(d.enableSharpening, sent.first) << given;
        EXPECT_FLOAT_EQ(d.sharpness, sent.second) << given;
        EXPECT_EQ(d.header.type, ffx::kDispatchUpscale);
        EXPECT_EQ(d.renderWidth, 429u);
        EXPECT_EQ(d.upscaleHeight, 360u);
        EXPECT_EQ(d.output.state, ffx::kStateUav) << "the output is written in the general layout";
        EXPECT_EQ(d.output.description.usage, ffx::kUsageUav);
        EXPECT_FLOAT_EQ(d.preExposure, 1.0f);
    }
}

TEST(VendorTables, XessQualityAndDlssModeTakeTheNearestRow) {
    const std::pair<float, const char*> xess[] = {{0.6f, "balanced"},    {0.75f, "quality"},
                                                 {1.0f, "native AA"},   {0.34f, "ultra performance"},
                                                 {0.5f, "performance"}};
    // The quality value goes straight back through its name, so a row moved in one function but
    // not in the other fails here.
    for (const auto& [scale, name] : xess) EXPECT_STREQ(XessQualityName(XessQuality(scale)), name) << scale;
    EXPECT_EQ(XessQuality(0.67f), 103);
    EXPECT_STREQ(XessQualityName(7), "?");
    // The mode numbers don't rise with the scale: 0.3 gives 4 while 0.52 gives 1, so they can't be
    // compared to rank quality. The pair 0.52 and 0.55 pins the boundary between modes 1 and 2 to
    // that narrow gap.
    const std::pair<float, int32_t> dlss[] = {{0.55f, 2}, {0.52f, 1}, {0.9f, 6}, {0.67f, 3}, {0.3f, 4}};
    for (const auto& [scale, mode] : dlss) EXPECT_EQ(DlssMode(scale), mode) << scale;
    EXPECT_STREQ(XessResultName(0), "ok");
    EXPECT_STREQ(XessResultName(-1), "unsupported GPU");
    EXPECT_STREQ(XessResultName(-2), "unsupported driver");
    // A code without a text of its own falls back to the general word.
    EXPECT_STREQ(XessResultName(-7), "error");
}

TEST(StreamlineLog, ErrorsWarnNotSupportedAndInformationOnlyWhenDebugging) {
    struct Case {
        bool debug;
        int32_t type;
        const char* text;
        const char* logged;   // "" when nothing
    };
    // Type 2 is logged as a warning unless its text says the feature is not supported, which
    // demotes it to an information line shown only when debugging. Type 1 is logged either way and
    // type 0 only when debugging. Trailing line ends are stripped before a single newline is
    // added, and null text counts as empty.
    const Case cases[] = {
        {false, 2, "plugin failed\r\n", "[Quillmoor] warn  Streamline: plugin failed\n"},
        {false, 2, "feature not supported", ""},
        {true, 2, "feature not supported\n", "[Quillmoor] info  Streamline: feature not supported\n"},
        {false, 1, "slow path", "[Quillmoor] info  Streamline: slow path\n"},
        {false, 0, "hello", ""},
        {true, 0, "hello", "[Quillmoor] info  Streamline: hello\n"},
        {false, 1, nullptr, "[Quillmoor] info  Streamline: \n"},
    };
    for (const Case& c : cases) {
        // The variable has to be read on each call: the cases switch it on and off within one
        // process, so a value cached at the first call would fail the third case.
        if (c.debug) setenv("KX_STREAMLINE_DEBUG", "1", 1);
        testing::internal::CaptureStderr();
        StreamlineLog(c.type, c.text);
        const std::string out = testing::internal::GetCapturedStderr();
        // Cleared before the next case; left set, it would make the later type 0 "hello" with
        // debug off print a line.
        unsetenv("KX_STREAMLINE_DEBUG");
        EXPECT_EQ(out, c.logged) << (c.text ? c.text : "null");
    }
}

TEST(LatencyMode, TheNameAndTheFrameRateCapFollowTheMechanism) {
    struct Case {
        const char* name;
        bool presentWait, nv, amd, provider;
        int mode;
        const char* expected;
        bool limits;
    };
    // The rows fix the precedence. A provider or mode 0 gives "off" whatever the device offers,
    // and NVIDIA's mechanism beats present wait when both are there. Present wait is named but
    // doesn't cap the frame rate, so a non-"off" name alone doesn't mean a limit.
    const Case cases[] = {
        {"NVIDIA low latency", true, true, false, false, 1, "reflex", true},
        {"AMD anti-lag", false, false, true, false, 2, "anti_lag", true},
        {"present wait alone", true, false, false, false, 1, "present_wait", false},
        {"mode off", true, true, true, false, 0, "off", false},
        {"a frame-generation provider", true, true, true, true, 1, "off", false},
        {"nothing offered", false, false, false, false, 1, "off", false},
    };
    // Only this object's address matters, as a non-null providerInUse. Its methods report success
    // without writing their output parameters, so it can't back a real swapchain. It is declared
    // before the loop and so outlives each context pointing to it.
    struct NoProvider final : SwapchainProvider {
        VkResult CreateSwapchain(VkDevice, const VkSwapchainCreateInfoKHR&, VkSwapchainKHR*) override { return VK_SUCCESS; }
        void DestroySwapchain(VkDevice, VkSwapchainKHR) override {}
        VkResult GetSwapchainImages(VkDevice, VkSwapchainKHR, uint32_t*, VkImage*) override { return VK_SUCCESS; }
        VkResult AcquireNextImage(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence, uint32_t*) override {
            return VK_SUCCESS;
        }
        VkResult QueuePresent(VkQueue, const VkPresentInfoKHR&) override { return VK_SUCCESS; }
    } provider;
    for (const Case& c : cases) {
        Context context;
        // Any non-null handle will do, but one is needed: with a null swapchain the name would be
        // "off" in every row.
        context.swapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t(1));
        context.presentWait = c.presentWait;
        context.nvLowLatency = c.nv;
        context.amdAntiLag = c.amd;
        context.latencyMode = c.mode;
        context.providerInUse = c.provider ? &provider : nullptr;
        EXPECT_STREQ(LatencyModeName(context), c.expected) << c.name;
        EXPECT_EQ(context.LatencyLimitsFrameRate(), c.limits) << c.name;
        // The provider is cleared as well, so that in its row the missing swapchain, not the
        // provider, is what gives "off". In the first row the same context answered "reflex" just
        // before.
        context.swapchain = VK_NULL_HANDLE;
        context.providerInUse = nullptr;
        EXPECT_STREQ(LatencyModeName(context), "off") << c.name << ": without a swapchain";
    }
}

} // namespace
} // namespace kx::vk

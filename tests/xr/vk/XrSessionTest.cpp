#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "VulkanThroughRuntime.h"
#include "xr/XrState.h"

namespace {

using nlohmann::json;
using xrtest::CaughtLog;
using xrtest::StandinRuntime;
using xrtest::Fixture;
using xrtest::SessionRun;
using xrtest::StartSession;

// Offers no UNORM colour format, so the B8G8R8A8_UNORM the tests ask for can't be had directly and
// the eyes have to be made as sRGB images.
const json kSrgbOnly = {{"recommended", {1832, 1920}}, {"vulkan_formats", {50, 97, 129}}};

TEST(XrVulkanSession, SrgbOnlyRuntimeGetsMutableImagesWithBothViews) {
    Fixture f(kSrgbOnly);
    ASSERT_TRUE(f.started && f.vk->Ready());
    const SessionRun run = StartSession(f.xr, *f.vk, VK_FORMAT_B8G8R8A8_UNORM, 1.25f);
    ASSERT_TRUE(run.started) << run.log;
    EXPECT_TRUE(f.xr.Active());
    // The scale applies to each side: 1832 x 1.25 = 2290 and 1920 x 1.25 = 2400.
    EXPECT_NE(run.log.find("VR: 2290 x 2400 per eye (Vulkan, sRGB; the runtime recommends 1832 x 1920, scale 1.25)"),
              std::string::npos)
        << run.log;
    // This size follows neither the eye size nor the scale: the default eyes of 1440 x 1584 come
    // with the same 360 x 396.
    EXPECT_NE(run.log.find("VR: SpaceWarp available (motion vectors and depth 360 x 396 per eye)"), std::string::npos);
    EXPECT_NE(run.log.find("VR: Stand-in headset on Quillmoor stand-in runtime (room-scale play space)"),
              std::string::npos);
    EXPECT_NE(run.log.find("VR: CPU and GPU at their sustained high levels (CPU, GPU)"), std::string::npos);

    const auto chains = f.runtime.Calls("xrCreateSwapchain");
    ASSERT_EQ(chains.size(), 4u);  // eyes, menu, SpaceWarp motion and depth
    // The mutable bit is what lets a UNORM view be made of an sRGB image; Vulkan otherwise allows
    // only views of the image's own format.
    const uint64_t eyeUsage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT |
                              XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
    EXPECT_EQ(chains[0]["width"], 2290);
    EXPECT_EQ(chains[0]["height"], 2400);
    EXPECT_EQ(chains[0]["array_size"], 2);
    EXPECT_EQ(chains[0]["format"], 50);
    EXPECT_EQ(chains[0]["usage"], eyeUsage);
    // The menu image is 1280 x 720 whatever the scale, here 1.25.
    EXPECT_EQ(chains[1]["width"], 1280);
    EXPECT_EQ(chains[1]["height"], 720);
    EXPECT_EQ(chains[1]["usage"], XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT);
    EXPECT_EQ(chains[2]["format"], 97);
    EXPECT_EQ(chains[3]["format"], 129);
    EXPECT_EQ(chains[3]["array_size"], 2);

    const kx::Xr::Swapchain& eye = f.xr.State().eyes[0];
    const size_t images = eye.vk_images.size();
    ASSERT_GT(images, 0u);
    EXPECT_EQ(eye.views.size(), images * 2);  // a UNORM view per layer
    EXPECT_EQ(eye.srgb_views.size(), images * 2);
    // An array view spans both layers, so there is one per image: three images would give 3 of
    // these and 6 of the single-layer views.
    EXPECT_EQ(eye.srgb_array_views.size(), images);
    EXPECT_EQ(eye.srgb_view_format, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(f.xr.State().eyes[1].handle, XR_NULL_HANDLE);  // one swapchain holds both eyes
    EXPECT_EQ(f.xr.State().space_warp_motion.layer_views.size(), f.xr.State().space_warp_motion.vk_images.size() * 2);

    const auto suggested = f.runtime.Calls("xrSuggestInteractionProfileBindings");
    ASSERT_EQ(suggested.size(), 3u);
    for (const json& s : suggested) EXPECT_EQ(s["result"], "XR_SUCCESS");
    const auto attached = f.runtime.Calls("xrAttachSessionActionSets");
    ASSERT_EQ(attached.size(), 1u);
    // JSON arrays compare in order, so a new action or a changed order of creation has to be
    // entered here as well.
    EXPECT_EQ(attached[0]["actions"], json::array({"move", "turn", "trigger", "squeeze", "primary", "secondary",
                                                    "stick_click", "grip_pose", "aim_pose", "haptic"}));
    for (XrSpace space : f.xr.State().action_spaces) EXPECT_NE(space, XR_NULL_HANDLE);
}

TEST(XrVulkanSession, DirectlyOfferedFormatNeedsNoSrgbViews) {
    // The wanted format (44) is offered itself. The half-float format is there, but no depth
    // format, and SpaceWarp needs both.
    Fixture f(json{{"vulkan_formats", {44, 97}}});
    ASSERT_TRUE(f.started && f.vk->Ready());
    const SessionRun run = StartSession(f.xr, *f.vk, VK_FORMAT_B8G8R8A8_UNORM, 1.0f);
    ASSERT_TRUE(run.started) << run.log;
    EXPECT_NE(run.log.find("(Vulkan, RGBA8; the runtime recommends 1440 x 1584, scale 1.00)"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("VR: SpaceWarp is off (the runtime offers no RGBA16F or depth swapchain)"), std::string::npos);
    const auto chains = f.runtime.Calls("xrCreateSwapchain");
    // Only the eyes and the menu remain, as SpaceWarp makes no swapchains when it is off.
    ASSERT_EQ(chains.size(), 2u);
    // No second view format is needed, so the images aren't asked to be mutable and the sRGB view
    // lists below stay empty.
    EXPECT_EQ(chains[0]["usage"].get<uint64_t>() & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT, 0u);
    EXPECT_TRUE(f.xr.State().eyes[0].srgb_views.empty());
    EXPECT_TRUE(f.xr.State().eyes[0].srgb_array_views.empty());
}

// `scale` is what the caller asks for and `clamped` what the session keeps of it, within 0.5 to
// 2.0.
struct SizeCase {
    const char* name;
    json config;
    float scale;
    float clamped;
    int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class XrEyeSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(XrEyeSize, RecommendedTimesScaleWithinTheMaximum) {
    const SizeCase& c = GetParam();
    Fixture f(c.config);
    ASSERT_TRUE(f.started && f.vk->Ready());
    const SessionRun run = StartSession(f.xr, *f.vk, VK_FORMAT_R8G8B8A8_UNORM, c.scale);
    ASSERT_TRUE(run.started) << run.log;
    // The kept scale shows only the limits of the scale itself. An eye cut to the runtime's
    // maximum leaves it alone: WidthAtTheMaximum still has 1.25.
    EXPECT_FLOAT_EQ(f.xr.State().render_scale, c.clamped);
    EXPECT_EQ(f.xr.State().eyes[0].width, c.width);
    EXPECT_EQ(f.xr.State().eyes[0].height, c.height);
}

// The maximum limits each side separately: 1832 x 1.25 = 2290 is cut to 2048 while the height
// stays 2400, so the shape of the image changes. A scale of 3.0 counts as 2.0 (1000 becomes 2000)
// and one of 0.1 as 0.5 (1000 becomes 500).
INSTANTIATE_TEST_SUITE_P(Cases, XrEyeSize,
                         ::testing::Values(SizeCase{"Scaled", {{"recommended", {1832, 1920}}}, 1.25f, 1.25f, 2290, 2400},
                                           SizeCase{"WidthAtTheMaximum",
                                                    {{"recommended", {1832, 1920}}, {"max", {2048, 4096}}}, 1.25f,
                                                    1.25f, 2048, 2400},
                                           SizeCase{"ScaleCappedAt2", {{"recommended", {1000, 800}}}, 3.0f, 2.0f, 2000, 1600},
                                           SizeCase{"ScaleRaisedTo05", {{"recommended", {1000, 800}}}, 0.1f, 0.5f, 500, 400}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    json config;
    bool started;      // the session still starts
    const char* line;  // the line it logs
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class XrSessionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(XrSessionFailure, LogsItsLineAndStartsOrLeavesNothing) {
    const FailureCase& c = GetParam();
    Fixture f(c.config);
    ASSERT_TRUE(f.started && f.vk->Ready());
    const SessionRun run = StartSession(f.xr, *f.vk, VK_FORMAT_R8G8B8A8_UNORM, 1.0f);
    EXPECT_EQ(run.started, c.started) << run.log;
    EXPECT_EQ(f.xr.Active(), c.started);
    // A search for part of the log, so a case may name the level ("warn", "info") or leave it out.
    EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
    // A start that fails must leave no half-made session behind: the handle is null again and the
    // object is no longer ready.
    if (!c.started) {
        EXPECT_FALSE(f.xr.Ready());
        EXPECT_EQ(f.xr.State().session, XR_NULL_HANDLE);
    }
}

// A swapchain is refused by its size, which picks the one to fail: 1280 x 720 is the menu, 360 x
// 396 SpaceWarp and 1440 x 1584 the eyes at the default size and scale 1.0. Only the eyes are
// needed to start. HugeMaximum fails on the maximum height of 20000 although the recommended size
// is ordinary, so both sizes are checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, XrSessionFailure,
    ::testing::Values(
        FailureCase{"OnlyHalfFloat", {{"vulkan_formats", {97}}}, false,
                    "warn  VR: the headset offers no colour format the engine can draw (no RGBA8)"},
        FailureCase{"Seated", {{"stage", false}}, true, "VR: Stand-in headset on Quillmoor stand-in runtime (seated play space)"},
        FailureCase{"MenuRefused", {{"refuse_swapchains", {{1280, 720}}}}, true,
                    "warn  VR: xrCreateSwapchain (the menu panel) failed (XR_ERROR_RUNTIME_FAILURE)"},
        FailureCase{"ProfileRefused", {{"refuse_profiles", {"/interaction_profiles/valve/index_controller"}}}, true,
                    "info  VR: no bindings for /interaction_profiles/valve/index_controller (XR_ERROR_PATH_UNSUPPORTED)"},
        FailureCase{"ActionSetFails", {{"fail", {"xrCreateActionSet"}}}, false,
                    "warn  VR: xrCreateActionSet failed (XR_ERROR_RUNTIME_FAILURE)"},
        FailureCase{"SessionFails", {{"fail", {"xrCreateSession"}}}, false,
                    "warn  VR: xrCreateSession failed (XR_ERROR_RUNTIME_FAILURE)"},
        FailureCase{"ZeroRecommended", {{"recommended", {0, 1584}}}, false,
                    "warn  VR: the headset asks for 0 x 1584 eye images; playing on the desktop"},
        FailureCase{"HugeMaximum", {{"max", {4096, 20000}}}, false, "VR: the headset asks for 1440 x 1584 eye images"},
        FailureCase{"EyeRefused", {{"refuse_swapchains", {{1440, 1584}}}}, false,
                    "warn  VR: xrCreateSwapchain failed (XR_ERROR_RUNTIME_FAILURE)"},
        FailureCase{"SpaceWarpRefused", {{"refuse_swapchains", {{360, 396}}}}, true,
                    "warn  VR: SpaceWarp is off (its swapchains couldn't be made)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(XrVulkanSession, RefusedPanelLeavesNoMenuAndRefusedProfileLeavesTheOthersBound) {
    Fixture f(json{{"refuse_swapchains", {{1280, 720}}},
                   {"refuse_profiles", {"/interaction_profiles/valve/index_controller"}}});
    ASSERT_TRUE(f.started && f.vk->Ready());
    ASSERT_TRUE(StartSession(f.xr, *f.vk, VK_FORMAT_R8G8B8A8_UNORM, 1.0f).started);
    // A refused panel leaves a null handle and no views, which is how the rest can tell that there
    // is no menu.
    EXPECT_EQ(f.xr.State().menu.handle, XR_NULL_HANDLE);
    EXPECT_TRUE(f.xr.State().menu.views.empty());
    const auto suggested = f.runtime.Calls("xrSuggestInteractionProfileBindings");
    ASSERT_EQ(suggested.size(), 3u);
    EXPECT_EQ(suggested[0]["result"], "XR_SUCCESS");
    EXPECT_EQ(suggested[0]["bindings"], 18);
    // The refused profile is the second of three. The success after it shows that a refusal
    // doesn't stop the remaining suggestions.
    EXPECT_EQ(suggested[1]["result"], "XR_ERROR_PATH_UNSUPPORTED");
    EXPECT_EQ(suggested[2]["result"], "XR_SUCCESS");
    EXPECT_EQ(suggested[2]["bindings"], 9);
}

TEST(XrVulkanSession, PerformanceLevelsFollowTheSwitch) {
    for (const char* value : {"0", "1"}) {
        Fixture f(json::object());
        // Set before StartSession, which is where the levels are asked for. The last argument
        // replaces a value already in the environment, as the second pass needs.
        setenv("KX_XR_PERF", value, 1);
        ASSERT_TRUE(f.started && f.vk->Ready());
        ASSERT_TRUE(StartSession(f.xr, *f.vk, VK_FORMAT_R8G8B8A8_UNORM, 1.0f).started);
        const auto levels = f.runtime.Calls("xrPerfSettingsSetPerformanceLevelEXT");
        if (std::string(value) == "0") {
            EXPECT_TRUE(levels.empty());
            continue;
        }
        // One call for each domain, the GPU first.
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0]["domain"], "gpu");
        EXPECT_EQ(levels[1]["domain"], "cpu");
        EXPECT_EQ(levels[1]["level"], "sustained_high");
    }
}

TEST(XrVulkanSession, EndSessionReleasesEverything) {
    Fixture f(json::object());
    ASSERT_TRUE(f.started && f.vk->Ready());
    ASSERT_TRUE(StartSession(f.xr, *f.vk, VK_FORMAT_R8G8B8A8_UNORM, 1.0f).started);
    f.xr.EndSession();
    // The state can still be read after the session has ended; its handles are reset to null
    // rather than left dangling.
    const kx::Xr::Impl& s = f.xr.State();
    EXPECT_FALSE(f.xr.Active());
    EXPECT_FALSE(f.xr.RoomScale());
    // EndSession takes down the instance as well as the session, so nothing made from that
    // instance may be used afterwards.
    EXPECT_EQ(s.instance, XR_NULL_HANDLE);
    EXPECT_EQ(s.play_space, XR_NULL_HANDLE);
    EXPECT_EQ(s.action_set, XR_NULL_HANDLE);
    EXPECT_EQ(s.eyes[0].handle, XR_NULL_HANDLE);
    EXPECT_TRUE(s.eyes[0].views.empty());
    for (XrSpace space : s.action_spaces) EXPECT_EQ(space, XR_NULL_HANDLE);
}

} // namespace

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "StandinRuntime.h"
#include "xr/XrState.h"

namespace {

using nlohmann::json;
using xrtest::CaughtLog;
using xrtest::StandinRuntime;

constexpr const char* kVulkan = "XR_KHR_vulkan_enable2";

TEST(XrInstance, NoRuntimeWarnsOnceAndStaysEmpty) {
    StandinRuntime runtime;
    runtime.Remove();
    kx::Xr xr;
    // Starts out true, so the false expected below can only come from InitVulkan.
    bool started = true;
    const std::string log = CaughtLog([&] { started = xr.InitVulkan("Game"); });
    EXPECT_FALSE(started);
    EXPECT_FALSE(xr.Ready());
    EXPECT_FALSE(xr.Active());
    EXPECT_EQ(xrtest::Count(log, "warn "), 1) << log;
    EXPECT_NE(log.find("[Quillmoor] warn  VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the "
                       "desktop"),
              std::string::npos)
        << log;
}

// One row of the table below: how the runtime and the environment are set up, and what the start
// must then return, log and request.
struct InstanceCase {
    const char* name;
    json config;
    const char* spaceWarpEnv;  // null: unset
    bool started;
    const char* line;          // a line the start logs
    json extensions;           // what reached xrCreateInstance (null: no instance made)
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class XrVulkanStart : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(XrVulkanStart, LogsItsLineAndEnablesTheListedExtensions) {
    const InstanceCase& c = GetParam();
    StandinRuntime runtime(c.config);
    // After the StandinRuntime, whose constructor unsets this variable.
    if (c.spaceWarpEnv) setenv("KX_SPACEWARP", c.spaceWarpEnv, 1);
    kx::Xr xr;
    bool started = false;
    const std::string log = CaughtLog([&] { started = xr.InitVulkan("Game"); });
    EXPECT_EQ(started, c.started) << log;
    EXPECT_EQ(xr.Ready(), c.started);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const auto made = runtime.Calls("xrCreateInstance");
    // Null means the start gave up before calling xrCreateInstance. A call that the runtime
    // refused is still recorded, so such a case lists its extensions.
    if (c.extensions.is_null()) {
        EXPECT_TRUE(made.empty());
    } else {
        ASSERT_EQ(made.size(), 1u);
        // JSON arrays compare element by element, so the order of the extensions counts too.
        EXPECT_EQ(made[0]["extensions"], c.extensions);
        EXPECT_EQ(made[0]["engine"], "Quillmoor");
    }
    // This matters most for the case without a headset, where the instance was created before the
    // start failed and must not be left behind.
    if (!c.started) {
        EXPECT_EQ(xr.State().instance, XR_NULL_HANDLE);
    }
}

const json kAllVulkan = json::array({kVulkan, "XR_FB_space_warp", "XR_EXT_performance_settings"});

INSTANTIATE_TEST_SUITE_P(
    Cases, XrVulkanStart,
    ::testing::Values(
        InstanceCase{"Default", json::object(), nullptr, true,
                     "VR: Stand-in headset on Quillmoor stand-in runtime wants Vulkan 1.0 to 1.3", kAllVulkan},
        InstanceCase{"SpaceWarpOff", json::object(), "0", true, "wants Vulkan 1.0 to 1.3",
                     json::array({kVulkan, "XR_EXT_performance_settings"})},
        InstanceCase{"SpaceWarpOtherText", json::object(), "00", true, "wants Vulkan 1.0 to 1.3", kAllVulkan},
        InstanceCase{"AudioAndNoPerformance", {{"extensions", {kVulkan, "XR_OCULUS_audio_device_guid"}}}, nullptr, true,
                     "wants Vulkan", json::array({kVulkan, "XR_OCULUS_audio_device_guid"})},
        InstanceCase{"OtherVersions", {{"vulkan", {"1.1", "1.2"}}, {"headset", "Visor"}, {"runtime", "Other"}}, nullptr,
                     true, "VR: Visor on Other wants Vulkan 1.1 to 1.2", kAllVulkan},
        InstanceCase{"NoExtensions", {{"extensions", json::array()}}, nullptr, false,
                     "warn  VR: the VR runtime doesn't support Vulkan games; playing on the desktop", nullptr},
        InstanceCase{"OpenGlOnly", {{"extensions", {"XR_KHR_opengl_enable"}}}, nullptr, false,
                     "VR: the VR runtime doesn't support Vulkan games; playing on the desktop", nullptr},
        InstanceCase{"NoHeadset", {{"headset_present", false}}, nullptr, false,
                     "warn  VR: no headset found by Quillmoor stand-in runtime (XR_ERROR_FORM_FACTOR_UNAVAILABLE); "
                     "playing on the desktop",
                     kAllVulkan},
        InstanceCase{"InstanceRefused", {{"fail", {"xrCreateInstance"}}}, nullptr, false,
                     "warn  VR: starting VR (xrCreateInstance) failed (-2)", kAllVulkan}),
    [](const ::testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

TEST(XrInstance, OpenGlNeverEnablesSpaceWarp) {
    StandinRuntime runtime;
    kx::Xr xr;
    ASSERT_TRUE(xr.CreateInstance("Game", "XR_KHR_opengl_enable", "OpenGL"));
    EXPECT_FALSE(xr.State().space_warp_enabled);
    EXPECT_EQ(xr.State().motion_vector_width, 0u);
    EXPECT_TRUE(xr.State().performance_settings);
    const auto made = runtime.Calls("xrCreateInstance");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["extensions"], json::array({"XR_KHR_opengl_enable", "XR_EXT_performance_settings"}));
}

TEST(XrInstance, TitleIsCutTo127Characters) {
    StandinRuntime runtime;
    kx::Xr xr;
    // OpenXR's application name field holds 128 bytes including the closing zero, which leaves 127
    // characters of the 200.
    ASSERT_TRUE(xr.InitVulkan(std::string(200, 't')));
    const auto made = runtime.Calls("xrCreateInstance");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["application"], std::string(127, 't'));
}

TEST(XrInstance, KeepsNamesAndSpaceWarpSizeFromTheRuntime) {
    // Width and height differ, so swapping them would show.
    StandinRuntime runtime(json{{"spacewarp", {300, 320}}});
    kx::Xr xr;
    ASSERT_TRUE(xr.InitVulkan("Game"));
    EXPECT_EQ(xr.RuntimeName(), "Quillmoor stand-in runtime");
    EXPECT_EQ(xr.HeadsetName(), "Stand-in headset");
    EXPECT_TRUE(xr.State().space_warp_enabled);
    EXPECT_EQ(xr.State().motion_vector_width, 300u);
    EXPECT_EQ(xr.State().motion_vector_height, 320u);
    // The default configuration offers no audio extension, so there is no device to name.
    EXPECT_TRUE(xr.AudioDeviceId().empty());
}

TEST(XrInstance, ResultTextIsTheNumberWithoutAnInstanceAndTheNameWithOne) {
    StandinRuntime runtime;
    kx::Xr xr;
    // OpenXR's own result-to-string call needs an instance, so before the start only the number
    // can be given.
    EXPECT_STREQ(kx::XrResultText(xr.State(), XR_ERROR_RUNTIME_FAILURE), "-2");
    std::string log = CaughtLog([&] { EXPECT_FALSE(xr.Check(XR_ERROR_RUNTIME_FAILURE, "thing")); });
    EXPECT_NE(log.find("VR: thing failed (-2)"), std::string::npos) << log;
    ASSERT_TRUE(xr.InitVulkan("Game"));
    EXPECT_STREQ(kx::XrResultText(xr.State(), XR_ERROR_RUNTIME_FAILURE), "XR_ERROR_RUNTIME_FAILURE");
    // A pending session loss is a positive code, which OpenXR counts as success, so Check returns
    // true and logs nothing.
    log = CaughtLog([&] { EXPECT_TRUE(xr.Check(XR_SESSION_LOSS_PENDING, "thing")); });
    EXPECT_TRUE(log.empty()) << log;
}

TEST(XrInstance, DestroyEmptiesTheStateButKeepsTheExitRequest) {
    StandinRuntime runtime;
    kx::Xr xr;
    ASSERT_TRUE(xr.InitVulkan("Game"));
    // Set by hand to values a fresh state doesn't have, so that the reset shows. Only the exit
    // request must outlive Destroy.
    xr.State().exit_requested = true;
    xr.State().running = true;
    xr.State().session_state = 5;
    xr.Destroy();
    EXPECT_FALSE(xr.Ready());
    EXPECT_EQ(xr.State().instance, XR_NULL_HANDLE);
    EXPECT_FALSE(xr.State().vulkan_mode);
    EXPECT_FALSE(xr.Running());
    EXPECT_EQ(xr.State().session_state, 0);
    EXPECT_TRUE(xr.ExitRequested());
    // A second start after the first works on a fresh state.
    EXPECT_TRUE(xr.InitVulkan("Game"));
}

// The hooks are called before any start: each must report failure through its return value and
// write no log line.
TEST(XrInstance, HooksWithoutAnInstanceFailQuietly) {
    StandinRuntime runtime;
    kx::Xr xr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    const std::string log = CaughtLog([&] {
        EXPECT_EQ(xr.CreateVulkanInstance(&ii, &instance), VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(xr.VulkanPhysicalDevice(VK_NULL_HANDLE), VK_NULL_HANDLE);
        EXPECT_EQ(xr.CreateVulkanDevice(VK_NULL_HANDLE, &di, &device), VK_ERROR_INITIALIZATION_FAILED);
    });
    EXPECT_TRUE(log.empty()) << log;
}

TEST(XrInstance, DefaultsOfTheState) {
    kx::Xr xr;
    const kx::Xr::Impl& s = xr.State();
    EXPECT_FLOAT_EQ(s.near_plane, 0.1f);
    EXPECT_FLOAT_EQ(s.far_plane, 1000.0f);
    // Quaternions keep w last, so a 1 at index 3 is what the identity rotation has there.
    EXPECT_FLOAT_EQ(s.delta_orientation[3], 1.0f);
    EXPECT_FLOAT_EQ(s.render_scale, 1.0f);
    EXPECT_FALSE(s.head.valid);
    EXPECT_FLOAT_EQ(s.head.orientation[3], 1.0f);
    EXPECT_EQ(s.eyes[0].layers, 1);
    EXPECT_FALSE(xr.Ready());
    EXPECT_FALSE(xr.Active());
}

} // namespace

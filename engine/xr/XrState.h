#pragma once
// kx::Xr's private state, shared by the instance, session and action code.
#include "xr/Xr.h"

#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <vector>

namespace kx {

// One OpenXR swapchain with what the renderer draws through.
struct Xr::Swapchain {
    XrSwapchain handle = XR_NULL_HANDLE;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<XrSwapchainImageOpenGLKHR> gl_images;
    std::vector<uint32_t> framebuffers;
    std::vector<XrSwapchainImageVulkanKHR> vk_images;
    std::vector<VkImageView> views;
    std::vector<VkImageView> layer_views;
    int32_t format = 0;
    int32_t layers = 1;
    int32_t srgb_view_format = 0;
    std::vector<VkImageView> srgb_views;
    std::vector<VkImageView> srgb_array_views;
    // An image acquired whose wait ran out: waited for again before another is acquired.
    bool acquired = false;
    uint32_t acquired_index = 0;
};

// The ten actions in the order of their table.
enum XrActionIndex { kMove, kTurn, kTrigger, kSqueeze, kPrimary, kSecondary, kStickClick, kGripPose, kAimPose, kHaptic,
                     kActionCount };

struct Xr::Impl {
    XrInstance instance = XR_NULL_HANDLE;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    XrSession session = XR_NULL_HANDLE;
    XrSpace play_space = XR_NULL_HANDLE;
    XrSpace head_space = XR_NULL_HANDLE;
    bool room_scale = false;
    bool performance_settings = false;
    bool space_warp_enabled = false;
    bool space_warp_this_frame = false;
    bool space_warp_wanted = false;
    uint32_t motion_vector_width = 0;
    uint32_t motion_vector_height = 0;
    float delta_orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float delta_position[3] = {0.0f, 0.0f, 0.0f};
    float near_plane = 0.1f;
    float far_plane = 1000.0f;
    int32_t session_state = 0;
    bool running = false;
    bool exit_requested = false;
    std::string runtime_name;
    std::string headset_name;
    std::wstring audio_device_id;
    bool vulkan_mode = false;
    VkDevice vulkan_device = VK_NULL_HANDLE;
    int32_t colour_format = 0;
    Swapchain eyes[2];
    float render_scale = 1.0f;
    Swapchain menu;
    Swapchain space_warp_motion;
    Swapchain space_warp_depth;
    std::vector<XrViewConfigurationView> view_configuration;
    XrFrameState frame_state{XR_TYPE_FRAME_STATE, nullptr, 0, 0, XR_FALSE};
    bool frame_waited = false;
    bool image_timeout_warned = false;  // once a session
    XrActionSet action_set = XR_NULL_HANDLE;
    XrAction actions[kActionCount] = {};
    XrPath hand_paths[2] = {XR_NULL_PATH, XR_NULL_PATH};
    XrSpace action_spaces[4] = {};  // left grip, right grip, left aim, right aim
    Pose head;
    HandState hands[2];
};

// One interaction profile and its suggested bindings, in the order they are suggested.
struct XrProfile {
    const char* path;
    std::vector<Xr::Binding> rows;
};
// The Touch, Index and simple controller profiles, each with the shared pose and haptic rows.
const std::vector<XrProfile>& XrProfiles();
// The action's name in the action table ("move" ... "haptic").
const char* XrActionName(int action);

// At most this many images are taken from one swapchain.
inline constexpr uint32_t kMostSwapchainImages = 8;

// The swapchain's images (at most kMostSwapchainImages), false when the runtime gives none.
template <typename Image>
bool XrSwapchainImages(XrSwapchain swapchain, XrStructureType type, std::vector<Image>& out) {
    uint32_t count = 0;
    if (XR_FAILED(xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr)) || count == 0) return false;
    std::vector<Image> all(count, Image{type});
    if (XR_FAILED(xrEnumerateSwapchainImages(swapchain, count, &count,
                                             reinterpret_cast<XrSwapchainImageBaseHeader*>(all.data()))))
        return false;
    all.resize(std::min(count, kMostSwapchainImages));
    out = std::move(all);
    return true;
}

} // namespace kx

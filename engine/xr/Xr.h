#pragma once
// The OpenXR front end: instance, headset, graphics binding, session, swapchains and controller
// actions. It talks to the headset's runtime through the system's OpenXR loader. Every failure
// of a start is one warning and leaves the object empty, so the game goes on on the desktop.
#include "vk/Context.h"

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

struct GLFWwindow;

namespace kx {

class Xr : public vk::VrRuntime {
public:
    struct Impl;
    struct Swapchain;
    struct HandState;

    // A pose in the play space: position, orientation (x, y, z, w) and whether it is known.
    struct Pose {
        float position[3] = {0.0f, 0.0f, 0.0f};
        float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        bool valid = false;
    };

    // Builds the state with its defaults; no OpenXR call.
    Xr();
    // Ends a running session, then destroys every OpenXR object.
    virtual ~Xr();
    Xr(const Xr&) = delete;
    Xr& operator=(const Xr&) = delete;

    // The Vulkan path's first half: instance, headset and Vulkan requirements.
    bool InitVulkan(const std::string& title);
    // The whole OpenGL path: instance and session over the window's GLX context.
    bool InitOpenGL(GLFWwindow* window, const std::string& title, float scale);
    // The instance with the graphics extension and the optional ones the runtime lists.
    bool CreateInstance(const std::string& title, const char* extension, const char* api);

    // The Vulkan context's hooks once InitVulkan succeeded.
    VkResult CreateVulkanInstance(const VkInstanceCreateInfo* info, VkInstance* out) override;
    VkPhysicalDevice VulkanPhysicalDevice(VkInstance instance) override;
    VkResult CreateVulkanDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info, VkDevice* out) override;

    // The Vulkan path's second half, with the context's finished device.
    bool CreateVulkanSession(VkInstance instance, VkPhysicalDevice gpu, VkDevice device, uint32_t queueFamily,
                             VkFormat colourFormat, float scale);
    bool CreateSession(const void* binding);
    bool CreateSwapchains();
    bool CreateSpaceWarpSwapchain(Swapchain& record, VkFormat format, uint64_t usage, VkImageAspectFlags aspect);
    bool MakeSwapchainViews(Swapchain& record);
    void ReleaseSwapchain(Swapchain& record);
    bool CreateActions();
    // One suggested binding: the action (its index in the action table) and the binding path.
    struct Binding {
        int action;
        const char* path;
    };
    bool SuggestBindings(const char* profile, const std::vector<Binding>& rows);

    // Vulkan mode and an instance exist (the Vulkan path's first half succeeded).
    bool Ready() const;
    // A session exists; the play space is the stage space.
    bool Active() const;
    bool RoomScale() const;
    bool Running() const;
    bool Focused() const;
    bool ExitRequested() const;
    // The headset's audio output device (empty when unknown).
    std::wstring AudioDeviceId() const;
    const std::string& RuntimeName() const;
    const std::string& HeadsetName() const;
    // True for a success code; otherwise warns "VR: <what> failed (<result>)".
    bool Check(long long result, const char* what) const;

    // The runtime's events of this frame; nothing without a session.
    void PollEvents();
    // A haptic pulse on the hand's controller while the session has focus.
    void Pulse(bool right, float strength, float seconds);
    // Releases every OpenXR object and resets the flags (exit-requested is kept).
    void Destroy();
    // Ends a running session, then Destroy.
    void EndSession();

    // The state, for the session's own code and its tests.
    Impl& State() { return *impl_; }
    const Impl& State() const { return *impl_; }

private:
    // The steps of CreateSwapchains.
    bool CreateEyeSwapchains(int64_t format, bool srgb);
    void CreateMenuSwapchain(int64_t format, bool srgb);
    void CreateSpaceWarp(const std::vector<int64_t>& formats);
    // OpenGL records: one framebuffer per image, and their release.
    bool MakeFramebuffers(Swapchain& record);
    void ReleaseFramebuffers(Swapchain& record);
    // The steps of CreateActions.
    bool CreateActionList();
    void CreateActionSpaces();

    std::unique_ptr<Impl> impl_;
};

// The text of an OpenXR result: the runtime's name for it when an instance exists, else the
// signed number. Held in one shared 64-character buffer.
const char* XrResultText(const Xr::Impl& state, long long result);

} // namespace kx

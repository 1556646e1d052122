#pragma once
// The OpenXR front end: instance, headset, graphics binding, session, swapchains and controller
// actions. It talks to the headset's runtime through the system's OpenXR loader. Every failure
// of a start is one warning and leaves the object empty, so the game goes on on the desktop.
#include "vk/Context.h"

#include <glm/gtc/quaternion.hpp>

#include <glm/glm.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct GLFWwindow;
// OpenXR's space handle, without the OpenXR headers.
typedef struct XrSpace_T* XrSpaceHandle;

namespace kx {

class Xr : public vk::VrRuntime {
public:
    struct Impl;
    struct Swapchain;

    // A pose in the play space: position, orientation (x, y, z, w) and whether it is known.
    struct Pose {
        float position[3] = {0.0f, 0.0f, 0.0f};
        float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        bool valid = false;
    };

    // One hand's controller as located and read in the last frame; the left stick is "move",
    // the right one "turn".
    struct HandState {
        Pose grip;
        Pose aim;
        float trigger = 0.0f;
        float squeeze = 0.0f;
        bool primary = false;
        bool secondary = false;
        bool stick_click = false;
        float stick[2] = {0.0f, 0.0f};
    };

    // What a draw callback gets for one eye (or, as the second eye's menu target, the panel's
    // image). Fields that don't apply are 0; the record lives for the submission call only.
    struct Eye {
        float position[3] = {0.0f, 0.0f, 0.0f};
        float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        bool valid = false;
        float fov[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // left, right, up, down (radians)
        uint32_t framebuffer = 0;                 // OpenGL
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t layer = 0;
        VkImageView srgb_view = VK_NULL_HANDLE;
        VkImageView srgb_array_view = VK_NULL_HANDLE;
        int32_t srgb_format = 0;
        const Eye* menu_target = nullptr;
        VkImage motion_image = VK_NULL_HANDLE;
        VkImage depth_image = VK_NULL_HANDLE;
        VkImageView motion_array_view = VK_NULL_HANDLE;
        VkImageView depth_array_view = VK_NULL_HANDLE;
        VkImageView motion_view = VK_NULL_HANDLE;
        VkImageView depth_view = VK_NULL_HANDLE;
        int32_t motion_format = 0;
        int32_t depth_format = 0;
        int32_t motion_width = 0;
        int32_t motion_height = 0;
    };

    // The floating interface panel, owned by the application: its pose in the play space, its
    // width in metres and, on OpenGL, what draws it (the panel image's framebuffer, its size).
    struct MenuPanel {
        float position[3] = {0.0f, 0.0f, 0.0f};
        float orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        float width = 1.2f;
        std::function<void(uint32_t framebuffer, glm::ivec2 size)> draw;
    };

    using EyeCallback = std::function<void(int eye, const Eye& record)>;
    using BothEyesCallback = std::function<void(const std::array<Eye, 2>& eyes)>;

    // Builds the state with its defaults; no OpenXR call.
    Xr();
    // Ends a session as EndSession does, then destroys every OpenXR object.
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
                             VkFormat colour_format, float scale);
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

    // Once a frame in the input phase: the session's events, the frame's timing, the head and
    // the hands.
    void PollEvents();
    // The pose of a space in the play space at a time; the default pose unless the runtime
    // knows both its position and its orientation (and gives sound numbers).
    Pose LocatePose(XrSpaceHandle space, int64_t time) const;
    // Both hands read again; at their defaults unless the session has focus.
    void UpdateHands();
    // The frame's eyes drawn through a callback per eye, or one for both, then submitted with
    // the panel (or none).
    void SubmitEachEye(const EyeCallback& draw, const MenuPanel* panel);
    void SubmitBothEyes(const BothEyesCallback& draw, const MenuPanel* panel);
    void SubmitFrame(const EyeCallback& each, const BothEyesCallback& both, const MenuPanel* panel);
    // What the next submission hands SpaceWarp: wanted, the play space's movement since the last
    // frame, the camera's near and far.
    void SetSpaceWarpFrame(bool wanted, const glm::vec3& delta_position, const glm::quat& delta_orientation,
                           float nearPlane, float farPlane);
    // A haptic pulse on a hand's controller (false: left) while the session has focus.
    void Vibrate(bool right, float amplitude, float seconds);
    // The OpenGL clip-space projection (depth -1 to 1) of an eye's four angles.
    static glm::mat4 Projection(const Eye& eye, float nearPlane, float farPlane);

    const HandState& Hand(bool right) const;
    const Pose& HeadPose() const;
    // The runtime's predicted display period in seconds, 0 before the first wait.
    float FramePeriod() const;
    // Releases every OpenXR object and resets the flags (exit-requested is kept).
    void Destroy();
    // Ends a session as OpenXR allows: a running one asks the runtime to exit, waits (a bounded
    // while) for its stopping state and is ended there; then Destroy.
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
    // The steps of PollEvents.
    void EndWaitedFrame();
    void TakeEvent(const void* event);
    void OnSessionState(int32_t state);
    // EndSession's half for a running session: the exit asked for and its stopping awaited.
    void StopRunningSession();

    std::unique_ptr<Impl> impl_;
};

// The text of an OpenXR result: the runtime's name for it when an instance exists, else the
// signed number. Held in one shared 64-character buffer.
const char* XrResultText(const Xr::Impl& state, long long result);

} // namespace kx

/*
 * Starts OpenXR for Vulkan and takes it down again, with its state held in one Impl record.
 * InitVulkan clears what an earlier start left, then has CreateInstance pick extensions, make the
 * instance and find the headset. The Vulkan instance, GPU and device are then obtained through the
 * runtime, in that order, against the same instance and system id. A failed InitVulkan ends in
 * Destroy, so no half-built state outlives it. On the way down, EndSession gives a running session
 * time to stop through its events before Destroy releases the handles.
 */
#include "xr/XrState.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "base/Log.h"

namespace kx {

namespace {

constexpr const char* kVulkanExtension = "XR_KHR_vulkan_enable2";
constexpr const char* kSpaceWarpExtension = "XR_FB_space_warp";
constexpr const char* kAudioExtension = "XR_OCULUS_audio_device_guid";
constexpr const char* kPerformanceExtension = "XR_EXT_performance_settings";
// How long a stop waits for the runtime to let the session end.
constexpr std::chrono::seconds kStoppingWait{2};

// XR_OCULUS_audio_device_guid is declared for Win32 only; its call fills 128 wide characters.
constexpr size_t kAudioGuidSize = 128;
using PFN_xrGetAudioOutputDeviceGuidOculus = XrResult(XRAPI_PTR*)(XrInstance, wchar_t buffer[kAudioGuidSize]);

// The text of the last failed result, shared by every VR message.
char g_resultText[64];

// What the runtime lists, as far as the engine cares.
struct ListedExtensions {
    bool graphics = false;
    bool spaceWarp = false;
    bool audio = false;
    bool performance = false;
};

// A name from a fixed field, up to its terminating zero within the field.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Looks up an extension call by name, since the loader hands these out per instance rather than
// exporting them. Null means no instance or an unknown name, so callers test the result before
// calling it.
template <typename Fn>
Fn InstanceFunction(XrInstance instance, const char* name) {
    PFN_xrVoidFunction fn = nullptr;
    // Without an instance there is nothing to ask (the loader would report the query).
    if (instance == XR_NULL_HANDLE || XR_FAILED(xrGetInstanceProcAddr(instance, name, &fn))) return nullptr;
    return reinterpret_cast<Fn>(fn);
}

// Whether an environment switch is on: anything but exactly "0".
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable counts as on, and so does any other text: "00" or "off" leaves the switch
    // on, only "0" turns it off.
    return !value || std::strcmp(value, "0") != 0;
}

// An XrVersion packs major into the top 16 bits, minor into the next 16 and patch into the low 32.
// 0x0001000300000000 gives 1 after the shift by 48 and 3 after the shift by 32 and the mask, so
// "1.3"; the patch is dropped.
std::string Version(XrVersion version) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u", unsigned(version >> 48), unsigned((version >> 32) & 0xffff));
    return text;
}

} // namespace

// The returned pointer is to the shared buffer, so the next call overwrites it: use or copy the
// text before asking for another. The number is the fallback both without an instance and when the
// runtime can't name the result.
const char* XrResultText(const Xr::Impl& state, long long result) {
    if (state.instance == XR_NULL_HANDLE ||
        XR_FAILED(xrResultToString(state.instance, XrResult(result), g_resultText)))
        std::snprintf(g_resultText, sizeof g_resultText, "%d", int(result));
    return g_resultText;
}

Xr::Xr() : impl_(std::make_unique<Impl>()) {}

Xr::~Xr() {
    // The state must still exist here, because ending the session works on it; only then is it
    // freed.
    EndSession();
    impl_.reset();
}

// Success is any code that isn't negative, so qualified successes such as XR_SESSION_LOSS_PENDING
// pass without a warning. The long long parameter keeps OpenXR types out of the header.
bool Xr::Check(long long result, const char* what) const {
    if (XR_SUCCEEDED(XrResult(result))) return true;
    Log(LogLevel::Warn, "VR: %s failed (%s)", what, XrResultText(*impl_, result));
    return false;
}

namespace {

// Steps 1 and 2: the runtime's extension list, or false when no runtime answers.
bool ListExtensions(std::vector<XrExtensionProperties>& list) {
    uint32_t count = 0;
    // A capacity of 0 asks only for the count; the second call below fetches the entries.
    if (XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr))) {
        Log(LogLevel::Warn, "VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); playing on the desktop");
        return false;
    }
    // Each element needs its type set before the runtime fills it, hence the prototype copied into
    // every slot.
    list.assign(count, XrExtensionProperties{XR_TYPE_EXTENSION_PROPERTIES});
    // If the second call fails, the list becomes empty but the function still returns true: a
    // runtime did answer, and CreateInstance then reports the graphics extension as missing.
    if (count > 0 && XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, count, &count, list.data()))) count = 0;
    // The second call may write fewer entries than the first announced. With 12 slots and 10
    // written, the two unused ones are cut off here.
    list.resize(count);
    return true;
}

ListedExtensions NoteExtensions(const std::vector<XrExtensionProperties>& list, const char* graphics) {
    ListedExtensions listed;
    for (const XrExtensionProperties& e : list) {
        const std::string name = FieldText(e.extensionName, sizeof e.extensionName);
        // Or-ing keeps a match found earlier, where a plain assignment would let the next name in
        // the list clear it.
        listed.graphics |= name == graphics;
        listed.spaceWarp |= name == kSpaceWarpExtension;
        listed.audio |= name == kAudioExtension;
        listed.performance |= name == kPerformanceExtension;
    }
    return listed;
}

// Step 4: the enabled extensions in their order; the state's flags record what was enabled.
std::vector<const char*> EnabledExtensions(const ListedExtensions& listed, const char* graphics, Xr::Impl& s) {
    std::vector<const char*> enabled{graphics};
    // SpaceWarp needs three things at once: the runtime lists it, the graphics extension is the
    // Vulkan one, and KX_SPACEWARP isn't "0". The flag is later what decides whether its
    // properties are queried.
    s.space_warp_enabled = listed.spaceWarp && std::strcmp(graphics, kVulkanExtension) == 0 && SwitchOn("KX_SPACEWARP");
    if (s.space_warp_enabled) enabled.push_back(kSpaceWarpExtension);
    if (listed.audio) enabled.push_back(kAudioExtension);
    s.performance_settings = listed.performance;
    if (listed.performance) enabled.push_back(kPerformanceExtension);
    return enabled;
}

XrResult MakeInstance(const std::string& title, const std::vector<const char*>& enabled, XrInstance& out) {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    // snprintf cuts a long title to fit the fixed field and still ends it with a zero.
    std::snprintf(info.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "%s", title.c_str());
    info.applicationInfo.applicationVersion = 1;
    std::snprintf(info.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "%s", "Quillmoor");
    info.applicationInfo.engineVersion = 1;
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
    info.enabledExtensionCount = uint32_t(enabled.size());
    // This points into the caller's vector, which must stay alive and unchanged until
    // xrCreateInstance returns.
    info.enabledExtensionNames = enabled.data();
    return xrCreateInstance(&info, &out);
}

// Step 7: the headset's audio device, silently empty on any failure.
std::wstring ReadAudioDevice(XrInstance instance, bool listed) {
    if (!listed) return {};
    auto get = InstanceFunction<PFN_xrGetAudioOutputDeviceGuidOculus>(instance, "xrGetAudioOutputDeviceGuidOculus");
    if (!get) return {};
    wchar_t buffer[kAudioGuidSize] = {};
    if (XR_FAILED(get(instance, buffer))) return {};
    // The length is bounded by the buffer, so a result that fills all 128 characters without a
    // terminator is still read within it.
    return std::wstring(buffer, wcsnlen(buffer, kAudioGuidSize));
}

// Step 9: the headset's name and, with SpaceWarp, its motion-vector size.
void ReadSystemProperties(Xr::Impl& s) {
    XrSystemSpaceWarpPropertiesFB warp{XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_FB};
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    // The SpaceWarp record is chained only when its extension was enabled on this instance; the
    // runtime fills it during the same call as the system properties.
    if (s.space_warp_enabled) properties.next = &warp;
    const bool read = XR_SUCCEEDED(xrGetSystemProperties(s.instance, s.system, &properties));
    s.headset_name = read ? FieldText(properties.systemName, sizeof properties.systemName) : std::string();
    // Both sizes fall back to 0 when SpaceWarp is off or the query failed, so values from an
    // earlier start don't linger.
    s.motion_vector_width = s.space_warp_enabled && read ? warp.recommendedMotionVectorImageRectWidth : 0;
    s.motion_vector_height = s.space_warp_enabled && read ? warp.recommendedMotionVectorImageRectHeight : 0;
}

} // namespace

// Expects no live instance, as it overwrites the handle; InitVulkan calls EndSession first for
// that. It doesn't clean up after itself: when no headset is found the new instance stays in the
// state, and the caller must call Destroy.
bool Xr::CreateInstance(const std::string& title, const char* extension, const char* api) {
    Impl& s = *impl_;
    std::vector<XrExtensionProperties> list;
    if (!ListExtensions(list)) return false;
    // Reset before the first chance to return for a missing graphics extension, so a failed start
    // doesn't keep flags from the one before.
    s.performance_settings = false;
    s.space_warp_enabled = false;
    const ListedExtensions listed = NoteExtensions(list, extension);
    if (!listed.graphics) {
        Log(LogLevel::Warn, "VR: the VR runtime doesn't support %s games; playing on the desktop", api);
        return false;
    }
    const std::vector<const char*> enabled = EnabledExtensions(listed, extension, s);
    if (!Check(MakeInstance(title, enabled, s.instance), "starting VR (xrCreateInstance)")) return false;

    XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
    // The runtime's name is only informative, so a failure here doesn't stop the start. It is read
    // before the headset search because the warning there quotes it.
    if (XR_SUCCEEDED(xrGetInstanceProperties(s.instance, &properties)))
        s.runtime_name = FieldText(properties.runtimeName, sizeof properties.runtimeName);
    s.audio_device_id = ReadAudioDevice(s.instance, listed.audio);

    XrSystemGetInfo system{XR_TYPE_SYSTEM_GET_INFO};
    system.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    // The result is kept instead of going through Check, so that a missing headset gets its own
    // message naming the runtime.
    if (XrResult r = xrGetSystem(s.instance, &system, &s.system); XR_FAILED(r)) {
        Log(LogLevel::Warn, "VR: no headset found by %s (%s); playing on the desktop", s.runtime_name.c_str(),
            XrResultText(s, r));
        return false;
    }
    ReadSystemProperties(s);
    return true;
}

bool Xr::InitVulkan(const std::string& title) {
    Impl& s = *impl_;
    EndSession();
    // Set after EndSession, whose Destroy clears it.
    s.vulkan_mode = true;
    if (CreateInstance(title, kVulkanExtension, "Vulkan")) {
        auto get = InstanceFunction<PFN_xrGetVulkanGraphicsRequirements2KHR>(s.instance,
                                                                             "xrGetVulkanGraphicsRequirements2KHR");
        XrGraphicsRequirementsVulkanKHR wants{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
        // OpenXR demands this query before a session may be created on the graphics API, so it is
        // part of a successful start. The version range it returns is only logged here.
        if (get && Check(get(s.instance, s.system, &wants), "Vulkan requirements")) {
            s.vulkan_mode = true;
            Log(LogLevel::Info, "VR: %s on %s wants Vulkan %s to %s", s.headset_name.c_str(), s.runtime_name.c_str(),
                Version(wants.minApiVersionSupported).c_str(), Version(wants.maxApiVersionSupported).c_str());
            return true;
        }
    }
    Destroy();
    return false;
}

// The runtime makes the Vulkan instance itself, so that it can add what it needs to the caller's
// create info. Two results come back: a failed OpenXR call is warned about and becomes
// VK_ERROR_INITIALIZATION_FAILED, otherwise Vulkan's own result is passed on, which may also be an
// error the caller must test.
VkResult Xr::CreateVulkanInstance(const VkInstanceCreateInfo* info, VkInstance* out) {
    Impl& s = *impl_;
    auto create = InstanceFunction<PFN_xrCreateVulkanInstanceKHR>(s.instance, "xrCreateVulkanInstanceKHR");
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
    if (!create) return result;
    XrVulkanInstanceCreateInfoKHR xrInfo{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
    xrInfo.systemId = s.system;
    xrInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
    xrInfo.vulkanCreateInfo = info;
    if (!Check(create(s.instance, &xrInfo, out, &result), "xrCreateVulkanInstanceKHR")) return VK_ERROR_INITIALIZATION_FAILED;
    return result;
}

// The runtime chooses the GPU, namely the one the headset works with, so the caller shouldn't pick
// its own. VK_NULL_HANDLE means there is no choice to use.
VkPhysicalDevice Xr::VulkanPhysicalDevice(VkInstance instance) {
    Impl& s = *impl_;
    auto get = InstanceFunction<PFN_xrGetVulkanGraphicsDevice2KHR>(s.instance, "xrGetVulkanGraphicsDevice2KHR");
    if (!get) return VK_NULL_HANDLE;
    XrVulkanGraphicsDeviceGetInfoKHR info{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
    info.systemId = s.system;
    info.vulkanInstance = instance;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    if (!Check(get(s.instance, &info, &gpu), "xrGetVulkanGraphicsDevice2KHR")) return VK_NULL_HANDLE;
    return gpu;
}

// Takes the GPU from VulkanPhysicalDevice and reports errors in the same two layers as
// CreateVulkanInstance.
VkResult Xr::CreateVulkanDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info, VkDevice* out) {
    Impl& s = *impl_;
    auto create = InstanceFunction<PFN_xrCreateVulkanDeviceKHR>(s.instance, "xrCreateVulkanDeviceKHR");
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
    if (!create) return result;
    XrVulkanDeviceCreateInfoKHR xrInfo{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
    xrInfo.systemId = s.system;
    xrInfo.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
    xrInfo.vulkanPhysicalDevice = gpu;
    xrInfo.vulkanCreateInfo = info;
    if (!Check(create(s.instance, &xrInfo, out, &result), "xrCreateVulkanDeviceKHR")) return VK_ERROR_INITIALIZATION_FAILED;
    return result;
}

bool Xr::Ready() const { return impl_->vulkan_mode && impl_->instance != XR_NULL_HANDLE; }

bool Xr::Active() const { return impl_ && impl_->session != XR_NULL_HANDLE; }

bool Xr::RoomScale() const { return impl_->room_scale; }

bool Xr::Running() const { return impl_ && impl_->running; }

// Running comes first and guards the state pointer, so the session state is read only while the
// state exists.
bool Xr::Focused() const { return Running() && impl_->session_state == XR_SESSION_STATE_FOCUSED; }

bool Xr::ExitRequested() const { return impl_ && impl_->exit_requested; }

std::wstring Xr::AudioDeviceId() const { return impl_->audio_device_id; }

const std::string& Xr::RuntimeName() const { return impl_->runtime_name; }

const std::string& Xr::HeadsetName() const { return impl_->headset_name; }

namespace {

// Skips a null handle and nulls the rest, which lets Destroy run on a partly built state or twice
// in a row.
template <typename Handle, typename Destroyer>
void DestroyHandle(Handle& handle, Destroyer destroy) {
    if (handle != XR_NULL_HANDLE) destroy(handle);
    handle = XR_NULL_HANDLE;
}

} // namespace

// Goes from children to parents: swapchains, spaces and actions before the session, the session
// before the instance. Destroying a parent first would invalidate the handles still to be
// released. The Vulkan device is only forgotten here, not destroyed.
void Xr::Destroy() {
    Impl& s = *impl_;
    for (Swapchain* record : {&s.eyes[0], &s.eyes[1], &s.menu, &s.space_warp_motion, &s.space_warp_depth})
        ReleaseSwapchain(*record);
    for (XrSpace& space : s.action_spaces) DestroyHandle(space, xrDestroySpace);
    DestroyHandle(s.action_set, xrDestroyActionSet);
    for (XrAction& action : s.actions) action = XR_NULL_HANDLE;  // destroyed with their set
    DestroyHandle(s.head_space, xrDestroySpace);
    DestroyHandle(s.play_space, xrDestroySpace);
    DestroyHandle(s.session, xrDestroySession);
    DestroyHandle(s.instance, xrDestroyInstance);
    // A system id is valid only for the instance it came from, so it goes with it.
    s.system = XR_NULL_SYSTEM_ID;
    s.running = false;
    s.session_state = 0;
    s.frame_waited = false;
    s.frame_state = XrFrameState{XR_TYPE_FRAME_STATE};
    s.image_timeout_warned = false;
    s.head = Pose{};
    s.hands[0] = s.hands[1] = HandState{};
    s.vulkan_mode = false;
    s.vulkan_device = VK_NULL_HANDLE;
    s.room_scale = false;
}

void Xr::EndSession() {
    if (!impl_) return;
    // A session that exists but isn't running has nothing to wind down and goes straight to
    // Destroy.
    if (impl_->session != XR_NULL_HANDLE && impl_->running) StopRunningSession();
    Destroy();
}

void Xr::StopRunningSession() {
    Impl& s = *impl_;
    EndWaitedFrame();
    s.frame_waited = false;
    // If the runtime refuses the request there is no stopping event to wait for; EndSession goes
    // on to Destroy.
    if (XR_FAILED(xrRequestExitSession(s.session))) return;
    // The runtime says stopping through its events; the session is ended there (OnSessionState).
    const auto until = std::chrono::steady_clock::now() + kStoppingWait;
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    // Ends when event handling clears the running flag or when two seconds are up, so an
    // unresponsive runtime can't hang the exit. The steady clock keeps the limit unaffected by
    // changes to the system time.
    while (s.running && std::chrono::steady_clock::now() < until) {
        // The runtime overwrites the buffer, type included, with each event, so it is reset before
        // every poll.
        event = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
        // Compared with XR_SUCCESS itself, because an empty queue returns XR_EVENT_UNAVAILABLE,
        // which also counts as a success code. Queued events are taken without a pause; the short
        // sleep comes only when none is waiting.
        if (xrPollEvent(s.instance, &event) == XR_SUCCESS) TakeEvent(&event);
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace kx

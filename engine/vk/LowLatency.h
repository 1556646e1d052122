#pragma once
// The two vendor latency extensions, NVIDIA's VK_NV_low_latency2 and AMD's VK_AMD_anti_lag, which
// the system's Vulkan headers predate: their names, the records and entry points the device
// layer uses, laid out as the extensions define them.
#include <cstdint>

#include <volk.h>

namespace kx::vk {

constexpr const char* kNvLowLatencyExtension = "VK_NV_low_latency2";
constexpr const char* kAmdAntiLagExtension = "VK_AMD_anti_lag";

// Latency markers, in the extension's numbering.
enum class LatencyMarker : int32_t {
    SimulationEnd = 1,
    RenderSubmitStart = 2,
    RenderSubmitEnd = 3,
    PresentStart = 4,
    PresentEnd = 5,
};

struct AntiLagFeatures {
    VkStructureType sType = static_cast<VkStructureType>(1000476000);
    void* pNext = nullptr;
    VkBool32 antiLag = VK_FALSE;
};
struct AntiLagPresentationInfo {
    VkStructureType sType = static_cast<VkStructureType>(1000476002);
    const void* pNext = nullptr;
    int32_t stage = 1;   // present
    uint64_t frameIndex = 0;
};
struct AntiLagData {
    VkStructureType sType = static_cast<VkStructureType>(1000476001);
    const void* pNext = nullptr;
    int32_t mode = 1;   // on
    uint32_t maxFps = 0;
    const AntiLagPresentationInfo* presentationInfo = nullptr;
};
struct SetLatencyMarkerInfo {
    VkStructureType sType = static_cast<VkStructureType>(1000505002);
    const void* pNext = nullptr;
    uint64_t presentId = 0;
    int32_t marker = 0;
};
struct LatencySubmissionPresentId {
    VkStructureType sType = static_cast<VkStructureType>(1000505005);
    const void* pNext = nullptr;
    uint64_t presentId = 0;
};

struct LatencySleepModeInfo {
    VkStructureType sType = static_cast<VkStructureType>(1000505000);
    const void* pNext = nullptr;
    VkBool32 lowLatencyMode = VK_FALSE;
    VkBool32 lowLatencyBoost = VK_FALSE;
    uint32_t minimumIntervalUs = 0;
};
struct LatencySleepInfo {
    VkStructureType sType = static_cast<VkStructureType>(1000505001);
    const void* pNext = nullptr;
    VkSemaphore signalSemaphore = VK_NULL_HANDLE;
    uint64_t value = 0;
};

using AntiLagUpdateFn = void(VKAPI_PTR*)(VkDevice, const AntiLagData*);
using SetLatencySleepModeFn = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepModeInfo*);
using LatencySleepFn = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const LatencySleepInfo*);
using SetLatencyMarkerFn = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SetLatencyMarkerInfo*);

// The entry points found on the device (null: that extension is off).
struct LatencyEntryPoints {
    PFN_vkVoidFunction set_sleep_mode = nullptr;
    PFN_vkVoidFunction sleep = nullptr;
    SetLatencyMarkerFn set_marker = nullptr;
    AntiLagUpdateFn anti_lag_update = nullptr;
};

// What start-up may enable, from what the device offers: present waits need both present
// extensions and features; NVIDIA low latency needs present waits, timeline semaphores and its
// extension; AMD anti-lag its extension and feature. Nothing when the latency extensions aren't
// allowed (KX_LOW_LATENCY_EXT=0, or Streamline runs the device).
struct LatencyOffer {
    bool allowed = true;
    bool present_id = false, present_wait = false;   // extensions and features
    bool timeline_semaphores = false;
    bool nv_extension = false;
    bool amd_extension = false, amd_feature = false;
};
struct LatencyChoice {
    bool present_wait = false;
    bool nv_low_latency = false;
    bool amd_anti_lag = false;
};
LatencyChoice ChooseLatencyExtensions(const LatencyOffer& offer);

// The start-up line naming how frames are paced for low latency ("" when none is on).
const char* LowLatencyName(bool presentWait, bool nvLowLatency, bool amdAntiLag);

} // namespace kx::vk

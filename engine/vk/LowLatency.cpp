/*
 * Picks the low-latency extensions to use from what the device offers, and names the one that
 * takes precedence.
 */
#include "vk/LowLatency.h"

namespace kx::vk {

LatencyChoice ChooseLatencyExtensions(const LatencyOffer& offer) {
    LatencyChoice c;
    if (!offer.allowed) return c;
    c.present_wait = offer.present_id && offer.present_wait;
    // Tied to present wait, which lets LowLatencyName return early without testing for this one.
    c.nv_low_latency = c.present_wait && offer.timeline_semaphores && offer.nv_extension;
    c.amd_anti_lag = offer.amd_extension && offer.amd_feature;
    return c;
}

const char* LowLatencyName(bool presentWait, bool nvLowLatency, bool amdAntiLag) {
    if (!presentWait && !amdAntiLag) return "";
    if (nvLowLatency) return "NVIDIA Reflex (VK_NV_low_latency2)";
    if (amdAntiLag) return "AMD Anti-Lag 2 (VK_AMD_anti_lag)";
    return "waiting for presents (VK_KHR_present_wait)";
}

} // namespace kx::vk

// The frame's latency step: the CPU starts each frame as late as the GPU allows, by whichever
// mechanism the device offers; and the mode's name as the application reports it.
#include <chrono>

#include "vk/Context.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

// The steady clock never jumps with the wall clock; only differences between two readings mean
// anything.
double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Zero or less means nothing measured yet, so the first sample counts whole. After that a tenth of
// the difference is added: 20 ms and a sample of 30 give 21.
void Smooth(float& measured, double sampleMs) {
    const float sample = float(sampleMs);
    measured = measured <= 0.0f ? sample : measured + 0.1f * (sample - measured);
}

} // namespace

// Uses one way of pacing per frame: a started Dlss handles it alone and returns, otherwise the
// NVIDIA extension, Anti-Lag and the plain present wait are tried in that order.
void Context::LatencySleep() {
    if (!device || !swapchain) return;
    Dlss& dlss = Dlss::Get();
    if (dlss.started) {
        dlss.NewFrame();
        // While a provider is in use, mode and cap are both sent as 0, so this pacing stays off.
        const int32_t mode = providerInUse ? 0 : latencyMode == 2 ? 2 : latencyMode == 1 ? 1 : 0;
        dlss.SetReflexOptions(mode, providerInUse ? 0.0f : fpsCap);
        dlss.ReflexSleep();
        dlss.Marker(0);
        if (++latencyCounter % 8 == 0) measuredLatency = dlss.ReflexLatencyMs();
        return;
    }
    const bool active = latencyMode != 0 && !providerInUse && swapchain;
    const bool waits = presentWait && !providerInUse;
    double now = SecondsNow();
    if (waits) {
        // Polls with a zero timeout, oldest present first, and stops at the first one still
        // pending. A failed wait drops its entry without a sample.
        while (!presentTimes.empty()) {
            const VkResult r = vkWaitForPresentKHR(device, swapchain, presentTimes.front().first, 0);
            if (r == VK_TIMEOUT) break;
            if (r == VK_SUCCESS) Smooth(measuredLatency, (now - presentTimes.front().second) * 1000.0);
            presentTimes.pop_front();
        }
    }
    if (nvLowLatency && !providerInUse && latencyChanged && latencyFns.set_sleep_mode) {
        LatencySleepModeInfo info;
        info.lowLatencyMode = active ? VK_TRUE : VK_FALSE;
        info.lowLatencyBoost = active && latencyMode == 2 ? VK_TRUE : VK_FALSE;
        // A cap of 60 gives 16666 microseconds; 0 sets no minimum interval.
        info.minimumIntervalUs = active && fpsCap > 0 ? uint32_t(1000000.0f / fpsCap) : 0;
        reinterpret_cast<SetLatencySleepModeFn>(latencyFns.set_sleep_mode)(device, swapchain, &info);
        // Clearing the flag means the settings are sent once per change, not every frame.
        latencyChanged = false;
    }
    if (!active) {
        if (amdAntiLag && !providerInUse && latencyChanged && latencyFns.anti_lag_update) {
            AntiLagData off;
            off.mode = 0;
            off.maxFps = 0;
            latencyFns.anti_lag_update(device, &off);
            latencyChanged = false;
        }
    } else if (nvLowLatency && latencyFns.sleep) {
        LatencySleepInfo sleep;
        sleep.signalSemaphore = latencySemaphore;
        // A timeline semaphore's value must rise, so each sleep signals a new number.
        sleep.value = ++latencyCounter;
        if (reinterpret_cast<LatencySleepFn>(latencyFns.sleep)(device, swapchain, &sleep) == VK_SUCCESS) {
            VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
            wi.semaphoreCount = 1;
            wi.pSemaphores = &latencySemaphore;
            wi.pValues = &sleep.value;
            // Waits at most 200 ms and goes on either way, so a missing signal can't hang the
            // frame.
            vkWaitSemaphores(device, &wi, 200000000ull);
        }
        LatencyMarker(0);
        LatencyMarker(6);
    } else if (amdAntiLag && latencyFns.anti_lag_update) {
        AntiLagPresentationInfo stage;
        stage.stage = 0;
        // The coming frame's number, the same one LatencyMarker and presentTimes use.
        stage.frameIndex = presentIdCounter + 1;
        AntiLagData on;
        on.mode = 1;
        on.maxFps = uint32_t(fpsCap);
        on.presentationInfo = &stage;
        latencyFns.anti_lag_update(device, &on);
    } else if (presentWait && presentIdCounter > 0) {
        // Holds the CPU until the last present is shown, for at most 100 ms.
        if (vkWaitForPresentKHR(device, swapchain, presentIdCounter, 100000000ull) == VK_SUCCESS) {
            // Read again because the wait took time; this also becomes the new frame's start
            // below.
            now = SecondsNow();
            while (!presentTimes.empty() && presentTimes.front().first <= presentIdCounter) {
                Smooth(measuredLatency, (now - presentTimes.front().second) * 1000.0);
                presentTimes.pop_front();
            }
        }
    }
    if (waits) {
        presentTimes.emplace_back(presentIdCounter + 1, now);
        // Keeps the queue at 16 entries even if presents stop completing.
        if (presentTimes.size() > 16) presentTimes.pop_front();
    }
}

// Does nothing without the function or a swapchain, so callers needn't check first.
void Context::LatencyMarker(int32_t marker) {
    if (!latencyFns.set_marker || !swapchain) return;
    SetLatencyMarkerInfo info;
    info.presentId = presentIdCounter + 1;
    info.marker = marker;
    latencyFns.set_marker(device, swapchain, &info);
}

// Present wait alone doesn't count, because its branch in LatencySleep never applies fpsCap.
bool Context::LatencyLimitsFrameRate() const {
    if (Dlss::Get().reflex_available) return latencyMode != 0 && swapchain && !providerInUse;
    return (nvLowLatency || amdAntiLag) && latencyMode != 0 && !providerInUse && swapchain;
}

// Follows LatencySleep's order of preference, except that frame generation reports "reflex" even
// with the latency mode at 0.
const char* LatencyModeName(const Context& c) {
    const Dlss& dlss = Dlss::Get();
    if (dlss.reflex_available)
        return c.swapchain && !c.providerInUse && (c.latencyMode != 0 || dlss.frame_generation_on) ? "reflex" : "off";
    if (c.latencyMode == 0 || c.providerInUse || !c.swapchain) return "off";
    if (c.nvLowLatency) return "reflex";
    if (c.amdAntiLag) return "anti_lag";
    if (c.presentWait) return "present_wait";
    return "off";
}

} // namespace kx::vk

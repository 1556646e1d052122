// Frames in flight: fences, deferred work, acquire and present, GPU timestamps, captures.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <vk_mem_alloc.h>

#include "base/Log.h"
#include "vk/Context.h"
#include "vk/Upscalers.h"

#include <GLFW/glfw3.h>

namespace kx::vk {
namespace {

// Runs a two-slot frame loop over a graphics queue and an optional compute queue, and turns
// presented images into 8-bit RGB captures. BeginFrame waits for its slot's fence, runs the slot's
// deferred work, acquires an image, reads the slot's old timestamps and opens the command buffer.
// EndFrame closes it, submits, presents and flips frameIndex, so calls in between record into that
// slot. Two timeline counters order the queues: compute waits for a graphics value, and the
// submission ending the frame waits for the compute value. PrepareCapture, ImageToPresent and
// DeliverCapture share one read-back buffer.
float Pq(float e) {
    // The constants of the SMPTE ST 2084 (PQ) curve, used here from a code value in 0..1 back to
    // nits.
    const float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 4096.0f * 128.0f;
    const float c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 4096.0f * 32.0f, c3 = 2392.0f / 4096.0f * 32.0f;
    const float p = std::pow(std::max(e, 0.0f), 1.0f / m2);
    const float num = std::max(p - c1, 0.0f);
    // A code of 1 gives p = 1, and both 1 - c1 and c2 - c3 are 0.1640625, so the result is the
    // full 10000 nits. A code of 0 makes num 0 and the result 0.
    return std::pow(num / (c2 - c3 * p), 1.0f / m1) * 10000.0f;
}

// Light at or above paper white becomes 255 and negative light becomes 0, so highlights are cut,
// not compressed. With paper white at 200 nits, 100 nits is 0.5, which the 1/2.2 power lifts to
// about 0.73, stored as 186.
uint8_t ToDisplay(float nits, float paperWhite) {
    float v = std::clamp(nits / paperWhite, 0.0f, 1.0f);
    return uint8_t(std::lround(std::pow(v, 1.0f / 2.2f) * 255.0f));
}

} // namespace

// Splits the half float into sign, 5 exponent bits and 10 mantissa bits and rebuilds the value
// with ldexp, so no bit tricks on the float are needed.
float HalfToFloat(uint16_t h) {
    const int sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v;
    // Exponent 0 holds zero and the subnormals, which have no implied leading bit. Normal values
    // add it as 1024: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.0.
    if (exponent == 0) v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) v = mantissa ? std::nanf("") : INFINITY;
    else v = std::ldexp(static_cast<float>(mantissa | 1024), exponent - 25);
    return sign ? -v : v;
}

// Turns one swapchain pixel into 8-bit RGB and drops its alpha. The caller's px must point at 8
// readable bytes' worth of half floats in mode 2 and at a 4-byte pixel otherwise.
void CapturePixel(const uint8_t* px, VkFormat format, int hdrMode, float paperWhite, uint8_t rgb[3]) {
    if (hdrMode == 2) {
        uint16_t h[3];
        // memcpy reads the three halves without asking for any alignment of the byte pointer.
        std::memcpy(h, px, 6);
        for (int i = 0; i < 3; ++i) {
            const float v = HalfToFloat(h[i]);
            // Linear 1.0 stands for 80 nits. With paper white at 200, a value of 1.0 becomes 0.4
            // and ends as 168. Infinities and NaN are replaced by 65504, the largest finite half,
            // so they come out as white instead of reaching lround.
            rgb[i] = ToDisplay((std::isfinite(v) ? v : 65504.0f) * 80.0f, paperWhite);
        }
        return;
    }
    if (hdrMode == 1) {
        uint32_t w;
        std::memcpy(&w, px, 4);
        // Three 10-bit fields from the low bits up. Green sits in the middle in both packings; the
        // format decides whether the lowest field is red (A2B10G10R10) or blue.
        float c0 = float(w & 1023) / 1023.0f, g = float((w >> 10) & 1023) / 1023.0f, c2 = float((w >> 20) & 1023) / 1023.0f;
        const bool abgr = format == VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        float r = Pq(abgr ? c0 : c2), gg = Pq(g), b = Pq(abgr ? c2 : c0);
        // BT.2020 to BT.709 primaries, applied to linear light, so it has to come after Pq. Each
        // row sums to about 1, which keeps greys grey. Colours outside BT.709 go negative, as pure
        // green does in R, and ToDisplay clamps them to 0.
        const float R = 1.6605f * r - 0.5876f * gg - 0.0728f * b;
        const float G = -0.1246f * r + 1.1329f * gg - 0.0083f * b;
        const float B = -0.0182f * r - 0.1006f * gg + 1.1187f * b;
        rgb[0] = ToDisplay(R, paperWhite);
        rgb[1] = ToDisplay(G, paperWhite);
        rgb[2] = ToDisplay(B, paperWhite);
        return;
    }
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM;
    rgb[0] = px[bgra ? 2 : 0];
    rgb[1] = px[1];
    rgb[2] = px[bgra ? 0 : 2];
}

namespace {
// How long a frame waits for the window's next image.
constexpr uint64_t kAcquireTimeout = 1000000000;
} // namespace

// The window's surface and swapchain (made again when asked), then its next image into
// imageIndex; false when the frame can't be shown and is skipped.
bool Context::AcquireWindowImage(Frame& f) {
    // The surface is made on first need. After a failure the handle is set back to null, so the
    // next presented frame tries again.
    if (!surface) {
        if (!window || CreateWindowSurface() != VK_SUCCESS) {
            surface = VK_NULL_HANDLE;
            return false;
        }
        VkBool32 ok = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(physicalDevice, graphicsFamily, surface, &ok);
        if (!ok) Log(LogLevel::Error, "Vulkan: the GPU can't show the new window");
    }
    if (recreateSwapchain || !swapchain) {
        // Earlier frames may still be using the old swapchain's images, so the device goes idle
        // before they are destroyed.
        vkDeviceWaitIdle(device);
        DestroySwapchain();
        recreateSwapchain = false;
        // The provider changes between the two calls: DestroySwapchain still sees the one that was
        // in use, and CreateSwapchain sees the new choice.
        providerInUse = providerChosen;
        if (!CreateSwapchain()) return false;
    }
    // A window system that never hands an image back must not hang the game: the frame is
    // skipped and the swapchain made again.
    VkResult r = providerInUse
        ? providerInUse->AcquireNextImage(device, swapchain, kAcquireTimeout, f.acquireSemaphore, VK_NULL_HANDLE, &imageIndex)
        : vkAcquireNextImageKHR(device, swapchain, kAcquireTimeout, f.acquireSemaphore, VK_NULL_HANDLE, &imageIndex);
    // No image was acquired and the semaphore was not touched, so it can be handed to the next
    // acquire as it is.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        recreateSwapchain = true;
        return false;
    }
    if (r == VK_TIMEOUT || r == VK_NOT_READY) {
        static bool warned = false;
        if (!warned) Log(LogLevel::Warn, "Vulkan: the window's image didn't come within a second; the frame was skipped");
        warned = true;
        recreateSwapchain = true;
        return false;
    }
    // A suboptimal acquire still hands over an image and signals the semaphore, so the frame goes
    // on and uses both.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        // A lost surface or device: the frame is skipped and the swapchain made again.
        static bool logged = false;
        if (!logged) Log(LogLevel::Error, "Vulkan: %s failed (%d)", "vkAcquireNextImageKHR", int(r));
        logged = true;
        recreateSwapchain = true;
        return false;
    }
    return true;
}

// Opens the current slot for recording. On false no command buffer was begun and frameIndex has
// not moved, so the caller must skip recording and EndFrame; the next call tries the same slot
// again.
bool Context::BeginFrame(bool present) {
    Frame& f = frames[frameIndex];
    // Once this returns, the GPU has finished the slot's last submission, which is what allows its
    // deferred work, query results and command buffers to be touched below.
    vkWaitForFences(device, 1, &f.fence, VK_TRUE, UINT64_MAX);
    // The list is moved out before it runs, so work queued by one of these functions can't change
    // the vector being walked.
    auto deferred = std::move(f.deferred);
    f.deferred.clear();
    for (auto& fn : deferred) fn();
    f.presents = present;
    if (present) {
        // The fence is reset after the image is in hand. Resetting it before a skipped frame would
        // leave it unsignalled with no submission to signal it, and the next wait would hang.
        if (!AcquireWindowImage(f)) return false;
        vkResetFences(device, 1, &f.fence);
        SendLatencyMarker(vk::LatencyMarker::SimulationEnd);
        SendLatencyMarker(vk::LatencyMarker::RenderSubmitStart);
        Dlss::Get().Marker(1);
        Dlss::Get().Marker(2);
    } else {
        vkResetFences(device, 1, &f.fence);
    }
    // Each slot owns 34 queries: the frame's start, its end, then up to 32 marks. Slot 0 has
    // queries 0 to 33 and slot 1 has 34 to 67.
    const uint32_t base = uint32_t(frameIndex) * 34;
    // The fence covers the compute queue's queries too, because the graphics submission that
    // signals it waited for that compute work.
    if (f.computeTimestampsWritten && computeTimestampPool) {
        uint64_t t[2];
        if (vkGetQueryPoolResults(device, computeTimestampPool, uint32_t(frameIndex) * 2, 2, sizeof t, t, 8,
                                  VK_QUERY_RESULT_64_BIT) == VK_SUCCESS && t[1] >= t[0]) {
            // timestampPeriod is nanoseconds per tick, so 2,500,000 ticks at a period of 1 are 2.5
            // ms.
            const float ms = float(double(t[1] - t[0]) * timestampPeriod / 1e6);
            // The first sample is taken whole; later ones move the average by a twentieth. An
            // average of 2.0 ms and a new 4.0 ms give 2.1 ms.
            asyncComputeMs = asyncComputeMs == 0 ? ms : asyncComputeMs + (ms - asyncComputeMs) * 0.05f;
            GpuTiming* zone = nullptr;
            for (auto& g : gpuTimings)
                if (g.name == "async compute") zone = &g;
            if (!zone) zone = &gpuTimings.emplace_back(GpuTiming{"async compute", asyncComputeMs});
            zone->ms = asyncComputeMs;
            // A ring of the last 16 raw samples, with frames as the running write count. SettledMs
            // reads it back by the same modulo.
            zone->recent[zone->frames % 16] = ms;
            ++zone->frames;
        }
        f.computeTimestampsWritten = false;
    }
    if (f.timestampsWritten && timestampPool) {
        uint64_t t[34] = {};
        // Reads the start, the end and the marks that were recorded. Queries past them were reset
        // but not written, and asking for those would make the result VK_NOT_READY.
        const uint32_t n = uint32_t(f.markCount) + 2;
        VkResult r = vkGetQueryPoolResults(device, timestampPool, base, n, sizeof(uint64_t) * n, t, 8, VK_QUERY_RESULT_64_BIT);
        if (r != VK_SUCCESS || t[1] < t[0]) {
            static bool warned = false;
            if (!warned)
                Log(LogLevel::Warn, "Vulkan: the frame's timestamps didn't read back (result %d, start %llu, end %llu, %d marks)",
                    int(r), (unsigned long long)t[0], (unsigned long long)t[1], f.markCount);
            warned = true;
        } else {
            frameGpuMs = float(double(t[1] - t[0]) * timestampPeriod / 1e6);
            uint64_t prev = t[0];
            for (int i = 0; i < f.markCount; ++i) {
                // A mark's zone runs from the mark before it, so a name labels the work that
                // precedes its Timestamp call. A tick earlier than the previous one counts as zero
                // instead of wrapping: a start of 1000 and marks at 1500, 1400 and 1900 give 500,
                // 0 and 400 ticks.
                const uint64_t tick = std::max(t[2 + i], prev);
                const float ms = float(double(tick - prev) * timestampPeriod / 1e6);
                prev = tick;
                GpuTiming* zone = nullptr;
                for (auto& g : gpuTimings)
                    if (g.name == f.markNames[i]) {
                        // A name marked twice in one frame feeds the same zone two samples; they
                        // are not added together.
                        g.ms += (ms - g.ms) * 0.05f;
                        zone = &g;
                        break;
                    }
                if (!zone) {
                    gpuTimings.push_back({f.markNames[i], ms});
                    zone = &gpuTimings.back();
                }
                zone->recent[zone->frames % 16] = ms;
                ++zone->frames;
            }
        }
        f.timestampsWritten = false;
    }
    // Cleared after the read-back above, which needs the old count and names.
    f.markCount = 0;
    ++framesBegun;
    vkResetCommandBuffer(f.command_buffer, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.command_buffer, &bi);
    // Every graphics pipeline takes its front face from the command buffer: counter-clockwise,
    // but for the spans of mirrored draws.
    vkCmdSetFrontFace(f.command_buffer, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    if (timestampPool) {
        // Queries must be reset before they are written again. All 34 are, since the number of
        // marks this frame isn't known yet.
        vkCmdResetQueryPool(f.command_buffer, timestampPool, base, 34);
        vkCmdWriteTimestamp2(f.command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestampPool, base);
    }
    return true;
}

// The median of up to 16 recent samples, leaving out the zone's first 10, so a single spike
// doesn't move it. With frames = 13 the count is 3 and samples 12, 11 and 10 are used; from 26 on
// it is the full 16. Until there are 11 samples the running average is returned.
float Context::GpuTiming::SettledMs() const {
    constexpr int32_t kUnsettled = 10;
    const int32_t count = std::min(frames - kUnsettled, 16);
    if (count <= 0) return ms;
    float last[16];
    for (int32_t i = 0; i < count; ++i) last[i] = recent[(frames - 1 - i) % 16];
    std::sort(last, last + count);
    return count % 2 ? last[count / 2] : 0.5f * (last[count / 2 - 1] + last[count / 2]);
}

// An all-commands timestamp is written once the work before it has finished, so the gap between
// two marks measures that work. A CPU device gets top-of-pipe marks instead.
VkPipelineStageFlags2 MarkStageFor(VkPhysicalDeviceType type) {
    return type == VK_PHYSICAL_DEVICE_TYPE_CPU ? VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}

// Belongs between BeginFrame and EndFrame. The limit of 32 is the slot's 34 queries less the start
// and end; further marks are dropped without a message.
void Context::Timestamp(const char* name) {
    Frame& f = frames[frameIndex];
    if (!timestampPool || f.markCount >= 32) return;
    vkCmdWriteTimestamp2(f.command_buffer, markStage, timestampPool, uint32_t(frameIndex) * 34 + 2 + uint32_t(f.markCount));
    f.markNames[f.markCount++] = name;
}

// The marker carries the id the coming present will use, one above the counter. PresentImage
// advances the counter after its last marker, so a frame's markers, submission and present agree.
void Context::SendLatencyMarker(vk::LatencyMarker marker) {
    if (!nvLowLatency || latencyMode == 0 || providerInUse || !swapchain || !latencyFns.set_marker) return;
    SetLatencyMarkerInfo info;
    info.presentId = presentIdCounter + 1;
    info.marker = static_cast<int32_t>(marker);
    latencyFns.set_marker(device, swapchain, &info);
}

// Whether this present is read back: a read-back asked for and a host buffer big enough for
// the swapchain's picture (made anew when it is too small).
bool Context::PrepareCapture() {
    if (!captureCallback) return false;
    // A 1920 x 1080 image needs 8,294,400 bytes at 4 bytes a pixel and twice that in half floats.
    // A larger buffer from before is kept.
    const VkDeviceSize need = VkDeviceSize(swapchainExtent.width) * swapchainExtent.height *
                              (swapchainFormat == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4);
    if (!captureBuffer.buffer || captureBuffer.size < need) {
        // The buffer can go at once, with no deferral: DeliverCapture waits for the GPU in the
        // same frame that recorded the copy.
        if (captureBuffer.buffer) DestroyBuffer(captureBuffer);
        captureBuffer = CreateBuffer(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    }
    return captureBuffer.buffer != VK_NULL_HANDLE;
}

// The swapchain image into the present layout, copied into the read-back buffer on the way
// when it is read back.
void Context::ImageToPresent(Frame& f, VkImage image, bool capture) {
    if (!capture) {
        // No later stage is named because the present waits on the semaphore this submission
        // signals; the barrier is there for the layout change.
        ImageBarrier(f.command_buffer, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_NONE, 0);
        return;
    }
    ImageBarrier(f.command_buffer, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {swapchainExtent.width, swapchainExtent.height, 1};
    vkCmdCopyImageToBuffer(f.command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, captureBuffer.buffer, 1, &region);
    ImageBarrier(f.command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                 VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
}

// The frame's commands submitted after the image's acquire and before its present (and with the
// compute queue's sync); NVIDIA's low latency pairs the submission with the present that follows.
void Context::SubmitForPresent(Frame& f, VkSubmitInfo2& submit) {
    // These vectors and submitId are only pointed at by the submit info, so they have to live
    // until vkQueueSubmit2 at the end of this method.
    std::vector<VkSemaphoreSubmitInfo> waits, signals;
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = f.acquireSemaphore;
    // Work before these stages may start before the image is ready. Transfer is included as well
    // as colour output because a capture copies from the image.
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    // The semaphore belongs to the image, not to the frame slot. The fence doesn't tell when a
    // present has finished waiting on it, but acquiring the same image again does.
    signal.semaphore = imageSemaphores[imageIndex];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    waits.push_back(wait);
    signals.push_back(signal);
    if (asyncCompute) AddComputeSync(submit, waits, signals);
    LatencySubmissionPresentId submitId;
    submitId.presentId = presentIdCounter + 1;
    if (presentWait && !providerInUse && nvLowLatency && latencyMode != 0 && swapchain) {
        // Linked in at the front, so whatever the submission already had in its chain stays behind
        // it.
        submitId.pNext = submit.pNext;
        submit.pNext = &submitId;
    }
    SendLatencyMarker(vk::LatencyMarker::RenderSubmitEnd);
    Dlss::Get().Marker(3);
    // Set after AddComputeSync, which may have grown the vectors and moved their storage.
    submit.waitSemaphoreInfoCount = uint32_t(waits.size());
    submit.pWaitSemaphoreInfos = waits.data();
    submit.signalSemaphoreInfoCount = uint32_t(signals.size());
    submit.pSignalSemaphoreInfos = signals.data();
    Check(vkQueueSubmit2(graphicsQueue, 1, &submit, f.fence), "vkQueueSubmit2");
}

// The image presented (with its present id for present-wait, and AMD's anti-lag told of it); an
// out-of-date or suboptimal answer rebuilds the swapchain next frame.
void Context::PresentImage() {
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &imageSemaphores[imageIndex];
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain;
    pi.pImageIndices = &imageIndex;
    VkPresentIdKHR pid{VK_STRUCTURE_TYPE_PRESENT_ID_KHR};
    // Kept in a local because the present info holds its address until the present call.
    const uint64_t id = presentIdCounter + 1;
    if (presentWait && !providerInUse) {
        pid.swapchainCount = 1;
        pid.pPresentIds = &id;
        pi.pNext = &pid;
    }
    if (amdAntiLag && latencyMode != 0 && !providerInUse && swapchain && latencyFns.anti_lag_update) {
        AntiLagPresentationInfo stage;
        stage.frameIndex = presentIdCounter + 1;
        AntiLagData data;
        data.maxFps = static_cast<uint32_t>(fpsCap);
        data.presentationInfo = &stage;
        latencyFns.anti_lag_update(device, &data);
    }
    SendLatencyMarker(vk::LatencyMarker::PresentStart);
    Dlss::Get().Marker(4);
    VkResult r = providerInUse ? providerInUse->QueuePresent(graphicsQueue, pi) : vkQueuePresentKHR(graphicsQueue, &pi);
    Dlss::Get().Marker(5);
    SendLatencyMarker(vk::LatencyMarker::PresentEnd);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) recreateSwapchain = true;
    // Advanced whatever the present returned, since present ids on a swapchain have to keep
    // rising.
    if (presentWait && !providerInUse) presentIdCounter++;
}

// Once the frame is done on the GPU, the read-back's picture as 8-bit RGB to the one-shot callback.
void Context::DeliverCapture(Frame& f) {
    // Stalls the CPU until the copy is done. The fence stays signalled, so the slot's next
    // BeginFrame passes its wait at once.
    vkWaitForFences(device, 1, &f.fence, VK_TRUE, UINT64_MAX);
    // Makes the GPU's writes visible to the CPU where the memory isn't coherent.
    vmaInvalidateAllocation(allocator, captureBuffer.allocation, 0, VK_WHOLE_SIZE);
    const uint32_t w = swapchainExtent.width, h = swapchainExtent.height;
    const size_t bpp = swapchainFormat == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
    std::vector<uint8_t> pixels(size_t(w) * h * 3);
    const uint8_t* src = static_cast<const uint8_t*>(captureBuffer.mapped);
    for (size_t i = 0; i < size_t(w) * h; ++i) CapturePixel(src + i * bpp, swapchainFormat, hdrMode, paperWhite, &pixels[i * 3]);
    CaptureCallback cb = std::move(captureCallback);
    // Emptied before the call, so a new capture requested from inside the callback isn't wiped
    // afterwards.
    captureCallback = nullptr;
    cb(pixels, w, h);
}

// Closes what BeginFrame opened. A frame that doesn't present submits and flips the slot without
// touching the swapchain or framesPresented.
void Context::EndFrame() {
    Frame& f = frames[frameIndex];
    if (timestampPool) {
        vkCmdWriteTimestamp2(f.command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timestampPool, uint32_t(frameIndex) * 34 + 1);
        f.timestampsWritten = true;
    }
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = f.command_buffer;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cbi;
    if (!f.presents) {
        std::vector<VkSemaphoreSubmitInfo> waits, signals;
        vkEndCommandBuffer(f.command_buffer);
        if (asyncCompute) AddComputeSync(submit, waits, signals);
        Check(vkQueueSubmit2(graphicsQueue, 1, &submit, f.fence), "vkQueueSubmit2");
        frameIndex ^= 1;
        return;
    }
    // Decided before the command buffer ends, because the copy and the final layout change still
    // have to be recorded into it.
    const bool capture = PrepareCapture();
    ImageToPresent(f, swapchainImages[imageIndex], capture);
    vkEndCommandBuffer(f.command_buffer);
    SubmitForPresent(f, submit);
    PresentImage();
    if (capture) DeliverCapture(f);
    frameIndex ^= 1;
    ++framesPresented;
    if (framesPresented == 1 && shaderCount > 0)
        Log(LogLevel::Info, "Vulkan: %d shaders compiled in %.0f ms (GLSL to SPIR-V, at startup)", int(shaderCount), shaderCompileMs);
    if (framesPresented == 300) SavePipelineCacheSoon(true);
}

// Gives the slot's compute command buffer, begun on the first call. It returns null without a
// compute queue, and also once this frame's compute work has been submitted, so there is one
// compute submission a frame; callers need another path for null.
VkCommandBuffer Context::ComputeCommands() {
    if (!asyncCompute) return VK_NULL_HANDLE;
    Frame& f = frames[frameIndex];
    if (f.pendingComputeValue != 0) return VK_NULL_HANDLE;
    if (!f.computeRecording) {
        vkResetCommandBuffer(f.computeCommandBuffer, 0);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(f.computeCommandBuffer, &bi);
        if (computeTimestampPool) {
            vkCmdResetQueryPool(f.computeCommandBuffer, computeTimestampPool, uint32_t(frameIndex) * 2, 2);
            vkCmdWriteTimestamp2(f.computeCommandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, computeTimestampPool,
                                 uint32_t(frameIndex) * 2);
        }
        f.computeRecording = true;
    }
    return f.computeCommandBuffer;
}

// Submits the recorded compute work, or does nothing when there is none, so a second call in the
// same frame is harmless.
void Context::SubmitCompute() {
    Frame& f = frames[frameIndex];
    if (!f.computeRecording) return;
    f.computeRecording = false;
    if (computeTimestampPool) {
        vkCmdWriteTimestamp2(f.computeCommandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, computeTimestampPool,
                             uint32_t(frameIndex) * 2 + 1);
        f.computeTimestampsWritten = true;
    }
    vkEndCommandBuffer(f.computeCommandBuffer);
    ++computeTimelineValue;
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = graphicsTimeline;
    // The latest graphics value handed out: this frame's first part after SplitGraphics, otherwise
    // the end of an earlier frame.
    wait.value = graphicsTimelineValue;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signal.semaphore = computeTimeline;
    signal.value = computeTimelineValue;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = f.computeCommandBuffer;
    VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.waitSemaphoreInfoCount = 1;
    s.pWaitSemaphoreInfos = &wait;
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &cbi;
    s.signalSemaphoreInfoCount = 1;
    s.pSignalSemaphoreInfos = &signal;
    vkQueueSubmit2(computeQueue, 1, &s, VK_NULL_HANDLE);
    // Remembered for AddComputeSync, which makes the frame's last graphics submission wait for it.
    // Until then it also stops ComputeCommands from starting again.
    f.pendingComputeValue = computeTimelineValue;
}

// Submits the graphics work so far so that compute can overlap the rest of the frame. With
// graphics at 7 and compute at 4, the first part signals 8, compute waits for 8 and signals 5, and
// the frame's end waits for 5 and signals 9. Callers must go on with the returned buffer.
VkCommandBuffer Context::SplitGraphics() {
    Frame& f = frames[frameIndex];
    if (!f.computeRecording || !f.spareCommandBuffer) return f.command_buffer;
    vkEndCommandBuffer(f.command_buffer);
    // The first part signals the graphics timeline, so the compute work waits for what it
    // recorded (its depth and occlusion) rather than for the previous frame's.
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signal.semaphore = graphicsTimeline;
    signal.value = ++graphicsTimelineValue;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = f.command_buffer;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cbi;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    // No fence is needed: the frame's last submission comes later on the same queue, and its fence
    // covers this one too.
    Check(vkQueueSubmit2(graphicsQueue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit2");
    SubmitCompute();
    // Both buffers belong to the slot and the same fence wait frees them, so the swapped order can
    // stay for the next frame.
    std::swap(f.command_buffer, f.spareCommandBuffer);
    vkResetCommandBuffer(f.command_buffer, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.command_buffer, &bi);
    // A new command buffer inherits no state. The front face is set again here; pipelines and
    // other bindings are the caller's to restore.
    vkCmdSetFrontFace(f.command_buffer, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    return f.command_buffer;
}

// Adds the queue-to-queue waits and signals to the frame's last graphics submission. The submit
// info keeps pointers into both vectors, so they must outlive the submission.
void Context::AddComputeSync(VkSubmitInfo2& submit, std::vector<VkSemaphoreSubmitInfo>& waits,
                             std::vector<VkSemaphoreSubmitInfo>& signals) {
    // Has to come before graphicsTimelineValue is raised below. Otherwise compute would wait for
    // this very submission, which itself waits for compute, and neither could run.
    SubmitCompute();
    Frame& f = frames[frameIndex];
    if (f.pendingComputeValue) {
        VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        w.semaphore = computeTimeline;
        w.value = f.pendingComputeValue;
        w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        waits.push_back(w);
        f.pendingComputeValue = 0;
    }
    VkSemaphoreSubmitInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    s.semaphore = graphicsTimeline;
    s.value = ++graphicsTimelineValue;
    s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals.push_back(s);
    submit.waitSemaphoreInfoCount = uint32_t(waits.size());
    submit.pWaitSemaphoreInfos = waits.data();
    submit.signalSemaphoreInfoCount = uint32_t(signals.size());
    submit.pSignalSemaphoreInfos = signals.data();
}

// Returns the GPU's clock in raw ticks, to be scaled by timestampPeriod for nanoseconds, or 0 when
// the query pool can't be made. The pool is created on first use, and each call blocks until the
// GPU has answered.
uint64_t Context::GpuClockNow() {
    if (!clockPool) {
        VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qci.queryCount = 1;
        if (vkCreateQueryPool(device, &qci, nullptr, &clockPool) != VK_SUCCESS) {
            clockPool = VK_NULL_HANDLE;
            return 0;
        }
    }
    SubmitNow([&](VkCommandBuffer cmd) {
        vkCmdResetQueryPool(cmd, clockPool, 0, 1);
        vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, clockPool, 0);
    });
    uint64_t t = 0;
    vkGetQueryPoolResults(device, clockPool, 0, 1, sizeof t, &t, 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    return t;
}

} // namespace kx::vk

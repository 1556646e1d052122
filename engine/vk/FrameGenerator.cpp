// FSR frame generation: the library's replacement swapchain, which presents an interpolated frame
// between every two the engine renders, and the per-frame data it needs.
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "platform/Platform.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

// Each refusal here returns this one code, whether functions or queues are missing or a library
// call failed; the FSR code goes to the log only.
constexpr VkResult kRefused = VK_ERROR_INITIALIZATION_FAILED;
// Counted for the whole process, across generators. Configuring and preparing run per frame, so a
// lasting fault would flood the log: fetch_add returns the old count, and only 0, 1 and 2 print.
std::atomic<uint32_t> gConfigureFailures{0}, gPrepareFailures{0};

using platform::EnvIs;

// Prints whenever the variable is set at all, so KX_FSR_DEBUG=0 prints these lines too.
void DebugLine(const char* text) {
    if (std::getenv("KX_FSR_DEBUG")) Log(LogLevel::Info, "FSR debug: frame generation teardown: %s", text);
}

} // namespace

// Builds two library contexts in order: the swapchain's, then the one that interpolates. `out` is
// written only once both exist, so a refused call leaves the caller's handle alone.
VkResult FrameGenerator::CreateSwapchain(VkDevice, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) {
    const FsrApi* api = FsrFunctions();
    // The library presents and acquires on queues of its own beside the engine's, so a device that
    // gave fewer than three graphics queues is refused.
    if (!api || !context_ || !context_->graphicsQueue2 || !context_->graphicsQueue3) return kRefused;
    Context& c = *context_;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    ffx::CreateSwapchainVk desc;
    desc.physicalDevice = c.physicalDevice;
    desc.device = c.device;
    desc.swapchain = &made;
    desc.createInfo = info;
    // The copied info drops any old swapchain the caller named, so nothing is handed over to the
    // new one.
    desc.createInfo.oldSwapchain = VK_NULL_HANDLE;
    desc.gameQueue = {c.graphicsQueue, c.graphicsFamily, 0};
    // No async compute queue is given, which goes with allowAsyncWorkloads being false in
    // Configure.
    desc.asyncComputeQueue = {};
    desc.presentQueue = {c.graphicsQueue2, c.graphicsFamily, 0};
    desc.imageAcquireQueue = {c.graphicsQueue3, c.graphicsFamily, 0};
    ffx::Context sc = nullptr;
    ffx::ReturnCode r = api->create(&sc, &desc.header, nullptr);
    if (r != ffx::kOk || !sc || !made) {
        Log(LogLevel::Warn, "FSR: creating the frame generation swapchain failed (%u)", r);
        if (sc) api->destroy(&sc, nullptr);
        return kRefused;
    }
    ffx::QuerySwapchainFunctions q;
    r = api->query(&sc, &q.header);
    // The handle belongs to the library, so images, acquire and present must go through its
    // functions. The present counter is not required: LastPresentCount answers 0 without it.
    if (r != ffx::kOk || !q.getSwapchainImages || !q.acquireNextImage || !q.queuePresent) {
        Log(LogLevel::Warn, "FSR: the frame generation swapchain has no functions (%u)", r);
        api->destroy(&sc, nullptr);
        return kRefused;
    }
    lastPresentCount = q.lastPresentCount;
    // From here the members own the context, so a later failure is undone by DestroySwapchain
    // instead of a direct destroy.
    swapchainContext = sc;
    swapchain = made;
    getImages = q.getSwapchainImages;
    acquire = q.acquireNextImage;
    present = q.queuePresent;
    extent = info.imageExtent;
    ffx::CreateFrameGeneration g;
    g.flags = EnvIs("KX_FSR_DEBUG", "1") ? ffx::kFrameGenerationDebugChecking : 0;
    // The largest render size is the display size, so a frame rendered at any scale up to 1 fits.
    g.displayWidth = g.maxRenderWidth = extent.width;
    g.displayHeight = g.maxRenderHeight = extent.height;
    g.backBufferFormat = ToFfxFormat(info.imageFormat);
    ffx::CreateBackendVk backend;
    backend.device = c.device;
    backend.physicalDevice = c.physicalDevice;
    backend.getDeviceProcAddr = &FsrDeviceProcAddr;
    // The backend description is chained by pointer and must stay alive until create returns.
    g.header.next = &backend.header;
    ffx::Context gc = nullptr;
    r = api->create(&gc, &g.header, nullptr);
    if (r != ffx::kOk || !gc) {
        Log(LogLevel::Warn, "FSR: creating frame generation failed (%u)", r);
        DestroySwapchain(c.device, swapchain);
        return kRefused;
    }
    generationContext = gc;
    // Starts switched off until the first Prepare. This must follow the assignment above, because
    // Configure returns at once without a generation context.
    Configure(false, nullptr);
    prepared = false;
    Log(LogLevel::Info, "FSR: frame generation ready for %ux%u (%s)", extent.width, extent.height,
        info.presentMode == VK_PRESENT_MODE_FIFO_KHR ? "vsync" : "no vsync");
    *out = swapchain;
    return VK_SUCCESS;
}

// Copes with a half-built generator, since each context is tested by itself, and a second call
// finds nothing left to destroy. The handle passed in is ignored; the members say what goes.
void FrameGenerator::DestroySwapchain(VkDevice device, VkSwapchainKHR) {
    const FsrApi* api = FsrFunctions();
    if (!api) return;
    DebugLine("waiting for the GPU");
    if (device) vkDeviceWaitIdle(device);
    DebugLine("destroying its context");
    if (generationContext) {
        // Generation is switched off while both contexts still exist, as the configuration names
        // the swapchain.
        Configure(false, nullptr);
        api->destroy(&generationContext, nullptr);
        generationContext = nullptr;
    }
    if (swapchainContext) {
        DebugLine("destroying its swapchain");
        // Needs the swapchain context, so it has to come before the destroy: presents the library
        // still has queued finish first.
        WaitForPresents();
        api->destroy(&swapchainContext, nullptr);
        swapchainContext = nullptr;
    }
    DebugLine("done");
    // With these cleared, later image, acquire and present calls are refused and the present count
    // reads 0.
    swapchain = VK_NULL_HANDLE;
    getImages = nullptr;
    acquire = nullptr;
    present = nullptr;
    lastPresentCount = nullptr;
}

VkResult FrameGenerator::GetSwapchainImages(VkDevice device, VkSwapchainKHR sc, uint32_t* count, VkImage* images) {
    return getImages ? getImages(device, sc, count, images) : kRefused;
}

// The fence is not passed on, so callers must synchronise on the semaphore.
VkResult FrameGenerator::AcquireNextImage(VkDevice device, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore semaphore,
                                          VkFence, uint32_t* index) {
    return acquire ? acquire(device, sc, timeout, semaphore, VK_NULL_HANDLE, index) : kRefused;
}

VkResult FrameGenerator::QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) {
    if (!present) return kRefused;
    // A frame without prepare data is never interpolated.
    if (!prepared && enabled) Configure(false, nullptr);
    // One Prepare covers one present. If the next frame skips Prepare, its present switches
    // generation off, and the following Prepare switches it on again.
    prepared = false;
    return present(queue, &info);
}

void FrameGenerator::WaitForPresents() {
    const FsrApi* api = FsrFunctions();
    if (!api || !swapchainContext) return;
    ffx::WaitForPresents w;
    api->dispatch(&swapchainContext, &w.header);
}

// Fills a whole new description on every call; the callback and the HUD-less image are set only
// when switching on.
void FrameGenerator::Configure(bool on, const Image* hudless) {
    const FsrApi* api = FsrFunctions();
    if (!api || !generationContext) return;
    ffx::ConfigureFrameGeneration d;
    d.swapchain = swapchain;
    if (on) {
        d.frameGenerationCallback = &FrameGenerator::GenerateFrame;
        d.frameGenerationCallbackContext = this;
        d.hudlessColor = ToFfxResource(hudless, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    }
    d.frameGenerationEnabled = on;
    d.allowAsyncWorkloads = false;
    d.flags = EnvIs("KX_FSR_FG_DEBUG", "1") ? ffx::kFrameGenerationDebugDrawing : 0;
    d.onlyPresentGenerated = false;
    d.rectWidth = int32_t(extent.width);
    d.rectHeight = int32_t(extent.height);
    // Prepare raises frameId before calling this, so the configuration and the prepare data carry
    // the same number.
    d.frameId = frameId;
    const ffx::ReturnCode r = api->configure(&generationContext, &d.header);
    if (r != ffx::kOk && gConfigureFailures.fetch_add(1) < 3)
        Log(LogLevel::Warn, "FSR: configuring frame generation failed (%u)", r);
    enabled = on;
}

bool FrameGenerator::Prepare(VkCommandBuffer cmd, VkExtent2D render, const PrepareInputs& in) {
    const FsrApi* api = FsrFunctions();
    if (!api || !generationContext) return false;
    ++frameId;
    // The reset is not sent with the prepare data below. It waits in this atomic until
    // GenerateFrame takes it, so it survives a frame that fails to prepare.
    if (in.reset) resetPending.store(true);
    Configure(true, in.hudless);
    ffx::PrepareFrameGeneration d;
    d.frameId = frameId;
    d.commandList = cmd;
    d.renderWidth = render.width;
    d.renderHeight = render.height;
    d.jitterX = in.jitter[0];
    d.jitterY = in.jitter[1];
    d.motionVectorScaleX = in.motionVectorScale[0];
    d.motionVectorScaleY = in.motionVectorScale[1];
    d.frameTimeDelta = in.frameTimeMs;
    d.reset = false;
    d.cameraNear = in.nearPlane;
    d.cameraFar = in.farPlane;
    d.cameraFovAngleVertical = in.verticalFov;
    d.viewSpaceToMetersFactor = 1.0f;
    d.depth = ToFfxResource(in.depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    d.motionVectors = ToFfxResource(in.motionVectors, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                    VK_IMAGE_USAGE_SAMPLED_BIT);
    ffx::PrepareCamera camera;
    std::memcpy(camera.cameraPosition, in.position, sizeof camera.cameraPosition);
    std::memcpy(camera.cameraUp, in.up, sizeof camera.cameraUp);
    std::memcpy(camera.cameraRight, in.right, sizeof camera.cameraRight);
    std::memcpy(camera.cameraForward, in.forward, sizeof camera.cameraForward);
    // The camera is chained by pointer, so it must live until the dispatch has been made.
    d.header.next = &camera.header;
    const ffx::ReturnCode r = api->dispatch(&generationContext, &d.header);
    if (r == ffx::kOk) {
        prepared = true;
        return true;
    }
    if (gPrepareFailures.fetch_add(1) < 3) Log(LogLevel::Warn, "FSR: preparing frame generation failed (%u)", r);
    // Without its data this frame must not be interpolated, so it is presented alone.
    Configure(false, nullptr);
    return false;
}

uint64_t FrameGenerator::LastPresentCount() const {
    return lastPresentCount && swapchain ? lastPresentCount(swapchain) : 0;
}

// The library calls this for an interpolated frame; `self` is the generator Configure registered,
// which must outlive that registration.
ffx::ReturnCode FrameGenerator::GenerateFrame(ffx::DispatchFrameGeneration* description, void* self) {
    auto* g = static_cast<FrameGenerator*>(self);
    // The exchange takes the flag, so one cut resets one generated frame; otherwise the library's
    // own reset value stands.
    if (g->resetPending.exchange(false)) description->reset = true;
    const FsrApi* api = FsrFunctions();
    if (!api || !g->generationContext) return 1;
    return api->dispatch(&g->generationContext, &description->header);
}

} // namespace kx::vk

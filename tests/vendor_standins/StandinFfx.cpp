// A stand-in for amd_fidelityfx_vk.dll: the five FidelityFX API functions, making real contexts
// that record what they receive and upscale by a bilinear blit through the device functions the
// engine hands them; the frame-generation swapchain passes the driver's swapchain through and
// counts presents. KX_STANDIN_FSR_CREATE, _DISPATCH, _SWAPCHAIN, _GENERATION and _PREPARE give the results
// of those calls (0 when unset); KX_STANDIN_CREATE_MS slows the making of an upscaler.
#include <atomic>
#include <cwchar>

#include "StandinCommon.h"
#include "vk/VendorRecords.h"

using namespace kx::vk;

namespace {

// Set at creation and read when the context is destroyed, to name it in the record and to decide
// whether a driver swapchain goes with it.
enum class Kind { Upscale, Swapchain, FrameGeneration };

// What an ffx::Context handle points to: allocated by ffxCreateContext and deleted by
// ffxDestroyContext. One struct serves all three kinds, and the fields a kind doesn't use keep
// their defaults.
struct StandinContext {
    Kind kind = Kind::Upscale;
    VkDevice device = VK_NULL_HANDLE;
    // Filled for an upscaler only. On the other kinds Ready() is false, so an upscale dispatched
    // to them gives 3 and never reaches the blit.
    standin::DeviceFunctions fn;
    ffx::MessageFn message = nullptr;
    // the swapchain
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    PFN_vkDestroySwapchainKHR destroySwapchain = nullptr;
    // frame generation
    ffx::GenerateFrameFn generate = nullptr;
    // Opaque here: Present hands it back to the callback unchanged.
    void* generateContext = nullptr;
    // Off until ffxConfigure turns it on, so a freshly made generator adds no frames.
    bool enabled = false;
};

// The one frame-generation swapchain the tests make, and the driver's functions behind it.
struct SwapchainState {
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkGetSwapchainImagesKHR images = nullptr;
    PFN_vkAcquireNextImageKHR acquire = nullptr;
    PFN_vkQueuePresentKHR present = nullptr;
    // Borrowed, not owned: the newest frame-generation context. ffxDestroyContext clears it when
    // that context goes, so Present doesn't follow a pointer to deleted memory.
    StandinContext* generation = nullptr;
    // Generated and real frames together. Atomic, so LastPresentCount can read it while another
    // thread presents.
    std::atomic<uint64_t> presents{0};
} gSwapchain;

// Walks the chain from the descriptor itself and returns the first back-end block, or null without
// one. The cast relies on each descriptor beginning with its Header.
const ffx::CreateBackendVk* Backend(const ffx::Header* h) {
    for (; h; h = h->next)
        if (h->type == ffx::kCreateBackendVk) return reinterpret_cast<const ffx::CreateBackendVk*>(h);
    return nullptr;
}

// Images, Acquire and Present reach the engine through ffxQuery. They forward to the driver
// functions in gSwapchain, so a swapchain context has to be made before they are called.
VkResult VKAPI_CALL Images(VkDevice device, VkSwapchainKHR sc, uint32_t* count, VkImage* images) {
    return gSwapchain.images(device, sc, count, images);
}

VkResult VKAPI_CALL Acquire(VkDevice device, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore s, VkFence f,
                            uint32_t* index) {
    return gSwapchain.acquire(device, sc, timeout, s, f, index);
}

// Presents a real frame, asking the generator for one first. With an enabled generator and a count
// of 0, the callback gets frameId 0 and raises the count to 1, the real present makes it 2, and
// the next callback gets frameId 2. Without a generator each call adds 1.
VkResult VKAPI_CALL Present(VkQueue queue, const VkPresentInfoKHR* info) {
    // An enabled generator "interpolates" one frame ahead of each real one (no picture of its
    // own: the count is what the engine sees).
    StandinContext* g = gSwapchain.generation;
    if (g && g->enabled && g->generate) {
        ffx::DispatchFrameGeneration d;
        d.frameId = gSwapchain.presents.load();
        // The callback runs on the presenting thread, before the driver sees the real frame.
        const ffx::ReturnCode r = g->generate(&d, g->generateContext);
        standin::Record("generate reset=%d result=%u", d.reset ? 1 : 0, r);
        // Only a callback that succeeds counts as a frame; after a failure the real present still
        // goes ahead.
        if (r == 0) gSwapchain.presents.fetch_add(1);
    }
    // The driver's result goes back as it came, so the engine still learns of an out-of-date
    // swapchain. The present is counted whatever the result.
    const VkResult r = gSwapchain.present(queue, info);
    gSwapchain.presents.fetch_add(1);
    return r;
}

uint64_t LastPresentCount(VkSwapchainKHR) { return gSwapchain.presents.load(); }

} // namespace

extern "C" {

// Chooses the kind by the type of the first descriptor. Each known kind is recorded before its
// forced answer is looked at, so a refused creation leaves a line too. The failures differ by
// number: 1 for a null argument, 2 for an upscaler without a back end, 3 for no loader, 4 for a
// swapchain the driver refused and 5 for an unknown type; from 2 on, the handle is null.
__attribute__((visibility("default"))) ffx::ReturnCode ffxCreateContext(ffx::Context* out, ffx::Header* desc,
                                                                         const void*) {
    if (!out || !desc) return 1;
    *out = nullptr;
    const ffx::CreateBackendVk* backend = Backend(desc);
    if (desc->type == ffx::kCreateUpscale) {
        const auto* d = reinterpret_cast<const ffx::CreateUpscale*>(desc);
        // Comes before the record and the forced answer, so a creation that is made to fail takes
        // the time as well.
        standin::TakeCreationTime();
        standin::Record("create upscale flags=0x%x max_render=%ux%u max_upscale=%ux%u backend=%d message=%d", d->flags,
                        d->maxRenderWidth, d->maxRenderHeight, d->maxUpscaleWidth, d->maxUpscaleHeight,
                        backend ? 1 : 0, d->message ? 1 : 0);
        // Leaves before anything is allocated, so a forced failure has nothing to free.
        if (const int r = standin::Answer("KX_STANDIN_FSR_CREATE")) return ffx::ReturnCode(r);
        if (!backend) return 2;
        auto* c = new StandinContext;
        c->device = backend->device;
        // A back end without a lookup function still gets a context; the lack shows only at
        // dispatch, which then returns 3.
        c->fn = standin::Load(backend->device, backend->getDeviceProcAddr);
        c->message = d->message;
        // The é sends a character outside ASCII through the engine's message callback, still
        // inside the creation call.
        if (c->message) c->message(1, L"stand-in upscaler made \u00e9");
        *out = c;
        return 0;
    }
    if (desc->type == ffx::kCreateSwapchainVk) {
        auto* d = reinterpret_cast<ffx::CreateSwapchainVk*>(desc);
        // The queues are written as present or not, in the order game, async compute, present,
        // image acquire: 1,1,0,1 means that only the present queue was missing.
        standin::Record("create swapchain %ux%u queues=%d,%d,%d,%d", d->createInfo.imageExtent.width,
                        d->createInfo.imageExtent.height, d->gameQueue.queue ? 1 : 0, d->asyncComputeQueue.queue ? 1 : 0,
                        d->presentQueue.queue ? 1 : 0, d->imageAcquireQueue.queue ? 1 : 0);
        if (const int r = standin::Answer("KX_STANDIN_FSR_SWAPCHAIN")) return ffx::ReturnCode(r);
        // The functions come from the Vulkan loader already in the process, where the upscaler
        // uses the lookup in its back-end block.
        PFN_vkGetDeviceProcAddr gdpa = standin::LoaderDeviceLookup();
        if (!gdpa) return 3;
        auto create = reinterpret_cast<PFN_vkCreateSwapchainKHR>(gdpa(d->device, "vkCreateSwapchainKHR"));
        auto* c = new StandinContext;
        c->kind = Kind::Swapchain;
        c->device = d->device;
        c->destroySwapchain = reinterpret_cast<PFN_vkDestroySwapchainKHR>(gdpa(d->device, "vkDestroySwapchainKHR"));
        gSwapchain.device = d->device;
        gSwapchain.images = reinterpret_cast<PFN_vkGetSwapchainImagesKHR>(gdpa(d->device, "vkGetSwapchainImagesKHR"));
        gSwapchain.acquire = reinterpret_cast<PFN_vkAcquireNextImageKHR>(gdpa(d->device, "vkAcquireNextImageKHR"));
        gSwapchain.present = reinterpret_cast<PFN_vkQueuePresentKHR>(gdpa(d->device, "vkQueuePresentKHR"));
        // On failure the context is freed here, and neither the caller's swapchain handle nor its
        // context handle is given a new value.
        if (!create || create(d->device, &d->createInfo, nullptr, &c->swapchain) != VK_SUCCESS) {
            delete c;
            return 4;
        }
        *d->swapchain = c->swapchain;
        *out = c;
        return 0;
    }
    if (desc->type == ffx::kCreateFrameGeneration) {
        const auto* d = reinterpret_cast<const ffx::CreateFrameGeneration*>(desc);
        standin::Record("create frame_generation flags=0x%x display=%ux%u format=%u", d->flags, d->displayWidth,
                        d->displayHeight, d->backBufferFormat);
        if (const int r = standin::Answer("KX_STANDIN_FSR_GENERATION")) return ffx::ReturnCode(r);
        auto* c = new StandinContext;
        c->kind = Kind::FrameGeneration;
        // From here on Present asks this context, in place of any earlier one, though it stays
        // disabled until configured.
        gSwapchain.generation = c;
        *out = c;
        return 0;
    }
    return 5;
}

// Takes the address of the handle so that it can null it: a second call with the same variable
// returns 1 and doesn't delete twice.
__attribute__((visibility("default"))) ffx::ReturnCode ffxDestroyContext(ffx::Context* context, const void*) {
    if (!context || !*context) return 1;
    auto* c = static_cast<StandinContext*>(*context);
    standin::Record("destroy %s", c->kind == Kind::Upscale ? "upscale"
                                  : c->kind == Kind::Swapchain ? "swapchain" : "frame_generation");
    // Has to come before the delete, since the function, device and swapchain are all read from
    // the context.
    if (c->kind == Kind::Swapchain && c->destroySwapchain) c->destroySwapchain(c->device, c->swapchain, nullptr);
    if (gSwapchain.generation == c) gSwapchain.generation = nullptr;
    delete c;
    *context = nullptr;
    return 0;
}

// Stores the callback and the switch in the context, where the next Present picks them up if this
// is the current generator. Other descriptor types give 2.
__attribute__((visibility("default"))) ffx::ReturnCode ffxConfigure(ffx::Context* context, const ffx::Header* desc) {
    if (!context || !*context || !desc) return 1;
    auto* c = static_cast<StandinContext*>(*context);
    if (desc->type == ffx::kConfigureFrameGeneration) {
        const auto* d = reinterpret_cast<const ffx::ConfigureFrameGeneration*>(desc);
        c->enabled = d->frameGenerationEnabled;
        c->generate = d->frameGenerationCallback;
        c->generateContext = d->frameGenerationCallbackContext;
        standin::Record("configure enabled=%d callback=%d hudless=%d rect=%dx%d frame=%llu", d->frameGenerationEnabled,
                        d->frameGenerationCallback ? 1 : 0, d->hudlessColor.resource ? 1 : 0, d->rectWidth,
                        d->rectHeight, (unsigned long long)d->frameId);
        return 0;
    }
    return 2;
}

// The version can be asked without a context. The swapchain functions need one, and without it the
// query falls through to 2.
__attribute__((visibility("default"))) ffx::ReturnCode ffxQuery(ffx::Context* context, ffx::Header* desc) {
    if (!desc) return 1;
    if (desc->type == ffx::kQueryVersion) {
        auto* q = reinterpret_cast<ffx::QueryVersion*>(desc);
        // The same version as the name below: the bytes of 0x30100 are 3, 1 and 0.
        if (q->versionId) *q->versionId = 0x30100;
        if (q->versionName) *q->versionName = "stand-in 3.1.0";
        return 0;
    }
    if (desc->type == ffx::kQuerySwapchainFunctions && context && *context) {
        auto* q = reinterpret_cast<ffx::QuerySwapchainFunctions*>(desc);
        // The engine has to call these in place of the driver's own functions, because only
        // Present counts frames and runs the generator.
        q->getSwapchainImages = &Images;
        q->acquireNextImage = &Acquire;
        q->queuePresent = &Present;
        q->lastPresentCount = &LastPresentCount;
        return 0;
    }
    return 2;
}

#ifndef KX_STANDIN_WITHOUT_DISPATCH
// Left out of a build with KX_STANDIN_WITHOUT_DISPATCH, which makes a library that exports just
// the other four functions.
__attribute__((visibility("default"))) ffx::ReturnCode ffxDispatch(ffx::Context* context, const ffx::Header* desc) {
    if (!context || !*context || !desc) return 1;
    auto* c = static_cast<StandinContext*>(*context);
    if (desc->type == ffx::kDispatchUpscale) {
        const auto* d = reinterpret_cast<const ffx::DispatchUpscale*>(desc);
        standin::Record("dispatch render=%ux%u upscale=%ux%u jitter=%.6f,%.6f mv_scale=%.0f,%.0f sharpening=%d "
                        "sharpness=%.3f reset=%d frame_ms=%.2f pre_exposure=%.1f near=%.3f far=%.1f fov=%.4f "
                        "colour_format=%u depth_usage=%u output_state=%u output_usage=%u",
                        d->renderWidth, d->renderHeight, d->upscaleWidth, d->upscaleHeight, d->jitterX, d->jitterY,
                        d->motionVectorScaleX, d->motionVectorScaleY, d->enableSharpening ? 1 : 0, d->sharpness,
                        d->reset ? 1 : 0, d->frameTimeDelta, d->preExposure, d->cameraNear, d->cameraFar,
                        d->cameraFovAngleVertical, d->color.description.format, d->depth.description.usage,
                        d->output.state, d->output.description.usage);
        if (const int r = standin::Answer("KX_STANDIN_FSR_DISPATCH")) return ffx::ReturnCode(r);
        // Checked after the forced answer, so a forced result wins over a missing image.
        if (!c->fn.Ready() || !d->color.resource || !d->output.resource) return 3;
        // Only records into the engine's command buffer; the engine submits it. The colour image
        // has to be in the shader-read-only layout and the output in the general one, as the
        // barriers in BlitUpscale expect.
        standin::BlitUpscale(c->fn, d->commandList, static_cast<VkImage>(d->color.resource), d->renderWidth,
                             d->renderHeight, static_cast<VkImage>(d->output.resource), d->upscaleWidth,
                             d->upscaleHeight);
        return 0;
    }
    // Nothing to wait for: Present does its work before it returns and no thread runs behind it.
    if (desc->type == ffx::kWaitForPresents) {
        standin::Record("wait_for_presents");
        return 0;
    }
    if (desc->type == ffx::kPrepareFrameGeneration) {
        const auto* d = reinterpret_cast<const ffx::PrepareFrameGeneration*>(desc);
        // Looks only at the block directly after the descriptor, where Backend searches the whole
        // chain.
        const bool camera = d->header.next && d->header.next->type == ffx::kPrepareCamera;
        standin::Record("prepare frame=%llu render=%ux%u camera=%d", (unsigned long long)d->frameId, d->renderWidth,
                        d->renderHeight, camera ? 1 : 0);
        return ffx::ReturnCode(standin::Answer("KX_STANDIN_FSR_PREPARE"));
    }
    // Accepted without a record or a picture.
    if (desc->type == ffx::kDispatchFrameGeneration) return 0;
    return 2;
}
#endif

} // extern "C"

// A stand-in for libxess.dll: the twelve XeSS functions. Contexts record what they receive and
// upscale by a bilinear blit through the device the engine made. KX_STANDIN_XESS_INSTANCE,
// _DEVICE, _FEATURES, _CREATE, _INIT and _EXECUTE give the results of those calls (0 when unset);
// KX_STANDIN_CREATE_MS slows the building of pipelines.
#include "StandinCommon.h"
#include "vk/VendorRecords.h"

using namespace kx::vk;

namespace {

// Plays the XeSS library for the engine's tests: each call that matters is recorded, and the
// result it returns can be forced from the environment. Create allocates one of these contexts and
// hands it out as the opaque handle, Init stores the settings, Execute blits the input onto the
// output image, and Destroy frees the context. Execute refuses a context that has not been through
// a successful Init. Building pipelines beforehand is optional and only moves the creation delay
// out of Init.
struct StandinContext {
    VkDevice device = VK_NULL_HANDLE;
    standin::DeviceFunctions fn;
    xess::Dimensions output;
    int32_t quality = 0;
    bool initialised = false;
    bool pipelines = false;
};

// C linkage keeps the names unmangled and default visibility keeps them exported, so a lookup by
// plain name finds them.
#define EXPORT extern "C" __attribute__((visibility("default")))

} // namespace

EXPORT xess::Result xessVKGetRequiredInstanceExtensions(uint32_t* count, const char* const** names,
                                                         uint32_t* minApiVersion) {
    // Static, because the caller keeps the pointer after the call returns. The single null is
    // there since an array can't have zero elements; the count of 0 is what tells the caller to
    // read nothing.
    static const char* const none[] = {nullptr};
    *count = 0;
    *names = none;
    *minApiVersion = VK_API_VERSION_1_1;
    return standin::Answer("KX_STANDIN_XESS_INSTANCE");
}

EXPORT xess::Result xessVKGetRequiredDeviceExtensions(VkInstance, VkPhysicalDevice, uint32_t* count,
                                                       const char* const** names) {
    // One the renderer enables anyway: the engine must not add it twice.
    static const char* const wanted[] = {"VK_KHR_swapchain"};
    *count = 1;
    *names = wanted;
    return standin::Answer("KX_STANDIN_XESS_DEVICE");
}

EXPORT xess::Result xessVKGetRequiredDeviceFeatures(VkInstance, VkPhysicalDevice, void** features) {
    // Logs whether a pointer was passed, not what it points to, and leaves the feature chain as it
    // was.
    standin::Record("xess features chain=%d", features ? 1 : 0);
    return standin::Answer("KX_STANDIN_XESS_FEATURES");
}

EXPORT xess::Result xessVKCreateContext(VkInstance, VkPhysicalDevice, VkDevice device, xess::Context* out) {
    standin::Record("xess create");
    *out = nullptr;
    // The handle is already null here, so a forced failure leaves the caller with nothing to
    // destroy.
    if (const int r = standin::Answer("KX_STANDIN_XESS_CREATE")) return r;
    auto* c = new StandinContext;
    c->device = device;
    c->fn = standin::Load(device, standin::LoaderDeviceLookup());
    *out = c;
    return 0;
}

EXPORT xess::Result xessVKBuildPipelines(xess::Context context, VkPipelineCache cache, bool blocking,
                                         uint32_t flags) {
    standin::TakeCreationTime();
    standin::Record("xess build_pipelines cache=%d blocking=%d flags=%u", cache ? 1 : 0, blocking ? 1 : 0, flags);
    // Tells Init that the creation time has been taken, so Build then Init pays it once, and Init
    // alone pays it itself.
    static_cast<StandinContext*>(context)->pipelines = true;
    return 0;
}

EXPORT xess::Result xessVKInit(xess::Context context, const xess::InitParams* p) {
    auto* c = static_cast<StandinContext*>(context);
    if (!c->pipelines) standin::TakeCreationTime();
    standin::Record("xess init output=%ux%u quality=%d flags=%u cache=%d", p->outputResolution.x,
                    p->outputResolution.y, p->qualitySetting, p->initFlags, p->pipelineCache ? 1 : 0);
    // A forced failure leaves the context's earlier settings and its initialised state untouched.
    if (const int r = standin::Answer("KX_STANDIN_XESS_INIT")) return r;
    c->output = p->outputResolution;
    c->quality = p->qualitySetting;
    c->initialised = true;
    return 0;
}

EXPORT xess::Result xessVKExecute(xess::Context context, VkCommandBuffer cmd, const xess::ExecuteParams* p) {
    auto* c = static_cast<StandinContext*>(context);
    standin::Record("xess execute input=%ux%u jitter=%.6f,%.6f reset=%u exposure=%.1f depth_aspect=%u",
                    p->inputWidth, p->inputHeight, p->jitterOffsetX, p->jitterOffsetY, p->resetHistory,
                    p->exposureScale, p->depthTexture.subresourceRange.aspectMask);
    // Comes before the state checks, so a forced result wins even over a context that was never
    // initialised.
    if (const int r = standin::Answer("KX_STANDIN_XESS_EXECUTE")) return r;
    if (!c->initialised || !c->fn.Ready() || !p->colorTexture.image || !p->outputTexture.image) return -3;
    // The target size comes from the output texture given with this call, not from the resolution
    // given to Init.
    standin::BlitUpscale(c->fn, cmd, p->colorTexture.image, p->inputWidth, p->inputHeight, p->outputTexture.image,
                         p->outputTexture.width, p->outputTexture.height);
    return 0;
}

EXPORT xess::Result xessDestroyContext(xess::Context context) {
    standin::Record("xess destroy");
    // The cast gives delete the real type. The device is only a borrowed handle and stays alive.
    delete static_cast<StandinContext*>(context);
    return 0;
}

EXPORT xess::Result xessGetVersion(xess::Version* v) {
    *v = {1, 3, 0, 0};
    return 0;
}

EXPORT xess::Result xessSetVelocityScale(xess::Context, float x, float y) {
    // Logged without decimals, so a scale of 1919.6 reads as 1920.
    standin::Record("xess velocity_scale %.0f,%.0f", x, y);
    return 0;
}

EXPORT xess::Result xessForceLegacyScaleFactors(xess::Context, bool force) {
    standin::Record("xess legacy_scale_factors %d", force ? 1 : 0);
    return 0;
}

EXPORT xess::Result xessGetOptimalInputResolution(xess::Context, const xess::Dimensions*, int32_t, xess::Dimensions*,
                                                  xess::Dimensions*, xess::Dimensions*) {
    // Fails with the outputs unwritten, so a caller must not read sizes from them.
    return -3;
}

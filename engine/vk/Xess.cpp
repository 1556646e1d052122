// The XeSS upscaler: its library's instance and device requirements at start-up, the pipelines
// built ahead on a thread, and the per-frame execute in place of the TAA resolve.
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "platform/Platform.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

// The entry points are looked up at run time rather than linked, so the engine still starts
// without the library. Seven of them must be present for LoadXess to accept the library; the rest
// may stay null, and each call below tests such a pointer first.
struct XessApi {
    xess::GetRequiredInstanceExtensionsFn instanceExtensions = nullptr;
    xess::GetRequiredDeviceExtensionsFn deviceExtensions = nullptr;
    xess::GetRequiredDeviceFeaturesFn deviceFeatures = nullptr;
    xess::CreateContextFn createContext = nullptr;
    xess::InitFn init = nullptr;
    xess::ExecuteFn execute = nullptr;
    xess::DestroyContextFn destroyContext = nullptr;
    xess::GetVersionFn getVersion = nullptr;
    xess::BuildPipelinesFn buildPipelines = nullptr;
    xess::SetVelocityScaleFn setVelocityScale = nullptr;
    xess::ForceLegacyScaleFactorsFn forceLegacyScaleFactors = nullptr;
    xess::GetOptimalInputResolutionFn optimalInputResolution = nullptr;
};

XessApi gXess;
// The flags narrow in turn: a load was attempted, the library and GPU passed every check so far,
// and the device was reported as supporting it. A failed extension or feature query clears
// gXessUsable for good, since LoadXess won't try again.
bool gXessTried = false, gXessUsable = false, gXessDevice = false;
std::atomic<uint32_t> gXessExecuteFailures{0};

using platform::EnvIs;

// Stores the pointer and not a copy of the text, so a name has to outlive the list. Comparing by
// content keeps out a name that the engine and the library both ask for from different addresses.
void AddUnique(std::vector<const char*>& list, const char* name) {
    for (const char* e : list)
        if (std::strcmp(e, name) == 0) return;
    list.push_back(name);
}

struct QualityRow {
    float scale;
    int32_t setting;
    const char* name;
};
// XessQuality picks the row nearest to the render scale, and its strict comparison leaves a tie
// with the earlier row, which has the larger scale.
constexpr std::array<QualityRow, 5> kQuality{{{1.0f, 106, "native AA"},
                                              {2.0f / 3.0f, 103, "quality"},
                                              {1.0f / 1.7f, 102, "balanced"},
                                              {0.5f, 101, "performance"},
                                              {1.0f / 3.0f, 100, "ultra performance"}}};

// A null image gives an all-zero view, so an optional input can be passed straight through. The
// view covers one mip and one layer.
xess::ImageView ViewOf(const Image* image) {
    xess::ImageView v{};
    if (!image) return v;
    v.imageView = image->view;
    v.image = image->image;
    const bool depth = image->format == VK_FORMAT_D16_UNORM || image->format == VK_FORMAT_D32_SFLOAT ||
                       image->format == VK_FORMAT_D24_UNORM_S8_UINT || image->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    // A combined depth-stencil format gets the depth aspect alone; the stencil part is left out.
    v.subresourceRange = {VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 1, 0, 1};
    v.format = image->format;
    v.width = image->width;
    v.height = image->height;
    return v;
}

} // namespace

bool LoadXess() {
    if (gXessTried) return gXessUsable;
    // Set before any check, so a disabled, absent or incomplete library is looked for and logged
    // only once.
    gXessTried = true;
    if (EnvIs("KX_XESS", "0")) return false;
    void* library = OpenVendorLibrary("libxess.dll");
    if (!library) {
        Log(LogLevel::Info, "XeSS: libxess.dll isn't next to the engine");
        return false;
    }
    const auto sym = [library](const char* name) { return dlsym(library, name); };
    // Filled locally and copied to gXess only once the required functions are found, so the shared
    // table is never left half filled.
    XessApi a;
    a.instanceExtensions =
        reinterpret_cast<xess::GetRequiredInstanceExtensionsFn>(sym("xessVKGetRequiredInstanceExtensions"));
    a.deviceExtensions = reinterpret_cast<xess::GetRequiredDeviceExtensionsFn>(sym("xessVKGetRequiredDeviceExtensions"));
    a.deviceFeatures = reinterpret_cast<xess::GetRequiredDeviceFeaturesFn>(sym("xessVKGetRequiredDeviceFeatures"));
    a.createContext = reinterpret_cast<xess::CreateContextFn>(sym("xessVKCreateContext"));
    a.init = reinterpret_cast<xess::InitFn>(sym("xessVKInit"));
    a.execute = reinterpret_cast<xess::ExecuteFn>(sym("xessVKExecute"));
    a.destroyContext = reinterpret_cast<xess::DestroyContextFn>(sym("xessDestroyContext"));
    a.getVersion = reinterpret_cast<xess::GetVersionFn>(sym("xessGetVersion"));
    a.buildPipelines = reinterpret_cast<xess::BuildPipelinesFn>(sym("xessVKBuildPipelines"));
    a.setVelocityScale = reinterpret_cast<xess::SetVelocityScaleFn>(sym("xessSetVelocityScale"));
    a.forceLegacyScaleFactors = reinterpret_cast<xess::ForceLegacyScaleFactorsFn>(sym("xessForceLegacyScaleFactors"));
    a.optimalInputResolution =
        reinterpret_cast<xess::GetOptimalInputResolutionFn>(sym("xessGetOptimalInputResolution"));
    if (!a.instanceExtensions || !a.deviceExtensions || !a.deviceFeatures || !a.createContext || !a.init ||
        !a.execute || !a.destroyContext) {
        Log(LogLevel::Warn, "XeSS: libxess.dll lacks its Vulkan functions; not using it");
        return false;
    }
    gXess = a;
    gXessUsable = true;
    return true;
}

// Call after LoadXess and before the instance is created; without a usable library it leaves the
// list as it is.
void XessInstanceExtensions(std::vector<const char*>& extensions) {
    if (!gXessUsable) return;
    uint32_t count = 0, minApi = 0;
    const char* const* names = nullptr;
    if (gXess.instanceExtensions(&count, &names, &minApi) != xess::kOk) {
        Log(LogLevel::Info, "XeSS: this Vulkan can't run it");
        gXessUsable = false;
        return;
    }
    for (uint32_t i = 0; names && i < count; ++i) AddUnique(extensions, names[i]);
}

bool XessDeviceExtensions(VkInstance instance, VkPhysicalDevice gpu, std::vector<const char*>& extensions,
                          void** featureChain) {
    if (!gXessUsable) return false;
    uint32_t count = 0;
    const char* const* names = nullptr;
    xess::Result r = gXess.deviceExtensions(instance, gpu, &count, &names);
    if (r != xess::kOk) {
        Log(LogLevel::Info, "XeSS: this GPU can't run it (%s)", XessResultName(r));
        gXessUsable = false;
        return false;
    }
    for (uint32_t i = 0; names && i < count; ++i) AddUnique(extensions, names[i]);
    // The head of the feature chain goes in by address, so the library can change the chain the
    // device will be created with.
    r = gXess.deviceFeatures(instance, gpu, featureChain);
    if (r != xess::kOk) {
        Log(LogLevel::Info, "XeSS: this GPU lacks features it needs (%s)", XessResultName(r));
        gXessUsable = false;
        return false;
    }
    return true;
}

// Call once the device's support is known, after XessDeviceExtensions: the result is combined with
// gXessUsable as it stands at that moment.
void SetXessDeviceSupported(bool supported) { gXessDevice = gXessUsable && supported; }

bool XessAvailable() { return gXessUsable && gXessDevice; }

const char* XessResultName(xess::Result result) {
    switch (result) {
    case 0: return "ok";
    case -1: return "unsupported GPU";
    case -2: return "unsupported driver";
    default: return "error";
    }
}

// Nearest row by absolute distance. For 0.6, quality is about 0.067 away and balanced about 0.012,
// so the result is 102.
int32_t XessQuality(float renderScale) {
    size_t best = 0;
    for (size_t i = 1; i < kQuality.size(); ++i)
        if (std::fabs(renderScale - kQuality[i].scale) < std::fabs(renderScale - kQuality[best].scale)) best = i;
    return kQuality[best].setting;
}

const char* XessQualityName(int32_t quality) {
    for (const QualityRow& row : kQuality)
        if (row.setting == quality) return row.name;
    return "?";
}

// Builds a context and its pipelines on a thread so that Init needn't stall on them. It starts at
// most once per upscaler, and the thread holds a reference to the Context, which must therefore
// outlive it until Init or Release joins.
void XessUpscaler::Prewarm(Context& c, VkExtent2D display) {
    if (prewarmStarted || context || !XessAvailable() || !gXess.buildPipelines || display.width == 0) return;
    prewarmStarted = true;
    if (EnvIs("KX_XESS_PREWARM", "0")) return;
    prewarmSize = display;
    prewarmDone = false;
    prewarmThread = std::thread([this, &c] {
        const auto start = std::chrono::steady_clock::now();
        xess::Context made = nullptr;
        if (gXess.createContext(c.instance, c.physicalDevice, c.device, &made) == xess::kOk && made) {
            if (gXess.buildPipelines(made, c.pipelineCache, true, xess::kInitAutoExposure) != xess::kOk) {
                gXess.destroyContext(made);
            } else {
                // Written before prewarmDone is set; Init and Release read it only after joining
                // the thread, so the pointer needs no lock.
                prewarmedContext = made;
                Log(LogLevel::Info, "XeSS: pipelines built ahead in %.0f ms",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
        // Set on failure too, otherwise Init would go on returning false and never create a
        // context itself.
        prewarmDone.store(true);
    });
}

bool XessUpscaler::Init(Context& c, VkExtent2D display, float renderScale) {
    const int32_t q = XessQuality(renderScale);
    // Compares the chosen setting and not the raw scale: going from 0.50 to 0.52 stays at 101 and
    // keeps the context.
    const bool same = display.width == size.width && display.height == size.height && q == quality;
    if (context && same) return true;
    // A failed size and quality isn't tried again until one of them changes.
    if (failed && same) return false;
    if (!XessAvailable()) return false;
    if (prewarmThread.joinable()) {
        // Still building: return without waiting and without recording a failure, so a later call
        // can pick the context up.
        if (!prewarmDone.load()) return false;
        prewarmThread.join();
    }
    // Ownership moves here, and clearing the member keeps Release from destroying the same context
    // twice.
    xess::Context taken = prewarmedContext;
    prewarmedContext = nullptr;
    if (context) {
        // Submitted command buffers may still use the old context's resources, so the device has
        // to be idle before it goes.
        if (deviceContext && deviceContext->device) vkDeviceWaitIdle(deviceContext->device);
        gXess.destroyContext(context);
        context = nullptr;
    }
    deviceContext = &c;
    // Stored before the steps that can fail, so that the check of failed above recognises this
    // same request next time.
    size = display;
    quality = q;
    const auto start = std::chrono::steady_clock::now();
    xess::Context made = taken;
    if (!made) {
        const xess::Result r = gXess.createContext(c.instance, c.physicalDevice, c.device, &made);
        if (r != xess::kOk || !made) {
            Log(LogLevel::Warn, "XeSS: creating its context failed (%s); TAA stays", XessResultName(r));
            failed = true;
            return false;
        }
    }
    if (gXess.forceLegacyScaleFactors) gXess.forceLegacyScaleFactors(made, true);
    xess::InitParams p;
    p.outputResolution = {display.width, display.height};
    p.qualitySetting = q;
    // The same flag and pipeline cache that Prewarm gives buildPipelines; change them together, or
    // the pipelines built ahead may not be the ones needed.
    p.initFlags = xess::kInitAutoExposure;
    p.pipelineCache = c.pipelineCache;
    const xess::Result r = gXess.init(made, &p);
    if (r != xess::kOk) {
        Log(LogLevel::Warn, "XeSS: initialising it failed (%s); TAA stays", XessResultName(r));
        gXess.destroyContext(made);
        failed = true;
        return false;
    }
    context = made;
    failed = false;
    xess::Version v;
    if (gXess.getVersion && gXess.getVersion(&v) == xess::kOk)
        version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    Log(LogLevel::Info, "XeSS: upscaler ready for %ux%u, %s (%s), initialised in %.0f ms%s", display.width, display.height,
        XessQualityName(q), version.c_str(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        taken ? " (pipelines built ahead)" : "");
    return true;
}

// Records the upscale into cmd. False means there is no context or the library refused, and the
// caller can't count on the output image having been written.
bool XessUpscaler::Execute(VkCommandBuffer cmd, VkExtent2D render, const Inputs& in) {
    if (!context) return false;
    if (gXess.setVelocityScale) gXess.setVelocityScale(context, in.motionVectorScale[0], in.motionVectorScale[1]);
    xess::ExecuteParams p{};
    p.colorTexture = ViewOf(in.colour);
    p.velocityTexture = ViewOf(in.motionVectors);
    p.depthTexture = ViewOf(in.depth);
    p.outputTexture = ViewOf(in.output);
    p.jitterOffsetX = in.jitter[0];
    p.jitterOffsetY = in.jitter[1];
    p.exposureScale = 1.0f;
    p.resetHistory = in.reset ? 1u : 0u;
    // The size rendered this frame, while the output size was fixed by Init.
    p.inputWidth = render.width;
    p.inputHeight = render.height;
    const xess::Result r = gXess.execute(context, cmd, &p);
    if (r == xess::kOk) return true;
    // fetch_add returns the count before adding, so failures 0, 1 and 2 are logged and later ones
    // stay quiet instead of filling the log every frame.
    if (gXessExecuteFailures.fetch_add(1) < 3) Log(LogLevel::Warn, "XeSS: execute failed (%d)", r);
    return false;
}

// Must run while the device still exists. The join comes first because the thread may still be
// using the device and writing prewarmedContext.
void XessUpscaler::Release() {
    if (prewarmThread.joinable()) prewarmThread.join();
    if (prewarmedContext) {
        // This context was never executed, so no GPU work refers to it and no idle wait is needed.
        gXess.destroyContext(prewarmedContext);
        prewarmedContext = nullptr;
    }
    if (context) {
        if (deviceContext && deviceContext->device) vkDeviceWaitIdle(deviceContext->device);
        gXess.destroyContext(context);
        context = nullptr;
    }
}

} // namespace kx::vk

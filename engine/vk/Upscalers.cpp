// The vendor library rule and the FSR upscaler.
#include "vk/Upscalers.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "platform/Platform.h"

namespace kx::vk {

namespace {

using platform::EnvIs;

// Uses the steady clock, so a change of the system time can't bend the measured span.
double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Gives null when the library has no such name, which FsrFunctions relies on to turn down an
// incomplete table. The cast isn't checked: Fn has to match the real signature.
template <typename Fn>
Fn Symbol(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

// The load result for the whole process. gFsrUsable becomes true only after all five entries were
// found and copied here, so a pointer to this table never leads to a half-filled one. The plain
// flags have no lock; Prewarm therefore loads the table before it starts its thread.
FsrApi gFsrLoaded;
bool gFsrTried = false, gFsrUsable = false;
const FsrApi* gFsrForTest = nullptr;
std::atomic<uint32_t> gFsrDispatchFailures{0};

} // namespace

// Cuts after the last slash of either kind and keeps that slash: "/opt/kx/engine" gives "/opt/kx/"
// plus the file name.
std::string VendorLibraryPath(const char* fileName) {
    const std::string exe = platform::ExecutablePathRaw();
    const size_t cut = exe.find_last_of("/\\");
    if (cut == std::string::npos) return fileName;
    return exe.substr(0, cut + 1) + fileName;
}

void* OpenVendorLibrary(const char* fileName) {
    const std::string path = VendorLibraryPath(fileName);
    // A path with a slash is opened as it stands: no search, and the library's own dependencies
    // are found the usual way (its RUNPATH, beside it when it says $ORIGIN). RTLD_NODELETE keeps it
    // for the process even if something closes it.
    if (path.find('/') == std::string::npos) return nullptr;
    // RTLD_NOW resolves the library's undefined functions here, so an unresolved one makes the
    // open fail instead of a later call. RTLD_LOCAL keeps its symbols from satisfying lookups of
    // libraries loaded afterwards.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

// ---- the function table ----

const FsrApi* FsrFunctions() {
    // The test table comes before the cached result, so it also works where loading has already
    // failed.
    if (gFsrForTest) return gFsrForTest;
    if (gFsrTried) return gFsrUsable ? &gFsrLoaded : nullptr;
    // Set before the first way out, so a failure is remembered too: later calls return null at
    // once, without opening the file or logging again.
    gFsrTried = true;
    if (EnvIs("KX_FSR", "0")) return nullptr;
    void* library = OpenVendorLibrary("amd_fidelityfx_vk.dll");
    if (!library) {
        Log(LogLevel::Info, "FSR: amd_fidelityfx_vk.dll isn't next to the engine; the TAA upscaler stays");
        return nullptr;
    }
    // Filled locally and copied to gFsrLoaded only when complete.
    FsrApi t;
    t.create = Symbol<ffx::CreateContextFn>(library, "ffxCreateContext");
    t.destroy = Symbol<ffx::DestroyContextFn>(library, "ffxDestroyContext");
    t.configure = Symbol<ffx::ConfigureFn>(library, "ffxConfigure");
    t.query = Symbol<ffx::QueryFn>(library, "ffxQuery");
    t.dispatch = Symbol<ffx::DispatchFn>(library, "ffxDispatch");
    if (!t.create || !t.destroy || !t.configure || !t.query || !t.dispatch) {
        Log(LogLevel::Warn, "FSR: amd_fidelityfx_vk.dll is missing ffx-api functions; not using it");
        return nullptr;
    }
    gFsrLoaded = t;
    gFsrUsable = true;
    return &gFsrLoaded;
}

bool FsrAvailable() { return FsrFunctions() != nullptr; }

// Keeps the pointer, not a copy: the table has to live until another pointer or null replaces it.
void SetFsrFunctionsForTest(const FsrApi* table) { gFsrForTest = table; }

// Stricter than FsrAvailable: besides a usable library, the device must have given the context
// both extra queues.
bool Context::CanUseFsr() const { return FsrAvailable() && graphicsQueue2 && graphicsQueue3; }

// ---- resources ----

uint32_t ToFfxFormat(VkFormat format) {
    using namespace ffx;
    // Depth formats become the colour format that holds their depth values, and a combined format
    // loses its stencil part: D32_SFLOAT_S8_UINT gives kR32_FLOAT. The 24-bit depth formats go to
    // kR32_UINT. A format with no case gives kUnknown, without a log line.
    switch (format) {
    case VK_FORMAT_R8_UNORM: return kR8_UNORM;
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_S8_UINT: return kR8_UINT;
    case VK_FORMAT_R8G8_UNORM: return kR8G8_UNORM;
    case VK_FORMAT_R8G8_UINT: return kR8G8_UINT;
    case VK_FORMAT_R8G8B8A8_UNORM: return kR8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_SNORM: return kR8G8B8A8_SNORM;
    case VK_FORMAT_R8G8B8A8_SRGB: return kR8G8B8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_UNORM: return kB8G8R8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return kB8G8R8A8_SRGB;
    // Vulkan names packed formats from the highest bits down and the FidelityFX name starts at the
    // lowest, so the reversed letters describe the same bits. The same goes for B10G11R11 and
    // E5B9G9R9 below.
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return kR10G10B10A2_UNORM;
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D16_UNORM_S8_UINT: return kR16_UNORM;
    case VK_FORMAT_R16_SNORM: return kR16_SNORM;
    case VK_FORMAT_R16_UINT: return kR16_UINT;
    case VK_FORMAT_R16_SFLOAT: return kR16_FLOAT;
    case VK_FORMAT_R16G16_UINT: return kR16G16_UINT;
    case VK_FORMAT_R16G16_SINT: return kR16G16_SINT;
    case VK_FORMAT_R16G16_SFLOAT: return kR16G16_FLOAT;
    case VK_FORMAT_R16G16B16A16_SFLOAT: return kR16G16B16A16_FLOAT;
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT: return kR32_UINT;
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return kR32_FLOAT;
    case VK_FORMAT_R32G32_SFLOAT: return kR32G32_FLOAT;
    case VK_FORMAT_R32G32B32_SFLOAT: return kR32G32B32_FLOAT;
    case VK_FORMAT_R32G32B32A32_UINT: return kR32G32B32A32_UINT;
    case VK_FORMAT_R32G32B32A32_SFLOAT: return kR32G32B32A32_FLOAT;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: return kR11G11B10_FLOAT;
    case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32: return kR9G9B9E5_SHAREDEXP;
    default: return kUnknown;
    }
}

// Describes an image for the library without touching or owning it. A null image gives the default
// record, whose null resource marks an input as absent. The layout must be the one the image is in
// when the commands run, since the state is derived from it alone.
ffx::Resource ToFfxResource(const Image* image, VkImageLayout layout, VkImageUsageFlags usage) {
    ffx::Resource r;
    if (!image) return r;
    r.resource = reinterpret_cast<void*>(image->image);
    r.description.type = ffx::kTexture2D;
    r.description.format = ToFfxFormat(image->format);
    r.description.width = image->width;
    r.description.height = image->height;
    r.description.depth = image->layers;
    r.description.mipCount = image->mip_levels;
    r.description.flags = 0;
    // Depth and stencil bits come from the format; of the usage argument only the storage bit
    // counts. D32_SFLOAT_S8_UINT gives 4 | 0x20 = 0x24, and 0x26 with storage.
    uint32_t u = 0;
    switch (image->format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT: u |= ffx::kUsageDepthTarget; break;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: u |= ffx::kUsageDepthTarget | ffx::kUsageStencilTarget; break;
    case VK_FORMAT_S8_UINT: u |= ffx::kUsageStencilTarget; break;
    default: break;
    }
    if (usage & VK_IMAGE_USAGE_STORAGE_BIT) u |= ffx::kUsageUav;
    r.description.usage = u;
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL: r.state = ffx::kStateUav; break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: r.state = ffx::kStateRenderTarget; break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: r.state = ffx::kStateCopySource; break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: r.state = ffx::kStateCopyDest; break;
    // Covers the shader-read-only layout and every layout without a case of its own: the image is
    // declared as read by pixel and compute shaders.
    default: r.state = ffx::kStatePixel | ffx::kStateCompute; break;
    }
    return r;
}

// ---- what the library calls back ----

namespace {

// This and the two label functions stand in for debug-utils calls on a device without that
// extension, so the library gets something callable instead of null.
VKAPI_ATTR VkResult VKAPI_CALL NoObjectName(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) { return VK_SUCCESS; }
VKAPI_ATTR void VKAPI_CALL NoLabelBegin(VkCommandBuffer, const VkDebugUtilsLabelEXT*) {}
VKAPI_ATTR void VKAPI_CALL NoLabelEnd(VkCommandBuffer) {}

} // namespace

// The lookup handed to the library through CreateBackendVk. It tries the exact name, then the name
// without its KHR suffix, then the do-nothing debug functions, and gives null after that.
PFN_vkVoidFunction VKAPI_CALL FsrDeviceProcAddr(VkDevice device, const char* name) {
    if (!name) return nullptr;
    if (PFN_vkVoidFunction f = vkGetDeviceProcAddr(device, name)) return f;
    const size_t n = std::strlen(name);
    // Many KHR functions became core under the same name without the suffix, and a device may
    // offer only that one: vkGetBufferMemoryRequirements2KHR is retried as
    // vkGetBufferMemoryRequirements2. The length test leaves at least one character of name.
    if (n >= 4 && std::strcmp(name + n - 3, "KHR") == 0) {
        const std::string core(name, n - 3);
        if (PFN_vkVoidFunction f = vkGetDeviceProcAddr(device, core.c_str())) return f;
    }
    if (std::strcmp(name, "vkSetDebugUtilsObjectNameEXT") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&NoObjectName);
    if (std::strcmp(name, "vkCmdBeginDebugUtilsLabelEXT") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&NoLabelBegin);
    if (std::strcmp(name, "vkCmdEndDebugUtilsLabelEXT") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&NoLabelEnd);
    if (std::getenv("KX_FSR_DEBUG")) Log(LogLevel::Info, "FSR debug: the device has no %s", name);
    return nullptr;
}

void FsrMessage(uint32_t type, const wchar_t* text) {
    std::string narrow;
    // Each wide character outside ASCII becomes one question mark. The lower bound matters where
    // wchar_t is signed. A null text gives an empty message.
    for (const wchar_t* c = text; c && *c; ++c) narrow += (*c >= 0 && *c <= 127) ? char(*c) : '?';
    Log(type == 0 ? LogLevel::Warn : LogLevel::Info, "FSR: %s", narrow.c_str());
}

// ---- contexts ----

bool CreateFsrContext(Context& context, VkExtent2D display, ffx::Context& out, std::string& version) {
    const FsrApi* api = FsrFunctions();
    // Cleared before the first return, so the caller sees null after every failure.
    out = nullptr;
    if (!api) return false;
    const auto start = std::chrono::steady_clock::now();
    ffx::CreateUpscale desc;
    desc.flags = ffx::kUpscaleHdr | ffx::kUpscaleDynamicResolution | ffx::kUpscaleAutoExposure;
    if (EnvIs("KX_FSR_DEBUG", "1")) desc.flags |= ffx::kUpscaleDebugChecking;
    // The render limit equals the display size, so any render size up to it can be dispatched
    // without making a new context. Only a new display size needs one.
    desc.maxRenderWidth = desc.maxUpscaleWidth = display.width;
    desc.maxRenderHeight = desc.maxUpscaleHeight = display.height;
    desc.message = &FsrMessage;
    ffx::CreateBackendVk backend;
    backend.device = context.device;
    backend.physicalDevice = context.physicalDevice;
    backend.getDeviceProcAddr = &FsrDeviceProcAddr;
    // The Vulkan record travels behind the upscaler's through the header chain. Both are locals,
    // so they live just long enough for the create call.
    desc.header.next = &backend.header;
    // The library's exception logger is a Windows vectored handler; KX_FSR_DEBUG installs nothing
    // of the kind here (a crash still reaches the engine's own crash handler).
    const ffx::ReturnCode r = api->create(&out, &desc.header, nullptr);
    // Success needs both the code and a handle; a null handle with kOk counts as failure too.
    if (r != ffx::kOk || !out) {
        Log(LogLevel::Warn, "FSR: creating the upscaler failed (%u); TAA stays", r);
        out = nullptr;
        return false;
    }
    const char* name = nullptr;
    uint64_t id = 0;
    ffx::QueryVersion q;
    q.createType = ffx::kCreateUpscale;
    q.device = context.device;
    q.versionId = &id;
    q.versionName = &name;
    // The name is only for the log. If the query fails, the version text stays as it was and the
    // context is still used.
    if (api->query(&out, &q.header) == ffx::kOk && name) version = name;
    Log(LogLevel::Info, "FSR: upscaler made for %ux%u in %.0f ms (%s)", display.width, display.height, MsSince(start),
        version.c_str());
    return true;
}

void FsrUpscaler::DestroyCurrent() {
    if (!context) return;
    // Submitted command buffers may still use the context's GPU objects, so the device has to
    // finish before they are destroyed. This reads deviceContext, which must therefore outlive the
    // upscaler's context.
    if (deviceContext && deviceContext->device) vkDeviceWaitIdle(deviceContext->device);
    if (const FsrApi* api = FsrFunctions()) api->destroy(&context, nullptr);
    context = nullptr;
}

// Also run by the destructor, and harmless when repeated, since each handle is nulled once
// destroyed. The join comes first because the thread writes the prewarm fields read next.
void FsrUpscaler::Release() {
    if (prewarmThread.joinable()) prewarmThread.join();
    // Made ahead but never taken by Ensure, so no command buffer has used it and no idle wait is
    // needed.
    if (prewarmedContext) {
        if (const FsrApi* api = FsrFunctions()) api->destroy(&prewarmedContext, nullptr);
        prewarmedContext = nullptr;
    }
    DestroyCurrent();
}

// Makes the context on a thread so that the frame doesn't wait for it; Ensure picks it up later.
// It runs once per object, as Release leaves prewarmStarted set.
void FsrUpscaler::Prewarm(Context& c, VkExtent2D display) {
    // Calling FsrFunctions here loads the table on the caller's thread, so the new thread finds
    // the cached result.
    if (prewarmStarted || context || !FsrFunctions() || display.width == 0 || display.height == 0) return;
    prewarmStarted = true;
    if (EnvIs("KX_FSR_PREWARM", "0")) return;
    prewarmSize = display;
    prewarmDone = false;
    // The thread holds this object and the Vulkan context by reference. Both must stay alive until
    // Ensure or Release joins it.
    prewarmThread = std::thread([this, &c, display] {
        ffx::Context made = nullptr;
        std::string v;
        const bool ok = CreateFsrContext(c, display, made, v);
        prewarmedContext = made;
        prewarmVersion = v;
        prewarmFailed = !ok;
        // Stored last: once Ensure reads true, the plain fields written above are complete.
        prewarmDone.store(true);
    });
}

// Makes sure a context for this display size exists: it keeps the current one, takes the one made
// ahead, or creates one on the spot. False means there is nothing to dispatch with this time.
bool FsrUpscaler::Ensure(Context& c, VkExtent2D display) {
    const bool same = display.width == size.width && display.height == size.height;
    if (context && same) return true;
    // A failure is kept for its size, so a frame loop doesn't repeat the costly creation each
    // frame. Another size gets a new attempt.
    if (failed && same) return false;
    if (prewarmThread.joinable()) {
        if (display.width == prewarmSize.width && display.height == prewarmSize.height) {
            // Still being made for this very size: report not ready instead of blocking the frame.
            // A later call takes it.
            if (!prewarmDone.load()) return false;
            prewarmThread.join();
            // Ownership moves from the prewarm slot to the current one. The slot is nulled so that
            // Release can't destroy the same handle twice.
            ffx::Context taken = prewarmedContext;
            prewarmedContext = nullptr;
            DestroyCurrent();
            context = taken;
            deviceContext = &c;
            size = display;
            failed = prewarmFailed;
            version = prewarmVersion;
            if (context) Log(LogLevel::Info, "FSR: upscaler ready for %ux%u (%s, made ahead)", size.width, size.height,
                             version.c_str());
            return context != nullptr;
        }
        // The display size changed while the thread was working: wait for it, drop its result and
        // create for the new size below.
        prewarmThread.join();
        if (prewarmedContext) {
            if (const FsrApi* api = FsrFunctions()) api->destroy(&prewarmedContext, nullptr);
            prewarmedContext = nullptr;
        }
    }
    if (!FsrFunctions()) return false;
    // The old context goes before deviceContext is replaced, because the idle wait has to use the
    // device it was made on.
    DestroyCurrent();
    deviceContext = &c;
    size = display;
    failed = !CreateFsrContext(c, display, context, version);
    if (context) Log(LogLevel::Info, "FSR: upscaler ready for %ux%u (%s)", size.width, size.height, version.c_str());
    return context != nullptr;
}

// Pure translation, with no library call and no state of the object. Exposure, reactive and
// transparency images stay at their null defaults; exposure is left to the auto-exposure flag
// given at creation.
ffx::DispatchUpscale FsrUpscaler::Description(VkCommandBuffer cmd, VkExtent2D render, VkExtent2D display,
                                              const Inputs& in) {
    ffx::DispatchUpscale d;
    d.commandList = cmd;
    d.color = ToFfxResource(in.colour, in.colourLayout, VK_IMAGE_USAGE_SAMPLED_BIT);
    d.depth = ToFfxResource(in.depth, in.depthLayout,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    d.motionVectors = ToFfxResource(in.motionVectors, in.motionLayout, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The output is declared in the general layout with storage use, so the caller must have put
    // it there before the commands run.
    d.output = ToFfxResource(in.output, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    d.jitterX = in.jitter[0];
    d.jitterY = in.jitter[1];
    d.motionVectorScaleX = in.motionVectorScale[0];
    d.motionVectorScaleY = in.motionVectorScale[1];
    d.renderWidth = render.width;
    d.renderHeight = render.height;
    d.upscaleWidth = display.width;
    d.upscaleHeight = display.height;
    // Zero turns sharpening off altogether, and values above one are cut: 1.3 is sent as 1.0.
    d.enableSharpening = in.sharpness > 0.0f;
    d.sharpness = std::min(in.sharpness, 1.0f);
    d.frameTimeDelta = in.frameTimeMs;
    d.preExposure = 1.0f;
    d.reset = in.reset;
    d.cameraNear = in.nearPlane;
    d.cameraFar = in.farPlane;
    d.cameraFovAngleVertical = in.verticalFov;
    d.viewSpaceToMetersFactor = 1.0f;
    d.flags = 0;
    return d;
}

// Needs a successful Ensure first, whose display size it uses as the output size. The render size
// may differ from frame to frame.
bool FsrUpscaler::Dispatch(VkCommandBuffer cmd, VkExtent2D render, const Inputs& inputs) {
    const FsrApi* api = FsrFunctions();
    if (!api || !context) return false;
    const ffx::DispatchUpscale d = Description(cmd, render, size, inputs);
    const ffx::ReturnCode r = api->dispatch(&context, &d.header);
    if (r == ffx::kOk) return true;
    // fetch_add returns the count before adding, so failures 0, 1 and 2 are logged and the rest
    // stay quiet. The count is shared by all upscalers in the process.
    if (gFsrDispatchFailures.fetch_add(1) < 3) Log(LogLevel::Warn, "FSR: dispatch failed (%u)", r);
    return false;
}

// ---- the jitter ----

namespace {

// Mirrors the digits of n behind the point, giving a value in [0, 1). For 6 in base 2 the digits
// 0, 1, 1 add 0, 0.25 and 0.125, which makes 0.375. The base must be at least 2: with 1, n would
// never shrink.
float Halton(uint32_t n, uint32_t base) {
    float result = 0.0f, f = 1.0f;
    while (n > 0) {
        f /= float(base);
        result += f * float(n % base);
        n /= base;
    }
    return result;
}

} // namespace

uint32_t FsrJitterPhaseCount(uint32_t renderWidth, uint32_t displayWidth) {
    const double ratio = double(displayWidth) / double(renderWidth == 0 ? 1u : renderWidth);
    // Eight samples for each render pixel's share of output pixels: 1280 to 1920 is a ratio of
    // 1.5, so 8 * 2.25 = 18 phases. A render width of zero counts as one.
    return uint32_t(std::ceil(8.0 * ratio * ratio));
}

void FsrJitterOffset(int32_t index, uint32_t phaseCount, float& x, float& y) {
    // At least one, so the remainder below never divides by zero.
    const int32_t count = int32_t(std::max(phaseCount, 1u));
    const int32_t i = index % count;
    // The remainder keeps the sign of the index: -1 with 18 phases stays -1 and gives the fixed
    // corner offset.
    if (i < 0) {
        x = y = -0.5f;
        return;
    }
    // Starts at 1 because Halton gives 0 for 0. Index 0 gives x = 0.5 - 0.5 = 0 and y = 1/3 - 0.5,
    // about -0.167, so both offsets stay within half a pixel of the centre.
    const uint32_t n = uint32_t(i) + 1;
    x = Halton(n, 2) - 0.5f;
    y = Halton(n, 3) - 0.5f;
}

} // namespace kx::vk

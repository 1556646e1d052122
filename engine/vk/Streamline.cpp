// The DLSS layer's start through NVIDIA Streamline, the probe for an NVIDIA GPU and the pinning of
// the driver's libraries around an instance.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <vk_mem_alloc.h>

#include "base/Log.h"
#include "platform/Platform.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

using platform::EnvIs;

// The interposer's functions.
struct StreamlineApi {
    // StartWith looks these up by name in the interposer and refuses to start when one is missing,
    // shutdown excepted. Code that runs after a successful start can therefore call them without a
    // null test.
    sl::InitFn init = nullptr;
    // The one optional entry, which is why Dlss::Shutdown tests it before the call.
    sl::ShutdownFn shutdown = nullptr;
    sl::IsFeatureSupportedFn isFeatureSupported = nullptr;
    sl::GetFeatureFunctionFn getFeatureFunction = nullptr;
    sl::GetNewFrameTokenFn getNewFrameToken = nullptr;
    sl::SetConstantsFn setConstants = nullptr;
    sl::SetTagForFrameFn setTagForFrame = nullptr;
    sl::EvaluateFeatureFn evaluateFeature = nullptr;
    // The interposer's own Vulkan entry point. StartWith returns it so that the caller can resolve
    // Vulkan functions through Streamline.
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
};
// Written only once slInit has succeeded, so a failed start leaves the table as it was. The
// methods below check started, or an availability flag that depends on it, before they use it.
StreamlineApi gSl;

// The feature functions, fetched once the device is known.
struct FeatureApi {
    // Each pointer stays null when its feature is unsupported or the lookup fails. SetDevice
    // condenses the ones a feature can't do without into the availability flags, and the two state
    // getters are tested where they are called.
    sl::DlssSetOptionsFn dlssSetOptions = nullptr;
    sl::DlssGetOptimalSettingsFn dlssGetOptimalSettings = nullptr;  // looked up, never called
    sl::DlssgSetOptionsFn dlssgSetOptions = nullptr;
    sl::DlssgGetStateFn dlssgGetState = nullptr;
    sl::ReflexSetOptionsFn reflexSetOptions = nullptr;
    sl::ReflexSleepFn reflexSleep = nullptr;
    sl::ReflexGetStateFn reflexGetState = nullptr;
    sl::PclSetMarkerFn pclSetMarker = nullptr;
};
FeatureApi gFeatures;

// Options, constants, tags and evaluation all name this same viewport; Streamline ties them
// together by it, so they mustn't drift apart.
const sl::ViewportHandle kViewport{0};

// The engine's Streamline project identifier.
constexpr const char* kStreamlineProjectId = "6b1d2f0e-3c47-4e8a-9a51-0f2c7d9e4b13";
constexpr uint64_t kStreamlineSdkVersion = 0x0002000700000000ull;
constexpr uint32_t kFeatureDlss = 0, kFeatureDlssFrameGeneration = 1000, kFeatureReflex = 3, kFeaturePcl = 4;

// A Streamline interposer carries NVIDIA's code signature on Windows; no such signature exists
// for a shared object here, so every interposer counts as unsigned.
bool SignedByNvidia(const std::string&) { return false; }

// Pairs a ratio of render size to display size with the mode number handed to Streamline.
struct DlssRow {
    float scale;
    int32_t mode;
};
// The order matters only for ties and for the starting guess in DlssMode: the first row wins when
// nothing is strictly closer.
constexpr std::array<DlssRow, 5> kDlssModes{{{1.0f, 6}, {2.0f / 3.0f, 3}, {0.58f, 2}, {0.5f, 1}, {1.0f / 3.0f, 4}}};

} // namespace

// The layer is created on the first call and shared from then on, as are the function tables
// above, so there is one Streamline session per process.
Dlss& Dlss::Get() {
    static Dlss layer;
    return layer;
}

// Picks the row whose scale lies nearest. For 0.6 the distances are 0.4, 0.067, 0.02, 0.1 and
// 0.267, so the 0.58 row wins and the result is 2. Scales outside the table fall to the nearest
// end: 0.2 gives 4 and 1.5 gives 6. A NaN compares false every time and keeps the first row.
int32_t DlssMode(float renderScale) {
    size_t best = 0;
    for (size_t i = 1; i < kDlssModes.size(); ++i)
        if (std::fabs(renderScale - kDlssModes[i].scale) < std::fabs(renderScale - kDlssModes[best].scale)) best = i;
    return kDlssModes[best].mode;
}

// Streamline calls this through the function pointer in its preferences, so the signature has to
// stay as it is. A null text is treated as empty, and trailing line breaks are cut off before
// logging.
void StreamlineLog(int32_t type, const char* text) {
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // Read for each message. The variable only has to exist; its value isn't looked at, so setting
    // it to 0 turns debugging on as well.
    const bool debug = std::getenv("KX_STREAMLINE_DEBUG") != nullptr;
    if (type == 2) {
        // These messages only report that a feature can't run on this machine, which SetDevice
        // finds out for itself, so they are kept out of the normal log.
        if (t.find("not supported") != std::string::npos) {
            if (debug) Log(LogLevel::Info, "Streamline: %s", t.c_str());
        } else {
            Log(LogLevel::Warn, "Streamline: %s", t.c_str());
        }
    } else if (type == 1) {
        Log(LogLevel::Info, "Streamline: %s", t.c_str());
    } else if (debug) {
        Log(LogLevel::Info, "Streamline: %s", t.c_str());
    }
}

// Lists the paths of the shared objects in the process at this moment. PinDriverModules compares
// two such lists to learn what an instance brought in.
std::vector<std::string> LoadedModules() {
    std::vector<std::string> modules;
    // The callback has no captures, so that it converts to the C function pointer dl_iterate_phdr
    // takes; the list travels through the user pointer instead.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* user) {
            auto* list = static_cast<std::vector<std::string>*>(user);
            // The main program is reported with an empty name, which dlopen couldn't use, so it is
            // left out. The list stops growing at 1024 names.
            if (info->dlpi_name && info->dlpi_name[0] && list->size() < 1024) list->emplace_back(info->dlpi_name);
            // Any value other than 0 would end the walk early.
            return 0;
        },
        &modules);
    return modules;
}

// Expects the module list taken just before an instance was created, and has to run while that
// instance still exists, since destroying it may unload the very libraries to be kept. The handles
// from dlopen are dropped on purpose: nothing is meant to close them.
void PinDriverModules(const std::vector<std::string>& before) {
    if (EnvIs("KX_PIN_DRIVER", "0")) return;
    int pinned = 0;
    std::string names;
    for (const std::string& path : LoadedModules()) {
        if (std::find(before.begin(), before.end(), path) != before.end()) continue;
        // Already loaded: this only takes a reference and marks the object never to be unloaded.
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) continue;
        // Counts every module that was kept, while names collects only those that look like a
        // driver, so the logged number can be larger than the list.
        ++pinned;
        // A path without a slash works too: npos plus 1 wraps to 0 and the whole string is taken.
        std::string file = path.substr(path.find_last_of('/') + 1);
        // The cast to unsigned char matters, because tolower is undefined for negative values,
        // which plain char can hold.
        std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const char* driver : {"nvogl", "amdvlk", "igvk", "vulkan"})
            if (file.find(driver) != std::string::npos) {
                names += (names.empty() ? "" : ", ") + file;
                // One match is enough; without the break a file name that contains two of the
                // words would be listed twice.
                break;
            }
    }
    if (pinned > 0)
        Log(LogLevel::Info, "Vulkan: %d modules the instance loaded kept loaded (%s): the driver's threads outlive an instance",
            pinned, names.empty() ? "no driver named" : names.c_str());
}

// Creates a bare instance without layers or extensions, asks it for the GPUs' vendors and destroys
// it again. A failure to create it counts as no NVIDIA GPU.
bool HasNvidiaGpu() {
    // The system loader is volk's, opened before any instance.
    if (!vkCreateInstance || !vkGetInstanceProcAddr) return false;
    // Taken before the instance exists, so that the libraries it loads show up as new.
    const std::vector<std::string> before = LoadedModules();
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    VkInstance probe = VK_NULL_HANDLE;
    if (vkCreateInstance(&ici, nullptr, &probe) != VK_SUCCESS) return false;
    // Comes before the destroy below, after which the driver might already be gone.
    PinDriverModules(before);
    // Fetched by hand for the probe, because volk fills its global instance functions only when an
    // instance is loaded into it, and this short-lived one never is.
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        vkGetInstanceProcAddr(probe, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        vkGetInstanceProcAddr(probe, "vkGetPhysicalDeviceProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(vkGetInstanceProcAddr(probe, "vkDestroyInstance"));
    bool nvidia = false;
    if (enumerate && properties) {
        uint32_t n = 0;
        // The first call only reports how many there are; the second fills the array sized from
        // that. With no GPU the array is empty and the loop doesn't run.
        enumerate(probe, &n, nullptr);
        std::vector<VkPhysicalDevice> gpus(n);
        enumerate(probe, &n, gpus.data());
        for (VkPhysicalDevice gpu : gpus) {
            VkPhysicalDeviceProperties p{};
            properties(gpu, &p);
            // 0x10DE is NVIDIA's PCI vendor id. One match among the GPUs is enough, whichever of
            // them is used for drawing later.
            if (p.vendorID == 0x10DE) nvidia = true;
        }
    }
    if (destroy) destroy(probe, nullptr);
    return nvidia;
}

// Returns the interposer's vkGetInstanceProcAddr, or null when Vulkan isn't to go through
// Streamline. It has to run before the real instance is created for the interposer to take part in
// it. The cheap tests come first: the environment switch and the file's presence are checked
// before a probe instance is made.
PFN_vkGetInstanceProcAddr Dlss::Start() {
    if (EnvIs("KX_STREAMLINE", "0")) return nullptr;
    const std::string path = VendorLibraryPath("sl.interposer.dll");
    struct stat st{};
    // A bare file name without a directory counts as not found; stat would otherwise look it up in
    // the working directory.
    if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0) return nullptr;
    if (!HasNvidiaGpu()) {
        Log(LogLevel::Info, "Streamline: no NVIDIA GPU here; DLSS and its Reflex stay off");
        return nullptr;
    }
    if (!SignedByNvidia(path)) {
        Log(LogLevel::Warn, "Streamline: sl.interposer.dll isn't signed by NVIDIA; not loading it");
        return nullptr;
    }
    // Never reached on this platform (no interposer is signed); kept whole for when one is.
    void* library = OpenVendorLibrary("sl.interposer.dll");
    if (!library) return nullptr;
    return StartWith(library);
}

// Takes an opened interposer library, gathers its functions in a local table and publishes that
// table and the started flag only when everything has worked. After a null result the other
// methods stay inactive.
PFN_vkGetInstanceProcAddr Dlss::StartWith(void* library) {
    StreamlineApi a;
    a.init = reinterpret_cast<sl::InitFn>(dlsym(library, "slInit"));
    a.shutdown = reinterpret_cast<sl::ShutdownFn>(dlsym(library, "slShutdown"));
    a.isFeatureSupported = reinterpret_cast<sl::IsFeatureSupportedFn>(dlsym(library, "slIsFeatureSupported"));
    a.getFeatureFunction = reinterpret_cast<sl::GetFeatureFunctionFn>(dlsym(library, "slGetFeatureFunction"));
    a.getNewFrameToken = reinterpret_cast<sl::GetNewFrameTokenFn>(dlsym(library, "slGetNewFrameToken"));
    a.setConstants = reinterpret_cast<sl::SetConstantsFn>(dlsym(library, "slSetConstants"));
    a.setTagForFrame = reinterpret_cast<sl::SetTagForFrameFn>(dlsym(library, "slSetTagForFrame"));
    a.evaluateFeature = reinterpret_cast<sl::EvaluateFeatureFn>(dlsym(library, "slEvaluateFeature"));
    a.getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    // The shutdown function isn't among the required ones. One missing name rejects the library as
    // a whole, which spares later calls a null test each.
    if (!a.init || !a.isFeatureSupported || !a.getFeatureFunction || !a.getNewFrameToken || !a.setConstants ||
        !a.setTagForFrame || !a.evaluateFeature || !a.getInstanceProcAddr) {
        Log(LogLevel::Warn, "Streamline: sl.interposer.dll lacks functions; not using it");
        return nullptr;
    }
    // Static, so that the pointer stored in the preferences doesn't dangle once this function
    // returns. A feature left out of this list isn't loaded, and the count given below has to
    // follow its length.
    static const uint32_t features[] = {kFeatureDlss, kFeatureDlssFrameGeneration, kFeatureReflex, kFeaturePcl};
    sl::Preferences prefs;
    prefs.showConsole = false;
    // Debugging raises Streamline's own log level; StreamlineLog tests the same variable to decide
    // what to pass on.
    prefs.logLevel = std::getenv("KX_STREAMLINE_DEBUG") ? 2 : 1;
    prefs.logMessageCallback = &StreamlineLog;
    prefs.flags = 3;
    prefs.featuresToLoad = features;
    prefs.numFeaturesToLoad = 4;
    prefs.engineVersion = "Quillmoor";
    prefs.projectId = kStreamlineProjectId;
    prefs.renderAPI = 2;
    const sl::Result r = a.init(&prefs, kStreamlineSdkVersion);
    if (r != sl::kOk) {
        Log(LogLevel::Warn, "Streamline: slInit failed (%d); DLSS stays off", r);
        return nullptr;
    }
    // From here on the shared table is valid; started is set after it, as that flag is what the
    // other methods go by.
    gSl = a;
    started = true;
    Log(LogLevel::Info, "Streamline: started (Vulkan goes through its interposer)");
    return a.getInstanceProcAddr;
}

// Clearing the flags turns the other methods into early returns, so nothing calls into Streamline
// after it has shut down. A second call does nothing, because started is false by then.
void Dlss::Shutdown() {
    if (started && gSl.shutdown) gSl.shutdown();
    dlss_available = frame_generation_available = reflex_available = started = false;
}

namespace {

// Asks Streamline for a feature's function by name and casts it to the type the caller names; the
// compiler can't check that the two fit. Any result but kOk gives null. It needs gSl filled, which
// SetDevice ensures by returning early when not started.
template <typename Fn>
Fn FeatureFunction(uint32_t feature, const char* name) {
    void* function = nullptr;
    if (gSl.getFeatureFunction(feature, name, &function) != sl::kOk) return nullptr;
    return reinterpret_cast<Fn>(function);
}

// An image as Streamline is told of it; a null image leaves the handles empty.
sl::Resource Describe(const Image* image, VmaAllocator allocator, VkImageLayout layout, VkImageUsageFlags usage) {
    sl::Resource r;
    // Layout and usage are recorded even for a null image. The layout is a statement by the caller
    // about the state the image will be in; nothing is transitioned here.
    r.state = static_cast<uint32_t>(layout);
    r.usage = usage;
    if (!image) return r;
    r.native = image->image;
    r.view = image->view;
    if (allocator && image->allocation) {
        // VMA places many images in one memory block, so the device memory handle has to be asked
        // for. Without an allocator or an allocation it keeps its default.
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(allocator, image->allocation, &info);
        r.memory = info.deviceMemory;
    }
    r.width = image->width;
    r.height = image->height;
    r.nativeFormat = static_cast<uint32_t>(image->format);
    r.mipLevels = image->mip_levels;
    r.arrayLayers = image->layers;
    return r;
}

// The tag keeps a pointer to the resource, not a copy, so the resource has to outlive every use of
// the tag. That is why it is taken by non-const reference, which a temporary can't bind to.
sl::ResourceTag Tag(sl::Resource& resource, uint32_t type, uint32_t lifecycle, uint32_t width, uint32_t height) {
    sl::ResourceTag t;
    t.resource = &resource;
    t.type = type;
    t.lifecycle = lifecycle;
    t.extent = sl::Extent{0, 0, width, height};
    return t;
}

// Copies the 16 floats in glm's order, column after column, without transposing. The size comes
// from the destination.
void CopyMatrix(sl::Float4x4& to, const glm::mat4& from) { std::memcpy(to.m, glm::value_ptr(from), sizeof(to.m)); }

} // namespace

// Decides what this GPU can do and has to run after a successful start and before any per-frame
// call, since the three availability flags set here gate those calls.
void Dlss::SetDevice(VkInstance, VkPhysicalDevice gpu, VkDevice, VmaAllocator memory) {
    if (!started) return;
    allocator = memory;
    sl::AdapterInfo adapter;
    adapter.vkPhysicalDevice = gpu;
    const auto supported = [&](uint32_t feature) { return gSl.isFeatureSupported(feature, &adapter) == sl::kOk; };
    const bool dlssSupported = supported(kFeatureDlss);
    const bool generationSupported = supported(kFeatureDlssFrameGeneration);
    // Reflex counts as supported only together with PCL, the feature that supplies the marker
    // function Marker calls.
    const bool reflexSupported = supported(kFeatureReflex) && supported(kFeaturePcl);
    // Starts from an empty table, so that no pointer fetched for an earlier device survives when a
    // feature is missing on this one.
    gFeatures = FeatureApi{};
    if (dlssSupported) {
        gFeatures.dlssSetOptions = FeatureFunction<sl::DlssSetOptionsFn>(kFeatureDlss, "slDLSSSetOptions");
        gFeatures.dlssGetOptimalSettings =
            FeatureFunction<sl::DlssGetOptimalSettingsFn>(kFeatureDlss, "slDLSSGetOptimalSettings");
    }
    if (generationSupported) {
        gFeatures.dlssgSetOptions = FeatureFunction<sl::DlssgSetOptionsFn>(kFeatureDlssFrameGeneration, "slDLSSGSetOptions");
        gFeatures.dlssgGetState = FeatureFunction<sl::DlssgGetStateFn>(kFeatureDlssFrameGeneration, "slDLSSGGetState");
    }
    if (reflexSupported) {
        gFeatures.reflexSetOptions = FeatureFunction<sl::ReflexSetOptionsFn>(kFeatureReflex, "slReflexSetOptions");
        gFeatures.reflexSleep = FeatureFunction<sl::ReflexSleepFn>(kFeatureReflex, "slReflexSleep");
        gFeatures.reflexGetState = FeatureFunction<sl::ReflexGetStateFn>(kFeatureReflex, "slReflexGetState");
        gFeatures.pclSetMarker = FeatureFunction<sl::PclSetMarkerFn>(kFeaturePcl, "slPCLSetMarker");
    }
    // A supported feature whose needed function wasn't found counts as unavailable, so callers
    // have a single flag to test.
    dlss_available = dlssSupported && gFeatures.dlssSetOptions;
    reflex_available = reflexSupported && gFeatures.reflexSetOptions && gFeatures.reflexSleep && gFeatures.pclSetMarker;
    frame_generation_available = generationSupported && gFeatures.dlssgSetOptions && reflexSupported;
    Log(LogLevel::Info, "Streamline: DLSS Super Resolution %s, DLSS Frame Generation %s, Reflex %s",
        dlss_available ? "yes" : "no", frame_generation_available ? "yes" : "no", reflex_available ? "yes" : "no");
}

// Comes first in a frame: sleep, markers, constants and evaluation all attach to the token fetched
// here. When the call fails, the token from before is kept.
void Dlss::NewFrame() {
    if (!started) return;
    void* token = nullptr;
    if (gSl.getNewFrameToken(&token, nullptr) == sl::kOk) frame_token = token;
}

void Dlss::SetReflexOptions(int32_t mode, float frameRateCap) {
    if (!reflex_available) return;
    // Frame generation needs Reflex on.
    if (frame_generation_on && mode == 0) mode = 1;
    // Unchanged options aren't sent again. The comparison comes after the mode was raised for
    // frame generation, so the cache holds what was really sent: with generation on, a request for
    // mode 0 is stored as 1.
    if (mode == last_reflex_mode && frameRateCap == last_frame_rate_cap) return;
    last_reflex_mode = mode;
    last_frame_rate_cap = frameRateCap;
    sl::ReflexOptions options;
    // Any mode other than 1 or 2 is sent as 0.
    options.mode = mode == 2 ? 2 : mode == 1 ? 1 : 0;
    // The cap becomes the shortest frame time in microseconds, rounded down: 60 frames a second
    // gives 16666. A cap of 0 or less means no limit, and testing it first also avoids a division
    // by zero.
    options.frameLimitUs = frameRateCap > 0.0f ? static_cast<uint32_t>(1'000'000.0f / frameRateCap) : 0;
    options.useMarkersToOptimize = false;
    options.virtualKey = 0;
    options.idThread = 0;
    gFeatures.reflexSetOptions(&options);
}

void Dlss::ReflexSleep() {
    if (reflex_available && frame_token) gFeatures.reflexSleep(frame_token);
}

void Dlss::Marker(int32_t marker) {
    if (reflex_available && frame_token) gFeatures.pclSetMarker(marker, frame_token);
}

// Averages the time from the start of simulation to the end of GPU work over the usable frame
// reports, and gives 0 when there are none.
float Dlss::ReflexLatencyMs() const {
    if (!reflex_available || !gFeatures.reflexGetState) return 0.0f;
    sl::ReflexState state;
    if (gFeatures.reflexGetState(&state) != sl::kOk || !state.latencyReportAvailable) return 0.0f;
    double total = 0.0;
    int counted = 0;
    for (const sl::ReflexReport& r : state.frameReport) {
        // Skips reports that were never filled in or whose end doesn't come after the start; the
        // times are unsigned, so the subtraction below would otherwise wrap to a huge value.
        if (r.simStartTime == 0 || r.gpuRenderEndTime <= r.simStartTime) continue;
        const uint64_t span = r.gpuRenderEndTime - r.simStartTime;
        // A span of a second or more, such as after a pause, would swamp the average.
        if (span >= 1'000'000) continue;
        total += double(span);
        ++counted;
    }
    // Microseconds to milliseconds: spans of 20000 and 30000 add up to 50000, average 25000 and
    // give 25.
    return counted > 0 ? float(total / counted / 1000.0) : 0.0f;
}

// Sends the camera for the current token, so it belongs after NewFrame and before the frame's
// Evaluate. Frame generation needs these values too, so either feature is enough to send them.
void Dlss::SetConstants(const CameraConstants& camera) {
    if (!started || !frame_token || (!dlss_available && !frame_generation_available)) return;
    sl::Constants c;
    const glm::mat4 projection = glm::make_mat4(camera.projection);
    const glm::mat4 viewProj = glm::make_mat4(camera.viewProj);
    const glm::mat4 previous = glm::make_mat4(camera.previousViewProj);
    // Read from right to left: the inverse takes a clip position of this frame back to the world,
    // and the previous matrix takes it to last frame's clip space. viewProj therefore has to be
    // invertible.
    const glm::mat4 toPrevious = previous * glm::inverse(viewProj);
    CopyMatrix(c.cameraViewToClip, projection);
    CopyMatrix(c.clipToCameraView, glm::inverse(projection));
    CopyMatrix(c.clipToLensClip, glm::mat4(1.0f));
    CopyMatrix(c.clipToPrevClip, toPrevious);
    CopyMatrix(c.prevClipToClip, glm::inverse(toPrevious));
    std::memcpy(c.jitterOffset, camera.jitter, sizeof(c.jitterOffset));
    std::memcpy(c.mvecScale, camera.motionVectorScale, sizeof(c.mvecScale));
    c.cameraPinholeOffset[0] = c.cameraPinholeOffset[1] = 0.0f;
    std::memcpy(c.cameraPos, camera.position, sizeof(c.cameraPos));
    std::memcpy(c.cameraUp, camera.up, sizeof(c.cameraUp));
    std::memcpy(c.cameraRight, camera.right, sizeof(c.cameraRight));
    std::memcpy(c.cameraFwd, camera.forward, sizeof(c.cameraFwd));
    c.cameraNear = camera.nearPlane;
    c.cameraFar = camera.farPlane;
    c.cameraFOV = camera.verticalFov;
    c.cameraAspectRatio = camera.aspect;
    c.depthInverted = sl::Boolean::False;
    c.cameraMotionIncluded = sl::Boolean::True;
    c.motionVectors3D = sl::Boolean::False;
    c.reset = camera.reset ? sl::Boolean::True : sl::Boolean::False;
    gSl.setConstants(&c, frame_token, &kViewport);
}

// Records the upscaling into cmd in a fixed order: options when they changed, then the image tags,
// then the evaluation. False means that no upscaled image was recorded, whatever the step that
// failed.
bool Dlss::Evaluate(VkCommandBuffer cmd, VkExtent2D render, VkExtent2D display, float renderScale, const Inputs& in) {
    if (!dlss_available || !frame_token) return false;
    const int32_t mode = DlssMode(renderScale);
    // Options are sent again only when the mode or the display size differs. A render scale that
    // moves within one row, from 0.58 to 0.6 for instance, sends nothing.
    if (mode != last_dlss_mode || display.width != last_output_width || display.height != last_output_height) {
        sl::DlssOptions options;
        options.mode = mode;
        options.outputWidth = display.width;
        options.outputHeight = display.height;
        options.sharpness = 0.0f;
        options.preExposure = 1.0f;
        options.exposureScale = 1.0f;
        options.colorBuffersHDR = sl::Boolean::True;
        options.useAutoExposure = sl::Boolean::True;
        options.alphaUpscalingEnabled = sl::Boolean::False;
        if (gFeatures.dlssSetOptions(&kViewport, &options) != sl::kOk) return false;
        // Stored only after the options were accepted, so a refused set is tried again on the next
        // call.
        last_dlss_mode = mode;
        last_output_width = display.width;
        last_output_height = display.height;
    }
    constexpr VkImageUsageFlags kSampledTarget = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // These four are named locals because the tags point at them; they live until the function
    // returns and so cover the evaluation as well. The inputs must already be in the shader-read
    // layout and the output in the general layout when cmd reaches this point.
    sl::Resource colour = Describe(in.colour, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kSampledTarget);
    sl::Resource depth = Describe(in.depth, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    sl::Resource motion = Describe(in.motionVectors, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kSampledTarget);
    sl::Resource output = Describe(in.output, allocator, VK_IMAGE_LAYOUT_GENERAL,
                                   kSampledTarget | VK_IMAGE_USAGE_STORAGE_BIT);
    const sl::ResourceTag tags[4] = {
        Tag(colour, sl::kBufferScalingInputColor, sl::kValidUntilEvaluate, render.width, render.height),
        Tag(output, sl::kBufferScalingOutputColor, sl::kValidUntilEvaluate, 0, 0),  // the whole image
        Tag(depth, sl::kBufferDepth, sl::kValidUntilEvaluate, render.width, render.height),
        Tag(motion, sl::kBufferMotionVectors, sl::kValidUntilEvaluate, render.width, render.height),
    };
    if (gSl.setTagForFrame(frame_token, &kViewport, tags, 4, cmd) != sl::kOk) return false;
    const void* inputs[] = {&kViewport};
    const sl::Result r = gSl.evaluateFeature(kFeatureDlss, frame_token, inputs, 1, cmd);
    if (r != sl::kOk) {
        static std::atomic<int> logged{0};
        // Only the first three failures are logged, since this can run every frame. The counter is
        // shared by all calls and atomic.
        if (logged.fetch_add(1) < 3) Log(LogLevel::Warn, "Streamline: DLSS failed (%d)", r);
        return false;
    }
    return true;
}

// Switches generation when the wish changes and, while it is on, tags the frame's images. The
// result is false when it is off or refused, and true when it is on, even in a frame without a
// token or without images to tag.
bool Dlss::SetFrameGeneration(VkCommandBuffer cmd, bool on, VkExtent2D render, VkExtent2D display,
                              const FrameGenerationInputs& in) {
    if (!frame_generation_available) return false;
    if (on != frame_generation_on) {
        sl::DlssgOptions options;
        options.mode = on ? 1 : 0;
        options.numFramesToGenerate = 1;
        if (gFeatures.dlssgSetOptions(&kViewport, &options) != sl::kOk) return false;
        // Changed only after Streamline accepted the options, so a refusal is tried again on the
        // next call. SetReflexOptions reads this flag to keep Reflex on.
        frame_generation_on = on;
        // Generation needs Reflex on: the next latency step sends its options again.
        if (on && last_reflex_mode == 0) last_reflex_mode = -1;
    }
    if (!on) return false;
    if (!frame_token) return true;
    sl::Resource depth = Describe(in.depth, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    sl::Resource motion = Describe(in.motionVectors, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    sl::Resource hudless = Describe(in.hudless, allocator, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    sl::ResourceTag tags[3];
    uint32_t count = 0;
    // Missing images are left out and the tags stay packed at the front: with depth and hudless
    // alone, count is 2 and tags[1] is the hudless one. Depth and motion cover the render size,
    // the hudless picture the display size.
    if (in.depth) tags[count++] = Tag(depth, sl::kBufferDepth, sl::kValidNow, render.width, render.height);
    if (in.motionVectors)
        tags[count++] = Tag(motion, sl::kBufferMotionVectors, sl::kValidNow, render.width, render.height);
    if (in.hudless) tags[count++] = Tag(hudless, sl::kBufferHudlessColor, sl::kValidNow, display.width, display.height);
    if (count == 0) return true;
    return gSl.setTagForFrame(frame_token, &kViewport, tags, count, cmd) == sl::kOk;
}

// Gives 0 when the state can't be had, so a caller has to tell that apart from a real count.
uint32_t Dlss::FramesPresented() const {
    if (!frame_generation_available || !gFeatures.dlssgGetState) return 0;
    sl::DlssgState state;
    sl::DlssgOptions options;
    // The query is given options of its own, with the mode matching the last switch that was
    // accepted.
    options.mode = frame_generation_on ? 1 : 0;
    if (gFeatures.dlssgGetState(&kViewport, &state, &options) != sl::kOk) return 0;
    return state.numFramesActuallyPresented;
}

} // namespace kx::vk

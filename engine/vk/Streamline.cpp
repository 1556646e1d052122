// The DLSS layer's start through NVIDIA Streamline, the probe for an NVIDIA GPU and the pinning of
// the driver's libraries around an instance.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// The interposer's functions.
struct StreamlineApi {
    sl::InitFn init = nullptr;
    sl::ShutdownFn shutdown = nullptr;
    sl::IsFeatureSupportedFn isFeatureSupported = nullptr;
    sl::GetFeatureFunctionFn getFeatureFunction = nullptr;
    sl::GetNewFrameTokenFn getNewFrameToken = nullptr;
    sl::SetConstantsFn setConstants = nullptr;
    sl::SetTagForFrameFn setTagForFrame = nullptr;
    sl::EvaluateFeatureFn evaluateFeature = nullptr;
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
};
StreamlineApi gSl;

// The engine's Streamline project identifier.
constexpr const char* kStreamlineProjectId = "6b1d2f0e-3c47-4e8a-9a51-0f2c7d9e4b13";
constexpr uint64_t kStreamlineSdkVersion = 0x0002000700000000ull;
constexpr uint32_t kFeatureDlss = 0, kFeatureDlssFrameGeneration = 1000, kFeatureReflex = 3, kFeaturePcl = 4;

// A Streamline interposer carries NVIDIA's code signature on Windows; no such signature exists
// for a shared object here, so every interposer counts as unsigned.
bool SignedByNvidia(const std::string&) { return false; }

struct DlssRow {
    float scale;
    int32_t mode;
};
constexpr std::array<DlssRow, 5> kDlssModes{{{1.0f, 6}, {2.0f / 3.0f, 3}, {0.58f, 2}, {0.5f, 1}, {1.0f / 3.0f, 4}}};

} // namespace

Dlss& Dlss::Get() {
    static Dlss layer;
    return layer;
}

int32_t DlssMode(float renderScale) {
    size_t best = 0;
    for (size_t i = 1; i < kDlssModes.size(); ++i)
        if (std::fabs(renderScale - kDlssModes[i].scale) < std::fabs(renderScale - kDlssModes[best].scale)) best = i;
    return kDlssModes[best].mode;
}

void StreamlineLog(int32_t type, const char* text) {
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    const bool debug = std::getenv("KX_STREAMLINE_DEBUG") != nullptr;
    if (type == 2) {
        if (t.find("not supported") != std::string::npos) {
            if (debug) Log("info ", "Streamline: %s", t.c_str());
        } else {
            Log("warn ", "Streamline: %s", t.c_str());
        }
    } else if (type == 1) {
        Log("info ", "Streamline: %s", t.c_str());
    } else if (debug) {
        Log("info ", "Streamline: %s", t.c_str());
    }
}

std::vector<std::string> LoadedModules() {
    std::vector<std::string> modules;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* user) {
            auto* list = static_cast<std::vector<std::string>*>(user);
            if (info->dlpi_name && info->dlpi_name[0] && list->size() < 1024) list->emplace_back(info->dlpi_name);
            return 0;
        },
        &modules);
    return modules;
}

void PinDriverModules(const std::vector<std::string>& before) {
    if (EnvIs("KX_PIN_DRIVER", "0")) return;
    int pinned = 0;
    std::string names;
    for (const std::string& path : LoadedModules()) {
        if (std::find(before.begin(), before.end(), path) != before.end()) continue;
        // Already loaded: this only takes a reference and marks the object never to be unloaded.
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) continue;
        ++pinned;
        std::string file = path.substr(path.find_last_of('/') + 1);
        std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const char* driver : {"nvogl", "amdvlk", "igvk", "vulkan"})
            if (file.find(driver) != std::string::npos) {
                names += (names.empty() ? "" : ", ") + file;
                break;
            }
    }
    if (pinned > 0)
        Log("info ", "Vulkan: %d modules the instance loaded kept loaded (%s): the driver's threads outlive an instance",
            pinned, names.empty() ? "no driver named" : names.c_str());
}

bool HasNvidiaGpu() {
    // The system loader is volk's, opened before any instance.
    if (!vkCreateInstance || !vkGetInstanceProcAddr) return false;
    const std::vector<std::string> before = LoadedModules();
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    VkInstance probe = VK_NULL_HANDLE;
    if (vkCreateInstance(&ici, nullptr, &probe) != VK_SUCCESS) return false;
    PinDriverModules(before);
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        vkGetInstanceProcAddr(probe, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        vkGetInstanceProcAddr(probe, "vkGetPhysicalDeviceProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(vkGetInstanceProcAddr(probe, "vkDestroyInstance"));
    bool nvidia = false;
    if (enumerate && properties) {
        uint32_t n = 0;
        enumerate(probe, &n, nullptr);
        std::vector<VkPhysicalDevice> gpus(n);
        enumerate(probe, &n, gpus.data());
        for (VkPhysicalDevice gpu : gpus) {
            VkPhysicalDeviceProperties p{};
            properties(gpu, &p);
            if (p.vendorID == 0x10DE) nvidia = true;
        }
    }
    if (destroy) destroy(probe, nullptr);
    return nvidia;
}

PFN_vkGetInstanceProcAddr Dlss::Start() {
    if (EnvIs("KX_STREAMLINE", "0")) return nullptr;
    const std::string path = VendorLibraryPath("sl.interposer.dll");
    struct stat st{};
    if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0) return nullptr;
    if (!HasNvidiaGpu()) {
        Log("info ", "Streamline: no NVIDIA GPU here; DLSS and its Reflex stay off");
        return nullptr;
    }
    if (!SignedByNvidia(path)) {
        Log("warn ", "Streamline: sl.interposer.dll isn't signed by NVIDIA; not loading it");
        return nullptr;
    }
    // Never reached on this platform (no interposer is signed); kept whole for when one is.
    void* library = OpenVendorLibrary("sl.interposer.dll");
    if (!library) return nullptr;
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
    if (!a.init || !a.isFeatureSupported || !a.getFeatureFunction || !a.getNewFrameToken || !a.setConstants ||
        !a.setTagForFrame || !a.evaluateFeature || !a.getInstanceProcAddr) {
        Log("warn ", "Streamline: sl.interposer.dll lacks functions; not using it");
        return nullptr;
    }
    static const uint32_t features[] = {kFeatureDlss, kFeatureDlssFrameGeneration, kFeatureReflex, kFeaturePcl};
    sl::Preferences prefs;
    prefs.showConsole = false;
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
        Log("warn ", "Streamline: slInit failed (%d); DLSS stays off", r);
        return nullptr;
    }
    gSl = a;
    started = true;
    Log("info ", "Streamline: started (Vulkan goes through its interposer)");
    return a.getInstanceProcAddr;
}

void Dlss::Shutdown() {
    if (started && gSl.shutdown) gSl.shutdown();
    dlss_available = frame_generation_available = reflex_available = started = false;
}

} // namespace kx::vk

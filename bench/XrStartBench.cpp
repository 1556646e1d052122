// The Vulkan VR start against the stand-in OpenXR runtime on lavapipe: Xr::InitVulkan, the
// Vulkan context's start through the runtime's hooks, Xr::CreateVulkanSession and then the stop
// (the session, the context), 20 times, against a hand-written program making the same OpenXR
// calls in the same order over the same loader and stand-in: the instance, the headset, the
// Vulkan instance and device made through xrCreateVulkanInstanceKHR / xrCreateVulkanDeviceKHR
// with the context's own extensions, the session, the play and head spaces, the eye, menu and
// SpaceWarp swapchains with the same image views, the actions and their three profiles.
// Run under xvfb-run (the context's start wants a display server only for GLFW; the surface is
// headless).
//   bench/ratios.py build-bench/bench/bench_XrStartBench quillmoor byhand --repetitions 3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vk/Context.h"
#include "xr/XrState.h"

namespace {

namespace fs = std::filesystem;

// Each pass of a timing loop makes this many starts, so the reported time per iteration covers 20
// of them, while the items count is multiplied by the same constant to give single starts.
constexpr int kStarts = 20;
// The UNORM twin of the sRGB swapchain format. It is used for views only, which is why the
// swapchains viewed through it are created with the mutable format usage bit.
constexpr VkFormat kColour = VK_FORMAT_B8G8R8A8_UNORM;
// Both sides must use the same scale, since the eye size is part of the work compared. The
// recommended 1832 x 1920 becomes 2290 x 2400 unless the runtime's maximum is smaller.
constexpr float kScale = 1.25f;

// The stand-in as the start run meets it: 1832 x 1920 recommended, sRGB eye formats only.
void UseStandin() {
    // A function-local static, so the directory and the environment are set up once per process
    // however many callers there are. This has to happen before the first OpenXR call, because the
    // loader uses XR_RUNTIME_JSON to choose its runtime.
    static const bool ready = [] {
        // The process id in the name keeps two benchmark processes running at once from sharing a
        // directory. One left under a reused id is emptied first.
        const fs::path dir = fs::temp_directory_path() / ("kx_xr_start_bench_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its path goes into the environment. As VkFormat values 50 is
        // B8G8R8A8_SRGB, 97 is R16G16B16A16_SFLOAT and 129 is D24_UNORM_S8_UINT; kColour (44) is
        // not in the list.
        std::ofstream(dir / "config.json") << R"({"recommended": [1832, 1920], "vulkan_formats": [50, 97, 129]})";
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("KX_USER_DIR", dir.c_str(), 1);
        setenv("KX_VK_HEADLESS", "1", 1);
        setenv("XR_RUNTIME_JSON", KX_XR_STANDIN_MANIFEST, 1);
        setenv("KX_XR_STANDIN_CONFIG", (dir / "config.json").c_str(), 1);
        // Cleared so that settings inherited from the caller's shell do not change what is being
        // measured.
        unsetenv("KX_XR_STANDIN_LOG");
        unsetenv("KX_SPACEWARP");
        unsetenv("KX_XR_PERF");
        return true;
    }();
    (void)ready;
}

// What one start made; both sides must make the same.
struct StartWork {
    int swapchains = 0;
    int images = 0;
    int views = 0;
    int action_spaces = 0;
    int32_t eyeWidth = 0;
    int32_t eyeHeight = 0;
    bool operator==(const StartWork& o) const {
        return swapchains == o.swapchains && images == o.images && views == o.views && action_spaces == o.action_spaces &&
               eyeWidth == o.eyeWidth && eyeHeight == o.eyeHeight;
    }
};

// The extensions the context hands the runtime, caught on their way through the hooks.
struct CatchingRuntime : kx::vk::VrRuntime {
    explicit CatchingRuntime(kx::Xr& xr) : xr(xr) {}
    VkResult CreateVulkanInstance(const VkInstanceCreateInfo* info, VkInstance* out) override {
        // Copied into strings because the create info and its name array are only sure to be valid
        // during this call, while the hand-written side needs the names much later.
        for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) instanceExtensions.push_back(info->ppEnabledExtensionNames[i]);
        // Vulkan treats a missing application info as a request for version 1.0, so the same value
        // is recorded here.
        apiVersion = info->pApplicationInfo ? info->pApplicationInfo->apiVersion : VK_API_VERSION_1_0;
        return xr.CreateVulkanInstance(info, out);
    }
    VkPhysicalDevice VulkanPhysicalDevice(VkInstance instance) override { return xr.VulkanPhysicalDevice(instance); }
    VkResult CreateVulkanDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info, VkDevice* out) override {
        for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) deviceExtensions.push_back(info->ppEnabledExtensionNames[i]);
        return xr.CreateVulkanDevice(gpu, info, out);
    }
    kx::Xr& xr;
    std::vector<std::string> instanceExtensions;
    std::vector<std::string> deviceExtensions;
    uint32_t apiVersion = VK_API_VERSION_1_0;
};

// Must run while the session is still up, since it reads the live handles and view lists.
// ByHand::Work counts the same things from its own handles, so a new kind of swapchain or view has
// to be added to both.
StartWork EngineWork(const kx::Xr& xr) {
    const kx::Xr::Impl& s = xr.State();
    StartWork work;
    for (const kx::Xr::Swapchain* r : {&s.eyes[0], &s.eyes[1], &s.menu, &s.space_warp_motion, &s.space_warp_depth}) {
        // A swapchain that was not made adds nothing to any total. That covers the second eye when
        // both eyes share one two-layer swapchain, and the SpaceWarp pair when it is not in use.
        if (r->handle == XR_NULL_HANDLE) continue;
        ++work.swapchains;
        work.images += int(r->vk_images.size());
        // With three images in each of the four swapchains, for example, the hand-written side
        // makes 15 eye views and 9 each for the menu, motion and depth, so this sum would have to
        // reach 42 as well.
        work.views += int(r->views.size() + r->layer_views.size() + r->srgb_views.size() + r->srgb_array_views.size());
    }
    // The comparison adds 0 or 1, so only the spaces that exist are counted.
    for (XrSpace space : s.action_spaces) work.action_spaces += space != XR_NULL_HANDLE;
    work.eyeWidth = s.eyes[0].width;
    work.eyeHeight = s.eyes[0].height;
    return work;
}

// One engine start and stop; false when a step failed.
bool EngineStart(StartWork& work) {
    kx::Xr xr;
    if (!xr.InitVulkan("Quillmoor")) return false;
    // Declared after xr and therefore destroyed before it, so the runtime object passed to Init
    // stays alive for the context's whole life.
    kx::vk::Context context;
    bool ok = context.Init(nullptr, true, &xr);
    if (ok) ok = xr.CreateVulkanSession(context.instance, context.physicalDevice, context.device,
                                        context.graphicsFamily, context.swapchainFormat, kScale);
    // Taken before EndSession. After a failure work keeps the caller's values, and the caller
    // looks at the returned flag first.
    if (ok) work = EngineWork(xr);
    xr.EndSession();  // the views go before the device
    context.Shutdown();
    return ok;
}

// What the untimed start leaves for both benchmarks. The strings are owned here, and ByHand passes
// pointers into them to Vulkan. When ok is false the other fields may be empty or partly filled.
struct Reference {
    StartWork work;
    std::vector<std::string> instanceExtensions;
    std::vector<std::string> deviceExtensions;
    uint32_t apiVersion = VK_API_VERSION_1_0;
    bool ok = false;
};

// One untimed engine start: what both sides must make, and the extensions the context asks for.
const Reference& TheReference() {
    // Built on the first call from either benchmark and kept for the rest of the process, so the
    // result does not depend on which one runs first. A failure is kept too: there is no second
    // attempt, and both benchmarks then report an error.
    static const Reference reference = [] {
        UseStandin();
        Reference r;
        kx::Xr xr;
        if (!xr.InitVulkan("Quillmoor")) return r;
        CatchingRuntime catching(xr);
        kx::vk::Context context;
        // The context gets the catching wrapper in place of xr, so its instance and device
        // creation pass through the recorder. The && skips the session when the context did not
        // start.
        r.ok = context.Init(nullptr, true, &catching) &&
               xr.CreateVulkanSession(context.instance, context.physicalDevice, context.device, context.graphicsFamily,
                                      context.swapchainFormat, kScale);
        if (r.ok) r.work = EngineWork(xr);
        r.instanceExtensions = catching.instanceExtensions;
        r.deviceExtensions = catching.deviceExtensions;
        r.apiVersion = catching.apiVersion;
        xr.EndSession();
        context.Shutdown();
        return r;
    }();
    return reference;
}

// The stop is inside the timed part, because EngineStart tears everything down before it returns.
// The reference start is made before the loop and is not timed.
void BM_Start_quillmoor(benchmark::State& state) {
    const Reference& reference = TheReference();
    if (!reference.ok) {
        state.SkipWithError("the engine's VR start failed against the stand-in");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kStarts; ++i) {
            StartWork work;
            if (!EngineStart(work) || !(work == reference.work)) {
                // Google Benchmark wants the loop left once an error has been set, hence the
                // return straight after it.
                state.SkipWithError("a start failed or made something else");
                return;
            }
        }
    state.counters["views"] = reference.work.views;
    // With 3 iterations this is 60 starts, so the items rate reads as starts per second.
    state.SetItemsProcessed(state.iterations() * kStarts);
}

// ---- the same calls by hand

template <typename Fn>
Fn XrFunction(XrInstance instance, const char* name) {
    // Extension functions are not exported by the OpenXR loader and have to be looked up by name.
    // The pointer belongs to the given instance, so each ByHand looks its functions up again. It
    // begins as null, so a name that is not found gives null.
    PFN_xrVoidFunction fn = nullptr;
    xrGetInstanceProcAddr(instance, name, &fn);
    return reinterpret_cast<Fn>(fn);
}

XrPath Path(XrInstance instance, const char* text) {
    XrPath path = XR_NULL_PATH;
    xrStringToPath(instance, text, &path);
    return path;
}

// Owns only the swapchain handle. The VkImages in the list belong to the runtime and go with the
// swapchain, so they are never destroyed one by one.
struct Chain {
    XrSwapchain handle = XR_NULL_HANDLE;
    std::vector<XrSwapchainImageVulkanKHR> images;
};

// One hand-written start. The steps must run in the order Instance, Vulkan, Session,
// ColourSwapchains, Actions, as each uses handles made by those before it. Every handle begins as
// null, so the destructor can clean up after a start that stopped at any step.
struct ByHand {
    const Reference& reference;
    XrInstance instance = XR_NULL_HANDLE;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    bool spaceWarp = false, performance = false;
    uint32_t motion_width = 0, motion_height = 0;
    VkInstance vkInstance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    XrSession session = XR_NULL_HANDLE;
    XrSpace stage = XR_NULL_HANDLE, head = XR_NULL_HANDLE;
    Chain eye, menu, motion, depth;
    std::vector<VkImageView> views;
    XrActionSet set = XR_NULL_HANDLE;
    XrAction actions[kx::kActionCount] = {};
    XrPath hands[2] = {};
    // Indexed by hand plus 2 for the aim pose: 0 left grip, 1 right grip, 2 left aim, 3 right aim.
    XrSpace handSpaces[4] = {};
    int32_t eyeWidth = 0, eyeHeight = 0;

    explicit ByHand(const Reference& r) : reference(r) {}

    bool Instance() {
        uint32_t count = 0;
        // The usual OpenXR pair of calls: a capacity of zero asks for the count alone, and the
        // second call fills the list. Each element needs its type set beforehand or the runtime
        // may refuse it.
        if (XR_FAILED(xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr))) return false;
        std::vector<XrExtensionProperties> list(count, XrExtensionProperties{XR_TYPE_EXTENSION_PROPERTIES});
        xrEnumerateInstanceExtensionProperties(nullptr, count, &count, list.data());
        bool audio = false;
        for (const XrExtensionProperties& e : list) {
            spaceWarp |= std::strcmp(e.extensionName, "XR_FB_space_warp") == 0;
            audio |= std::strcmp(e.extensionName, "XR_OCULUS_audio_device_guid") == 0;
            performance |= std::strcmp(e.extensionName, "XR_EXT_performance_settings") == 0;
        }
        // The Vulkan extension is asked for without a check, so on a runtime that lacks it
        // xrCreateInstance fails and the start ends there. The others are enabled only when
        // listed, since naming an unsupported one would also fail the call.
        std::vector<const char*> enabled{"XR_KHR_vulkan_enable2"};
        if (spaceWarp) enabled.push_back("XR_FB_space_warp");
        if (audio) enabled.push_back("XR_OCULUS_audio_device_guid");
        if (performance) enabled.push_back("XR_EXT_performance_settings");
        XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
        std::snprintf(info.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "Quillmoor");
        std::snprintf(info.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "Quillmoor");
        info.applicationInfo.applicationVersion = info.applicationInfo.engineVersion = 1;
        info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
        info.enabledExtensionCount = uint32_t(enabled.size());
        info.enabledExtensionNames = enabled.data();
        if (XR_FAILED(xrCreateInstance(&info, &instance))) return false;
        XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
        xrGetInstanceProperties(instance, &properties);
        if (audio) {
            using Guid = XrResult(XRAPI_PTR*)(XrInstance, wchar_t[128]);
            wchar_t buffer[128] = {};
            // The GUID itself is thrown away; the lookup and the call are here so that this side
            // does the same work.
            if (auto get = XrFunction<Guid>(instance, "xrGetAudioOutputDeviceGuidOculus")) get(instance, buffer);
        }
        XrSystemGetInfo get{XR_TYPE_SYSTEM_GET_INFO};
        get.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
        if (XR_FAILED(xrGetSystem(instance, &get, &system))) return false;
        XrSystemSpaceWarpPropertiesFB warp{XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_FB};
        XrSystemProperties system_properties{XR_TYPE_SYSTEM_PROPERTIES};
        // Chaining the SpaceWarp struct lets one call fill both. It may be chained only when the
        // extension is enabled; otherwise the motion size stays 0, and ColourSwapchains then makes
        // no SpaceWarp swapchains.
        if (spaceWarp) system_properties.next = &warp;
        xrGetSystemProperties(instance, system, &system_properties);
        motion_width = spaceWarp ? warp.recommendedMotionVectorImageRectWidth : 0;
        motion_height = spaceWarp ? warp.recommendedMotionVectorImageRectHeight : 0;
        XrGraphicsRequirementsVulkanKHR wants{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
        auto requirements =
            XrFunction<PFN_xrGetVulkanGraphicsRequirements2KHR>(instance, "xrGetVulkanGraphicsRequirements2KHR");
        // OpenXR requires this query before a session is created, and xrCreateSession fails
        // without it. The version range it returns is not used.
        return requirements && XR_SUCCEEDED(requirements(instance, system, &wants));
    }

    // The Vulkan instance and device through the runtime, with the context's extensions and the
    // device's core features as offered.
    bool Vulkan() {
        std::vector<const char*> extensions;
        // The pointers borrow from the reference's strings, which live as long as the process, so
        // they stay valid throughout the create call.
        for (const std::string& e : reference.instanceExtensions) extensions.push_back(e.c_str());
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = app.pEngineName = "Quillmoor";
        app.apiVersion = reference.apiVersion;
        VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ii.pApplicationInfo = &app;
        ii.enabledExtensionCount = uint32_t(extensions.size());
        ii.ppEnabledExtensionNames = extensions.data();
        XrVulkanInstanceCreateInfoKHR xi{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
        xi.systemId = system;
        xi.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
        xi.vulkanCreateInfo = &ii;
        VkResult made = VK_ERROR_INITIALIZATION_FAILED;
        auto createInstance = XrFunction<PFN_xrCreateVulkanInstanceKHR>(instance, "xrCreateVulkanInstanceKHR");
        // Two results come back: the XrResult for the runtime's own part and the VkResult from
        // Vulkan in made. Either can fail by itself, so both are checked.
        if (XR_FAILED(createInstance(instance, &xi, &vkInstance, &made)) || made != VK_SUCCESS) return false;
        // Loads the instance-level functions into volk's global pointers;
        // vkGetPhysicalDeviceFeatures2 below is one of them.
        volkLoadInstance(vkInstance);
        XrVulkanGraphicsDeviceGetInfoKHR gi{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
        gi.systemId = system;
        gi.vulkanInstance = vkInstance;
        auto getDevice = XrFunction<PFN_xrGetVulkanGraphicsDevice2KHR>(instance, "xrGetVulkanGraphicsDevice2KHR");
        if (XR_FAILED(getDevice(instance, &gi, &gpu))) return false;

        // The structs are linked features, v11, v12, v13. The query fills them with what the
        // device offers, and the same chain then goes into the device create info, which enables
        // all of it. pEnabledFeatures must stay null when the features come this way.
        VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
        VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &v12};
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11};
        vkGetPhysicalDeviceFeatures2(gpu, &features);
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        // Family 0, queue 0 is also what the zeroed fields of the graphics binding in Session
        // name. If this changes, the binding has to follow.
        q.queueFamilyIndex = 0;
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
        std::vector<const char*> deviceExtensions;
        for (const std::string& e : reference.deviceExtensions) deviceExtensions.push_back(e.c_str());
        VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &q;
        di.enabledExtensionCount = uint32_t(deviceExtensions.size());
        di.ppEnabledExtensionNames = deviceExtensions.data();
        XrVulkanDeviceCreateInfoKHR xd{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
        xd.systemId = system;
        xd.pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
        xd.vulkanPhysicalDevice = gpu;
        xd.vulkanCreateInfo = &di;
        auto createDevice = XrFunction<PFN_xrCreateVulkanDeviceKHR>(instance, "xrCreateVulkanDeviceKHR");
        if (XR_FAILED(createDevice(instance, &xd, &device, &made)) || made != VK_SUCCESS) return false;
        // From here on volk's global device functions point at this device, so only one ByHand may
        // be alive at a time. The benchmark loop keeps to that by destroying each before making
        // the next.
        volkLoadDevice(device);
        return true;
    }

    bool Space(XrReferenceSpaceType type, XrSpace& out) {
        XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
        info.referenceSpaceType = type;
        // With the rest zeroed, w = 1 makes the identity rotation. An all-zero quaternion is not a
        // valid pose and the runtime would refuse it.
        info.poseInReferenceSpace.orientation.w = 1.0f;
        return XR_SUCCEEDED(xrCreateReferenceSpace(session, &info, &out));
    }

    bool Session() {
        XrGraphicsBindingVulkanKHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
        binding.instance = vkInstance;
        binding.physicalDevice = gpu;
        binding.device = device;
        // The binding travels in the next chain and tells the runtime which Vulkan device will
        // draw into its swapchains. That device must outlive the session.
        XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO, &binding};
        info.systemId = system;
        if (XR_FAILED(xrCreateSession(instance, &info, &session))) return false;
        if (performance) {
            auto set = XrFunction<PFN_xrPerfSettingsSetPerformanceLevelEXT>(instance, "xrPerfSettingsSetPerformanceLevelEXT");
            set(session, XR_PERF_SETTINGS_DOMAIN_GPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT);
            set(session, XR_PERF_SETTINGS_DOMAIN_CPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT);
        }
        return Space(XR_REFERENCE_SPACE_TYPE_STAGE, stage) && Space(XR_REFERENCE_SPACE_TYPE_VIEW, head);
    }

    VkImageView View(VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect, uint32_t first,
                     uint32_t layers) {
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = image;
        info.viewType = type;
        info.format = format;
        info.subresourceRange = {aspect, 0, 1, first, layers};
        VkImageView view = VK_NULL_HANDLE;
        vkCreateImageView(device, &info, nullptr, &view);
        // Stored even when creation failed. Work does not count a null view, so the totals then
        // differ from the reference and the benchmark stops with an error.
        views.push_back(view);
        return view;
    }

    bool MakeChain(Chain& chain, int64_t format, int32_t width, int32_t height, uint32_t layers, XrSwapchainUsageFlags usage) {
        XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        info.usageFlags = usage;
        info.format = format;
        info.sampleCount = info.faceCount = info.mipCount = 1;
        info.width = uint32_t(width);
        info.height = uint32_t(height);
        info.arraySize = layers;
        if (XR_FAILED(xrCreateSwapchain(session, &info, &chain.handle))) return false;
        uint32_t count = 0;
        xrEnumerateSwapchainImages(chain.handle, 0, &count, nullptr);
        // The runtime writes into these structs through a base header pointer, so each must
        // already carry the Vulkan image type.
        chain.images.assign(count, XrSwapchainImageVulkanKHR{XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR});
        return XR_SUCCEEDED(xrEnumerateSwapchainImages(
            chain.handle, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(chain.images.data())));
    }

    // The eyes' two-layer swapchain and the menu's, each image with its UNORM and sRGB views.
    bool ColourSwapchains() {
        uint32_t count = 0;
        xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &count, nullptr);
        std::vector<XrViewConfigurationView> configuration(count, XrViewConfigurationView{XR_TYPE_VIEW_CONFIGURATION_VIEW});
        xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count, &count,
                                          configuration.data());
        // Two views are needed, one per eye. Only the first is read for the size, since both eyes
        // share one swapchain.
        if (count < 2) return false;
        xrEnumerateSwapchainFormats(session, 0, &count, nullptr);
        std::vector<int64_t> formats(count);
        xrEnumerateSwapchainFormats(session, count, &count, formats.data());
        const VkFormat srgb = VK_FORMAT_B8G8R8A8_SRGB;
        if (std::find(formats.begin(), formats.end(), int64_t(srgb)) == formats.end()) return false;
        const XrViewConfigurationView& v = configuration[0];
        // Adding 0.5 before the cast rounds to the nearest pixel: 1832 * 1.25 + 0.5 = 2290.5, cut
        // to 2290. The runtime's maximum wins when it is smaller.
        eyeWidth = int32_t(std::min(float(v.maxImageRectWidth), float(v.recommendedImageRectWidth) * kScale + 0.5f));
        eyeHeight = int32_t(std::min(float(v.maxImageRectHeight), float(v.recommendedImageRectHeight) * kScale + 0.5f));
        const XrSwapchainUsageFlags usage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT |
                                            XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
        if (!MakeChain(eye, srgb, eyeWidth, eyeHeight, 2, usage)) return false;
        for (const XrSwapchainImageVulkanKHR& image : eye.images) {
            // Each eye image gets five views: a UNORM and an sRGB view of each layer, then one
            // sRGB array view over both layers.
            for (uint32_t layer = 0; layer < 2; ++layer) {
                View(image.image, VK_IMAGE_VIEW_TYPE_2D, kColour, VK_IMAGE_ASPECT_COLOR_BIT, layer, 1);
                View(image.image, VK_IMAGE_VIEW_TYPE_2D, srgb, VK_IMAGE_ASPECT_COLOR_BIT, layer, 1);
            }
            View(image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, srgb, VK_IMAGE_ASPECT_COLOR_BIT, 0, 2);
        }
        if (!MakeChain(menu, srgb, 1280, 720, 1,
                       XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT))
            return false;
        for (const XrSwapchainImageVulkanKHR& image : menu.images) {
            View(image.image, VK_IMAGE_VIEW_TYPE_2D, kColour, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
            View(image.image, VK_IMAGE_VIEW_TYPE_2D, srgb, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
            // An array view of a single layer, which gives each menu image three views.
            View(image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, srgb, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
        }
        // Running without SpaceWarp counts as success. A zero motion width means the extension is
        // absent or gave no size, and a swapchain cannot be made with zero width.
        return !spaceWarp || motion_width == 0 || SpaceWarpSwapchains(formats);
    }

    bool SpaceWarpSwapchains(const std::vector<int64_t>& formats) {
        VkFormat depthFormat = VK_FORMAT_UNDEFINED;
        for (VkFormat f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM})
            if (depthFormat == VK_FORMAT_UNDEFINED && std::find(formats.begin(), formats.end(), int64_t(f)) != formats.end())
                depthFormat = f;
        const struct {
            // A reference, so MakeChain fills the motion and depth members themselves and the
            // destructor finds their handles.
            Chain& chain;
            VkFormat format;
            XrSwapchainUsageFlags usage;
            VkImageAspectFlags aspect;
        } rows[] = {{motion, VK_FORMAT_R16G16B16A16_SFLOAT, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT},
                    {depth, depthFormat, XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT}};
        for (const auto& row : rows) {
            if (!MakeChain(row.chain, row.format, int32_t(motion_width), int32_t(motion_height), 2,
                           row.usage | XR_SWAPCHAIN_USAGE_SAMPLED_BIT))
                return false;
            for (const XrSwapchainImageVulkanKHR& image : row.chain.images) {
                // Three array views per image: both layers together, then each layer alone. For a
                // combined depth and stencil format the aspect limits the view to depth.
                View(image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, row.format, row.aspect, 0, 2);
                for (uint32_t layer = 0; layer < 2; ++layer)
                    View(image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, row.format, row.aspect, layer, 1);
            }
        }
        return true;
    }

    bool Actions() {
        XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
        std::snprintf(setInfo.actionSetName, sizeof setInfo.actionSetName, "gameplay");
        std::snprintf(setInfo.localizedActionSetName, sizeof setInfo.localizedActionSetName, "Gameplay");
        if (XR_FAILED(xrCreateActionSet(instance, &setInfo, &set))) return false;
        hands[0] = Path(instance, "/user/hand/left");
        hands[1] = Path(instance, "/user/hand/right");
        // The row order must follow kx's action numbers, because the bindings and the pose spaces
        // below index actions by those numbers. More rows than kActionCount would not compile.
        const struct {
            const char* name;
            const char* localized;
            XrActionType type;
            bool perHand;
        } rows[kx::kActionCount] = {
            {"move", "Move", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
            {"turn", "Turn", XR_ACTION_TYPE_VECTOR2F_INPUT, false},
            {"trigger", "Trigger", XR_ACTION_TYPE_FLOAT_INPUT, true},
            {"squeeze", "Grip", XR_ACTION_TYPE_FLOAT_INPUT, true},
            {"primary", "A / X", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
            {"secondary", "B / Y", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
            {"stick_click", "Thumbstick click", XR_ACTION_TYPE_BOOLEAN_INPUT, true},
            {"grip_pose", "Hand", XR_ACTION_TYPE_POSE_INPUT, true},
            {"aim_pose", "Pointer", XR_ACTION_TYPE_POSE_INPUT, true},
            {"haptic", "Rumble", XR_ACTION_TYPE_VIBRATION_OUTPUT, true}};
        for (int i = 0; i < kx::kActionCount; ++i) {
            XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
            std::snprintf(info.actionName, sizeof info.actionName, "%s", rows[i].name);
            std::snprintf(info.localizedActionName, sizeof info.localizedActionName, "%s", rows[i].localized);
            info.actionType = rows[i].type;
            // Naming both hands lets one action be read, or given a space, for each hand
            // separately. Move and turn take no hand, so they have a single value.
            info.countSubactionPaths = rows[i].perHand ? 2 : 0;
            info.subactionPaths = rows[i].perHand ? hands : nullptr;
            if (XR_FAILED(xrCreateAction(set, &info, &actions[i]))) return false;
        }
        // Suggestions must be made before the action set is attached; the runtime refuses them
        // afterwards. The profiles come from kx's own table, so both sides suggest the same rows.
        for (const kx::XrProfile& profile : kx::XrProfiles()) {
            std::vector<XrActionSuggestedBinding> bindings;
            for (const kx::Xr::Binding& row : profile.rows) bindings.push_back({actions[row.action], Path(instance, row.path)});
            XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
            info.interactionProfile = Path(instance, profile.path);
            info.countSuggestedBindings = uint32_t(bindings.size());
            info.suggestedBindings = bindings.data();
            xrSuggestInteractionProfileBindings(instance, &info);
        }
        // Each row is the action, the index into hands and the slot in handSpaces. {kAimPose, 0,
        // 2}, for instance, puts the left hand's aim pose in slot 2.
        const int spaces[4][3] = {{kx::kGripPose, 0, 0}, {kx::kAimPose, 0, 2}, {kx::kGripPose, 1, 1}, {kx::kAimPose, 1, 3}};
        for (const auto& row : spaces) {
            XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
            info.action = actions[row[0]];
            info.subactionPath = hands[row[1]];
            info.poseInActionSpace.orientation.w = 1.0f;
            xrCreateActionSpace(session, &info, &handSpaces[row[2]]);
        }
        // Attaching comes last because it freezes the set: no action can be added to it after
        // this.
        XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
        attach.countActionSets = 1;
        attach.actionSets = &set;
        return XR_SUCCEEDED(xrAttachSessionActionSets(session, &attach));
    }

    // Counts handles that really exist, not the number of calls made, so a view or action space
    // that could not be created shows up as a difference from the reference.
    StartWork Work() const {
        StartWork work;
        for (const Chain* c : {&eye, &menu, &motion, &depth}) {
            if (c->handle == XR_NULL_HANDLE) continue;
            ++work.swapchains;
            work.images += int(c->images.size());
        }
        for (VkImageView v : views) work.views += v != VK_NULL_HANDLE;
        for (XrSpace s : handSpaces) work.action_spaces += s != XR_NULL_HANDLE;
        work.eyeWidth = eyeWidth;
        work.eyeHeight = eyeHeight;
        return work;
    }

    // Children go before what they were made from: views before the swapchains that own their
    // images, then spaces and the session. The OpenXR instance goes before the Vulkan device,
    // which the runtime may use until then, and the Vulkan instance is last.
    ~ByHand() {
        for (VkImageView v : views)
            if (v != VK_NULL_HANDLE) vkDestroyImageView(device, v, nullptr);
        for (Chain* c : {&eye, &menu, &motion, &depth})
            if (c->handle != XR_NULL_HANDLE) xrDestroySwapchain(c->handle);
        for (XrSpace s : handSpaces)
            if (s != XR_NULL_HANDLE) xrDestroySpace(s);
        // Destroying the set also destroys its actions, so they need no calls of their own.
        if (set != XR_NULL_HANDLE) xrDestroyActionSet(set);
        for (XrSpace s : {head, stage})
            if (s != XR_NULL_HANDLE) xrDestroySpace(s);
        if (session != XR_NULL_HANDLE) xrDestroySession(session);
        if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
        if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
        if (vkInstance != VK_NULL_HANDLE) vkDestroyInstance(vkInstance, nullptr);
    }
};

void BM_Start_byhand(benchmark::State& state) {
    const Reference& reference = TheReference();
    // The reference is made first, which also sets the environment. volkInitialize must then
    // succeed before vkGetInstanceProcAddr can be handed to the runtime.
    if (!reference.ok || volkInitialize() != VK_SUCCESS) {
        state.SkipWithError("the engine's VR start failed against the stand-in");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kStarts; ++i) {
            // Scoped to the loop body, so its destructor runs within the timed part and the stop
            // is measured as on the engine's side.
            ByHand run(reference);
            // The && chain stops at the first failed step, so no later step runs on null handles.
            const bool ok = run.Instance() && run.Vulkan() && run.Session() && run.ColourSwapchains() && run.Actions();
            if (!ok || !(run.Work() == reference.work)) {
                state.SkipWithError("the hand-written start failed or made something else");
                return;
            }
        }
    state.counters["views"] = reference.work.views;
    state.SetItemsProcessed(state.iterations() * kStarts);
}

// A fixed 3 iterations replaces the library's own search for a count, so both sides make the same
// 60 timed starts in each repetition.
BENCHMARK(BM_Start_quillmoor)->Name("Start/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Start_byhand)->Name("Start/byhand")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

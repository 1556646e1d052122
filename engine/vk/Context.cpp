// The Vulkan context's start-up, validation messages and shutdown.
#include "vk/Context.h"
#include "vk/LowLatency.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "vk/Compat.h"

#include <GLFW/glfw3.h>
#include <vk_mem_alloc.h>

#include "base/Log.h"
#include "platform/Platform.h"
#include "vk/Spirv.h"
#include "vk/Upscalers.h"

namespace kx::vk {
namespace {

using platform::EnvIs;

// Takes two calls: the first, with a null array, gives the count, and the second fills the array.
// Entries the second call doesn't fill stay zeroed, so they read as empty names and match nothing.
// It needs no instance, which is why CreateInstance can use it to decide what the instance is made
// with, but volk's loader entries must already be in place.
bool HasInstanceExtension(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> props(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, props.data());
    for (auto& p : props)
        if (std::strcmp(p.extensionName, name) == 0) return true;
    return false;
}

// Compares the text and not the pointer, since the same extension can come from GLFW, a Vulkan
// macro or another feature's list. The list keeps the bare pointer, so the string must outlive the
// create call that reads it.
void AddUnique(std::vector<const char*>& list, const char* name) {
    for (const char* n : list)
        if (std::strcmp(n, name) == 0) return;
    list.push_back(name);
}

// Every feature structure the start-up reads or enables, chained as the API version needs.
struct FeatureSet {
    // The initialisers here set sType and zero the rest. A driver skips structures it doesn't
    // know, so the flags of an unsupported extension stay false after a query and need no separate
    // test. For creation, the same zeroes mean that a feature is off until something sets it.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceShaderDrawParametersFeatures drawParams{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES};
    VkPhysicalDeviceScalarBlockLayoutFeatures scalar{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SCALAR_BLOCK_LAYOUT_FEATURES};
    VkPhysicalDeviceSeparateDepthStencilLayoutsFeatures sepDs{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SEPARATE_DEPTH_STENCIL_LAYOUTS_FEATURES};
    VkPhysicalDeviceDescriptorIndexingFeatures di{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    VkPhysicalDeviceMultiviewFeatures mv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES};
    VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures demote{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES};
    VkPhysicalDeviceDynamicRenderingFeatures dynRender{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eds{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceShaderFloat16Int8Features f16{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES};
    VkPhysicalDeviceMeshShaderFeaturesEXT mesh{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
    VkPhysicalDevicePresentIdFeaturesKHR presentId{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
    VkPhysicalDevicePresentWaitFeaturesKHR presentWaitF{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
    VkPhysicalDeviceFragmentShadingRateFeaturesKHR fsr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
    VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdm{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    VkPhysicalDeviceTimelineSemaphoreFeatures timeline{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
    AntiLagFeatures antiLag;

    // Chains the structures valid for `api` (all of them for a query).
    // For device creation `modern` names the modern-path features that are on (their
    // structures are chained only then); a query passes null and chains them all.
    void Chain(uint32_t api, const std::vector<void*>& extra, const bool* modern = nullptr, bool half = true) {
        std::vector<void*> list;
        // Vulkan forbids chaining the 1.1, 1.2 or 1.3 summary structures together with the
        // single-feature structures they absorbed. Each API level therefore picks one form or the
        // other, and FeatureRefs must make the same choice so that it reads the structure that was
        // really chained.
        if (api >= VK_API_VERSION_1_2) {
            list = {&v11, &v12};
            if (api >= VK_API_VERSION_1_3) list.push_back(&v13);
        } else {
            list = {&drawParams, &scalar, &sepDs, &mv};
            // At creation a structure may be chained only if its extension is enabled. A device
            // that goes without descriptor indexing must therefore leave this one out, even though
            // all its flags are false.
            if (!modern || modern[0]) list.push_back(&di);
            if (half) list.push_back(&f16);
        }
        // On 1.2 this block runs as well as the first branch above. The chain is then v11, v12,
        // demote and whichever of the last three apply, while 1.3 finds all but eds in v13 and
        // needs none of them.
        if (api < VK_API_VERSION_1_3) {
            list.push_back(&demote);
            if (!modern || modern[1]) list.push_back(&dynRender);
            if (!modern || modern[2]) list.push_back(&sync2);
            if (!modern || modern[3]) list.push_back(&eds);
        }
        for (void* p : extra) list.push_back(p);
        // Walks with a pointer to the last pNext slot, starting at f2. Each step also ends the
        // chain at the structure just added, so links left by an earlier call are cut. That lets
        // CreateDevice chain the same set again with fewer structures.
        void** next = &f2.pNext;
        for (void* p : list) {
            *next = p;
            next = reinterpret_cast<void**>(&static_cast<VkBaseOutStructure*>(p)->pNext);
            *next = nullptr;
        }
    }
};

// The order is a shared index: 0 descriptor indexing, 1 dynamic rendering, 2 synchronization2, 3
// dynamic cull mode. ModernExtensions, FeatureRefs::Modern, Chain's `modern` array and
// StartChoice::chosen_modern all use it, so a change here has to be made in each of them.
constexpr const char* kModernNames[4] = {"descriptor indexing", "dynamic rendering", "synchronization2",
                                         "dynamic cull mode"};

// Gives the extensions a modern feature needs at this API level; an empty list means the feature
// is core there. On 1.2, for example, feature 0 needs none while feature 2 still needs
// VK_KHR_synchronization2.
std::vector<const char*> ModernExtensions(int feature, uint32_t api) {
    const bool v11 = api < VK_API_VERSION_1_2, v13 = api >= VK_API_VERSION_1_3;
    switch (feature) {
    case 0: return v11 ? std::vector<const char*>{VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME} : std::vector<const char*>{};
    case 1:
        if (v13) return {};
        // Below 1.2 dynamic rendering depends on the depth-stencil resolve extension, which became
        // core in 1.2. Enabling the one without the other would make an invalid extension list.
        if (v11) return {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME};
        return {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME};
    case 2: return v13 ? std::vector<const char*>{} : std::vector<const char*>{VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME};
    default: return v13 ? std::vector<const char*>{} : std::vector<const char*>{VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME};
    }
}

// Without these a GPU is passed over, unlike the modern extensions, which have an older path. The
// list shrinks as versions absorb them: five names on 1.1, two on 1.2 and the swapchain alone on
// 1.3. On 1.1 the separate depth-stencil layouts depend on render pass 2, so those two belong
// together.
std::vector<const char*> RequiredExtensions(uint32_t api) {
    if (api < VK_API_VERSION_1_2)
        return {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_EXT_SCALAR_BLOCK_LAYOUT_EXTENSION_NAME,
                VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME, VK_KHR_SEPARATE_DEPTH_STENCIL_LAYOUTS_EXTENSION_NAME,
                VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME};
    if (api < VK_API_VERSION_1_3)
        return {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME};
    return {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
}

// Pointers to the flags of one feature set, by the API version's structure.
struct FeatureRefs {
    // These point into the FeatureSet given to the constructor, so that set must outlive this
    // object and must not move. The same pointers serve to read what a GPU offers and to switch
    // features on for creation.
    VkBool32 *scalar, *sepDs, *demote, *rtArray, *partBound, *sampledUab, *unusedPending, *variableCount,
        *nonUniform, *diCore, *dynRender, *sync2, *eds;
    explicit FeatureRefs(FeatureSet& f, uint32_t api) {
        const bool core12 = api >= VK_API_VERSION_1_2, core13 = api >= VK_API_VERSION_1_3;
        scalar = core12 ? &f.v12.scalarBlockLayout : &f.scalar.scalarBlockLayout;
        sepDs = core12 ? &f.v12.separateDepthStencilLayouts : &f.sepDs.separateDepthStencilLayouts;
        demote = core13 ? &f.v13.shaderDemoteToHelperInvocation : &f.demote.shaderDemoteToHelperInvocation;
        rtArray = core12 ? &f.v12.runtimeDescriptorArray : &f.di.runtimeDescriptorArray;
        partBound = core12 ? &f.v12.descriptorBindingPartiallyBound : &f.di.descriptorBindingPartiallyBound;
        sampledUab = core12 ? &f.v12.descriptorBindingSampledImageUpdateAfterBind
                            : &f.di.descriptorBindingSampledImageUpdateAfterBind;
        unusedPending = core12 ? &f.v12.descriptorBindingUpdateUnusedWhilePending
                               : &f.di.descriptorBindingUpdateUnusedWhilePending;
        variableCount = core12 ? &f.v12.descriptorBindingVariableDescriptorCount
                               : &f.di.descriptorBindingVariableDescriptorCount;
        nonUniform = core12 ? &f.v12.shaderSampledImageArrayNonUniformIndexing
                            : &f.di.shaderSampledImageArrayNonUniformIndexing;
        // Only the 1.2 structure has the overall descriptorIndexing flag; the extension's own
        // structure has none. The pointer is null below 1.2 and Modern leaves it out.
        diCore = core12 ? &f.v12.descriptorIndexing : nullptr;
        dynRender = core13 ? &f.v13.dynamicRendering : &f.dynRender.dynamicRendering;
        sync2 = core13 ? &f.v13.synchronization2 : &f.sync2.synchronization2;
        // Null on 1.3, where dynamic cull mode and front face are core and have no flag to test.
        // Modern then returns an empty list, so nothing can switch feature 3 off there and nothing
        // needs enabling.
        eds = core13 ? nullptr : &f.eds.extendedDynamicState;
    }
    // All the flags listed for a feature have to be on for it to count as present.
    // ChoosePhysicalDevice drops the feature at the first false one, and ChooseDeviceFeatures sets
    // the whole list.
    std::vector<VkBool32*> Modern(int feature) const {
        switch (feature) {
        case 0: {
            std::vector<VkBool32*> v{rtArray, partBound, sampledUab, unusedPending, variableCount, nonUniform};
            if (diCore) v.push_back(diCore);
            return v;
        }
        case 1: return {dynRender};
        case 2: return {sync2};
        default: return eds ? std::vector<VkBool32*>{eds} : std::vector<VkBool32*>{};
        }
    }
};

// Guards the message counts in ValidationMessage, because the layer calls back on whichever thread
// made the Vulkan call.
std::mutex gValidationLock;

// With frame generation's extra queues, a device wait first lets the swapchain provider in use
// finish its presents. Installed once per process over volk's entry.
PFN_vkDeviceWaitIdle gDriverDeviceWaitIdle = nullptr;
// The context whose provider must finish its presents before a device wait. LoadDeviceFunctions
// sets it when three graphics queues were made, and Shutdown clears it only if it still names the
// context being shut down.
Context* gWaitOwner = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL DeviceWaitIdleWithProvider(VkDevice device) {
    // Both tests matter: the owner is null after its shutdown, and an owner may be running without
    // a provider. In either case the wait goes straight to the driver.
    if (gWaitOwner && gWaitOwner->providerInUse) gWaitOwner->providerInUse->FinishPresents();
    return gDriverDeviceWaitIdle(device);
}

// What the device was made from: the surface, the debug messenger and the instance.
void DestroyInstance(Context& c) {
    // The order is fixed by Vulkan: the surface and the messenger are children of the instance and
    // must go first. Clearing the handles makes a later call skip what is already gone, and a null
    // physicalDevice lets the next start tell whether it found a GPU.
    c.DestroySurface();
    if (c.debugMessenger) vkDestroyDebugUtilsMessengerEXT(c.instance, c.debugMessenger, nullptr);
    if (c.instance) vkDestroyInstance(c.instance, nullptr);
    c.debugMessenger = VK_NULL_HANDLE;
    c.instance = VK_NULL_HANDLE;
    c.physicalDevice = VK_NULL_HANDLE;
}

} // namespace

namespace {

// The extension lists of the GPUs asked about since the last start: the loader's answer walks
// every layer, and a start asks some forty times.
struct DeviceExtensions {
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    std::vector<VkExtensionProperties> list;
};
// Guards the list below, including the references handed out from it.
std::mutex g_deviceExtensionsMutex;
std::vector<DeviceExtensions> g_deviceExtensions;

// The caller must hold g_deviceExtensionsMutex and keep it while using the result. The reference
// points into a vector that another GPU's first lookup can reallocate and ForgetDeviceExtensions
// can empty.
const std::vector<VkExtensionProperties>& ListedDeviceExtensions(VkPhysicalDevice gpu) {
    for (const DeviceExtensions& d : g_deviceExtensions)
        if (d.gpu == gpu) return d.list;
    DeviceExtensions read{gpu, {}};
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, nullptr);
    read.list.resize(n);
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, read.list.data());
    // The second call writes back how many entries it filled, so the list is trimmed to that. An
    // empty answer is kept as well, and the GPU then has no extensions until the lists are
    // forgotten.
    read.list.resize(n);
    g_deviceExtensions.push_back(std::move(read));
    return g_deviceExtensions.back().list;
}

} // namespace

void ForgetDeviceExtensions() {
    std::lock_guard<std::mutex> lock(g_deviceExtensionsMutex);
    g_deviceExtensions.clear();
}

// The lock covers the whole search and not just the lookup, since the list being walked lives in
// the shared cache. The first question about a GPU pays for the enumeration and later ones only
// compare names.
bool HasDeviceExtension(VkPhysicalDevice gpu, const char* name) {
    std::lock_guard<std::mutex> lock(g_deviceExtensionsMutex);
    for (const VkExtensionProperties& p : ListedDeviceExtensions(gpu))
        if (std::strcmp(p.extensionName, name) == 0) return true;
    return false;
}

// Anything but VK_SUCCESS counts as a failure, including the positive status codes such as
// VK_INCOMPLETE (5). Calls that may return those need their own handling.
bool Check(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return true;
    Log(LogLevel::Error, "Vulkan: %s failed (%d)", what, int(result));
    return false;
}

std::string VendorName(uint32_t vendorId) {
    switch (vendorId) {
    case 0x1002: return "AMD";
    case 0x10DE: return "NVIDIA Corporation";
    case 0x8086: return "Intel";
    default: return "Unknown";
    }
}

VKAPI_ATTR VkBool32 VKAPI_CALL ValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    uint64_t count;
    {
        // The lock is held for the count alone and released before logging. The map is keyed by
        // the message id, so repeats of one message don't hide another; messages without data
        // share id 0.
        std::lock_guard<std::mutex> lock(gValidationLock);
        static std::map<int32_t, uint64_t> counts;
        count = ++counts[data ? data->messageIdNumber : 0];
    }
    // Thins out a message that repeats every frame: it is logged the 1st, 100th, 200th time and so
    // on, and 250 repeats make three lines.
    if (count == 1 || count % 100 == 0) {
        const char* text = data && data->pMessage ? data->pMessage : "";
        Log(severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? LogLevel::Error : LogLevel::Warn, "Vulkan validation: %s", text);
    }
    // VK_FALSE lets the call that triggered the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

Context::~Context() {
    // Destroying a std::thread that is still joinable ends the program, so the saver is waited for
    // even when Shutdown wasn't called.
    if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
}

// What the start-up's steps hand on to each other: the device's choices and feature chains.
// Never copied: the feature chains point into themselves.
struct Context::StartChoice {
    // Filled by ChoosePhysicalDevice for the winning GPU, in the order of kModernNames.
    // ReadDeviceFacts copies it to the context's flags, and Chain reads it as its `modern`
    // argument.
    bool chosen_modern[4] = {};                // descriptor indexing, dynamic rendering, sync2, cull mode
    FeatureSet offered;                      // what the chosen GPU offers
    FeatureSet enabled;                      // what the device is made with
    std::vector<const char*> device_extensions;
    // Holds pointers to members of `enabled` above, added only when the matching extension is
    // added too. CreateDevice hands them to Chain as the extra structures.
    std::vector<void*> optional_enabled;     // feature structures of optional extensions
    std::vector<VkQueueFamilyProperties> families;
    uint32_t graphics_queues = 1;
    std::vector<VkDeviceQueueCreateInfo> queues;
    // One priority for each of up to three graphics queues. The queue descriptions in `queues`
    // point at this array, so this object has to live until the device is created.
    float priorities[3] = {1.0f, 1.0f, 1.0f};
};

// Each step relies on the ones before it: the surface must exist before GPUs are judged by whether
// they can present to it, the facts before the features, and the features before the device. When
// a step fails, what was already made stays in the context until Shutdown releases it.
bool Context::Init(GLFWwindow* win, bool vsyncOn, VrRuntime* vr) {
    window = win;
    vsync = vsyncOn;
    vr_ = vr;
    // Another instance's GPU handles may come again with other extensions.
    ForgetDeviceExtensions();
    // The loader: the system's Vulkan library, opened at run time.
    if (!volkReady_) {
        if (volkInitialize() != VK_SUCCESS) return Check(VK_ERROR_INITIALIZATION_FAILED, "loading vulkan-1.dll");
        volkReady_ = true;
    }
    // Streamline's interposer, when it runs, stands between the engine and the loader; under VR
    // the system's loader always does, and XeSS stays out.
    if (!vr_) {
        if (PFN_vkGetInstanceProcAddr interposer = Dlss::Get().Start()) volkInitializeCustom(interposer);
        LoadXess();
    }
    if (!CreateInstance() || !CreateSurface()) return false;
    // Lives on the stack for the rest of the start. Nothing that outlasts this function may keep a
    // pointer into it.
    StartChoice choice;
    if (!ChoosePhysicalDevice(choice)) return false;
    ReadDeviceFacts(choice);
    ChooseDeviceFeatures(choice);
    ChooseOptionalExtensions(choice);
    ChooseQueues(choice);
    if (!CreateDevice(choice)) return false;
    LoadDeviceFunctions(choice);
    GetQueues(choice);
    if (!CreateAllocator()) return false;
    Dlss::Get().SetDevice(instance, physicalDevice, device, allocator);
    LoadPipelineCache();
    if (!CreateFrameObjects(choice)) return false;
    // The flag makes sure that this context acquires glslang once however often it starts, and
    // that Shutdown releases it just once.
    if (!glslangAcquired_) {
        AcquireGlslang();
        glslangAcquired_ = true;
    }
    if (!CreateSwapchain()) return false;
    // The first version is the one in use after any cap, and the second is the one the GPU
    // reports. With KX_VK_API=1.1 on a 1.3 GPU the line reads "Vulkan 1.1 ... driver 1.3".
    Log(LogLevel::Info, "Vulkan %u.%u on %s (driver %u.%u; variable rate shading: %s, ray queries: %s, multiview: %s, textures: %s%s)",
        VK_API_VERSION_MAJOR(apiVersion), VK_API_VERSION_MINOR(apiVersion), gpuName.c_str(),
        VK_API_VERSION_MAJOR(properties.apiVersion), VK_API_VERSION_MINOR(properties.apiVersion),
        shadingRate ? "yes" : "no", rayQueries ? "yes" : "no", multiview ? "yes" : "no", bcTextures ? "BC " : "",
        astcTextures ? "ASTC" : "");
    return true;
}

// The instance with its extensions, the validation layer when asked for, and its messenger.
bool Context::CreateInstance() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Quillmoor";
    app.pEngineName = "Quillmoor";
    // This is the highest version the program will use, not a demand. GPUs below 1.3 are still
    // listed, and ChoosePhysicalDevice settles the version for each one.
    app.apiVersion = VK_API_VERSION_1_3;
    // Headless surface or the window's.
    const char* headlessEnv = std::getenv("KX_VK_HEADLESS");
    // Any value other than "0" turns this on, unlike the EnvIs switches, which wait for one exact
    // value.
    headless = headlessEnv && std::strcmp(headlessEnv, "0") != 0;
    if (headless && !HasInstanceExtension(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME)) {
        Log(LogLevel::Warn, "KX_VK_HEADLESS=1, but this Vulkan driver has no %s: drawing to the window instead",
            VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME);
        headless = false;
    }
    std::vector<const char*> instanceExts;
    if (headless) {
        instanceExts = {VK_KHR_SURFACE_EXTENSION_NAME, VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME};
    } else {
        uint32_t n = 0;
        const char** glfwExts = glfwGetRequiredInstanceExtensions(&n);
        // GLFW returns null when it can't provide the extensions a window surface needs. The loop
        // then adds nothing, and the start fails later at the surface instead of reading through a
        // null pointer.
        for (uint32_t i = 0; glfwExts && i < n; ++i) AddUnique(instanceExts, glfwExts[i]);
    }
    // Validation.
    const bool validationGpu = EnvIs("KX_VK_VALIDATION", "gpu");
    // "gpu" implies validation, so the two values are alternatives: "gpu" turns on the
    // GPU-assisted checks and "1" the synchronization checks, but no value gives both.
    const bool validationWanted = validationGpu || EnvIs("KX_VK_VALIDATION", "1");
    bool validation = false;
    std::vector<const char*> layers;
    VkValidationFeaturesEXT validationFeatures{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    VkValidationFeatureEnableEXT enables[2];
    if (validationWanted) {
        uint32_t n = 0;
        vkEnumerateInstanceLayerProperties(&n, nullptr);
        std::vector<VkLayerProperties> props(n);
        vkEnumerateInstanceLayerProperties(&n, props.data());
        for (auto& p : props)
            if (std::strcmp(p.layerName, "VK_LAYER_KHRONOS_validation") == 0) validation = true;
        if (!validation) {
            Log(LogLevel::Warn, "KX_VK_VALIDATION=1, but the validation layer isn't installed (set VK_LAYER_PATH)");
        } else {
            layers.push_back("VK_LAYER_KHRONOS_validation");
            // The messenger created after the instance needs this extension. It is requested only
            // once the layer has been found, so a machine without the layer starts as it would
            // without validation.
            AddUnique(instanceExts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            if (validationGpu) {
                enables[0] = VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT;
                enables[1] = VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_RESERVE_BINDING_SLOT_EXT;
                validationFeatures.enabledValidationFeatureCount = 2;
            } else {
                enables[0] = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
                validationFeatures.enabledValidationFeatureCount = 1;
            }
            validationFeatures.pEnabledValidationFeatures = enables;
            Log(LogLevel::Info, "Vulkan validation on (%s)",
                validationGpu ? "GPU-assisted shader checks" : "with synchronization checks");
        }
    }
    if (!vr_) XessInstanceExtensions(instanceExts);
    // HDR colour spaces, on the desktop only.
    if (!vr_ && HasInstanceExtension(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        colorSpaceExt = true;
        AddUnique(instanceExts, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // The validation structure is chained only when the layer is loaded. It and the `enables`
    // array it points to are locals of this function, which is enough because instance creation
    // reads them during the call.
    ici.pNext = validation ? &validationFeatures : nullptr;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = uint32_t(instanceExts.size());
    ici.ppEnabledExtensionNames = instanceExts.data();
    ici.enabledLayerCount = uint32_t(layers.size());
    ici.ppEnabledLayerNames = layers.data();
    // Taken just before the instance is made, so that PinDriverModules has the earlier state to
    // compare with; taken any later, it would already include what instance creation loads.
    const std::vector<std::string> modulesBefore = LoadedModules();
    const VkResult made = vr_ ? vr_->CreateVulkanInstance(&ici, &instance) : vkCreateInstance(&ici, nullptr, &instance);
    if (!Check(made, "vkCreateInstance")) {
        instance = VK_NULL_HANDLE;
        return false;
    }
    PinDriverModules(modulesBefore);
    // Until this runs, volk's instance-level entries aren't loaded. The messenger, the surface and
    // all the GPU queries below depend on it.
    volkLoadInstance(instance);
    if (validation) {
        VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mci.pfnUserCallback = ValidationMessage;
        vkCreateDebugUtilsMessengerEXT(instance, &mci, nullptr, &debugMessenger);
    }
    return true;
}

bool Context::CreateSurface() {
    if (headless) {
        VkHeadlessSurfaceCreateInfoEXT hci{VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};
        if (!Check(vkCreateHeadlessSurfaceEXT(instance, &hci, nullptr, &surface), "creating the headless surface"))
            return false;
        Log(LogLevel::Info, "Vulkan: KX_VK_HEADLESS=1, drawing to a headless surface (nothing is shown)");
    } else {
        // Starting with neither a window nor headless mode is reported as an ordinary
        // initialisation failure, so the caller sees the same false return and the log names the
        // step.
        VkResult r = window ? CreateWindowSurface() : VK_ERROR_INITIALIZATION_FAILED;
        if (!Check(r, "creating the window surface")) {
            surface = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// The GPU: the best one (discrete over others) with Vulkan 1.1, the renderer's extensions and
// features, and a graphics queue that can show the surface.
bool Context::ChoosePhysicalDevice(StartChoice& choice) {
    // The cap limits which API level the engine uses even on a newer GPU, so the older paths can
    // be run on it. KX_VK_LEGACY=1 overrides KX_VK_API, caps at 1.1 and also turns off all four
    // modern features, whatever the GPU supports.
    uint32_t cap = VK_API_VERSION_1_3;
    if (EnvIs("KX_VK_API", "1.1")) cap = VK_API_VERSION_1_1;
    else if (EnvIs("KX_VK_API", "1.2")) cap = VK_API_VERSION_1_2;
    const bool legacy = EnvIs("KX_VK_LEGACY", "1");
    if (legacy) cap = VK_API_VERSION_1_1;
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> gpus(count);
    vkEnumeratePhysicalDevices(instance, &count, gpus.data());
    // The GPU the VR runtime names is the only candidate.
    if (VkPhysicalDevice named = vr_ ? vr_->VulkanPhysicalDevice(instance) : VK_NULL_HANDLE) gpus = {named};
    int bestScore = 0;
    for (VkPhysicalDevice gpu : gpus) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(gpu, &p);
        // Rebuilds the version with variant and patch 0, so it compares cleanly with the
        // VK_API_VERSION constants. A GPU reporting 1.2.198 becomes 1.2.0, and with a cap of 1.3
        // the result is exactly VK_API_VERSION_1_2.
        const uint32_t own = VK_MAKE_API_VERSION(0, VK_API_VERSION_MAJOR(p.apiVersion), VK_API_VERSION_MINOR(p.apiVersion), 0);
        const uint32_t api = std::min(cap, own);
        if (api < VK_API_VERSION_1_1) continue;
        std::string lacks;
        for (const char* e : RequiredExtensions(api))
            if (!HasDeviceExtension(gpu, e)) lacks += std::string(" ") + e;
        bool modern[4];
        // A missing modern extension only clears its own flag, whereas a missing required one ends
        // up in `lacks` and rules the GPU out.
        for (int f = 0; f < 4; ++f) {
            modern[f] = !legacy;
            for (const char* e : ModernExtensions(f, api))
                if (!HasDeviceExtension(gpu, e)) modern[f] = false;
        }
        if (!lacks.empty()) {
            Log(LogLevel::Warn, "Vulkan: %s can't run the renderer: it lacks%s", p.deviceName, lacks.c_str());
            continue;
        }
        FeatureSet offered;
        // Passes no `modern` array, so all the feature structures for this API level are queried.
        // The answers for features whose extension is missing stay false.
        offered.Chain(api, {}, nullptr, HasDeviceExtension(gpu, VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME));
        vkGetPhysicalDeviceFeatures2(gpu, &offered.f2);
        FeatureRefs refs(offered, api);
        const std::pair<const char*, VkBool32> required[] = {
            {"samplerAnisotropy", offered.f2.features.samplerAnisotropy},
            {"depthClamp", offered.f2.features.depthClamp},
            {"independentBlend", offered.f2.features.independentBlend},
            {"scalarBlockLayout", *refs.scalar},
            {"separateDepthStencilLayouts", *refs.sepDs},
            {"shaderDemoteToHelperInvocation", *refs.demote}};
        for (auto& [name, on] : required)
            if (!on) lacks += std::string(" ") + name;
        // An extension may be listed while its features are off, so the flags have the last word.
        // A single false flag, such as runtimeDescriptorArray, sends the whole of feature 0 to the
        // older path.
        for (int f = 0; f < 4; ++f)
            for (VkBool32* b : refs.Modern(f))
                if (!*b) modern[f] = false;
        if (!lacks.empty()) {
            Log(LogLevel::Warn, "Vulkan: %s can't run the renderer: it lacks%s", p.deviceName, lacks.c_str());
            continue;
        }
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(gpu, &nf, nullptr);
        std::vector<VkQueueFamilyProperties> families(nf);
        vkGetPhysicalDeviceQueueFamilyProperties(gpu, &nf, families.data());
        int family = -1;
        // Takes the first family that has graphics and can present, so one queue can serve both
        // and images need no change of owner between them. -1 means that none was found, and the
        // GPU is skipped.
        for (uint32_t i = 0; i < nf && family < 0; ++i) {
            VkBool32 present = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &present);
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) family = int(i);
        }
        if (family < 0) continue;
        const int score = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
        // Only a strictly better score replaces the choice, so among equals the first one listed
        // wins. An integrated GPU (1) followed by two discrete ones (2, 2) gives the first
        // discrete one.
        if (score <= bestScore) continue;
        bestScore = score;
        physicalDevice = gpu;
        // These are written together so that the family, version and modern flags belong to the
        // same GPU. A later candidate that is rejected never reaches this point and can't disturb
        // them.
        graphicsFamily = uint32_t(family);
        apiVersion = api;
        for (int f = 0; f < 4; ++f) choice.chosen_modern[f] = modern[f];
    }
    if (!physicalDevice) {
        Log(LogLevel::Error, "Vulkan: no GPU with Vulkan 1.1 and the renderer's features that can show the window");
        return false;
    }
    return true;
}

// The chosen GPU's name, driver, paths, limits and the features that decide the renderer's paths.
void Context::ReadDeviceFacts(StartChoice& choice) {
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    gpuName = properties.deviceName;
    driver = "driver " + std::to_string(properties.driverVersion);
    // The driver's own name and version text are core from 1.2. Below that, the raw driverVersion
    // number is kept, since each vendor packs it differently.
    if (apiVersion >= VK_API_VERSION_1_2) {
        VkPhysicalDeviceDriverProperties dp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &dp};
        vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
        driver = std::string(dp.driverName) + " " + dp.driverInfo;
    }
    std::string without;
    for (int f = 0; f < 4; ++f)
        if (!choice.chosen_modern[f]) without += (without.empty() ? "" : ", ") + std::string(kModernNames[f]);
    if (!without.empty())
        Log(LogLevel::Info, "Vulkan: %s goes without %s (the older path)", gpuName.c_str(), without.c_str());
    descriptorIndexing = choice.chosen_modern[0];
    dynamicRendering = choice.chosen_modern[1];
    synchronization2 = choice.chosen_modern[2];
    dynamicCullMode = choice.chosen_modern[3];
    vendorId = properties.vendorID;
    // Caps the filtering at 8 samples: a GPU that allows 16 uses 8, and one that allows 4 uses 4.
    anisotropy = std::min(properties.limits.maxSamplerAnisotropy, 8.0f);
    // A render pass uses colour and depth at the same sample count, so only counts that both
    // support remain. Colour counts 1, 2, 4 and 8 (mask 15) with depth counts 1 and 4 (mask 5)
    // leave mask 5.
    sampleCounts = properties.limits.framebufferColorSampleCounts & properties.limits.framebufferDepthSampleCounts;
    FeatureSet& offered = choice.offered;
    std::vector<void*> optionalQuery;
    const std::pair<const char*, void*> optionalStructs[] = {
        {VK_EXT_MESH_SHADER_EXTENSION_NAME, &offered.mesh},
        {VK_KHR_PRESENT_ID_EXTENSION_NAME, &offered.presentId},
        {VK_KHR_PRESENT_WAIT_EXTENSION_NAME, &offered.presentWaitF},
        {kAmdAntiLagExtension, &offered.antiLag},
        {VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME, &offered.fsr},
        {VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME, &offered.fdm},
        {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, &offered.as},
        {VK_KHR_RAY_QUERY_EXTENSION_NAME, &offered.rq}};
    // The optional structures are queried only where the extension is listed; the rest stay
    // zeroed. The Choose functions below can therefore test these flags on any GPU.
    for (auto& [ext, ptr] : optionalStructs)
        if (HasDeviceExtension(physicalDevice, ext)) optionalQuery.push_back(ptr);
    offered.Chain(apiVersion, optionalQuery, nullptr,
                  HasDeviceExtension(physicalDevice, VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME));
    vkGetPhysicalDeviceFeatures2(physicalDevice, &offered.f2);
    // Makes a capable GPU behave as if it lacked clip distances, multi-draw indirect and fragment
    // stores. Losing countedDraws takes mesh shaders away as well, since ChooseMeshShaders asks
    // for it.
    const bool likeMali = EnvIs("KX_VK_LIKE_MALI", "1");
    const VkPhysicalDeviceFeatures& core = offered.f2.features;
    bcTextures = core.textureCompressionBC;
    astcTextures = core.textureCompressionASTC_LDR;
    clipDistances = core.shaderClipDistance && !likeMali;
    countedDraws = core.multiDrawIndirect && !likeMali;
    fragmentStores = core.fragmentStoresAndAtomics && !likeMali;
    if (apiVersion >= VK_API_VERSION_1_1) {
        VkPhysicalDeviceSubgroupProperties subgroups{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
        VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &subgroups};
        vkGetPhysicalDeviceProperties2(physicalDevice, &properties2);
        // An operation counts only when subgroups work in fragment shaders at all, because the
        // operations mask says nothing about the stage. Ballots also need the basic operations,
        // while votes are tested alone.
        const bool inFragments = subgroups.supportedStages & VK_SHADER_STAGE_FRAGMENT_BIT;
        fragmentVotes = inFragments && (subgroups.supportedOperations & VK_SUBGROUP_FEATURE_VOTE_BIT);
        fragmentBallots = inFragments && (subgroups.supportedOperations & VK_SUBGROUP_FEATURE_BASIC_BIT) &&
                          (subgroups.supportedOperations & VK_SUBGROUP_FEATURE_BALLOT_BIT);
    }
    // Multi-draw alone isn't enough: the draw count has to come from a GPU buffer too. From 1.2
    // that is a feature flag, and below it the presence of the extension decides.
    if (countedDraws)
        countedDraws = apiVersion >= VK_API_VERSION_1_2 ? bool(offered.v12.drawIndirectCount)
                                                       : HasDeviceExtension(physicalDevice, VK_KHR_DRAW_INDIRECT_COUNT_EXTENSION_NAME);
    if (!clipDistances) Log(LogLevel::Info, "Vulkan: %s goes without clip distances", gpuName.c_str());
    if (!countedDraws)
        Log(LogLevel::Info, "Vulkan: %s goes without draws counted on the GPU: no virtual geometry", gpuName.c_str());
}

// The creation chain with what is enabled, and the required and modern-path extensions.
void Context::ChooseDeviceFeatures(StartChoice& choice) {
    const FeatureSet& offered = choice.offered;
    FeatureSet& enabled = choice.enabled;
    // `on` points into the enabled set, so the writes through it land in whichever structures
    // Chain will link for this API version.
    FeatureRefs on(enabled, apiVersion);
    VkPhysicalDeviceFeatures& ef = enabled.f2.features;
    // These need no test against `offered`, because ChoosePhysicalDevice rejected any GPU that
    // lacks one of them. The optional features further down copy the offered value or an already
    // tested flag, as enabling one the GPU lacks makes device creation fail.
    ef.samplerAnisotropy = ef.depthClamp = ef.independentBlend = VK_TRUE;
    *on.scalar = *on.sepDs = *on.demote = VK_TRUE;
    // SPIR-V 1.6 gives compute shaders their group size by LocalSizeId, which needs maintenance4
    // (part of every Vulkan 1.3 device).
    if (apiVersion >= VK_API_VERSION_1_3) enabled.v13.maintenance4 = offered.v13.maintenance4;
    if (apiVersion < VK_API_VERSION_1_2) enabled.drawParams.shaderDrawParameters = offered.drawParams.shaderDrawParameters;
    else enabled.v11.shaderDrawParameters = offered.v11.shaderDrawParameters;
    for (int f = 0; f < 4; ++f)
        if (choice.chosen_modern[f])
            for (VkBool32* b : on.Modern(f)) *b = VK_TRUE;
    const bool mvOffered = apiVersion >= VK_API_VERSION_1_2 ? offered.v11.multiview : offered.mv.multiview;
    multiview = mvOffered && !EnvIs("KX_MULTIVIEW", "0");
    // The conditional yields the member itself and not a copy, so the assignment reaches the
    // structure that will be chained: v11 from 1.2 on, and mv on 1.1.
    if (multiview) (apiVersion >= VK_API_VERSION_1_2 ? enabled.v11.multiview : enabled.mv.multiview) = VK_TRUE;
    ef.textureCompressionBC = bcTextures;
    ef.textureCompressionASTC_LDR = astcTextures;
    ef.shaderClipDistance = clipDistances;
    // Follows countedDraws and not the GPU's raw flag, so multi-draw stays off where the count
    // can't come from the GPU.
    ef.multiDrawIndirect = countedDraws;
    if (countedDraws && apiVersion >= VK_API_VERSION_1_2) enabled.v12.drawIndirectCount = VK_TRUE;
    ef.fragmentStoresAndAtomics = fragmentStores;
    std::vector<const char*>& deviceExts = choice.device_extensions;
    deviceExts = RequiredExtensions(apiVersion);
    if (countedDraws && apiVersion < VK_API_VERSION_1_2) deviceExts.push_back(VK_KHR_DRAW_INDIRECT_COUNT_EXTENSION_NAME);
    // The flag is used again in CreateAllocator. The allocator may be told to use the budget
    // extension only if the device was created with it.
    if (HasDeviceExtension(physicalDevice, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
        memoryBudget = true;
        deviceExts.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    }
    // Half floats, when asked for.
    if (EnvIs("KX_HALF", "1")) {
        // From 1.2 the flag sits in v12 and needs no extension. On 1.1, halfFloats also decides
        // whether CreateDevice chains f16, so the extension and its structure come and go
        // together.
        if (apiVersion >= VK_API_VERSION_1_2) {
            halfFloats = offered.v12.shaderFloat16;
            enabled.v12.shaderFloat16 = halfFloats;
        } else if (HasDeviceExtension(physicalDevice, VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME)) {
            halfFloats = offered.f16.shaderFloat16;
            enabled.f16.shaderFloat16 = halfFloats;
            if (halfFloats) deviceExts.push_back(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
        }
    }
    // Runs after RequiredExtensions has filled the list and merges into it by name, since Vulkan
    // doesn't want an extension enabled twice.
    for (int f = 0; f < 4; ++f)
        if (choice.chosen_modern[f])
            for (const char* e : ModernExtensions(f, apiVersion)) AddUnique(deviceExts, e);
}

// Ray queries (with the scratch alignment they need) where the GPU has all three extensions and
// KX_RT_HARDWARE isn't "0".
void Context::ChooseRayQueries(StartChoice& choice) {
    const FeatureSet& offered = choice.offered;
    // Only decides and records; CreateDevice adds the extensions and structures itself, so that
    // its second attempt can leave them out. The version test comes first because the v12 flags
    // are filled in only from 1.2 on.
    rayQueries = apiVersion >= VK_API_VERSION_1_2 && !EnvIs("KX_RT_HARDWARE", "0") &&
                 HasDeviceExtension(physicalDevice, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                 HasDeviceExtension(physicalDevice, VK_KHR_RAY_QUERY_EXTENSION_NAME) &&
                 HasDeviceExtension(physicalDevice, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) &&
                 offered.as.accelerationStructure && offered.rq.rayQuery && offered.v12.bufferDeviceAddress;
    if (!rayQueries) return;
    VkPhysicalDeviceAccelerationStructurePropertiesKHR asp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &asp};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    // The alignment is at least 1, so rounding an offset up to it can't divide by zero.
    scratchAlignment = asp.minAccelerationStructureScratchOffsetAlignment ? asp.minAccelerationStructureScratchOffsetAlignment : 1;
}

// Attachment shading rate (needs dynamic rendering), where a 16-texel attachment fits.
void Context::ChooseShadingRate(StartChoice& choice) {
    const FeatureSet& offered = choice.offered;
    if (!dynamicRendering || !HasDeviceExtension(physicalDevice, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME) ||
        !offered.fsr.pipelineFragmentShadingRate || !offered.fsr.attachmentFragmentShadingRate)
        return;
    VkPhysicalDeviceFragmentShadingRatePropertiesKHR sp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &sp};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    const VkExtent2D mn = sp.minFragmentShadingRateAttachmentTexelSize, mx = sp.maxFragmentShadingRateAttachmentTexelSize;
    // The smallest allowed size must not exceed 16 and the largest must not fall below it, in both
    // directions. A range from 8x8 to 16x16 passes, while a GPU fixed at 8x8 fails and runs
    // without shading rate.
    if (mn.width <= 16 && mn.height <= 16 && mx.width >= 16 && mx.height >= 16) {
        shadingRate = true;
        choice.device_extensions.push_back(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME);
        choice.enabled.fsr.pipelineFragmentShadingRate = choice.enabled.fsr.attachmentFragmentShadingRate = VK_TRUE;
        choice.optional_enabled.push_back(&choice.enabled.fsr);
    }
}

// The fragment density map is for headsets (or KX_FAKE_STEREO=1) without dynamic rendering.
void Context::ChooseDensityMap(StartChoice& choice) {
    const FeatureSet& offered = choice.offered;
    // Shading rate needs dynamic rendering and this needs its absence, so at most one of the two
    // is ever on. KX_FOVEATION=0 turns off only this one.
    if (!(vr_ || EnvIs("KX_FAKE_STEREO", "1")) || dynamicRendering || EnvIs("KX_FOVEATION", "0") ||
        !HasDeviceExtension(physicalDevice, VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME))
        return;
    VkPhysicalDeviceFragmentDensityMapPropertiesEXT dp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &dp};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    const bool usable = offered.fdm.fragmentDensityMap && offered.fdm.fragmentDensityMapNonSubsampledImages;
    Log(LogLevel::Info, "Vulkan: fragment density map %s (texels %ux%u to %ux%u)", usable ? "on" : "unusable",
        dp.minFragmentDensityTexelSize.width, dp.minFragmentDensityTexelSize.height,
        dp.maxFragmentDensityTexelSize.width, dp.maxFragmentDensityTexelSize.height);
    // Stored whether or not the map is usable, so densityMap and not a nonzero size tells whether
    // the feature is on.
    densityTexelSize[0] = dp.minFragmentDensityTexelSize.width;
    densityTexelSize[1] = dp.minFragmentDensityTexelSize.height;
    if (usable) {
        densityMap = true;
        choice.device_extensions.push_back(VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME);
        choice.enabled.fdm.fragmentDensityMap = choice.enabled.fdm.fragmentDensityMapNonSubsampledImages = VK_TRUE;
        choice.optional_enabled.push_back(&choice.enabled.fdm);
    }
}

// Mesh shaders, with counted draws and unless KX_MESH_SHADER is "0", where the GPU's limits hold
// the engine's meshlets.
void Context::ChooseMeshShaders(StartChoice& choice) {
    if (!countedDraws || EnvIs("KX_MESH_SHADER", "0") || !HasDeviceExtension(physicalDevice, VK_EXT_MESH_SHADER_EXTENSION_NAME) ||
        !choice.offered.mesh.meshShader)
        return;
    VkPhysicalDeviceMeshShaderPropertiesEXT mp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &mp};
    vkGetPhysicalDeviceProperties2(physicalDevice, &p2);
    // All three limits have to hold: 64 vertices and 124 triangles out of one meshlet, and 32
    // invocations in a workgroup. A GPU that allows 128 vertices but only 64 primitives stays with
    // the other path.
    if (mp.maxMeshOutputVertices >= 64 && mp.maxMeshOutputPrimitives >= 124 && mp.maxMeshWorkGroupInvocations >= 32) {
        meshShaders = true;
        choice.device_extensions.push_back(VK_EXT_MESH_SHADER_EXTENSION_NAME);
        choice.enabled.mesh.meshShader = VK_TRUE;
        choice.optional_enabled.push_back(&choice.enabled.mesh);
    }
}

// Latency: present waits, NVIDIA's low latency (over present waits) and AMD's anti-lag.
// Streamline, which brings its own, never runs the device here.
void Context::ChooseLatency(StartChoice& choice) {
    const FeatureSet& offered = choice.offered;
    FeatureSet& enabled = choice.enabled;
    std::vector<const char*>& deviceExts = choice.device_extensions;
    std::vector<void*>& optionalEnabled = choice.optional_enabled;
    // Gathers what the GPU offers into a plain record and leaves the choice to
    // ChooseLatencyExtensions. Here its answer is only turned into extensions, flags and
    // structures.
    LatencyOffer offer;
    offer.allowed = !EnvIs("KX_LOW_LATENCY_EXT", "0");
    offer.present_id = HasDeviceExtension(physicalDevice, VK_KHR_PRESENT_ID_EXTENSION_NAME) &&
                       offered.presentId.presentId;
    offer.present_wait = HasDeviceExtension(physicalDevice, VK_KHR_PRESENT_WAIT_EXTENSION_NAME) &&
                         offered.presentWaitF.presentWait;
    offer.timeline_semaphores = offered.v12.timelineSemaphore;
    offer.nv_extension = HasDeviceExtension(physicalDevice, kNvLowLatencyExtension);
    offer.amd_extension = HasDeviceExtension(physicalDevice, kAmdAntiLagExtension);
    offer.amd_feature = offer.amd_extension && offered.antiLag.antiLag;
    const LatencyChoice latency = ChooseLatencyExtensions(offer);
    presentWait = latency.present_wait;
    nvLowLatency = latency.nv_low_latency;
    amdAntiLag = latency.amd_anti_lag;
    // Present wait builds on present id, so both extensions and both features are switched on
    // together. Waiting for a present means naming it by its id.
    if (presentWait) {
        deviceExts.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
        deviceExts.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
        enabled.presentId.presentId = enabled.presentWaitF.presentWait = VK_TRUE;
        optionalEnabled.push_back(&enabled.presentId);
        optionalEnabled.push_back(&enabled.presentWaitF);
    }
    if (nvLowLatency) {
        deviceExts.push_back(kNvLowLatencyExtension);
        // The sleep call signals a timeline semaphore, which FindLatencyEntryPoints creates.
        // ChooseQueues may set the same flag for async compute, and setting it twice does no harm.
        enabled.v12.timelineSemaphore = VK_TRUE;
    }
    if (amdAntiLag) {
        deviceExts.push_back(kAmdAntiLagExtension);
        enabled.antiLag.antiLag = VK_TRUE;
        optionalEnabled.push_back(&enabled.antiLag);
    }
}

// Ray queries, shading-rate attachments, the fragment density map, mesh shaders, present waits and
// HDR metadata, each where the GPU has it and nothing turns it off.
void Context::ChooseOptionalExtensions(StartChoice& choice) {
    // The first three run under VR and on 1.1 too, each with its own tests; the early return below
    // cuts off only the rest.
    ChooseRayQueries(choice);
    ChooseShadingRate(choice);
    ChooseDensityMap(choice);
    // Mesh shaders, the latency extensions and HDR metadata are for the desktop.
    if (vr_ || apiVersion < VK_API_VERSION_1_2) return;
    ChooseMeshShaders(choice);
    ChooseLatency(choice);
    // The metadata only means something with an HDR colour space, so it also depends on the
    // extension that CreateInstance found and enabled on the instance.
    if (colorSpaceExt && HasDeviceExtension(physicalDevice, VK_EXT_HDR_METADATA_EXTENSION_NAME)) {
        hdrMetadata = true;
        choice.device_extensions.push_back(VK_EXT_HDR_METADATA_EXTENSION_NAME);
    }
}

// The graphics family's queues (three when it has them, for frame generation) and a compute family
// of its own for async compute.
void Context::ChooseQueues(StartChoice& choice) {
    FeatureSet& offered = choice.offered;
    FeatureSet& enabled = choice.enabled;
    uint32_t nf = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &nf, nullptr);
    std::vector<VkQueueFamilyProperties>& families = choice.families;
    families.resize(nf);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &nf, families.data());
    int computeCandidate = -1;
    // Looks for a family with compute but without graphics. A shared family wouldn't do, and such
    // a family can't be the graphics family either, so the two queue descriptions below never name
    // the same one.
    for (uint32_t i = 0; i < nf && computeCandidate < 0; ++i)
        if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) && !(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
            families[i].queueCount > 0)
            computeCandidate = int(i);
    // Also needs the device's own synchronization2, not the emulated one, and timeline semaphores
    // to order the two queues. computeFamily is ~0u when this is off, which is no valid family
    // index.
    asyncCompute = computeCandidate >= 0 && !EnvIs("KX_ASYNC_COMPUTE", "0") && apiVersion >= VK_API_VERSION_1_2 &&
                   offered.v12.timelineSemaphore && synchronization2;
    computeFamily = asyncCompute ? uint32_t(computeCandidate) : ~0u;
    if (asyncCompute) enabled.v12.timelineSemaphore = VK_TRUE;
    // It is three or one and nothing between: a family with two queues gets one. Later code tests
    // for exactly 3 before fetching the extra queues or hooking the device wait.
    choice.graphics_queues = families[graphicsFamily].queueCount > 2 && !vr_ ? 3 : 1;
    std::vector<VkDeviceQueueCreateInfo>& queues = choice.queues;
    VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    q.queueFamilyIndex = graphicsFamily;
    q.queueCount = choice.graphics_queues;
    q.pQueuePriorities = choice.priorities;
    queues.push_back(q);
    if (asyncCompute) {
        // push_back copied the graphics entry, so the same structure can be reused here. The
        // priorities pointer stays, and only its first value is read for this single queue.
        q.queueFamilyIndex = computeFamily;
        q.queueCount = 1;
        queues.push_back(q);
    }
}

// The device, retried once without ray queries when the driver refuses them.
bool Context::CreateDevice(StartChoice& choice) {
    FeatureSet& enabled = choice.enabled;
    const std::vector<VkDeviceQueueCreateInfo>& queues = choice.queues;
    // XeSS adds its extensions and may put its feature structures ahead of the chain it is given.
    void* xessFeatures = nullptr;
    const bool xess = !vr_ && XessDeviceExtensions(instance, physicalDevice, choice.device_extensions, &xessFeatures);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Works on copies, so that what the first attempt adds for ray queries isn't still there
        // in the second. The choices themselves stay as they were.
        std::vector<const char*> exts = choice.device_extensions;
        std::vector<void*> extra = choice.optional_enabled;
        if (rayQueries) {
            exts.push_back(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
            exts.push_back(VK_KHR_RAY_QUERY_EXTENSION_NAME);
            exts.push_back(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
            enabled.as.accelerationStructure = VK_TRUE;
            enabled.rq.rayQuery = VK_TRUE;
            enabled.v12.bufferDeviceAddress = VK_TRUE;
            extra.push_back(&enabled.as);
            extra.push_back(&enabled.rq);
        } else {
            // Needed on the second attempt, where the first has already set the flag. On 1.1 v12
            // isn't chained and the value has no effect.
            enabled.v12.bufferDeviceAddress = VK_FALSE;
        }
        enabled.Chain(apiVersion, extra, choice.chosen_modern, halfFloats);
        void* features = &enabled.f2;
        if (xessFeatures) {
            // The library's structures go ahead, ending in the engine's chain.
            auto* last = static_cast<VkBaseOutStructure*>(xessFeatures);
            while (last->pNext && last->pNext != reinterpret_cast<VkBaseOutStructure*>(&enabled.f2)) last = last->pNext;
            // The loop above stops at the engine's chain as well as at the end. On a second
            // attempt the library's list already ends in enabled.f2, and walking past that would
            // tie the chain into a loop.
            last->pNext = reinterpret_cast<VkBaseOutStructure*>(&enabled.f2);
            features = xessFeatures;
        }
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, features};
        dci.queueCreateInfoCount = uint32_t(queues.size());
        dci.pQueueCreateInfos = queues.data();
        dci.enabledExtensionCount = uint32_t(exts.size());
        dci.ppEnabledExtensionNames = exts.data();
        VkResult r = vr_ ? vr_->CreateVulkanDevice(physicalDevice, &dci, &device)
                         : vkCreateDevice(physicalDevice, &dci, nullptr, &device);
        if (r == VK_SUCCESS) break;
        device = VK_NULL_HANDLE;
        // A retry happens only when ray queries were asked for. Clearing rayQueries also keeps the
        // device address flag out of CreateAllocator; any other failure, or a second one, returns
        // false at once.
        if (rayQueries && attempt == 0) {
            Log(LogLevel::Warn, "Vulkan: the GPU didn't start with hardware ray tracing (%d); the compute ray tracer traces instead", int(r));
            rayQueries = false;
            continue;
        }
        return Check(r, "vkCreateDevice");
    }
    SetXessDeviceSupported(xess);
    return true;
}

// Device entry points, with the extensions' names standing in for core ones the device lacks and
// the emulation layer for missing modern paths.
void Context::LoadDeviceFunctions(const StartChoice& choice) {
    volkLoadDevice(device);
    if (choice.graphics_queues == 3) {
        // Must come after volkLoadDevice, which has just put the driver's entry back. Saved before
        // that on a second start, the pointer could be the wrapper itself, and the wait would call
        // itself without end.
        gDriverDeviceWaitIdle = vkDeviceWaitIdle;
        gWaitOwner = this;
        vkDeviceWaitIdle = DeviceWaitIdleWithProvider;
    }
    // The core names of 1.3 aren't available on a lower version, so the renderer's calls are
    // pointed at the extension's functions, which take the same arguments. Only paths that were
    // enabled are redirected, because the others have no entry to copy.
    if (apiVersion < VK_API_VERSION_1_3) {
        if (dynamicRendering) {
            vkCmdBeginRendering = vkCmdBeginRenderingKHR;
            vkCmdEndRendering = vkCmdEndRenderingKHR;
        }
        if (synchronization2) {
            vkCmdPipelineBarrier2 = vkCmdPipelineBarrier2KHR;
            vkCmdWriteTimestamp2 = vkCmdWriteTimestamp2KHR;
            vkQueueSubmit2 = vkQueueSubmit2KHR;
        }
        if (dynamicCullMode) {
            vkCmdSetCullMode = vkCmdSetCullModeEXT;
            vkCmdSetFrontFace = vkCmdSetFrontFaceEXT;
        }
    }
    if (apiVersion < VK_API_VERSION_1_2 && countedDraws) vkCmdDrawIndexedIndirectCount = vkCmdDrawIndexedIndirectCountKHR;
    // Comes last, so the emulation replaces entries only for paths the device lacks and the
    // aliases set above stay for the rest. It runs on every start, with all three flags false on a
    // full 1.3 device.
    Compat::Install(device, !dynamicRendering, !synchronization2, !dynamicCullMode);
}

void Context::GetQueues(const StartChoice& choice) {
    vkGetDeviceQueue(device, graphicsFamily, 0, &graphicsQueue);
    if (asyncCompute) {
        vkGetDeviceQueue(device, computeFamily, 0, &computeQueue);
        queueFamilies[0] = graphicsFamily;
        queueFamilies[1] = computeFamily;
        VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
        vkCreateSemaphore(device, &si, nullptr, &graphicsTimeline);
        vkCreateSemaphore(device, &si, nullptr, &computeTimeline);
        // Async compute survives only if the queue and both semaphores exist. CreateFrameObjects
        // reads the flag afterwards, so turning it off here also keeps the compute pools from
        // being made. A semaphore that was created anyway is released in Shutdown.
        asyncCompute = computeQueue && graphicsTimeline && computeTimeline;
        Log(LogLevel::Info, "Vulkan: async compute %s (queue family %u)", asyncCompute ? "on" : "off", computeFamily);
    }
    // Queues 1 and 2 may be asked for only if the device was created with three; otherwise the
    // handles are left alone.
    if (choice.graphics_queues == 3) {
        vkGetDeviceQueue(device, graphicsFamily, 1, &graphicsQueue2);
        vkGetDeviceQueue(device, graphicsFamily, 2, &graphicsQueue3);
    }
    FindLatencyEntryPoints();
}

// The vendor latency extensions' entry points; one that is missing turns its extension off.
void Context::FindLatencyEntryPoints() {
    latencyFns = LatencyEntryPoints{};
    if (amdAntiLag) {
        latencyFns.anti_lag_update = reinterpret_cast<AntiLagUpdateFn>(vkGetDeviceProcAddr(device, "vkAntiLagUpdateAMD"));
        // An enabled extension without its function is of no use, so the flag follows the pointer
        // and the rest of the engine needs to test only the flag.
        amdAntiLag = latencyFns.anti_lag_update != nullptr;
    }
    if (nvLowLatency) {
        latencyFns.set_sleep_mode = vkGetDeviceProcAddr(device, "vkSetLatencySleepModeNV");
        latencyFns.sleep = vkGetDeviceProcAddr(device, "vkLatencySleepNV");
        latencyFns.set_marker = reinterpret_cast<SetLatencyMarkerFn>(vkGetDeviceProcAddr(device, "vkSetLatencyMarkerNV"));
        VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
        // All three functions and the semaphore are needed together. If any is missing, the
        // semaphore is never made, the flag goes off and the pointers are cleared, so no
        // half-working set remains.
        if (latencyFns.set_sleep_mode && latencyFns.sleep && latencyFns.set_marker)
            vkCreateSemaphore(device, &si, nullptr, &latencySemaphore);
        nvLowLatency = latencySemaphore != VK_NULL_HANDLE;
        if (!nvLowLatency) {
            latencyFns.set_sleep_mode = latencyFns.sleep = nullptr;
            latencyFns.set_marker = nullptr;
        }
    }
    const char* how = LowLatencyName(presentWait, nvLowLatency, amdAntiLag);
    if (*how) Log(LogLevel::Info, "Vulkan: low latency by %s", how);
}

bool Context::CreateAllocator() {
    VmaVulkanFunctions fns{};
    // The allocator looks up its other functions through these two, which suits volk's run-time
    // loading, where there are no linked Vulkan symbols to use.
    fns.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
    fns.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
    VmaAllocatorCreateInfo aci{};
    aci.physicalDevice = physicalDevice;
    aci.device = device;
    aci.instance = instance;
    aci.vulkanApiVersion = apiVersion;
    aci.pVulkanFunctions = &fns;
    // Without this flag the allocator doesn't allocate memory that supports device addresses,
    // which acceleration structures need. It may be set only when the device has the feature
    // enabled.
    if (rayQueries) aci.flags |= VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    if (memoryBudget) aci.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    if (!Check(vmaCreateAllocator(&aci, &allocator), "creating the memory allocator")) {
        allocator = nullptr;
        return false;
    }
    return true;
}

// Two frames in flight (command pools and buffers, fences, semaphores), the timestamp pools and
// the pool and fence of one-off submissions.
bool Context::CreateFrameObjects(const StartChoice& choice) {
    const std::vector<VkQueueFamilyProperties>& families = choice.families;
    for (Frame& f : frames) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Lets each command buffer be reset by itself, so a frame's buffer can be recorded again
        // without resetting the whole pool.
        pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = graphicsFamily;
        if (!Check(vkCreateCommandPool(device, &pci, nullptr, &f.command_pool), "creating a command pool")) return false;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = f.command_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (!Check(vkAllocateCommandBuffers(device, &ai, &f.command_buffer), "allocating a command buffer")) return false;
        if (asyncCompute) {
            // The spare buffer must be allocated before `ai` is pointed at the compute pool, since
            // it belongs to the graphics family. A command buffer can be submitted only to queues
            // of its pool's family.
            vkAllocateCommandBuffers(device, &ai, &f.spareCommandBuffer);
            pci.queueFamilyIndex = computeFamily;
            vkCreateCommandPool(device, &pci, nullptr, &f.computePool);
            ai.commandPool = f.computePool;
            vkAllocateCommandBuffers(device, &ai, &f.computeCommandBuffer);
        }
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        // Starts signalled, because nothing has been submitted for this frame yet. The first wait
        // on an unsignalled fence would never return.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (!Check(vkCreateFence(device, &fci, nullptr, &f.fence), "creating a fence")) return false;
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        if (!Check(vkCreateSemaphore(device, &sci, nullptr, &f.acquireSemaphore), "creating a semaphore")) return false;
    }
    // A family with zero valid bits can't write timestamps. Without them the pools stay null and
    // the start goes on, since timing is optional.
    if (families[graphicsFamily].timestampValidBits && properties.limits.timestampPeriod > 0) {
        VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qci.queryCount = 68;
        if (vkCreateQueryPool(device, &qci, nullptr, &timestampPool) != VK_SUCCESS) timestampPool = VK_NULL_HANDLE;
        timestampPeriod = properties.limits.timestampPeriod;
        markStage = MarkStageFor(properties.deviceType);
        // The compute family has its own valid bits, so it can lack timestamps even when graphics
        // has them. The create structure is reused with a smaller count.
        if (timestampPool && asyncCompute && families[computeFamily].timestampValidBits) {
            qci.queryCount = 4;
            if (vkCreateQueryPool(device, &qci, nullptr, &computeTimestampPool) != VK_SUCCESS)
                computeTimestampPool = VK_NULL_HANDLE;
        }
    }
    VkCommandPoolCreateInfo ipci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ipci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ipci.queueFamilyIndex = graphicsFamily;
    if (!Check(vkCreateCommandPool(device, &ipci, nullptr, &immediatePool), "creating a command pool")) return false;
    VkFenceCreateInfo ifci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created unsignalled, unlike the frame fences, so it signals only after a one-off submission
    // has finished.
    if (!Check(vkCreateFence(device, &ifci, nullptr, &immediateFence), "creating a fence")) return false;
    return true;
}

void Context::Shutdown() {
    if (!device) {
        // A start that failed before the device: what was made still goes.
        DestroyInstance(*this);
        Dlss::Get().Shutdown();
        return;
    }
    uploadBatch.depth = 0;
    SubmitUploads();   // an upload batch left open still lands before its buffers go
    // Nothing may be destroyed while the GPU still uses it. The wait may go through
    // DeviceWaitIdleWithProvider, which is why gWaitOwner and providerInUse are cleared only
    // further down.
    vkDeviceWaitIdle(device);
    // The settled GPU time of each zone, for the frame benchmarks (the OpenGL frame logs the same line).
    if (!gpuTimings.empty()) {
        std::string zones;
        for (const GpuTiming& g : gpuTimings) {
            char value[32];
            // The value carries its own leading space, so it follows the name directly: zones "a"
            // and "b" at 1.2345 and 0.4 ms give "a 1.234; b 0.400" or the like, to three decimals.
            std::snprintf(value, sizeof value, " %.3f", double(g.SettledMs()));
            zones += (zones.empty() ? "" : "; ") + g.name + value;
        }
        Log(LogLevel::Info, "GPU time by zone (ms a frame): %s", zones.c_str());
    }
    if (pipelineCache && !pipelineCachePath.empty()) {
        // The saver thread has to end before the cache is written here, so that the two saves
        // don't overlap.
        if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
        SavePipelineCache();
    }
    // Also covers a start without a cache or a path. After the join above the thread is no longer
    // joinable and this does nothing; either way it is finished before the cache is destroyed.
    if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
    pipelineCacheSaver = std::thread();
    spirvCache.Save(spirvCachePath, pipelineCacheKey);
    saverStarted_ = false;
    if (pipelineCache) vkDestroyPipelineCache(device, pipelineCache, nullptr);
    pipelineCache = VK_NULL_HANDLE;
    for (Frame& f : frames) {
        // Deferred work runs after the device is idle but while the device and the allocator still
        // exist, so it can still release resources that belong to them.
        for (auto& fn : f.deferred) fn();
        f.deferred.clear();
        if (f.command_pool) vkDestroyCommandPool(device, f.command_pool, nullptr);
        if (f.computePool) vkDestroyCommandPool(device, f.computePool, nullptr);
        if (f.fence) vkDestroyFence(device, f.fence, nullptr);
        if (f.acquireSemaphore) vkDestroySemaphore(device, f.acquireSemaphore, nullptr);
        // A fresh Frame clears all the handles at once. Destroying a pool frees its command
        // buffers, so those need no call of their own.
        f = Frame{};
    }
    if (captureBuffer.buffer) DestroyBuffer(captureBuffer);
    // Each handle is tested because a start may have failed halfway through, and Shutdown has to
    // clean up whatever had been made by then.
    if (timestampPool) vkDestroyQueryPool(device, timestampPool, nullptr);
    if (clockPool) vkDestroyQueryPool(device, clockPool, nullptr);
    if (latencySemaphore) vkDestroySemaphore(device, latencySemaphore, nullptr);
    if (graphicsTimeline) vkDestroySemaphore(device, graphicsTimeline, nullptr);
    if (computeTimeline) vkDestroySemaphore(device, computeTimeline, nullptr);
    if (computeTimestampPool) vkDestroyQueryPool(device, computeTimestampPool, nullptr);
    if (immediatePool) vkDestroyCommandPool(device, immediatePool, nullptr);
    if (immediateFence) vkDestroyFence(device, immediateFence, nullptr);
    timestampPool = clockPool = computeTimestampPool = VK_NULL_HANDLE;
    latencySemaphore = graphicsTimeline = computeTimeline = VK_NULL_HANDLE;
    immediatePool = VK_NULL_HANDLE;
    immediateFence = VK_NULL_HANDLE;
    // The swapchain must go before its surface, which DestroyInstance destroys, and the allocator
    // must go before the device it allocates from.
    DestroySwapchain();
    if (allocator) vmaDestroyAllocator(allocator);
    allocator = nullptr;
    // The emulation layer was installed for this device, so it is shut down while the device still
    // exists.
    Compat::Shutdown();
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
    if (gWaitOwner == this) gWaitOwner = nullptr;
    DestroyInstance(*this);
    graphicsQueue = graphicsQueue2 = graphicsQueue3 = computeQueue = VK_NULL_HANDLE;
    if (glslangAcquired_) {
        ReleaseGlslang();
        glslangAcquired_ = false;
    }
    frameIndex = 0;
    framesPresented = 0;
    providerInUse = providerChosen = nullptr;
    // Several of these are only ever set to true during a start, shadingRate, meshShaders and
    // memoryBudget among them. Left alone, they would carry over to a next start on a GPU that
    // lacks the feature.
    colorSpaceExt = hdrMetadata = presentWait = nvLowLatency = amdAntiLag = false;
    latencyFns = LatencyEntryPoints{};
    asyncCompute = rayQueries = meshShaders = shadingRate = densityMap = multiview = halfFloats = memoryBudget = false;
    fragmentVotes = fragmentBallots = false;
    hdrLogged = false;
    gpuTimings.clear();
    Dlss::Get().Shutdown();
}

} // namespace kx::vk

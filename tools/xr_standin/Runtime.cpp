// The stand-in runtime's entry points: the loader negotiation, the function lookup and the
// instance, system and graphics-requirement calls. It follows the OpenXR 1.0 rules for each call
// (two-call enumeration, structure types checked, handles checked).
#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
#include <openxr/openxr_reflection.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Config.h"
#include "Runtime.h"

namespace standin {

namespace {

// The loader's negotiation structures (the loader-runtime interface, version 1).
enum LoaderInterfaceStruct { kUninitialized = 0, kLoaderInfo = 1, kApiLayerRequest = 2, kRuntimeRequest = 3 };
// The loader allocates and fills this, so the order and types of the fields must match its own
// layout. The size check in the negotiation compares against this definition.
struct NegotiateLoaderInfo {
    int structType;
    uint32_t structVersion;
    size_t structSize;
    uint32_t minInterfaceVersion;
    uint32_t maxInterfaceVersion;
    XrVersion minApiVersion;
    XrVersion maxApiVersion;
};
// The loader sets the first three fields; the negotiation checks them and fills in the last three.
struct NegotiateRuntimeRequest {
    int structType;
    uint32_t structVersion;
    size_t structSize;
    uint32_t runtimeInterfaceVersion;
    XrVersion runtimeApiVersion;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

// The only system id handed out. It differs from 0, OpenXR's null system id, which the Vulkan
// calls rely on when their info is null. Queries.cpp and Session.cpp compare against a literal 1,
// so a change here must be made there too.
constexpr XrSystemId kSystem = 1;

// The live instances. A handle is the instance's address, and membership here is what makes it
// valid.
std::set<Instance*>& Instances() {
    static std::set<Instance*> instances;
    return instances;
}

// A first call with capacity 0 learns the count, a second one fills the array. No layers exist
// here, so any layer name is refused.
XrResult EnumerateExtensions(const char* layer, uint32_t capacity, uint32_t* count, XrExtensionProperties* out) {
    if (layer) return XR_ERROR_API_LAYER_NOT_PRESENT;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    // Reloading only on the size query lets the fill call that follows work from the same list the
    // count came from.
    if (capacity == 0) ReloadConfig();
    const auto& list = GetConfig().extensions;
    *count = uint32_t(list.size());
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < list.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    for (size_t i = 0; i < list.size(); ++i) {
        // Each element is checked as it is reached, so a wrong type in element 2 leaves elements 0
        // and 1 filled.
        if (out[i].type != XR_TYPE_EXTENSION_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
        std::snprintf(out[i].extensionName, XR_MAX_EXTENSION_NAME_SIZE, "%s", list[i].c_str());
        out[i].extensionVersion = 1;
    }
    return XR_SUCCESS;
}

XrResult CreateInstance(const XrInstanceCreateInfo* info, XrInstance* out) {
    if (!info || !out || info->type != XR_TYPE_INSTANCE_CREATE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (info->enabledApiLayerCount) return XR_ERROR_API_LAYER_NOT_PRESENT;
    const Config& config = GetConfig();
    // Held by a raw pointer until it is registered, so each failing return below has to delete it.
    auto* instance = new Instance;
    nlohmann::json names = nlohmann::json::array();
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
        const char* name = info->enabledExtensionNames[i];
        // One extension that isn't offered fails the whole call, before anything is logged.
        if (!config.Offers(name)) {
            delete instance;
            return XR_ERROR_EXTENSION_NOT_PRESENT;
        }
        instance->extensions.insert(name);
        names.push_back(name);
    }
    const XrApplicationInfo& app = info->applicationInfo;
    // Logged before the configured failure is applied, so an attempt that is made to fail still
    // shows up in the log.
    LogCall({{"call", "xrCreateInstance"}, {"application", app.applicationName}, {"engine", app.engineName},
             {"extensions", names}});
    if (config.Fails("xrCreateInstance")) {
        delete instance;
        return XR_ERROR_RUNTIME_FAILURE;
    }
    // Registered last: only an instance that is handed to the program ever counts as live.
    Instances().insert(instance);
    *out = reinterpret_cast<XrInstance>(instance);
    return XR_SUCCESS;
}

// Taken out of the live set before it is freed, so the handle is refused from then on. The Vulkan
// instance and device recorded in it belong to the application and are left alone.
XrResult DestroyInstance(XrInstance handle) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    Instances().erase(instance);
    delete instance;
    return XR_SUCCESS;
}

XrResult GetInstanceProperties(XrInstance handle, XrInstanceProperties* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!out || out->type != XR_TYPE_INSTANCE_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    out->runtimeVersion = XR_MAKE_VERSION(0, 1, 0);
    std::snprintf(out->runtimeName, XR_MAX_RUNTIME_NAME_SIZE, "%s", GetConfig().runtime.c_str());
    return XR_SUCCESS;
}

// Works like StructureName in Queries.cpp: the reflection list turns into one case for each known
// result.
XrResult ResultToString(XrInstance handle, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
#define KX_RESULT_NAME(name, number) \
    case number: std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", #name); return XR_SUCCESS;
    switch (int(value)) { XR_LIST_ENUM_XrResult(KX_RESULT_NAME) }
#undef KX_RESULT_NAME
    // Unknown values keep their sign's meaning, as negative results are failures: -9999 gives
    // "XR_UNKNOWN_FAILURE_-9999".
    std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_%s_%d", value < 0 ? "FAILURE" : "SUCCESS", int(value));
    return XR_SUCCESS;
}

XrResult GetSystem(XrInstance handle, const XrSystemGetInfo* info, XrSystemId* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!info || !out || info->type != XR_TYPE_SYSTEM_GET_INFO) return XR_ERROR_VALIDATION_FAILURE;
    // Two different refusals: a form factor that isn't a headset is unsupported for good, while a
    // headset that the configuration marks as absent is only unavailable, so a program may ask
    // again later.
    if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
    if (!GetConfig().headset_present) return XR_ERROR_FORM_FACTOR_UNAVAILABLE;
    *out = kSystem;
    return XR_SUCCESS;
}

XrResult GetSystemProperties(XrInstance handle, XrSystemId system, XrSystemProperties* out) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    if (system != kSystem) return XR_ERROR_SYSTEM_INVALID;
    if (!out || out->type != XR_TYPE_SYSTEM_PROPERTIES) return XR_ERROR_VALIDATION_FAILURE;
    const Config& config = GetConfig();
    out->systemId = system;
    out->vendorId = 0x7175;
    std::snprintf(out->systemName, XR_MAX_SYSTEM_NAME_SIZE, "%s", config.headset.c_str());
    // In the structure's order: the largest swapchain height and width, then the number of layers.
    out->graphicsProperties = {2048, 2048, 16};
    out->trackingProperties = {XR_TRUE, XR_TRUE};
    // The caller may chain extension structures. Those not recognised, or whose extension the
    // instance didn't enable, are passed over untouched.
    for (auto* next = static_cast<XrBaseOutStructure*>(out->next); next; next = next->next) {
        if (next->type != XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_FB || !instance->extensions.count("XR_FB_space_warp"))
            continue;
        // Chained structures all begin with type and next, so the cast is valid once the type has
        // been matched.
        auto* warp = reinterpret_cast<XrSystemSpaceWarpPropertiesFB*>(next);
        warp->recommendedMotionVectorImageRectWidth = config.spacewarp[0];
        warp->recommendedMotionVectorImageRectHeight = config.spacewarp[1];
    }
    return XR_SUCCESS;
}

// The shared opening check of the graphics calls. The extension is tested before the system, so a
// call whose extension wasn't enabled reports itself unsupported whatever system id it gets. After
// success FindInstance can't return null for the same handle, which the callers rely on.
XrResult CheckSystem(XrInstance handle, XrSystemId system, const char* extension) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    if (!instance->extensions.count(extension)) return XR_ERROR_FUNCTION_UNSUPPORTED;
    if (system != kSystem) return XR_ERROR_SYSTEM_INVALID;
    return XR_SUCCESS;
}

XrResult VulkanRequirements(XrInstance handle, XrSystemId system, XrGraphicsRequirementsVulkanKHR* out) {
    if (XrResult r = CheckSystem(handle, system, "XR_KHR_vulkan_enable2"); r != XR_SUCCESS) return r;
    if (!out || out->type != XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR) return XR_ERROR_VALIDATION_FAILURE;
    // The configuration holds the lowest version at index 0 and the highest at index 1, both as
    // text.
    out->minApiVersionSupported = ParseVersion(GetConfig().vulkan[0]);
    out->maxApiVersionSupported = ParseVersion(GetConfig().vulkan[1]);
    // CreateSession refuses to run until this is set.
    FindInstance(handle)->requirementsAsked = true;
    return XR_SUCCESS;
}

XrResult OpenGlRequirements(XrInstance handle, XrSystemId system, XrGraphicsRequirementsOpenGLKHR* out) {
    if (XrResult r = CheckSystem(handle, system, "XR_KHR_opengl_enable"); r != XR_SUCCESS) return r;
    if (!out || out->type != XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR) return XR_ERROR_VALIDATION_FAILURE;
    out->minApiVersionSupported = ParseVersion(GetConfig().opengl[0]);
    out->maxApiVersionSupported = ParseVersion(GetConfig().opengl[1]);
    // The same flag as for Vulkan: asking for either API's requirements lets a session be created.
    FindInstance(handle)->requirementsAsked = true;
    return XR_SUCCESS;
}

XrResult CreateVulkanInstance(XrInstance handle, const XrVulkanInstanceCreateInfoKHR* info, VkInstance* out,
                              VkResult* result) {
    // A null info is passed on as system 0, which CheckSystem refuses, so info can be read from
    // the next line on.
    if (XrResult r = CheckSystem(handle, info ? info->systemId : 0, "XR_KHR_vulkan_enable2"); r != XR_SUCCESS) return r;
    if (info->type != XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR || !info->pfnGetInstanceProcAddr || !info->vulkanCreateInfo ||
        !out || !result)
        return XR_ERROR_VALIDATION_FAILURE;
    // vkCreateInstance is looked up with a null instance because none exists yet; Vulkan allows
    // that for its global calls.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(info->pfnGetInstanceProcAddr(nullptr, "vkCreateInstance"));
    if (!create) return XR_ERROR_RUNTIME_FAILURE;
    *result = create(info->vulkanCreateInfo, info->vulkanAllocator, out);
    // The caller gets Vulkan's own code through result; the OpenXR result only says that creation
    // failed.
    if (*result != VK_SUCCESS) return XR_ERROR_VALIDATION_FAILURE;
    Instance* instance = FindInstance(handle);
    // Kept for later: CreateVulkanDevice needs this instance, and GetVulkanDevice and the
    // session's LoadVulkan look up their functions through this pointer.
    instance->vkInstance = *out;
    instance->vkGetInstanceProcAddr = info->pfnGetInstanceProcAddr;
    return XR_SUCCESS;
}

XrResult GetVulkanDevice(XrInstance handle, const XrVulkanGraphicsDeviceGetInfoKHR* info, VkPhysicalDevice* out) {
    if (XrResult r = CheckSystem(handle, info ? info->systemId : 0, "XR_KHR_vulkan_enable2"); r != XR_SUCCESS) return r;
    Instance* instance = FindInstance(handle);
    // Without the lookup pointer that CreateVulkanInstance stores there is no way to reach Vulkan,
    // so that call has to come first.
    if (info->type != XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR || !out || !instance->vkGetInstanceProcAddr)
        return XR_ERROR_VALIDATION_FAILURE;
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        instance->vkGetInstanceProcAddr(info->vulkanInstance, "vkEnumeratePhysicalDevices"));
    // Room for one device only. With three GPUs Vulkan writes the first and returns VK_INCOMPLETE,
    // which counts as success below; a count of 0 means there is no GPU.
    uint32_t count = 1;
    VkPhysicalDevice first = VK_NULL_HANDLE;
    VkResult r = enumerate ? enumerate(info->vulkanInstance, &count, &first) : VK_ERROR_INITIALIZATION_FAILED;
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) return XR_ERROR_RUNTIME_FAILURE;
    *out = first;
    return XR_SUCCESS;
}

XrResult CreateVulkanDevice(XrInstance handle, const XrVulkanDeviceCreateInfoKHR* info, VkDevice* out,
                            VkResult* result) {
    if (XrResult r = CheckSystem(handle, info ? info->systemId : 0, "XR_KHR_vulkan_enable2"); r != XR_SUCCESS) return r;
    Instance* instance = FindInstance(handle);
    // The info doesn't carry a VkInstance, so the one recorded by CreateVulkanInstance must be
    // there already.
    if (info->type != XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR || !info->pfnGetInstanceProcAddr || !info->vulkanCreateInfo ||
        !out || !result || !instance->vkInstance)
        return XR_ERROR_VALIDATION_FAILURE;
    // vkCreateDevice is an instance-level function, so it is looked up on the recorded instance.
    auto create = reinterpret_cast<PFN_vkCreateDevice>(info->pfnGetInstanceProcAddr(instance->vkInstance, "vkCreateDevice"));
    if (!create) return XR_ERROR_RUNTIME_FAILURE;
    *result = create(info->vulkanPhysicalDevice, info->vulkanCreateInfo, info->vulkanAllocator, out);
    if (*result != VK_SUCCESS) return XR_ERROR_VALIDATION_FAILURE;
    // Recorded only after Vulkan succeeded, so a failed attempt leaves the earlier values as they
    // were.
    instance->vkDevice = *out;
    instance->vkPhysicalDevice = info->vulkanPhysicalDevice;
    return XR_SUCCESS;
}

// Declared ahead because the global table lists this function, while its definition reads that
// table.
XrResult GetInstanceProcAddr(XrInstance instance, const char* name, PFN_xrVoidFunction* out);

// The calls before an instance exists, then every call of an instance.
const std::map<std::string, PFN_xrVoidFunction>& GlobalFunctions() {
    static const std::map<std::string, PFN_xrVoidFunction> table = {
        {"xrGetInstanceProcAddr", reinterpret_cast<PFN_xrVoidFunction>(GetInstanceProcAddr)},
        {"xrEnumerateInstanceExtensionProperties", reinterpret_cast<PFN_xrVoidFunction>(EnumerateExtensions)},
        {"xrCreateInstance", reinterpret_cast<PFN_xrVoidFunction>(CreateInstance)},
    };
    return table;
}

// Returned by reference to one static table that every instance shares. Whether an instance may
// use an entry is decided in GetInstanceProcAddr, not here.
std::map<std::string, PFN_xrVoidFunction>& InstanceFunctions() {
    static std::map<std::string, PFN_xrVoidFunction> table = {
        {"xrDestroyInstance", reinterpret_cast<PFN_xrVoidFunction>(DestroyInstance)},
        {"xrGetInstanceProperties", reinterpret_cast<PFN_xrVoidFunction>(GetInstanceProperties)},
        {"xrResultToString", reinterpret_cast<PFN_xrVoidFunction>(ResultToString)},
        {"xrGetSystem", reinterpret_cast<PFN_xrVoidFunction>(GetSystem)},
        {"xrGetSystemProperties", reinterpret_cast<PFN_xrVoidFunction>(GetSystemProperties)},
        {"xrGetVulkanGraphicsRequirements2KHR", reinterpret_cast<PFN_xrVoidFunction>(VulkanRequirements)},
        {"xrCreateVulkanInstanceKHR", reinterpret_cast<PFN_xrVoidFunction>(CreateVulkanInstance)},
        {"xrGetVulkanGraphicsDevice2KHR", reinterpret_cast<PFN_xrVoidFunction>(GetVulkanDevice)},
        {"xrCreateVulkanDeviceKHR", reinterpret_cast<PFN_xrVoidFunction>(CreateVulkanDevice)},
        {"xrGetOpenGLGraphicsRequirementsKHR", reinterpret_cast<PFN_xrVoidFunction>(OpenGlRequirements)},
    };
    // The static table is built once by the language's own rule, but the additions below are
    // separate inserts. call_once makes them run once too, and a second thread waits until they
    // are done.
    static std::once_flag more;
    std::call_once(more, [] {
        AddSessionFunctions(table);
        AddFrameFunctions(table);
    });
    return table;
}

// Which extension a call belongs to; a call of an extension the instance didn't enable is
// unsupported there.
const char* ExtensionOf(const std::string& name) {
    // Matches on part of the name, so "xrCreateVulkanDeviceKHR" belongs to the Vulkan extension. A
    // new extension call needs a word here that its name contains, or it is offered to every
    // instance.
    if (name.find("Vulkan") != std::string::npos) return "XR_KHR_vulkan_enable2";
    if (name.find("OpenGL") != std::string::npos) return "XR_KHR_opengl_enable";
    if (name.find("PerfSettings") != std::string::npos) return "XR_EXT_performance_settings";
    // Null means a call that needs no extension.
    return nullptr;
}

XrResult GetInstanceProcAddr(XrInstance handle, const char* name, PFN_xrVoidFunction* out) {
    if (!name || !out) return XR_ERROR_VALIDATION_FAILURE;
    *out = nullptr;
    const auto& global = GlobalFunctions();
    // Looked up before the handle is checked, because a program asks for these with a null
    // instance.
    if (auto it = global.find(name); it != global.end()) {
        *out = it->second;
        return XR_SUCCESS;
    }
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    const auto& table = InstanceFunctions();
    auto it = table.find(name);
    // The extension is worked out only for names in the table; an unknown name fails on the next
    // line anyway.
    const char* extension = it == table.end() ? nullptr : ExtensionOf(name);
    // An unknown name and a known call whose extension wasn't enabled get the same answer, and out
    // stays null for both.
    if (it == table.end() || (extension && !instance->extensions.count(extension))) return XR_ERROR_FUNCTION_UNSUPPORTED;
    *out = it->second;
    return XR_SUCCESS;
}

} // namespace

// The cast pointer is only compared with the live set, never read, so a stale or made-up handle
// can be passed in without touching its memory.
Instance* FindInstance(XrInstance handle) {
    auto* instance = reinterpret_cast<Instance*>(handle);
    return Instances().count(instance) ? instance : nullptr;
}

} // namespace standin

// C linkage and default visibility export the plain name, which the loader looks up in the
// library.
extern "C" __attribute__((visibility("default"))) XrResult xrNegotiateLoaderRuntimeInterface(
    const standin::NegotiateLoaderInfo* info, standin::NegotiateRuntimeRequest* request) {
    using namespace standin;
    // The sizes must match exactly, as the fields beyond structSize are read and written by this
    // file's layout.
    if (!info || !request || info->structType != kLoaderInfo || info->structSize != sizeof(NegotiateLoaderInfo) ||
        request->structType != kRuntimeRequest || request->structSize != sizeof(NegotiateRuntimeRequest))
        return XR_ERROR_INITIALIZATION_FAILED;
    // The loader's range has to include version 1: 1 to 3 is accepted, 2 to 3 is refused.
    if (info->minInterfaceVersion > 1 || info->maxInterfaceVersion < 1) return XR_ERROR_INITIALIZATION_FAILED;
    request->runtimeInterfaceVersion = 1;
    request->runtimeApiVersion = XR_CURRENT_API_VERSION;
    // The loader reaches every other call through this one pointer.
    request->getInstanceProcAddr = GetInstanceProcAddr;
    return XR_SUCCESS;
}

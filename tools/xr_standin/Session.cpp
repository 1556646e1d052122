// The stand-in's session, space, swapchain and action calls. Swapchains hold real images: Vulkan
// images with their memory on the application's device, or OpenGL textures made in the context
// current at creation.
#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#define XR_USE_PLATFORM_XLIB
#include <X11/Xlib.h>
#include <GL/glx.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
#include <openxr/openxr_reflection.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Config.h"
#include "Objects.h"
#include "Runtime.h"

namespace standin {

// Used for the log. A value missing from the reflection list comes back as its number, so -9999
// gives "-9999".
std::string ResultName(XrResult r) {
#define KX_RESULT_NAME(name, number) \
    case number: return #name;
    switch (int(r)) { XR_LIST_ENUM_XrResult(KX_RESULT_NAME) }
#undef KX_RESULT_NAME
    return std::to_string(int(r));
}

// Paths: every text gets a number from 1 on, the same text the same number.
std::vector<std::string>& Paths() {
    // One list for all instances. A path is its text's index plus one, so entries must never be
    // removed or reordered, or paths already handed out would change their meaning.
    static std::vector<std::string> paths;
    return paths;
}

// Path 0 is OpenXR's null path. With three texts stored, path 3 reads index 2, while 0 and 4 give
// an empty text.
std::string PathText(XrPath path) {
    return path > 0 && path <= Paths().size() ? Paths()[path - 1] : std::string();
}

namespace {

// How many images each swapchain holds, for Vulkan and OpenGL alike.
constexpr uint32_t kImagesPerSwapchain = 3;

// Fills the session's Vulkan function table. s.device must be set before the call, as the device
// functions are looked up on it.
bool LoadVulkan(Session& s, VkInstance vkInstance) {
    PFN_vkGetInstanceProcAddr gipa = s.instance->vkGetInstanceProcAddr;
    if (!gipa) {
        // Reached when the program made its Vulkan instance itself, not through
        // xrCreateVulkanInstanceKHR, so no lookup pointer was recorded. The system's Vulkan loader
        // supplies one instead.
        void* loader = dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
        gipa = loader ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr")) : nullptr;
    }
    if (!gipa) return false;
    auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(vkInstance, "vkGetDeviceProcAddr"));
    if (!gdpa) return false;
    // Looked up on the device, so these pointers are valid for this device only; that is why each
    // session has its own table.
    auto device = [&](const char* name) { return gdpa(s.device, name); };
    s.vk.createImage = reinterpret_cast<PFN_vkCreateImage>(device("vkCreateImage"));
    s.vk.destroyImage = reinterpret_cast<PFN_vkDestroyImage>(device("vkDestroyImage"));
    s.vk.requirements = reinterpret_cast<PFN_vkGetImageMemoryRequirements>(device("vkGetImageMemoryRequirements"));
    s.vk.allocate = reinterpret_cast<PFN_vkAllocateMemory>(device("vkAllocateMemory"));
    s.vk.free = reinterpret_cast<PFN_vkFreeMemory>(device("vkFreeMemory"));
    s.vk.bind = reinterpret_cast<PFN_vkBindImageMemory>(device("vkBindImageMemory"));
    // This one takes a physical device, which makes it an instance-level function that
    // vkGetDeviceProcAddr doesn't serve.
    s.vk.memoryProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(vkInstance, "vkGetPhysicalDeviceMemoryProperties"));
    // The image code calls these without checking them, so a single missing function fails the
    // session here.
    return s.vk.createImage && s.vk.destroyImage && s.vk.requirements && s.vk.allocate && s.vk.free && s.vk.bind &&
           s.vk.memoryProperties;
}

bool LoadGl(Session& s) {
    // RTLD_NOLOAD only finds a library that is already in the process. The functions therefore
    // come from the GL the application itself uses, and a program without GL loaded is refused.
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!gl) gl = dlopen("libGLX.so.0", RTLD_LAZY | RTLD_NOLOAD);
    using GetProc = void* (*)(const GLubyte*);
    auto get = gl ? reinterpret_cast<GetProc>(dlsym(gl, "glXGetProcAddressARB")) : nullptr;
    if (!get) return false;
    auto fn = [&](const char* name) { return get(reinterpret_cast<const GLubyte*>(name)); };
    s.gl.genTextures = reinterpret_cast<decltype(s.gl.genTextures)>(fn("glGenTextures"));
    s.gl.deleteTextures = reinterpret_cast<decltype(s.gl.deleteTextures)>(fn("glDeleteTextures"));
    s.gl.bindTexture = reinterpret_cast<decltype(s.gl.bindTexture)>(fn("glBindTexture"));
    s.gl.texStorage2D = reinterpret_cast<decltype(s.gl.texStorage2D)>(fn("glTexStorage2D"));
    s.gl.getTexImage = reinterpret_cast<decltype(s.gl.getTexImage)>(fn("glGetTexImage"));
    // getTexImage is left out of the test, so a session can exist without it and its users have to
    // check it for null.
    return s.gl.genTextures && s.gl.deleteTextures && s.gl.bindTexture && s.gl.texStorage2D;
}

// The graphics binding chained on the create info: Vulkan or Xlib.
XrResult BindGraphics(Session& s, const XrSessionCreateInfo* info) {
    // Walks the chain and lets the first graphics binding decide; structures of other types are
    // passed over.
    for (auto* next = static_cast<const XrBaseInStructure*>(info->next); next; next = next->next) {
        if (next->type == XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR) {
            if (!s.instance->extensions.count("XR_KHR_vulkan_enable2")) return XR_ERROR_VALIDATION_FAILURE;
            auto* b = reinterpret_cast<const XrGraphicsBindingVulkanKHR*>(next);
            // Only the family's first queue is accepted.
            if (!b->device || !b->physicalDevice || !b->instance || b->queueIndex != 0) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
            s.vulkan = true;
            s.gpu = b->physicalDevice;
            // Stored before LoadVulkan runs, which looks up the device functions on it.
            s.device = b->device;
            s.queueFamily = b->queueFamilyIndex;
            s.vkInstance = b->instance;
            return LoadVulkan(s, b->instance) ? XR_SUCCESS : XR_ERROR_GRAPHICS_DEVICE_INVALID;
        }
        if (next->type == XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR) {
            if (!s.instance->extensions.count("XR_KHR_opengl_enable")) return XR_ERROR_VALIDATION_FAILURE;
            auto* b = reinterpret_cast<const XrGraphicsBindingOpenGLXlibKHR*>(next);
            // The display and context are only checked for being there, not kept: texture calls
            // use whichever context is current on the calling thread.
            if (!b->xDisplay || !b->glxContext) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
            return LoadGl(s) ? XR_SUCCESS : XR_ERROR_GRAPHICS_DEVICE_INVALID;
        }
    }
    // The chain held no Vulkan or Xlib binding.
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
}

XrResult CreateSession(XrInstance handle, const XrSessionCreateInfo* info, XrSession* out) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    if (!info || !out || info->type != XR_TYPE_SESSION_CREATE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (info->systemId != 1) return XR_ERROR_SYSTEM_INVALID;
    // OpenXR requires the graphics requirements to be asked first; either requirement call in
    // Runtime.cpp sets the flag.
    if (!instance->requirementsAsked) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    // Owned here until it is registered, so each failing return below frees it.
    auto session = std::make_unique<Session>();
    session->instance = instance;
    XrResult r = BindGraphics(*session, info);
    // A configured failure replaces only a success, so a real binding error keeps its own code.
    if (XR_SUCCEEDED(r) && GetConfig().Fails("xrCreateSession")) r = XR_ERROR_RUNTIME_FAILURE;
    // Logged before the failing return, so refused sessions are in the log with their result.
    LogCall({{"call", "xrCreateSession"}, {"graphics", session->vulkan ? "vulkan" : "opengl"}, {"result", ResultName(r)}});
    if (XR_FAILED(r)) return r;
    // Only a session that will be handed out gets its timeline and first state.
    StartFrameLoop(*session);
    *out = Register<XrSession>(session.release());
    return XR_SUCCESS;
}

XrResult DestroySession(XrSession handle) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    // Has to come before the delete, because it is given the session itself.
    DropEvents(*s);
    Live<Session>().erase(s);
    delete s;
    return XR_SUCCESS;
}

XrResult SetPerformanceLevel(XrSession handle, XrPerfSettingsDomainEXT domain, XrPerfSettingsLevelEXT level) {
    if (!Find<Session>(handle)) return XR_ERROR_HANDLE_INVALID;
    // A value with no name here stays null and fails the check below, before anything is logged.
    const char* domainName = domain == XR_PERF_SETTINGS_DOMAIN_CPU_EXT ? "cpu" : domain == XR_PERF_SETTINGS_DOMAIN_GPU_EXT ? "gpu" : nullptr;
    const char* level_name = level == XR_PERF_SETTINGS_LEVEL_POWER_SAVINGS_EXT      ? "power_savings"
                            : level == XR_PERF_SETTINGS_LEVEL_SUSTAINED_LOW_EXT    ? "sustained_low"
                            : level == XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT   ? "sustained_high"
                            : level == XR_PERF_SETTINGS_LEVEL_BOOST_EXT            ? "boost"
                                                                                   : nullptr;
    if (!domainName || !level_name) return XR_ERROR_VALIDATION_FAILURE;
    LogCall({{"call", "xrPerfSettingsSetPerformanceLevelEXT"}, {"domain", domainName}, {"level", level_name}});
    // The level only goes to the log; nothing else in the session changes.
    return GetConfig().Fails("xrPerfSettingsSetPerformanceLevelEXT") ? XR_ERROR_RUNTIME_FAILURE : XR_SUCCESS;
}

XrResult CreateReferenceSpace(XrSession handle, const XrReferenceSpaceCreateInfo* info, XrSpace* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || !out || info->type != XR_TYPE_REFERENCE_SPACE_CREATE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    // The name serves the log and the stage test; null marks a type that isn't offered.
    const char* type = info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_STAGE   ? "stage"
                       : info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_LOCAL ? "local"
                       : info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_VIEW  ? "view"
                                                                                   : nullptr;
    // The outcome is settled first and returned only after the log line, so refusals are recorded
    // too.
    XrResult r = XR_SUCCESS;
    if (!type) r = XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    else if (std::strcmp(type, "stage") == 0 && !GetConfig().stage) r = XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    else if (GetConfig().Fails("xrCreateReferenceSpace")) r = XR_ERROR_RUNTIME_FAILURE;
    LogCall({{"call", "xrCreateReferenceSpace"}, {"type", type ? type : "other"}, {"result", ResultName(r)}});
    if (XR_FAILED(r)) return r;
    // The action stays null, which sets a reference space apart from the ones CreateActionSpace
    // makes.
    Space* space = new Space{s};
    space->reference = info->referenceSpaceType;
    // The pose is kept as given; it is where this space's origin lies within the reference space.
    space->offset = info->poseInReferenceSpace;
    *out = Register<XrSpace>(space);
    return XR_SUCCESS;
}

XrResult DestroySpace(XrSpace handle) {
    Space* space = Find<Space>(handle);
    if (!space) return XR_ERROR_HANDLE_INVALID;
    Live<Space>().erase(space);
    delete space;
    return XR_SUCCESS;
}

// Two views, one for each eye. As with the other enumerations, count is written before the
// capacity is judged, so a capacity of 1 fails but still learns that 2 are needed.
XrResult EnumerateViews(XrInstance handle, XrSystemId system, XrViewConfigurationType type, uint32_t capacity,
                        uint32_t* count, XrViewConfigurationView* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (system != 1) return XR_ERROR_SYSTEM_INVALID;
    if (type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    *count = 2;
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    const Config& c = GetConfig();
    for (uint32_t i = 0; i < 2; ++i) {
        // The caller must set the type of both elements. A wrong second one fails the call after
        // the first has been filled.
        if (out[i].type != XR_TYPE_VIEW_CONFIGURATION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
        out[i].recommendedImageRectWidth = c.recommended[0];
        out[i].recommendedImageRectHeight = c.recommended[1];
        out[i].maxImageRectWidth = c.max[0];
        out[i].maxImageRectHeight = c.max[1];
        // CheckSwapchainInfo refuses any other sample count, so the two have to change together.
        out[i].recommendedSwapchainSampleCount = 1;
        out[i].maxSwapchainSampleCount = 1;
    }
    return XR_SUCCESS;
}

// The numbers are VkFormat values for Vulkan and internal formats for OpenGL, so a list makes
// sense only with its own API. The reference leads into the configuration and isn't a copy.
const std::vector<int64_t>& Formats(const Session& s) {
    return s.vulkan ? GetConfig().vulkan_formats : GetConfig().gl_formats;
}

XrResult EnumerateFormats(XrSession handle, uint32_t capacity, uint32_t* count, int64_t* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    const auto& formats = Formats(*s);
    *count = uint32_t(formats.size());
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < formats.size()) return XR_ERROR_SIZE_INSUFFICIENT;
    // Copied in the configuration's order, which matters because programs commonly take the first
    // format they can use.
    std::copy(formats.begin(), formats.end(), out);
    return XR_SUCCESS;
}

// The two APIs number their bits differently, so each is translated on its own: the colour
// attachment is 0x1 in OpenXR and 0x10 in Vulkan. The mutable format bit isn't a Vulkan usage and
// is handled in MakeVulkanImages.
VkImageUsageFlags VulkanUsage(XrSwapchainUsageFlags usage) {
    VkImageUsageFlags out = 0;
    if (usage & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) out |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (usage & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) out |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (usage & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (usage & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) out |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (usage & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) out |= VK_IMAGE_USAGE_STORAGE_BIT;
    return out;
}

// Picks a memory type among those whose bit is set in allowed, device-local ones first. With
// allowed 0b0110, types 1 and 2 qualify: if only type 2 is device-local the result is 2, and if
// neither is, the second loop returns 1.
uint32_t DeviceLocalType(const Session& s, uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties memory{};
    s.vk.memoryProperties(s.gpu, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) return i;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if (allowed & (1u << i)) return i;
    // No type fits; the caller must test for this before allocating.
    return UINT32_MAX;
}

// Makes each image with its own memory. On failure it returns at once and leaves what was made in
// the chain, where CreateSwapchain has FreeImages clear it up.
bool MakeVulkanImages(Swapchain& chain, const XrSwapchainCreateInfo& info) {
    Session& s = *chain.session;
    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Needed for a program that wants to view the image in another format than the one it was made
    // with.
    image.flags = (info.usageFlags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VkFormat(info.format);
    image.extent = {info.width, info.height, 1};
    image.mipLevels = info.mipCount;
    image.arrayLayers = info.arraySize;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VulkanUsage(info.usageFlags);
    for (uint32_t i = 0; i < kImagesPerSwapchain; ++i) {
        VkImage made = VK_NULL_HANDLE;
        if (s.vk.createImage(s.device, &image, nullptr, &made) != VK_SUCCESS) return false;
        // Recorded straight away, so a failure in a later step still leaves the image where
        // FreeImages finds it.
        chain.images.push_back(made);
        VkMemoryRequirements needs{};
        s.vk.requirements(s.device, made, &needs);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = needs.size;
        // The types an image may live in are known only after it is made, hence the query above.
        allocate.memoryTypeIndex = DeviceLocalType(s, needs.memoryTypeBits);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (allocate.memoryTypeIndex == UINT32_MAX || s.vk.allocate(s.device, &allocate, nullptr, &memory) != VK_SUCCESS)
            return false;
        // Recorded before binding for the same reason: a failed bind must not lose the memory.
        chain.memory.push_back(memory);
        if (s.vk.bind(s.device, made, memory, 0) != VK_SUCCESS) return false;
    }
    return true;
}

// Works in the context current on the calling thread. The info's array size isn't used, because
// CheckSwapchainInfo allows only 1 for OpenGL.
bool MakeGlTextures(Swapchain& chain, const XrSwapchainCreateInfo& info) {
    const GlCalls& gl = chain.session->gl;
    chain.textures.assign(kImagesPerSwapchain, 0);
    gl.genTextures(GLsizei(kImagesPerSwapchain), chain.textures.data());
    for (GLuint texture : chain.textures) {
        gl.bindTexture(GL_TEXTURE_2D, texture);
        // Allocates all mip levels at once with a size and format that can't change afterwards.
        // The format has to be a sized internal one, which the configured list must provide.
        gl.texStorage2D(GL_TEXTURE_2D, GLsizei(info.mipCount), GLenum(info.format), GLsizei(info.width),
                        GLsizei(info.height));
    }
    gl.bindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// Also copes with a half-built chain, such as two images with memory for only the first. The lists
// are emptied at the end, so a second call frees nothing twice.
void FreeImages(Swapchain& chain) {
    Session& s = *chain.session;
    for (VkImage image : chain.images) s.vk.destroyImage(s.device, image, nullptr);
    // Freed after the images that are bound to it. Binding didn't hand the memory over to the
    // image, so it needs its own call.
    for (VkDeviceMemory memory : chain.memory) s.vk.free(s.device, memory, nullptr);
    if (!chain.textures.empty()) s.gl.deleteTextures(GLsizei(chain.textures.size()), chain.textures.data());
    chain.images.clear();
    chain.memory.clear();
    chain.textures.clear();
}

// The order of the tests decides which error a program sees: an unlisted format is reported before
// a zero width, and configured refusals come last, so they hit only requests that are otherwise
// valid.
XrResult CheckSwapchainInfo(const Session& s, const XrSwapchainCreateInfo* info) {
    if (!info || info->type != XR_TYPE_SWAPCHAIN_CREATE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    const auto& formats = Formats(s);
    if (std::find(formats.begin(), formats.end(), info->format) == formats.end()) return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    if (info->width == 0 || info->height == 0 || info->arraySize == 0 || info->mipCount == 0 || info->faceCount != 1 ||
        info->sampleCount != 1)
        return XR_ERROR_VALIDATION_FAILURE;
    // MakeGlTextures makes plain 2D textures, which have no layers.
    if (!s.vulkan && info->arraySize != 1) return XR_ERROR_FEATURE_UNSUPPORTED;
    // Lets the configuration refuse chosen sizes. Width and height must both match: an entry of
    // 1024 by 512 doesn't refuse 512 by 1024.
    for (const auto& size : GetConfig().refuse_swapchains)
        if (int32_t(info->width) == size[0] && int32_t(info->height) == size[1]) return XR_ERROR_RUNTIME_FAILURE;
    return GetConfig().Fails("xrCreateSwapchain") ? XR_ERROR_RUNTIME_FAILURE : XR_SUCCESS;
}

XrResult CreateSwapchain(XrSession handle, const XrSwapchainCreateInfo* info, XrSwapchain* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!out) return XR_ERROR_VALIDATION_FAILURE;
    XrResult r = CheckSwapchainInfo(*s, info);
    auto chain = std::make_unique<Swapchain>();
    chain->session = s;
    // Copied, as the caller's structure need not outlive the call.
    if (info) chain->info = *info;
    // info can be read here: a null one has already failed CheckSwapchainInfo, and the first test
    // then stops the evaluation.
    if (XR_SUCCEEDED(r) && !(s->vulkan ? MakeVulkanImages(*chain, *info) : MakeGlTextures(*chain, *info))) {
        // The chain holds bare handles that its destructor doesn't release, so they are freed by
        // hand before it goes.
        FreeImages(*chain);
        r = XR_ERROR_RUNTIME_FAILURE;
    }
    // With a null info there are no values to log, so such a call leaves no line.
    if (info)
        LogCall({{"call", "xrCreateSwapchain"}, {"width", info->width}, {"height", info->height}, {"format", info->format},
                 {"array_size", info->arraySize}, {"usage", info->usageFlags}, {"result", ResultName(r)}});
    if (XR_FAILED(r)) return r;
    *out = Register<XrSwapchain>(chain.release());
    return XR_SUCCESS;
}

XrResult DestroySwapchain(XrSwapchain handle) {
    Swapchain* chain = Find<Swapchain>(handle);
    if (!chain) return XR_ERROR_HANDLE_INVALID;
    // Must come before the delete, since the image handles and the session they belong to are read
    // from the chain.
    FreeImages(*chain);
    Live<Swapchain>().erase(chain);
    delete chain;
    return XR_SUCCESS;
}

XrResult EnumerateImages(XrSwapchain handle, uint32_t capacity, uint32_t* count, XrSwapchainImageBaseHeader* out) {
    Swapchain* chain = Find<Swapchain>(handle);
    if (!chain) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    const bool vulkan = chain->session->vulkan;
    // Only the list of the session's own API is ever filled.
    const size_t total = vulkan ? chain->images.size() : chain->textures.size();
    *count = uint32_t(total);
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < total) return XR_ERROR_SIZE_INSUFFICIENT;
    for (size_t i = 0; i < total; ++i) {
        if (vulkan) {
            // The array is declared by its base header, but its elements have the size of the
            // API's own structure. The cast therefore has to come before the index is added, or
            // every element after the first would be misplaced.
            auto* image = reinterpret_cast<XrSwapchainImageVulkanKHR*>(out) + i;
            if (image->type != XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR) return XR_ERROR_VALIDATION_FAILURE;
            image->image = chain->images[i];
        } else {
            auto* image = reinterpret_cast<XrSwapchainImageOpenGLKHR*>(out) + i;
            if (image->type != XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR) return XR_ERROR_VALIDATION_FAILURE;
            image->image = chain->textures[i];
        }
    }
    return XR_SUCCESS;
}

// Gives a text its path, adding it to the list when it is new. Asking for "/user/hand/left" twice
// returns the same number.
XrResult StringToPath(XrInstance handle, const char* text, XrPath* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!text || !out) return XR_ERROR_VALIDATION_FAILURE;
    // The first test also refuses an empty text, so reading the last character below can't step
    // before the start. A lone "/" fails the last test, as its only character is a trailing slash.
    if (text[0] != '/' || std::strlen(text) >= XR_MAX_PATH_LENGTH || std::strstr(text, "//") ||
        text[std::strlen(text) - 1] == '/')
        return XR_ERROR_PATH_FORMAT_INVALID;
    auto& paths = Paths();
    // A linear search, so each new text costs one pass over all earlier ones.
    auto it = std::find(paths.begin(), paths.end(), text);
    if (it == paths.end()) it = paths.insert(paths.end(), text);
    *out = XrPath(it - paths.begin() + 1);
    return XR_SUCCESS;
}

// The reverse of StringToPath. The count includes the terminator: "/user/hand/left" has 15
// characters and needs a capacity of 16.
XrResult PathToString(XrInstance handle, XrPath path, uint32_t capacity, uint32_t* count, char* out) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!count) return XR_ERROR_VALIDATION_FAILURE;
    if (path == XR_NULL_PATH || path > Paths().size()) return XR_ERROR_PATH_INVALID;
    const std::string& text = Paths()[path - 1];
    *count = uint32_t(text.size() + 1);
    if (capacity == 0) return XR_SUCCESS;
    if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
    std::memcpy(out, text.c_str(), *count);
    return XR_SUCCESS;
}

XrResult CreateActionSet(XrInstance handle, const XrActionSetCreateInfo* info, XrActionSet* out) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    // Both names are fixed arrays inside the info, so an empty first character is the way to tell
    // that one wasn't set.
    if (!info || !out || info->type != XR_TYPE_ACTION_SET_CREATE_INFO || !info->actionSetName[0] ||
        !info->localizedActionSetName[0])
        return XR_ERROR_VALIDATION_FAILURE;
    if (GetConfig().Fails("xrCreateActionSet")) return XR_ERROR_RUNTIME_FAILURE;
    *out = Register<XrActionSet>(new ActionSet{instance, {}});
    return XR_SUCCESS;
}

XrResult DestroyActionSet(XrActionSet handle) {
    ActionSet* set = Find<ActionSet>(handle);
    if (!set) return XR_ERROR_HANDLE_INVALID;
    // The set owns its actions and deletes them with itself, so their handles must leave the live
    // set first, or Find would still accept them.
    for (auto& action : set->actions) Live<Action>().erase(action.get());
    Live<ActionSet>().erase(set);
    delete set;
    return XR_SUCCESS;
}

XrResult CreateAction(XrActionSet handle, const XrActionCreateInfo* info, XrAction* out) {
    ActionSet* set = Find<ActionSet>(handle);
    if (!set) return XR_ERROR_HANDLE_INVALID;
    if (!info || !out || info->type != XR_TYPE_ACTION_CREATE_INFO || !info->actionName[0]) return XR_ERROR_VALIDATION_FAILURE;
    // Once a set is attached to a session it takes no more actions.
    if (set->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    // Names have to be unique within their set only; another set may use the same one.
    for (const auto& a : set->actions)
        if (a->name == info->actionName) return XR_ERROR_NAME_DUPLICATED;
    if (GetConfig().Fails("xrCreateAction")) return XR_ERROR_RUNTIME_FAILURE;
    // Copies the caller's array; a count of zero gives an empty list.
    std::vector<XrPath> subactions(info->subactionPaths, info->subactionPaths + info->countSubactionPaths);
    // Each action is allocated on its own because its address is the handle: when the vector grows
    // only the pointers move, and the handles stay valid.
    set->actions.push_back(std::make_unique<Action>(Action{set, info->actionName, info->actionType, subactions}));
    *out = Register<XrAction>(set->actions.back().get());
    return XR_SUCCESS;
}

XrResult DestroyAction(XrAction handle) {
    return Find<Action>(handle) ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

// Declared ahead for SuggestBindings, which hands over the suggestions it has accepted.
void KeepBindings(Instance& instance, const std::string& profile, const XrInteractionProfileSuggestedBinding& info);

XrResult SuggestBindings(XrInstance handle, const XrInteractionProfileSuggestedBinding* info) {
    if (!FindInstance(handle)) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING || info->countSuggestedBindings == 0)
        return XR_ERROR_VALIDATION_FAILURE;
    XrResult r = XR_SUCCESS;
    const std::string profile = info->interactionProfile > 0 && info->interactionProfile <= Paths().size()
                                    ? Paths()[info->interactionProfile - 1]
                                    : "";
    // The failures below don't return at once, so that a refused suggestion is still logged with
    // its result.
    if (profile.empty()) r = XR_ERROR_PATH_INVALID;
    // Lets the configuration act as a runtime that doesn't know certain controllers.
    for (const auto& refused : GetConfig().refuse_profiles)
        if (profile == refused) r = XR_ERROR_PATH_UNSUPPORTED;
    // Stops at the first bad row. All rows are checked before any is kept, so a suggestion is
    // stored whole or not at all.
    for (uint32_t i = 0; XR_SUCCEEDED(r) && i < info->countSuggestedBindings; ++i)
        if (!Find<Action>(info->suggestedBindings[i].action) || info->suggestedBindings[i].binding == XR_NULL_PATH)
            r = XR_ERROR_PATH_INVALID;
    LogCall({{"call", "xrSuggestInteractionProfileBindings"}, {"profile", profile},
             {"bindings", info->countSuggestedBindings}, {"result", ResultName(r)}});
    if (XR_SUCCEEDED(r)) KeepBindings(*FindInstance(handle), profile, *info);
    return r;
}

XrResult CreateActionSpace(XrSession handle, const XrActionSpaceCreateInfo* info, XrSpace* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || !out || info->type != XR_TYPE_ACTION_SPACE_CREATE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    Action* action = Find<Action>(info->action);
    if (!action) return XR_ERROR_HANDLE_INVALID;
    // Only pose actions have a position to follow; a button or an axis can't carry a space.
    if (action->type != XR_ACTION_TYPE_POSE_INPUT) return XR_ERROR_ACTION_TYPE_MISMATCH;
    Space* space = new Space{s};
    space->action = action;
    // Kept as given, without comparing it with the action's own subaction paths.
    space->subaction = info->subactionPath;
    space->offset = info->poseInActionSpace;
    *out = Register<XrSpace>(space);
    return XR_SUCCESS;
}

XrResult AttachActionSets(XrSession handle, const XrSessionActionSetsAttachInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO || info->countActionSets == 0)
        return XR_ERROR_VALIDATION_FAILURE;
    // A session takes its action sets in one call; a second call is refused even for other sets.
    if (s->attached) return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
    nlohmann::json names = nlohmann::json::array();
    for (uint32_t i = 0; i < info->countActionSets; ++i) {
        ActionSet* set = Find<ActionSet>(info->actionSets[i]);
        if (!set) return XR_ERROR_HANDLE_INVALID;
        // From here on CreateAction refuses to add to this set.
        set->attached = true;
        // The log gets one flat list of action names from all the sets, in the order they were
        // attached.
        for (const auto& a : set->actions) names.push_back(a->name);
    }
    s->attached = true;
    LogCall({{"call", "xrAttachSessionActionSets"}, {"actions", names}});
    return XR_SUCCESS;
}

// Keeps one suggestion for each profile. A later one for the same profile replaces all its rows
// but stays in its old place: after A, B and A again the order is still A, B, with A's new rows.
// The path is stored as text, so readers needn't look up its number.
void KeepBindings(Instance& instance, const std::string& profile, const XrInteractionProfileSuggestedBinding& info) {
    Instance::Suggested kept{profile, {}};
    for (uint32_t i = 0; i < info.countSuggestedBindings; ++i)
        kept.rows.push_back({Find<Action>(info.suggestedBindings[i].action), PathText(info.suggestedBindings[i].binding)});
    for (auto& earlier : instance.suggested)
        if (earlier.profile == profile) {
            earlier = kept;
            return;
        }
    instance.suggested.push_back(kept);
}

// Queries.cpp has a function of the same name; both sit in unnamed namespaces, so they don't
// clash.
template <typename Fn>
PFN_xrVoidFunction Entry(Fn fn) {
    return reinterpret_cast<PFN_xrVoidFunction>(fn);
}

} // namespace

// Called once, from InstanceFunctions. The names must be spelled exactly as programs ask for them,
// and GetInstanceProcAddr also reads them to find the extension: "PerfSettings" in a name ties
// that call to XR_EXT_performance_settings.
void AddSessionFunctions(std::map<std::string, PFN_xrVoidFunction>& table) {
    table.insert({
        {"xrCreateSession", Entry(CreateSession)},
        {"xrDestroySession", Entry(DestroySession)},
        {"xrPerfSettingsSetPerformanceLevelEXT", Entry(SetPerformanceLevel)},
        {"xrCreateReferenceSpace", Entry(CreateReferenceSpace)},
        {"xrDestroySpace", Entry(DestroySpace)},
        {"xrEnumerateViewConfigurationViews", Entry(EnumerateViews)},
        {"xrEnumerateSwapchainFormats", Entry(EnumerateFormats)},
        {"xrCreateSwapchain", Entry(CreateSwapchain)},
        {"xrDestroySwapchain", Entry(DestroySwapchain)},
        {"xrEnumerateSwapchainImages", Entry(EnumerateImages)},
        {"xrStringToPath", Entry(StringToPath)},
        {"xrPathToString", Entry(PathToString)},
        {"xrCreateActionSet", Entry(CreateActionSet)},
        {"xrDestroyActionSet", Entry(DestroyActionSet)},
        {"xrCreateAction", Entry(CreateAction)},
        {"xrDestroyAction", Entry(DestroyAction)},
        {"xrSuggestInteractionProfileBindings", Entry(SuggestBindings)},
        {"xrCreateActionSpace", Entry(CreateActionSpace)},
        {"xrAttachSessionActionSets", Entry(AttachActionSets)},
    });
}

} // namespace standin

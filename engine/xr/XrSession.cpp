// The session: play space, head space, the eye, menu and SpaceWarp swapchains and their views.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "xr/XrState.h"

namespace kx {

namespace {

// Builds a session on either graphics path, together with the images it shows. InitOpenGL and
// CreateVulkanSession both feed CreateSession, which makes the session, then the spaces, then the
// swapchains, then the actions. The colour format is settled before a swapchain is made, because
// the format and the srgb flag decide the usage bits and view formats further down. The eye images
// are required, while the menu panel and SpaceWarp may fail without ending the session.
// vulkan_mode in Impl selects the branch throughout.
constexpr int64_t kGlSrgb8Alpha8 = 0x8C43;
constexpr int64_t kGlRgba8 = 0x8058;
constexpr int32_t kMenuWidth = 1280;
constexpr int32_t kMenuHeight = 720;
// A runtime's answers are outside input: sizes beyond this are refused.
constexpr uint32_t kLargestEyeImage = 16384;

// Looks up an extension function by name and casts it to the type the caller names. A failed
// lookup gives nullptr, so the result must be checked before it is called.
template <typename Fn>
Fn SessionFunction(XrInstance instance, const char* name) {
    PFN_xrVoidFunction fn = nullptr;
    if (XR_FAILED(xrGetInstanceProcAddr(instance, name, &fn))) return nullptr;
    return reinterpret_cast<Fn>(fn);
}

// On unless the variable is exactly 0: unset, 1 and off all leave it on.
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return !value || std::strcmp(value, "0") != 0;
}

XrPosef Identity() {
    XrPosef pose{};
    pose.orientation.w = 1.0f;
    return pose;
}

// Returns the raw result so that the caller decides how a failure counts: the stage space falls
// back to another, the local one goes through Check.
XrResult ReferenceSpace(XrSession session, XrReferenceSpaceType type, XrSpace& out) {
    XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    info.referenceSpaceType = type;
    info.poseInReferenceSpace = Identity();
    return xrCreateReferenceSpace(session, &info, &out);
}

// Formats other than these two come back unchanged, so a format that is already sRGB is its own
// twin.
VkFormat SrgbTwin(VkFormat format) {
    if (format == VK_FORMAT_B8G8R8A8_UNORM) return VK_FORMAT_B8G8R8A8_SRGB;
    if (format == VK_FORMAT_R8G8B8A8_UNORM) return VK_FORMAT_R8G8B8A8_SRGB;
    return format;
}

bool Listed(const std::vector<int64_t>& formats, int64_t format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// Whether a size the runtime gives for the eye images can be used.
bool UsableSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kLargestEyeImage && height <= kLargestEyeImage;
}

XrResult MakeSwapchain(XrSession session, int64_t format, int32_t width, int32_t height, uint32_t layers,
                       XrSwapchainUsageFlags usage, XrSwapchain& out) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = usage;
    info.format = format;
    info.sampleCount = 1;
    info.width = uint32_t(width);
    info.height = uint32_t(height);
    info.faceCount = 1;
    info.arraySize = layers;
    info.mipCount = 1;
    return xrCreateSwapchain(session, &info, &out);
}

VkImageView MakeView(VkDevice device, VkImage image, VkImageViewType type, int32_t format, VkImageAspectFlags aspect,
                     uint32_t firstLayer, uint32_t layers) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = type;
    info.format = VkFormat(format);
    info.subresourceRange = {aspect, 0, 1, firstLayer, layers};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
    return view;
}

} // namespace

bool Xr::CreateVulkanSession(VkInstance instance, VkPhysicalDevice gpu, VkDevice device, uint32_t queueFamily,
                             VkFormat colour_format, float scale) {
    Impl& s = *impl_;
    if (!Ready()) return false;
    s.render_scale = std::clamp(scale, 0.5f, 2.0f);
    // Stored before CreateSession, because choosing the colour format and making the image views
    // read these two.
    s.vulkan_device = device;
    s.colour_format = colour_format;
    XrGraphicsBindingVulkanKHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
    binding.instance = instance;
    binding.physicalDevice = gpu;
    binding.device = device;
    binding.queueFamilyIndex = queueFamily;
    binding.queueIndex = 0;
    if (CreateSession(&binding)) return true;
    Destroy();
    return false;
}

namespace {

// Step 2: the sustained-high levels, when the runtime has them and KX_XR_PERF allows.
void SetPerformanceLevels(const Xr::Impl& s) {
    if (!s.performance_settings || !SwitchOn("KX_XR_PERF")) return;
    auto set = SessionFunction<PFN_xrPerfSettingsSetPerformanceLevelEXT>(s.instance,
                                                                          "xrPerfSettingsSetPerformanceLevelEXT");
    if (!set) return;
    // The two domains are asked for separately, so one refusal doesn't cost the other. The outcome
    // is logged and nothing else depends on it.
    const bool gpu = XR_SUCCEEDED(set(s.session, XR_PERF_SETTINGS_DOMAIN_GPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT));
    const bool cpu = XR_SUCCEEDED(set(s.session, XR_PERF_SETTINGS_DOMAIN_CPU_EXT, XR_PERF_SETTINGS_LEVEL_SUSTAINED_HIGH_EXT));
    Log(LogLevel::Info, "VR: CPU and GPU at their sustained high levels (%s, %s)", cpu ? "CPU" : "not the CPU",
        gpu ? "GPU" : "not the GPU");
}

} // namespace

bool Xr::CreateSession(const void* binding) {
    Impl& s = *impl_;
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    // The graphics binding travels on the next chain, which is how OpenXR learns which API and
    // which device or context to use.
    info.next = binding;
    info.systemId = s.system;
    if (!Check(xrCreateSession(s.instance, &info, &s.session), "xrCreateSession")) return false;
    SetPerformanceLevels(s);
    // A stage space has its origin on the floor of the play area, but a runtime may lack one. The
    // local space is then the fallback, and failure of both ends start-up.
    s.room_scale = XR_SUCCEEDED(ReferenceSpace(s.session, XR_REFERENCE_SPACE_TYPE_STAGE, s.play_space));
    if (!s.room_scale && !Check(ReferenceSpace(s.session, XR_REFERENCE_SPACE_TYPE_LOCAL, s.play_space), "play space"))
        return false;
    Check(ReferenceSpace(s.session, XR_REFERENCE_SPACE_TYPE_VIEW, s.head_space), "head space");
    if (!CreateSwapchains() || !CreateActions()) return false;
    Log(LogLevel::Info, "VR: %s on %s (%s play space)", s.headset_name.c_str(), s.runtime_name.c_str(),
        s.room_scale ? "room-scale" : "seated");
    return true;
}

namespace {

// Step 1: the primary stereo views, refused when the runtime's sizes can't be used.
bool ReadViewConfiguration(Xr& xr, Xr::Impl& s) {
    // Two calls are needed: the first asks for the count, the second fills the array, whose
    // elements must already carry their type.
    uint32_t count = 0;
    XrResult r = xrEnumerateViewConfigurationViews(s.instance, s.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                                   &count, nullptr);
    if (XR_SUCCEEDED(r)) {
        s.view_configuration.assign(count, XrViewConfigurationView{XR_TYPE_VIEW_CONFIGURATION_VIEW});
        r = xrEnumerateViewConfigurationViews(s.instance, s.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count,
                                              &count, s.view_configuration.data());
    }
    if (!xr.Check(r, "view configuration")) return false;
    s.view_configuration.resize(count);
    // CreateEyeSwapchains reads views 0 and 1 on the OpenGL path, so fewer than two can't be used.
    if (count < 2) return false;
    for (const XrViewConfigurationView& v : s.view_configuration) {
        const bool usable = UsableSize(v.recommendedImageRectWidth, v.recommendedImageRectHeight) &&
                            UsableSize(v.maxImageRectWidth, v.maxImageRectHeight);
        if (usable) continue;
        Log(LogLevel::Warn, "VR: the headset asks for %u x %u eye images; playing on the desktop",
            v.recommendedImageRectWidth, v.recommendedImageRectHeight);
        return false;
    }
    return true;
}

std::vector<int64_t> ReadFormats(XrSession session) {
    uint32_t count = 0;
    if (XR_FAILED(xrEnumerateSwapchainFormats(session, 0, &count, nullptr))) return {};
    std::vector<int64_t> formats(count);
    // A count of zero skips the second call and, like a failure, ends as an empty list, from which
    // no format can be chosen.
    if (count > 0 && XR_FAILED(xrEnumerateSwapchainFormats(session, count, &count, formats.data()))) return {};
    formats.resize(count);
    return formats;
}

// Steps 3 and 4: the first candidate the runtime lists, 0 for none.
int64_t ChooseColourFormat(const Xr::Impl& s, const std::vector<int64_t>& formats) {
    // In order of preference, sRGB first. An engine format of VK_FORMAT_B8G8R8A8_UNORM tries
    // VK_FORMAT_B8G8R8A8_SRGB and then the format itself.
    std::vector<int64_t> candidates;
    if (s.vulkan_mode) candidates = {SrgbTwin(VkFormat(s.colour_format)), s.colour_format};
    else candidates = {kGlSrgb8Alpha8, kGlRgba8};
    for (int64_t c : candidates)
        if (Listed(formats, c)) return c;
    return 0;
}

int32_t EyeSide(uint32_t most, uint32_t recommended, float scale) {
    return int32_t(std::min(float(most), float(recommended) * scale + 0.5f));
}

} // namespace

bool Xr::CreateSwapchains() {
    Impl& s = *impl_;
    if (!ReadViewConfiguration(*this, s)) return false;
    const std::vector<int64_t> formats = ReadFormats(s.session);
    const int64_t format = ChooseColourFormat(s, formats);
    if (format == 0) {
        Log(LogLevel::Warn, "VR: the headset offers no colour format the engine can draw (no RGBA8)");
        return false;
    }
    // On Vulkan the chosen format counts as sRGB when it differs from the engine's own, so an
    // engine format that is already sRGB gives false and no separate sRGB views.
    const bool srgb = s.vulkan_mode ? format != s.colour_format : format == kGlSrgb8Alpha8;
    if (!CreateEyeSwapchains(format, srgb)) return false;
    CreateMenuSwapchain(format, srgb);
    if (s.vulkan_mode && s.space_warp_enabled && s.motion_vector_width > 0 && s.motion_vector_height > 0)
        CreateSpaceWarp(formats);
    const XrViewConfigurationView& v = s.view_configuration[0];
    Log(LogLevel::Info, "VR: %d x %d per eye (%s%s; the runtime recommends %u x %u, scale %.2f)", s.eyes[0].width,
        s.eyes[0].height, s.vulkan_mode ? "Vulkan, " : "", srgb ? "sRGB" : "RGBA8", v.recommendedImageRectWidth,
        v.recommendedImageRectHeight, double(s.render_scale));
    return true;
}

bool Xr::CreateEyeSwapchains(int64_t format, bool srgb) {
    Impl& s = *impl_;
    // Vulkan puts both eyes into one swapchain with two layers, sized by view 0; OpenGL gets one
    // single-layer swapchain per eye.
    const int count = s.vulkan_mode ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        Swapchain& eye = s.eyes[i];
        const XrViewConfigurationView& v = s.view_configuration[size_t(i)];
        eye.layers = s.vulkan_mode ? 2 : 1;
        // Zero tells MakeSwapchainViews to make no sRGB views.
        eye.srgb_view_format = s.vulkan_mode && srgb ? int32_t(format) : 0;
        eye.width = EyeSide(v.maxImageRectWidth, v.recommendedImageRectWidth, s.render_scale);
        eye.height = EyeSide(v.maxImageRectHeight, v.recommendedImageRectHeight, s.render_scale);
        XrSwapchainUsageFlags usage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
        if (s.vulkan_mode) usage |= XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
        // The image is created as sRGB but also viewed in the engine's own format, which Vulkan
        // allows only for mutable-format images.
        if (s.vulkan_mode && srgb) usage |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
        if (!Check(MakeSwapchain(s.session, format, eye.width, eye.height, uint32_t(eye.layers), usage, eye.handle),
                   "xrCreateSwapchain"))
            return false;
        if (!MakeSwapchainViews(eye)) return false;
    }
    return true;
}

void Xr::CreateMenuSwapchain(int64_t format, bool srgb) {
    Impl& s = *impl_;
    Swapchain& menu = s.menu;
    menu.width = kMenuWidth;
    menu.height = kMenuHeight;
    menu.srgb_view_format = s.vulkan_mode && srgb ? int32_t(format) : 0;
    XrSwapchainUsageFlags usage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    if (s.vulkan_mode && srgb) usage |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
    if (!Check(MakeSwapchain(s.session, format, kMenuWidth, kMenuHeight, 1, usage, menu.handle),
               "xrCreateSwapchain (the menu panel)")) {
        // No swapchain was created, so clearing the record is enough; the menu is optional and the
        // session goes on.
        menu = Swapchain{};
        return;
    }
    if (!MakeSwapchainViews(menu)) ReleaseSwapchain(menu);
}

void Xr::CreateSpaceWarp(const std::vector<int64_t>& formats) {
    Impl& s = *impl_;
    int64_t depth = 0;
    // Keeps the first listed format in this order: a runtime with D32 and D16 but no D24 gets D32.
    for (int64_t f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM})
        if (depth == 0 && Listed(formats, f)) depth = f;
    if (!Listed(formats, VK_FORMAT_R16G16B16A16_SFLOAT) || depth == 0) {
        Log(LogLevel::Warn, "VR: SpaceWarp is off (the runtime offers no RGBA16F or depth swapchain)");
        return;
    }
    // The && skips the depth swapchain when the motion one fails. ReleaseSwapchain passes over
    // null handles, so both records can be released below either way.
    const bool made = CreateSpaceWarpSwapchain(s.space_warp_motion, VK_FORMAT_R16G16B16A16_SFLOAT,
                                               XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT) &&
                      CreateSpaceWarpSwapchain(s.space_warp_depth, VkFormat(depth),
                                               XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    if (made) {
        Log(LogLevel::Info, "VR: SpaceWarp available (motion vectors and depth %u x %u per eye)", s.motion_vector_width,
            s.motion_vector_height);
        return;
    }
    Log(LogLevel::Warn, "VR: SpaceWarp is off (its swapchains couldn't be made)");
    ReleaseSwapchain(s.space_warp_motion);
    ReleaseSwapchain(s.space_warp_depth);
}

bool Xr::CreateSpaceWarpSwapchain(Swapchain& record, VkFormat format, uint64_t usage, VkImageAspectFlags aspect) {
    Impl& s = *impl_;
    record.width = int32_t(s.motion_vector_width);
    record.height = int32_t(s.motion_vector_height);
    record.format = format;
    if (!Check(MakeSwapchain(s.session, format, record.width, record.height, 2, usage | XR_SWAPCHAIN_USAGE_SAMPLED_BIT,
                             record.handle),
               "xrCreateSwapchain (SpaceWarp)"))
        return false;
    if (!XrSwapchainImages(record.handle, XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR, record.vk_images)) return false;
    for (const XrSwapchainImageVulkanKHR& image : record.vk_images) {
        // One view spans both layers and the loop adds one per layer, so a layer's entry is
        // layer_views[2 * image + layer]: image 2, layer 1 is entry 5.
        record.views.push_back(MakeView(s.vulkan_device, image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, format, aspect, 0, 2));
        for (uint32_t layer = 0; layer < 2; ++layer)
            record.layer_views.push_back(
                MakeView(s.vulkan_device, image.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, format, aspect, layer, 1));
    }
    // Null views are kept in the lists so that the indices still match, and are looked for once at
    // the end.
    auto missing = [](const std::vector<VkImageView>& v) { return std::count(v.begin(), v.end(), VK_NULL_HANDLE) > 0; };
    return !missing(record.views) && !missing(record.layer_views);
}

bool Xr::MakeSwapchainViews(Swapchain& record) {
    Impl& s = *impl_;
    if (!s.vulkan_mode) return MakeFramebuffers(record);
    // The flag also guards the loop, so a failed image query or a null view stops work on further
    // images. Releasing what was already made is left to the caller.
    bool made = XrSwapchainImages(record.handle, XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR, record.vk_images);
    for (size_t i = 0; made && i < record.vk_images.size(); ++i) {
        const VkImage image = record.vk_images[i].image;
        for (int32_t layer = 0; layer < record.layers; ++layer) {
            // Views are stored image by image: with two layers, layer 1 of image 2 is views[5].
            // This one uses the engine's format even where the image is sRGB.
            record.views.push_back(MakeView(s.vulkan_device, image, VK_IMAGE_VIEW_TYPE_2D, s.colour_format,
                                            VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(layer), 1));
            made &= record.views.back() != VK_NULL_HANDLE;
            if (record.srgb_view_format == 0) continue;
            record.srgb_views.push_back(MakeView(s.vulkan_device, image, VK_IMAGE_VIEW_TYPE_2D, record.srgb_view_format,
                                                VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(layer), 1));
            made &= record.srgb_views.back() != VK_NULL_HANDLE;
        }
        if (record.srgb_view_format == 0) continue;
        record.srgb_array_views.push_back(MakeView(s.vulkan_device, image, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                                                 record.srgb_view_format, VK_IMAGE_ASPECT_COLOR_BIT, 0,
                                                 uint32_t(record.layers)));
        made &= record.srgb_array_views.back() != VK_NULL_HANDLE;
    }
    if (!made) Log(LogLevel::Warn, "VR: couldn't make a view of the headset's image");
    return made;
}

// Works on a half-built record too, because null handles are skipped. The reset at the end drops
// the dead handles, so they aren't destroyed twice.
void Xr::ReleaseSwapchain(Swapchain& record) {
    Impl& s = *impl_;
    ReleaseFramebuffers(record);
    for (auto* list : {&record.views, &record.layer_views, &record.srgb_views, &record.srgb_array_views})
        for (VkImageView view : *list)
            if (view != VK_NULL_HANDLE && s.vulkan_device != VK_NULL_HANDLE) vkDestroyImageView(s.vulkan_device, view, nullptr);
    // The views refer to images owned by the swapchain, so they have to be destroyed before it.
    if (record.handle != XR_NULL_HANDLE) xrDestroySwapchain(record.handle);
    record = Swapchain{};
}

} // namespace kx

// The swapchain and the presentation settings.
#include <algorithm>
#include <cstdlib>
#include <cstring>


#include "base/Log.h"
#include "vk/Context.h"

#include <GLFW/glfw3.h>

namespace kx::vk {

namespace {

// The first 8-bit sRGB format offered (BGRA before RGBA), else the first format of all.
VkSurfaceFormatKHR SdrFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
    // The wanted formats are the outer loop, so their order beats the surface's: one that lists
    // RGBA first still gets BGRA. Both are UNORM, so the hardware stores what is written without
    // sRGB encoding it.
    for (VkFormat want : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
        for (const VkSurfaceFormatKHR& f : formats)
            if (f.format == want && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return f;
    // Needs a list that isn't empty, which CreateSwapchain checks before it chooses a format.
    return formats[0];
}

// Calls `get` twice, first with a null array for the count and then to fill the vector, so the
// driver's swapchain and the frame generator's are read the same way.
template <typename Get>
std::vector<VkImage> ListImages(Get&& get) {
    uint32_t n = 0;
    get(&n, nullptr);
    std::vector<VkImage> images(n);
    get(&n, images.data());
    return images;
}

} // namespace

// The swapchain's size: the surface's own where it sets one and presents unturned, else the
// window's framebuffer (1280 x 720 with no window); false while the window has no area.
bool Context::SwapchainExtent(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D& extent) const {
    int fbw = 0, fbh = 0;
    if (window) {
        glfwGetFramebufferSize(window, &fbw, &fbh);
    } else {
        fbw = 1280;  // headless without a window: the default window size
        fbh = 720;
    }
    // A minimised window can report 0 x 0, and a swapchain can't have that size, so
    // CreateSwapchain gives up before making anything.
    if (fbw <= 0 || fbh <= 0) return false;
    extent = caps.currentExtent;
    const bool identityOffered = caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    // A width of 0xFFFFFFFF is Vulkan's sign that the swapchain decides the surface's size. On a
    // turned surface the window's size goes with the identity transform CreateSwapchain then asks
    // for.
    if (extent.width == 0xFFFFFFFFu || headless ||
        (identityOffered && caps.currentTransform != VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR))
        extent = {uint32_t(fbw), uint32_t(fbh)};
    // The headless size didn't come from the surface, so it is brought into the surface's limits:
    // 1280 x 720 with a largest width of 1024 becomes 1024 x 720.
    if (headless) {
        extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    return true;
}

// The HDR10 and scRGB formats the surface offers (told once), and the one the requested mode
// presents in; the sRGB format when none is requested or offered.
VkSurfaceFormatKHR Context::ChooseSwapchainFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
    const VkSurfaceFormatKHR sdr = SdrFormat(formats);
    if (colorSpaceExt) {
        // Cleared before each scan, so a format found for an earlier swapchain doesn't outlive the
        // surface's offer of it.
        hdr10Format = scrgbFormat = VK_FORMAT_UNDEFINED;
        for (auto& f : formats) {
            if (f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT &&
                (f.format == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f.format == VK_FORMAT_A2R10G10B10_UNORM_PACK32))
                hdr10Format = f.format;
            if (f.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT && f.format == VK_FORMAT_R16G16B16A16_SFLOAT)
                scrgbFormat = f.format;
        }
        if (!hdrLogged) {
            Log(LogLevel::Info, "Vulkan: HDR output here: HDR10 %s, scRGB %s", hdr10Format ? "yes" : "no",
                scrgbFormat ? "yes" : "no");
            hdrLogged = true;
        }
    }
    // hdrMode is what the swapchain presents, hdrRequested what was asked for. A request for 2
    // without an scRGB format leaves hdrMode at 0, but the request stays and is tried again with
    // the next swapchain.
    hdrMode = 0;
    if (hdrRequested == 1 && hdr10Format) {
        hdrMode = 1;
        return {hdr10Format, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    }
    if (hdrRequested == 2 && scrgbFormat) {
        hdrMode = 2;
        return {scrgbFormat, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
    }
    return sdr;
}

// FIFO with vsync; without, immediate before mailbox (mailbox first under frame generation),
// as the surface offers them.
VkPresentModeKHR Context::ChoosePresentMode() const {
    uint32_t nm = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &nm, nullptr);
    std::vector<VkPresentModeKHR> modes(nm);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &nm, modes.data());
    // FIFO is the mode Vulkan requires of every surface that can present, so it needs no look-up
    // and is the fallback.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (vsync) return mode;
    std::vector<VkPresentModeKHR> prefs = providerInUse
        ? std::vector<VkPresentModeKHR>{VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}
        : std::vector<VkPresentModeKHR>{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    // Walked from the least wanted to the most, so the last match wins: with immediate preferred
    // and both offered, mode goes from FIFO to mailbox to immediate.
    for (auto it = prefs.rbegin(); it != prefs.rend(); ++it)
        if (std::find(modes.begin(), modes.end(), *it) != modes.end()) mode = *it;
    return mode;
}

// The swapchain through the frame generator when one is chosen (the driver's own when it
// fails); false when the driver's fails too.
bool Context::MakeSwapchain(const VkSwapchainCreateInfoKHR& sci) {
    if (providerInUse) {
        VkResult r = providerInUse->CreateSwapchain(device, sci, &swapchain);
        if (r != VK_SUCCESS || !swapchain) {
            Log(LogLevel::Warn, "Vulkan: the frame generation swapchain couldn't be made; the driver's instead");
            // Later calls pick the provider's or the driver's functions by providerInUse, so it
            // must be null before the driver makes the swapchain.
            providerInUse = providerChosen = nullptr;
            swapchain = VK_NULL_HANDLE;
        }
    }
    // Not an else: this also runs when the provider has just failed above.
    if (!providerInUse) {
        if (!Check(vkCreateSwapchainKHR(device, &sci, nullptr, &swapchain), "vkCreateSwapchainKHR")) {
            swapchain = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// The swapchain's images, with a view and a present semaphore each.
void Context::TakeSwapchainImages() {
    if (providerInUse)
        swapchainImages = ListImages([&](uint32_t* n, VkImage* out) {
            providerInUse->GetSwapchainImages(device, swapchain, n, out);
        });
    else
        swapchainImages = ListImages([&](uint32_t* n, VkImage* out) { vkGetSwapchainImagesKHR(device, swapchain, n, out); });
    // The metadata belongs to one swapchain, so each new one is sent it again.
    if (hdrMode != 0 && hdrMetadata) SetHdrMetadata();
    // Appends to the lists, which DestroySwapchain left empty. The semaphores go by image and not
    // by frame, since a present may still be waiting on one until its image is acquired again.
    for (VkImage image : swapchainImages) {
        swapchainViews.push_back(CreateImageView(image, swapchainFormat, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1));
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore s = VK_NULL_HANDLE;
        vkCreateSemaphore(device, &si, nullptr, &s);
        imageSemaphores.push_back(s);
    }
}

// Makes the swapchain from the surface's present state; false leaves none made, as while the
// window has no area. The old one must be gone first through DestroySwapchain, because
// oldSwapchain stays null and the view and semaphore lists are only appended to.
bool Context::CreateSwapchain() {
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &caps) != VK_SUCCESS) return false;
    VkExtent2D extent{};
    if (!SwapchainExtent(caps, extent)) return false;
    uint32_t nf = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &nf, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(nf);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &nf, formats.data());
    if (formats.empty()) return Check(VK_ERROR_FORMAT_NOT_SUPPORTED, "reading the surface formats");
    const VkSurfaceFormatKHR chosen = ChooseSwapchainFormat(formats);
    swapchainFormat = chosen.format;
    // Three images or the surface's minimum if higher, within its maximum, where 0 means no limit:
    // a minimum of 2 gives 3 with no limit, but 2 with a maximum of 2.
    uint32_t imageCount = std::max(caps.minImageCount, 3u);
    if (caps.maxImageCount != 0) imageCount = std::min(imageCount, caps.maxImageCount);
    const bool identityOffered = caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkSwapchainCreateInfoKHR sci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    sci.surface = surface;
    sci.minImageCount = imageCount;
    sci.imageFormat = chosen.format;
    sci.imageColorSpace = chosen.colorSpace;
    sci.imageExtent = extent;
    sci.imageArrayLayers = 1;
    sci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    sci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // With identity the presentation engine does any turning, and the picture is drawn upright.
    // SwapchainExtent tests the same bit, so the two must change together.
    sci.preTransform = identityOffered ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR : caps.currentTransform;
    sci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                             ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                             : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    sci.presentMode = ChoosePresentMode();
    sci.clipped = VK_TRUE;
    // Marks the latency settings as changed for the new swapchain, and drops the present times
    // gathered on the old one.
    latencyChanged = true;
    presentTimes.clear();
    if (!MakeSwapchain(sci)) return false;
    swapchainExtent = extent;
    TakeSwapchainImages();
    return true;
}

// Doesn't wait for the GPU, so the caller must see that nothing still uses these objects, as
// StopFrameGeneration does. The images belong to the swapchain and are only forgotten. A second
// call finds empty lists and a null handle and does nothing.
void Context::DestroySwapchain() {
    if (!device) return;
    for (VkImageView v : swapchainViews)
        if (v) vkDestroyImageView(device, v, nullptr);
    for (VkSemaphore s : imageSemaphores)
        if (s) vkDestroySemaphore(device, s, nullptr);
    swapchainViews.clear();
    imageSemaphores.clear();
    swapchainImages.clear();
    if (swapchain) {
        // The swapchain goes back to whichever made it, so providerInUse must not change while one
        // exists.
        if (providerInUse) providerInUse->DestroySwapchain(device, swapchain);
        else vkDestroySwapchainKHR(device, swapchain, nullptr);
    }
    swapchain = VK_NULL_HANDLE;
}

// Takes effect at once when the provider holds a swapchain: the GPU is idled, the swapchain is
// destroyed through the provider, and only then is the provider let go. The driver's swapchain
// isn't made here, only asked for by recreateSwapchain.
void Context::StopFrameGeneration() {
    providerChosen = nullptr;
    if (providerInUse && swapchain) {
        vkDeviceWaitIdle(device);
        DestroySwapchain();
        providerInUse = nullptr;
        recreateSwapchain = true;
    }
}

// The present mode is fixed when a swapchain is made, so a change only asks for a new one.
void Context::SetVsync(bool on) {
    if (on == vsync) return;
    vsync = on;
    recreateSwapchain = true;
}

// A new mode changes the format and colour space and so needs a new swapchain; new brightness
// levels only need new metadata on the present one.
void Context::SetHdr(int mode, float paperWhiteNits, float peak) {
    if (mode != hdrRequested) {
        hdrRequested = mode;
        recreateSwapchain = true;
    }
    const float pw = std::clamp(paperWhiteNits, 40.0f, 1000.0f);
    // The peak's lower bound is the clamped paper white, so it never falls below it: 20 and 30
    // become 40 and 40.
    const float pk = std::clamp(peak, pw, 10000.0f);
    if (pw == paperWhite && pk == peakNits) return;
    paperWhite = pw;
    peakNits = pk;
    if (hdrMode != 0 && swapchain) SetHdrMetadata();
}

// Does nothing without the extension's function or a swapchain. The primaries and white point are
// those of Rec. 2020, while the brightness levels come from SetHdr.
void Context::SetHdrMetadata() {
    if (!hdrMetadata || !swapchain || !vkSetHdrMetadataEXT) return;
    VkHdrMetadataEXT md{VK_STRUCTURE_TYPE_HDR_METADATA_EXT};
    md.displayPrimaryRed = {0.708f, 0.292f};
    md.displayPrimaryGreen = {0.170f, 0.797f};
    md.displayPrimaryBlue = {0.131f, 0.046f};
    md.whitePoint = {0.3127f, 0.3290f};
    md.maxLuminance = peakNits;
    md.minLuminance = 0.001f;
    md.maxContentLightLevel = peakNits;
    md.maxFrameAverageLightLevel = paperWhite;
    vkSetHdrMetadataEXT(device, 1, &swapchain, &md);
}

// Returns the frame cap in effect: 0 or less means none, and a positive one is at least 10, so 5
// gives 10 and 144 stays. The comparison uses the adjusted cap, so going from 5 to 7 changes
// nothing.
float Context::SetLatency(int mode, float cap) {
    const float c = cap > 0 ? std::max(cap, 10.0f) : 0.0f;
    if (mode == latencyMode && c == fpsCap) return c;
    latencyMode = mode;
    fpsCap = c;
    latencyChanged = true;
    return c;
}

} // namespace kx::vk

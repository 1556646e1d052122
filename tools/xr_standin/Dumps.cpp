// KX_XR_STANDIN_DUMP (a folder) and KX_XR_STANDIN_DUMP_FRAMES (frame numbers as the log counts
// them, "60,150"): the images a frame submitted as 8-bit RGBA PNGs, top row first, in the
// display's colours (sRGB images as they are, linear ones encoded to sRGB): eye0_<n>.png,
// eye1_<n>.png and, with a quad layer, quad_<n>.png. A Vulkan image is copied on the queue the
// session was bound to, which the application isn't using inside xrEndFrame.
#include <volk.h>
#include <GL/gl.h>
#include <openxr/openxr.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "Frames.h"

namespace standin {

namespace {

// Writes the images behind a frame's layers to PNG files when the environment names that frame.
// DumpFrame walks the submitted layers and sends each sub-image down one of two paths: DumpImage
// reads an OpenGL texture directly, while DumpVulkanImage has ReadVulkanImage copy the image
// through a host-visible buffer. Both paths end with RGBA bytes, top row first and sRGB-encoded,
// which WritePng packs and frames with Chunk. They pick the image by the swapchain's lastReleased
// index, so an image has to be released before its frame is dumped. A step that fails leaves out
// that one picture and reports nothing to the caller.
constexpr GLenum kSrgb8Alpha8 = 0x8C43;

// True when both variables are set, the folder isn't empty and the list names this frame. The
// image writers read the folder variable again without a null check, so they rely on this test
// having passed first.
bool Dumped(uint64_t frame) {
    const char* folder = std::getenv("KX_XR_STANDIN_DUMP");
    const char* frames = std::getenv("KX_XR_STANDIN_DUMP_FRAMES");
    if (!folder || !*folder || !frames) return false;
    std::stringstream list(frames);
    // With "60,150" the items are "60" and "150", so frames 60 and 150 match and 61 doesn't. An
    // item that doesn't start with a number reads as 0.
    for (std::string item; std::getline(list, item, ',');)
        if (std::strtoull(item.c_str(), nullptr, 10) == frame) return true;
    return false;
}

// Appends one PNG chunk: length, type, data, checksum. The type has to be exactly four characters,
// because four bytes are taken from it whatever it holds.
void Chunk(std::string& png, const char* type, const std::string& data) {
    const uint32_t n = uint32_t(data.size());
    // PNG numbers are big-endian, so the bytes are shifted out by hand, whatever the machine's own
    // order. The length counts the data alone: 13 for IHDR, 0 for IEND.
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    png.append(length, 4);
    const std::string body = std::string(type, 4) + data;
    png += body;
    // The checksum covers the type and the data but not the length, which is why those two are
    // joined in one string first.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    const char c[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    png.append(c, 4);
}

// Needs w * h * 4 bytes in `rgba`, rows tightly packed and the top row first.
void WritePng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        // PNG puts a filter byte before each row, and 0 means the row is stored unfiltered. A 1440
        // x 1584 image thus gives 1584 * (1 + 5760) = 9125424 raw bytes.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgba.data()) + size_t(y) * w * 4, size_t(w) * 4);
    }
    // compressBound gives the worst case for the buffer. compress2 then overwrites `size` with the
    // length really used, and the string is cut to it so that IDAT carries no trailing bytes.
    uLongf size = compressBound(uLong(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
    packed.resize(size);
    std::string header;
    // Width and height take 8 bytes and the five below make the 13 that IHDR must have.
    for (uint32_t v : {w, h}) header += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    header += std::string{8, 6, 0, 0, 0};  // 8-bit RGBA
    std::string png("\x89PNG\r\n\x1a\n", 8);
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", "");
    // The stream doesn't create folders: if the folder is missing, no file appears and no error is
    // raised.
    std::ofstream(path, std::ios::binary) << png;
}

// The sRGB transfer curve on one 8-bit channel. 0 and 255 stay as they are, 1 becomes 13 and 128
// becomes 188. Among 8-bit values only 0 falls in the straight part, as 1 / 255 is already above
// 0.0031308.
uint8_t EncodeSrgb(uint8_t linear) {
    const double v = linear / 255.0;
    const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return uint8_t(std::lround(s * 255.0));
}

// The image the sub-image's swapchain released last, read from its texture.
void DumpImage(const Session& s, const XrSwapchainSubImage& sub, const std::string& name) {
    const Swapchain* chain = Find<Swapchain>(sub.swapchain);
    if (!chain || chain->textures.empty() || !s.gl.getTexImage) return;
    // The size is the swapchain's, not the sub-image's rectangle, so the picture shows the whole
    // texture.
    const uint32_t w = chain->info.width, h = chain->info.height;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    s.gl.bindTexture(GL_TEXTURE_2D, chain->textures[chain->lastReleased]);
    s.gl.getTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    s.gl.bindTexture(GL_TEXTURE_2D, 0);
    const bool srgb = chain->info.format == kSrgb8Alpha8;
    std::vector<uint8_t> top(pixels.size());
    for (uint32_t y = 0; y < h; ++y)
        for (size_t i = 0; i < size_t(w) * 4; ++i) {
            // OpenGL returns the bottom row first, and PNG wants the top one. With h = 4, output
            // row 0 comes from row 3 and output row 3 from row 0.
            const uint8_t v = pixels[size_t(h - 1 - y) * w * 4 + i];
            // Each fourth byte is alpha, which is linear in sRGB images too and so is never
            // encoded.
            top[size_t(y) * w * 4 + i] = srgb || i % 4 == 3 ? v : EncodeSrgb(v);
        }
    WritePng((std::string(std::getenv("KX_XR_STANDIN_DUMP")) + "/" + name).c_str(), top, w, h);
}

// The Vulkan calls of a copy, from the application's loader.
struct CopyCalls {
    PFN_vkGetDeviceQueue getQueue = nullptr;
    PFN_vkCreateCommandPool createPool = nullptr;
    PFN_vkDestroyCommandPool destroyPool = nullptr;
    PFN_vkAllocateCommandBuffers allocate = nullptr;
    PFN_vkBeginCommandBuffer begin = nullptr;
    PFN_vkEndCommandBuffer end = nullptr;
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    PFN_vkCmdCopyImageToBuffer copy = nullptr;
    PFN_vkQueueSubmit submit = nullptr;
    PFN_vkQueueWaitIdle waitIdle = nullptr;
    PFN_vkCreateBuffer createBuffer = nullptr;
    PFN_vkDestroyBuffer destroyBuffer = nullptr;
    PFN_vkGetBufferMemoryRequirements requirements = nullptr;
    PFN_vkAllocateMemory allocateMemory = nullptr;
    PFN_vkFreeMemory freeMemory = nullptr;
    PFN_vkBindBufferMemory bind = nullptr;
    PFN_vkMapMemory map = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties = nullptr;

    // Fills the table for the session's device. ReadVulkanImage calls it before it creates
    // anything, so a failure here needs no cleanup.
    bool Load(const Session& s) {
        PFN_vkGetInstanceProcAddr gipa = s.instance->vkGetInstanceProcAddr;
        if (!gipa) return false;
        auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(s.vkInstance, "vkGetDeviceProcAddr"));
        if (!gdpa) return false;
        auto d = [&](const char* name) { return gdpa(s.device, name); };
        getQueue = reinterpret_cast<PFN_vkGetDeviceQueue>(d("vkGetDeviceQueue"));
        createPool = reinterpret_cast<PFN_vkCreateCommandPool>(d("vkCreateCommandPool"));
        destroyPool = reinterpret_cast<PFN_vkDestroyCommandPool>(d("vkDestroyCommandPool"));
        allocate = reinterpret_cast<PFN_vkAllocateCommandBuffers>(d("vkAllocateCommandBuffers"));
        begin = reinterpret_cast<PFN_vkBeginCommandBuffer>(d("vkBeginCommandBuffer"));
        end = reinterpret_cast<PFN_vkEndCommandBuffer>(d("vkEndCommandBuffer"));
        barrier = reinterpret_cast<PFN_vkCmdPipelineBarrier>(d("vkCmdPipelineBarrier"));
        copy = reinterpret_cast<PFN_vkCmdCopyImageToBuffer>(d("vkCmdCopyImageToBuffer"));
        submit = reinterpret_cast<PFN_vkQueueSubmit>(d("vkQueueSubmit"));
        waitIdle = reinterpret_cast<PFN_vkQueueWaitIdle>(d("vkQueueWaitIdle"));
        createBuffer = reinterpret_cast<PFN_vkCreateBuffer>(d("vkCreateBuffer"));
        destroyBuffer = reinterpret_cast<PFN_vkDestroyBuffer>(d("vkDestroyBuffer"));
        requirements = reinterpret_cast<PFN_vkGetBufferMemoryRequirements>(d("vkGetBufferMemoryRequirements"));
        allocateMemory = reinterpret_cast<PFN_vkAllocateMemory>(d("vkAllocateMemory"));
        freeMemory = reinterpret_cast<PFN_vkFreeMemory>(d("vkFreeMemory"));
        bind = reinterpret_cast<PFN_vkBindBufferMemory>(d("vkBindBufferMemory"));
        map = reinterpret_cast<PFN_vkMapMemory>(d("vkMapMemory"));
        // This one takes a physical device, so it is an instance-level function that
        // vkGetDeviceProcAddr doesn't provide.
        memoryProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
            gipa(s.vkInstance, "vkGetPhysicalDeviceMemoryProperties"));
        // One missing entry fails the whole load, so the code that follows calls the pointers
        // without testing them.
        return getQueue && createPool && destroyPool && allocate && begin && end && barrier && copy && submit &&
               waitIdle && createBuffer && destroyBuffer && requirements && allocateMemory && freeMemory && bind && map &&
               memoryProperties;
    }
};

// Records a layout change for one array layer at mip level 0. The other layers keep their layout,
// which matters when both eyes share one swapchain.
void Transition(const CopyCalls& vk, VkCommandBuffer cmd, VkImage image, uint32_t layer, VkImageLayout from,
                VkImageLayout to) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Together with the all-commands stages this makes earlier writes, such as the application's
    // rendering, finish and become visible before the copy reads the image. It is broader than a
    // copy needs, but holds for both directions of the change.
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // The image stays with its queue family, so no ownership transfer is recorded.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
    vk.barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Picks the first memory type that the buffer accepts and the CPU can read. Bit i of `allowed`
// stands for type i: with binary 1010 only types 1 and 3 are considered. UINT32_MAX means there is
// none, and the caller takes that as a failure.
uint32_t HostType(const CopyCalls& vk, const Session& s, uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties memory{};
    vk.memoryProperties(s.gpu, &memory);
    // Coherent memory lets the mapped bytes be read without vkInvalidateMappedMemoryRanges.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
}

// One layer of the image the swapchain released last, copied into host memory as RGBA.
bool ReadVulkanImage(const Session& s, const Swapchain& chain, uint32_t layer, std::vector<uint8_t>& rgba) {
    CopyCalls vk;
    if (!vk.Load(s) || chain.images.empty()) return false;
    const uint32_t w = chain.info.width, h = chain.info.height;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes a pixel with no padding between rows: 1440 x 1584 takes 9123840 bytes.
    bi.size = VkDeviceSize(w) * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vk.createBuffer(s.device, &bi, nullptr, &buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements needs{};
    vk.requirements(s.device, buffer, &needs);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = needs.size;
    ai.memoryTypeIndex = HostType(vk, s, needs.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // From here on each step runs only if `ok` still holds, and a failure falls through to the
    // shared cleanup at the end instead of returning. The handles start out null so that the
    // cleanup can tell what was made.
    bool ok = ai.memoryTypeIndex != UINT32_MAX && vk.allocateMemory(s.device, &ai, nullptr, &memory) == VK_SUCCESS &&
              vk.bind(s.device, buffer, memory, 0) == VK_SUCCESS;
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = s.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    ok = ok && vk.createPool(s.device, &pi, nullptr, &pool) == VK_SUCCESS;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ci.commandPool = pool;
    ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ci.commandBufferCount = 1;
    ok = ok && vk.allocate(s.device, &ci, &cmd) == VK_SUCCESS;
    if (ok) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vk.begin(cmd, &begin);
        const VkImage image = chain.images[chain.lastReleased];
        // OpenXR's Vulkan binding has applications release colour images in the colour attachment
        // layout, so that is the layout to start from. A copy needs the transfer source layout.
        Transition(vk, cmd, image, layer, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        region.imageExtent = {w, h, 1};
        vk.copy(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        // The application gets the image back in the layout it left it in. Without this its next
        // use would name the wrong old layout.
        Transition(vk, cmd, image, layer, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        vk.end(cmd);
        VkQueue queue = VK_NULL_HANDLE;
        vk.getQueue(s.device, s.queueFamily, 0, &queue);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        // Waiting for the queue to go idle means that the copy has finished before the buffer is
        // mapped, and that the pool can be destroyed while nothing of it is still running.
        ok = vk.submit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS && vk.waitIdle(queue) == VK_SUCCESS;
    }
    void* mapped = nullptr;
    if (ok && vk.map(s.device, memory, 0, bi.size, 0, &mapped) == VK_SUCCESS) {
        rgba.assign(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + bi.size);
    } else {
        ok = false;
    }
    // Destroying the pool frees its command buffer as well.
    if (pool) vk.destroyPool(s.device, pool, nullptr);
    vk.destroyBuffer(s.device, buffer, nullptr);
    // Freed after the buffer bound to it. Freeing also ends the mapping, which is why there is no
    // unmap call.
    if (memory) vk.freeMemory(s.device, memory, nullptr);
    return ok;
}

// Vulkan formats by their numbers: which hold blue first, which are sRGB.
bool BlueFirst(int64_t format) { return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB; }
bool SrgbVulkan(int64_t format) { return format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB; }

// The Vulkan side of DumpImage. It reads the array layer the sub-image names and flips no rows,
// because a Vulkan image's first row is already the top one.
void DumpVulkanImage(const Session& s, const XrSwapchainSubImage& sub, const std::string& name) {
    const Swapchain* chain = Find<Swapchain>(sub.swapchain);
    std::vector<uint8_t> rgba;
    if (!chain || !ReadVulkanImage(s, *chain, sub.imageArrayIndex, rgba)) return;
    const bool blue = BlueFirst(chain->info.format), srgb = SrgbVulkan(chain->info.format);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // The copy to the buffer moves raw texels without converting them, so the channel order
        // has to be put right here: the bytes 10, 20, 30, 255 become 30, 20, 10, 255.
        if (blue) std::swap(rgba[i], rgba[i + 2]);
        if (!srgb)
            for (size_t c = 0; c < 3; ++c) rgba[i + c] = EncodeSrgb(rgba[i + c]);
    }
    WritePng(std::string(std::getenv("KX_XR_STANDIN_DUMP")) + "/" + name, rgba, chain->info.width, chain->info.height);
}

} // namespace

// xrEndFrame calls this only after CheckLayer has accepted the layers, so the layer pointers and
// the views are used without being checked again.
void DumpFrame(Session& s, uint64_t frame, const XrFrameEndInfo* info) {
    if (!Dumped(frame)) return;
    // Frame 60 gives eye0_60.png, eye1_60.png and quad_60.png. Two layers of the same kind in one
    // frame share a name, and the later one replaces the earlier file.
    const std::string n = std::to_string(frame) + ".png";
    for (uint32_t i = 0; i < info->layerCount; ++i) {
        const XrCompositionLayerBaseHeader* layer = info->layers[i];
        if (layer->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            const auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(layer);
            for (uint32_t v = 0; v < p->viewCount && v < 2; ++v) {
                const std::string name = "eye" + std::to_string(v) + "_" + n;
                if (s.vulkan) DumpVulkanImage(s, p->views[v].subImage, name);
                else DumpImage(s, p->views[v].subImage, name);
            }
        } else if (layer->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
            const auto& sub = reinterpret_cast<const XrCompositionLayerQuad*>(layer)->subImage;
            if (s.vulkan) DumpVulkanImage(s, sub, "quad_" + n);
            else DumpImage(s, sub, "quad_" + n);
        }
    }
}

} // namespace standin

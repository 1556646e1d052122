#pragma once
// What the three stand-in vendor libraries share: the record file the tests read (one line per
// call, named by KX_STANDIN_RECORD), the answers the tests ask for through the environment, and
// the picture copy that stands in for an upscale.
#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <volk.h>

namespace standin {

// Appends one line to the record file (nothing without one). Libraries call from their own
// threads too, hence the lock.
inline void Record(const char* format, ...) {
    static std::mutex lock;
    const char* path = std::getenv("KX_STANDIN_RECORD");
    if (!path || !*path) return;
    std::lock_guard<std::mutex> hold(lock);
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

// The result a call gives: the number in the variable, 0 (success) when it isn't set.
inline int Answer(const char* variable) {
    const char* v = std::getenv(variable);
    return v && *v ? std::atoi(v) : 0;
}

// KX_STANDIN_CREATE_MS: how long making a context takes.
inline void TakeCreationTime() {
    if (const int ms = Answer("KX_STANDIN_CREATE_MS"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The device functions the copy records with.
struct DeviceFunctions {
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    PFN_vkCmdBlitImage blit = nullptr;
    bool Ready() const { return barrier && blit; }
};

inline DeviceFunctions Load(VkDevice device, PFN_vkGetDeviceProcAddr lookup) {
    DeviceFunctions f;
    if (!lookup) return f;
    f.barrier = reinterpret_cast<PFN_vkCmdPipelineBarrier>(lookup(device, "vkCmdPipelineBarrier"));
    f.blit = reinterpret_cast<PFN_vkCmdBlitImage>(lookup(device, "vkCmdBlitImage"));
    return f;
}

// The device-function lookup of the system loader the engine already opened (never a second
// copy of it).
inline PFN_vkGetDeviceProcAddr LoaderDeviceLookup() {
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD);
    return loader ? reinterpret_cast<PFN_vkGetDeviceProcAddr>(dlsym(loader, "vkGetDeviceProcAddr")) : nullptr;
}

inline VkImageAspectFlags Aspect(VkFormat f) {
    return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
                   f == VK_FORMAT_D32_SFLOAT_S8_UINT || f == VK_FORMAT_X8_D24_UNORM_PACK32
               ? VK_IMAGE_ASPECT_DEPTH_BIT
               : VK_IMAGE_ASPECT_COLOR_BIT;
}

// The upscale: a bilinear blit of the render-size region of the colour image (read-only for
// shaders) over the whole output (in the general layout; both are left as they came).
inline void BlitUpscale(const DeviceFunctions& fn, VkCommandBuffer cmd, VkImage colour, uint32_t renderW,
                        uint32_t renderH, VkImage output, uint32_t outW, uint32_t outH) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = colour;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier o = b;
    o.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    o.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    o.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    o.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    o.image = output;
    const VkImageMemoryBarrier before[2] = {b, o};
    fn.barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2,
               before);
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = {int32_t(renderW), int32_t(renderH), 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[1] = {int32_t(outW), int32_t(outH), 1};
    fn.blit(cmd, colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, output, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
            &region, VK_FILTER_LINEAR);
    b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    o.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    o.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    o.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    o.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    const VkImageMemoryBarrier after[2] = {b, o};
    fn.barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 2,
               after);
}

} // namespace standin

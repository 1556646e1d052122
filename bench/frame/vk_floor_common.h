// The Vulkan floors' shared set-up on lavapipe: one device with dynamic rendering, a queue, a
// command pool, a two-entry timestamp pool, and the helpers every floor uses (host-visible
// buffers, images, shader modules, a command buffer timed between its two timestamps).
#ifndef VK_FLOOR_COMMON_H
#define VK_FLOOR_COMMON_H
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

// Evaluates the call once and ends the process on anything but VK_SUCCESS, so positive codes such
// as VK_INCOMPLETE count as failures too. Calls that may return one of those without being broken
// have to test the result themselves, as StartVulkan does when it enumerates devices. The do/while
// makes the macro a single statement, so it can stand under an unbraced if.
#define CHECK(x)                                                                   \
    do {                                                                           \
        VkResult r_ = (x);                                                         \
        if (r_ != VK_SUCCESS) {                                                    \
            fprintf(stderr, "%s failed (%d) at line %d\n", #x, (int)r_, __LINE__); \
            exit(1);                                                               \
        }                                                                          \
    } while (0)

// These handles are static in a header, so each source file that includes it gets its own set.
// StartVulkan fills them, and the other helpers read them without testing them, so it must have
// returned 1 first.
static VkInstance instance;
static VkDevice dev;
// Extensions a floor asks of the instance and the device (none unless it sets them first).
static const char* const* instanceExtensions;
// Both extension lists are read once, inside StartVulkan, so setting them later has no effect.
// Being static they start as NULL and 0, which is a valid empty list.
static uint32_t instanceExtensionCount;
static const char* const* deviceExtensions;
static uint32_t deviceExtensionCount;
static VkPhysicalDevice gpu;
static VkQueue queue;
static VkCommandPool pool;
// Two timestamp slots shared by every timed command buffer. SubmitTimed reads them back before it
// returns, so one timed buffer has to be finished before the next one is submitted.
static VkQueryPool queries;
// Nanoseconds per timestamp tick, taken from the device's limits.
static double tickNs;

// The caller owns both handles; nothing here destroys them. `mapped` stays valid for as long as
// the memory is allocated and not unmapped.
typedef struct {
    VkBuffer buffer;
    VkDeviceMemory memory;
    void* mapped;
} Buffer;

// The view covers every mip level and layer of the image. The caller owns all three handles.
typedef struct {
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
} Image;

// Gives the first memory type that `bits` allows and that has all the flags in `want`. With bits
// 0b110, type 0 is passed over whatever its flags, then types 1 and 2 are tried in turn. A `want`
// of 0 accepts the first allowed type. With no match the process ends, so callers need no error
// path.
static uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties p;
    vkGetPhysicalDeviceMemoryProperties(gpu, &p);
    for (uint32_t i = 0; i < p.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (p.memoryTypes[i].propertyFlags & want) == want) return i;
    fprintf(stderr, "no memory type\n");
    exit(1);
}

static Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    // Zeroing the Vulkan structs here and below leaves pNext NULL and picks the defaults with
    // value 0, such as exclusive sharing.
    Buffer b = {0};
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    CHECK(vkCreateBuffer(dev, &bi, NULL, &b.buffer));
    VkMemoryRequirements r;
    vkGetBufferMemoryRequirements(dev, b.buffer, &r);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may need more than `size` for alignment, so the allocation uses its figure, while
    // the mapping below covers only the `size` bytes asked for.
    ai.allocationSize = r.size;
    // Coherent memory lets the CPU write through `mapped`, and read from it, without flush or
    // invalidate calls.
    ai.memoryTypeIndex = MemoryType(r.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    CHECK(vkAllocateMemory(dev, &ai, NULL, &b.memory));
    CHECK(vkBindBufferMemory(dev, b.buffer, b.memory, 0));
    CHECK(vkMapMemory(dev, b.memory, 0, size, 0, &b.mapped));
    return b;
}

// The image starts in VK_IMAGE_LAYOUT_UNDEFINED, the zero default, so the caller has to move it to
// a usable layout before drawing to it or sampling it.
static Image MakeImageLevels(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect, int w, int h,
                             uint32_t mips, uint32_t layers) {
    Image m = {0};
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = (VkExtent3D){(uint32_t)w, (uint32_t)h, 1};
    ii.mipLevels = mips;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    CHECK(vkCreateImage(dev, &ii, NULL, &m.image));
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(dev, m.image, &r);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = r.size;
    // No property is demanded because the CPU never maps an image here; any type the image allows
    // will do.
    ai.memoryTypeIndex = MemoryType(r.memoryTypeBits, 0);
    CHECK(vkAllocateMemory(dev, &ai, NULL, &m.memory));
    CHECK(vkBindImageMemory(dev, m.image, m.memory, 0));
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = m.image;
    // One layer gives a plain 2D view and six layers a 2D array view, so the shader's sampler type
    // has to match the layer count.
    vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = (VkImageSubresourceRange){aspect, 0, mips, 0, layers};
    CHECK(vkCreateImageView(dev, &vi, NULL, &m.view));
    return m;
}

static Image MakeImage(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect, int w, int h) {
    return MakeImageLevels(format, usage, aspect, w, h, 1, 1);
}

// The words of `dir`/`name`.spv (its word count in `words`); a file that can't be read ends the run.
static uint32_t* ReadSpirv(const char* dir, const char* name, size_t* words) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s.spv", dir, name);
    // Binary mode keeps the bytes unchanged on platforms that translate line endings.
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    // Seeking to the end gives the length in bytes, and seeking back lets fread start from the
    // first word.
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint32_t* code = malloc((size_t)n);
    if (fread(code, 1, (size_t)n, f) != (size_t)n) exit(1);
    fclose(f);
    *words = (size_t)n / 4;
    // The caller frees this block, as Module does.
    return code;
}

static VkShaderModule Module(const char* dir, const char* name) {
    size_t words = 0;
    uint32_t* code = ReadSpirv(dir, name, &words);
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, so the word count is turned back: a 1000-byte file gives 250
    // words and 1000 again here.
    ci.codeSize = words * 4;
    ci.pCode = code;
    VkShaderModule m;
    CHECK(vkCreateShaderModule(dev, &ci, NULL, &m));
    // The code is needed only during vkCreateShaderModule, so it can go once the module exists.
    free(code);
    return m;
}

// Begins rendering at w x h into `count` colour views (each in `layout`, loaded by `load`,
// stored) and, when `depthView` is given, a depth view in `depthLayout` (a clear clears to 1).
static void BeginTargets(VkCommandBuffer cmd, int w, int h, const VkImageView* views, int count, VkImageLayout layout,
                         VkAttachmentLoadOp load, VkImageView depthView, VkImageLayout depthLayout,
                         VkAttachmentLoadOp depthLoad, VkAttachmentStoreOp depthStore) {
    VkRenderingAttachmentInfo ca[4];
    // At most four colour views are used; further ones are ignored here and in
    // colorAttachmentCount below, so a count of 6 draws into the first four. The compound literal
    // zeroes the clear value, so a clear load gives transparent black.
    for (int i = 0; i < count && i < 4; ++i) {
        ca[i] = (VkRenderingAttachmentInfo){VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca[i].imageView = views[i];
        ca[i].imageLayout = layout;
        ca[i].loadOp = load;
        ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    da.imageView = depthView;
    da.imageLayout = depthLayout;
    da.loadOp = depthLoad;
    da.storeOp = depthStore;
    da.clearValue.depthStencil = (VkClearDepthStencilValue){1.0f, 0};
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = (VkRect2D){{0, 0}, {(uint32_t)w, (uint32_t)h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = (uint32_t)(count < 4 ? count : 4);
    ri.pColorAttachments = ca;
    // A NULL pointer means no depth attachment at all, and `da` is then ignored. The caller ends
    // the pass with vkCmdEndRendering.
    ri.pDepthAttachment = depthView ? &da : NULL;
    vkCmdBeginRendering(cmd, &ri);
}

// A window's swapchain as the engine makes one: B8G8R8A8 in sRGB, at least three images, FIFO
// with vsync, else immediate, else mailbox, else FIFO. VK_NULL_HANDLE when it can't be made.
static VkSwapchainKHR WindowSwapchain(VkSurfaceKHR surface, uint32_t w, uint32_t h, int vsync,
                                      VkSurfaceCapabilitiesKHR* caps, VkPresentModeKHR* mode) {
    CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, caps));
    // `nm` goes in as the room in `modes` and comes back as the number written, so the loops below
    // read only filled entries.
    uint32_t nm = 16;
    VkPresentModeKHR modes[16];
    *mode = VK_PRESENT_MODE_FIFO_KHR;
    vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &nm, modes);
    if (!vsync) {
        for (uint32_t i = 0; i < nm; ++i)
            if (modes[i] == VK_PRESENT_MODE_MAILBOX_KHR) *mode = modes[i];
        // Runs after the mailbox loop so that immediate overrides it when the surface offers both.
        for (uint32_t i = 0; i < nm; ++i)
            if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) *mode = modes[i];
    }
    VkSwapchainCreateInfoKHR sci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    sci.surface = surface;
    // Three images, or more if the surface demands it, then cut to its maximum. A maximum of 0
    // means no limit: min 2 and max 0 give 3, while min 2 and max 2 give 2.
    sci.minImageCount = caps->minImageCount > 3 ? caps->minImageCount : 3;
    if (caps->maxImageCount && sci.minImageCount > caps->maxImageCount) sci.minImageCount = caps->maxImageCount;
    sci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    sci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    sci.imageExtent = (VkExtent2D){w, h};
    sci.imageArrayLayers = 1;
    sci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    sci.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    sci.presentMode = *mode;
    sci.clipped = VK_TRUE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // Tested by hand rather than with CHECK so that the caller can carry on without a window.
    // `caps` and `mode` are already filled by then.
    if (vkCreateSwapchainKHR(dev, &sci, NULL, &swapchain) != VK_SUCCESS) return VK_NULL_HANDLE;
    return swapchain;
}

// A whole colour image from one layout to another, everything before it finished (a window's
// image to be drawn and shown).
static void SwapLayout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Earlier writes are made available, then visible to every later read and write. Together with
    // the all-commands stages below this is the broadest barrier, so it suits any pair of layouts
    // at the cost of overlap between the passes around it.
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // Only the first mip level and first layer change layout. Passing VK_IMAGE_LAYOUT_UNDEFINED as
    // `from` is allowed and lets the old contents be dropped.
    b.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
}

// A primary command buffer from the pool, begun with `flags`.
static VkCommandBuffer BeginCommands(VkCommandBufferUsageFlags flags) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    CHECK(vkAllocateCommandBuffers(dev, &ai, &cmd));
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = flags;
    CHECK(vkBeginCommandBuffer(cmd, &bi));
    return cmd;
}

// Starts a timed buffer. Queries have to be reset before they are written again, and the reset has
// to be recorded outside rendering, so it comes first. The caller then writes timestamps 0 and 1
// around its work and hands the buffer to Finish. A buffer from BeginCommands gets no such reset.
static VkCommandBuffer Begin(void) {
    VkCommandBuffer cmd = BeginCommands(0);
    vkCmdResetQueryPool(cmd, queries, 0, 2);
    return cmd;
}

// Submits (waiting on `wait` at `stage` first, when given), waits for the queue, and gives the
// milliseconds between the buffer's two timestamps. The buffer must be ended.
static double SubmitTimed(VkCommandBuffer cmd, VkSemaphore wait, VkPipelineStageFlags stage) {
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    if (wait) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &wait;
        si.pWaitDstStageMask = &stage;
    }
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    CHECK(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE));
    // With the queue idle, the command buffer is no longer in use and may be freed below.
    CHECK(vkQueueWaitIdle(queue));
    uint64_t t[2];
    // The wait flag blocks until both timestamps are available, so a buffer that never writes one
    // of them would hang here.
    CHECK(vkGetQueryPoolResults(dev, queries, 0, 2, sizeof t, t, sizeof t[0], VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
    // The buffer is gone after this call, so the caller must not submit or record it again.
    vkFreeCommandBuffers(dev, pool, 1, &cmd);
    // Ticks to nanoseconds to milliseconds: a difference of 250000 ticks at 10 ns each is 2.5 ms.
    return (double)(t[1] - t[0]) * tickNs / 1e6;
}

// Ends the buffer, submits it, waits, and gives the milliseconds between its two timestamps.
static double Finish(VkCommandBuffer cmd) {
    CHECK(vkEndCommandBuffer(cmd));
    return SubmitTimed(cmd, VK_NULL_HANDLE, 0);
}

// Orders doubles upward for qsort. Subtracting and casting to int would turn a difference such as
// 0.3 into 0 and call the two equal.
static int Compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

// Sorts the caller's array in place, so the order of the samples is lost. For an even count it
// gives the upper of the two middle values: {4, 1, 3, 2} gives 3. `n` must be at least 1.
static double Median(double* v, int n) {
    qsort(v, (size_t)n, sizeof *v, Compare);
    return v[n / 2];
}

// The instance, the first device (features from `next`, e.g. Vulkan 1.3's dynamic rendering),
// its queue, pool and timestamps; 0 without a Vulkan device.
static int StartVulkan(void* next) {
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = instanceExtensionCount;
    ici.ppEnabledExtensionNames = instanceExtensions;
    CHECK(vkCreateInstance(&ici, NULL, &instance));
    // Room for one device only. With several present the call returns VK_INCOMPLETE and still
    // fills in the first, which is why that code is accepted below.
    uint32_t count = 1;
    VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &gpu);
    if (count == 0 || (enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE)) {
        fprintf(stderr, "no Vulkan device\n");
        return 0;
    }
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(gpu, &props);
    tickNs = props.limits.timestampPeriod;
    float priority = 1.0f;
    // The family index stays 0, and vkGetDeviceQueue and the command pool below use the same
    // family 0; all three have to change together.
    VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = next;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    dci.enabledExtensionCount = deviceExtensionCount;
    dci.ppEnabledExtensionNames = deviceExtensions;
    CHECK(vkCreateDevice(gpu, &dci, NULL, &dev));
    vkGetDeviceQueue(dev, 0, 0, &queue);
    // No reset flag is set, so buffers from this pool can't be reset one by one; each run
    // allocates a new one and SubmitTimed frees it.
    VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CHECK(vkCreateCommandPool(dev, &pci, NULL, &pool));
    VkQueryPoolCreateInfo qpi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qpi.queryCount = 2;
    CHECK(vkCreateQueryPool(dev, &qpi, NULL, &queries));
    return 1;
}

#endif

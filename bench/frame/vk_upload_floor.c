// The floor under a first frame's uploads on lavapipe: the same bytes the engine puts into its
// shared vertex and index buffers, `count` pieces of `bytes` in all, each through a staging
// buffer of its own into one device buffer, the way a bare program does it:
//   one-by-one  every piece submitted and waited for on its own (the engine before its batches)
//   batched     every piece's copy in one command buffer, one submission and one wait
//   memcpy      the bytes copied once on the CPU, the least any upload can cost
// and the two images whose mip chains an upload makes on the queue (a level's texture without
// mips of its own and the environment map), uploaded and blitted level by level.
// Each mode runs `reps` times; the medians of the wall time (ms) are printed, one line a mode.
//   cc -O2 -o vk_upload_floor vk_upload_floor.c -lvulkan
//   ./vk_upload_floor [count 600] [bytes 89000000] [reps 5]
#include <time.h>

#include "vk_floor_common.h"

static double NowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void DestroyBuffer(Buffer* b) {
    vkDestroyBuffer(dev, b->buffer, NULL);
    vkFreeMemory(dev, b->memory, NULL);
}

static VkCommandBuffer BeginPlain(void) {
    return BeginCommands(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
}

static void SubmitAndWait(VkCommandBuffer cmd, VkFence fence) {
    CHECK(vkEndCommandBuffer(cmd));
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    CHECK(vkQueueSubmit(queue, 1, &si, fence));
    CHECK(vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX));
    CHECK(vkResetFences(dev, 1, &fence));
    vkFreeCommandBuffers(dev, pool, 1, &cmd);
}

static Buffer Staged(const uint8_t* data, size_t size) {
    Buffer s = MakeBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    memcpy(s.mapped, data, size);
    return s;
}

static void Copy(VkCommandBuffer cmd, const Buffer* from, const Buffer* to, size_t at, size_t size) {
    VkBufferCopy region = {0, at, size};
    vkCmdCopyBuffer(cmd, from->buffer, to->buffer, 1, &region);
}

static double OneByOne(const uint8_t* data, size_t piece, int count, const Buffer* target, VkFence fence) {
    const double start = NowMs();
    for (int i = 0; i < count; ++i) {
        Buffer s = Staged(data + (size_t)i * piece, piece);
        VkCommandBuffer cmd = BeginPlain();
        Copy(cmd, &s, target, (size_t)i * piece, piece);
        SubmitAndWait(cmd, fence);
        DestroyBuffer(&s);
    }
    return NowMs() - start;
}

static double Batched(const uint8_t* data, size_t piece, int count, const Buffer* target, VkFence fence) {
    const double start = NowMs();
    Buffer* staging = malloc(sizeof(Buffer) * (size_t)count);
    VkCommandBuffer cmd = BeginPlain();
    for (int i = 0; i < count; ++i) {
        staging[i] = Staged(data + (size_t)i * piece, piece);
        Copy(cmd, &staging[i], target, (size_t)i * piece, piece);
    }
    SubmitAndWait(cmd, fence);
    for (int i = 0; i < count; ++i) DestroyBuffer(&staging[i]);
    free(staging);
    return NowMs() - start;
}

static void LevelBarrier(VkCommandBuffer cmd, VkImage image, uint32_t level, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
}

// A w x h image of `format` (`texel` bytes a texel) uploaded and its mip chain made by linear
// blits on the queue, level by level, as an upload that generates its mips does.
static double MipChain(VkFormat format, int w, int h, size_t texel, VkFence fence) {
    uint32_t mips = 1;
    while ((w >> mips) > 0 || (h >> mips) > 0) ++mips;
    const double start = NowMs();
    Image image = MakeImageLevels(format, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, w, h, mips, 1);
    Buffer s = MakeBuffer((size_t)w * (size_t)h * texel, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    memset(s.mapped, 0x5a, (size_t)w * (size_t)h * texel);
    VkCommandBuffer cmd = BeginPlain();
    for (uint32_t i = 0; i < mips; ++i) LevelBarrier(cmd, image.image, i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy r = {0};
    r.imageSubresource = (VkImageSubresourceLayers){VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = (VkExtent3D){(uint32_t)w, (uint32_t)h, 1};
    vkCmdCopyBufferToImage(cmd, s.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    for (uint32_t i = 1; i < mips; ++i) {
        LevelBarrier(cmd, image.image, i - 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkImageBlit blit = {0};
        blit.srcSubresource = (VkImageSubresourceLayers){VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        blit.srcOffsets[1] = (VkOffset3D){w >> (i - 1) > 0 ? w >> (i - 1) : 1, h >> (i - 1) > 0 ? h >> (i - 1) : 1, 1};
        blit.dstSubresource = (VkImageSubresourceLayers){VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.dstOffsets[1] = (VkOffset3D){w >> i > 0 ? w >> i : 1, h >> i > 0 ? h >> i : 1, 1};
        vkCmdBlitImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &blit, VK_FILTER_LINEAR);
    }
    SubmitAndWait(cmd, fence);
    const double ms = NowMs() - start;
    DestroyBuffer(&s);
    vkDestroyImageView(dev, image.view, NULL);
    vkDestroyImage(dev, image.image, NULL);
    vkFreeMemory(dev, image.memory, NULL);
    return ms;
}

static double CpuCopy(const uint8_t* data, size_t bytes, const Buffer* target) {
    const double start = NowMs();
    memcpy(target->mapped, data, bytes);
    return NowMs() - start;
}

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 600;
    const size_t bytes = argc > 2 ? (size_t)atoll(argv[2]) : 89000000u;
    const int reps = argc > 3 ? atoi(argv[3]) : 5;
    if (count < 1 || bytes < (size_t)count || reps < 1 || reps > 64) return 2;
    if (!StartVulkan(NULL)) return 1;
    const size_t piece = bytes / (size_t)count;
    uint8_t* data = malloc(piece * (size_t)count);
    for (size_t i = 0; i < piece * (size_t)count; ++i) data[i] = (uint8_t)(i * 2654435761u >> 24);
    Buffer target = MakeBuffer(piece * (size_t)count, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    CHECK(vkCreateFence(dev, &fi, NULL, &fence));
    double one[64], batch[64], cpu[64], mipsFirst = 0, mips[64];
    for (int r = 0; r < reps; ++r) {
        one[r] = OneByOne(data, piece, count, &target, fence);
        batch[r] = Batched(data, piece, count, &target, fence);
        cpu[r] = CpuCopy(data, piece * (size_t)count, &target);
        mips[r] = MipChain(VK_FORMAT_R8G8B8A8_SRGB, 512, 512, 4, fence) +
                  MipChain(VK_FORMAT_R16G16B16A16_SFLOAT, 512, 256, 8, fence);
        if (r == 0) mipsFirst = mips[r];
    }
    // Both GPU modes must leave the same bytes the CPU copy leaves.
    if (memcmp(target.mapped, data, piece * (size_t)count) != 0) {
        fprintf(stderr, "the uploads left other bytes\n");
        return 1;
    }
    printf("pieces %d bytes %zu\n", count, piece * (size_t)count);
    printf("one-by-one %.1f ms\n", Median(one, reps));
    printf("batched %.1f ms\n", Median(batch, reps));
    printf("memcpy %.1f ms\n", Median(cpu, reps));
    printf("mip chains (512x512 RGBA8 sRGB + 512x256 RGBA16F) first %.1f ms, then %.1f ms\n", mipsFirst, Median(mips, reps));
    vkDestroyFence(dev, fence, NULL);
    DestroyBuffer(&target);
    free(data);
    return 0;
}

// The shading-rate computation run on the GPU into a plain storage image and read back, as the
// renderer compiles it (this machine's driver has no shading-rate attachment, so the frame never
// attaches the result): a flat still picture is shaded 2 x 2, strong vertical edges keep full
// rate along x, motion doubles the tolerated difference, and a headset eye's periphery coarsens.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/ShadingRates.h"

#include "TestEnv.h"

namespace kx::vk {
namespace {


// What one run hands back to the test: a byte per 16 x 16 tile, stored row by row, and the
// shader's own count of shading work saved. A rate byte holds log2 of the width in bits 2-3 and
// log2 of the height in bits 0-1, so 0 is 1 x 1, 1 is 1 x 2, 4 is 2 x 1 and 5 is 2 x 2.
struct RateRun {
    std::vector<uint8_t> rates;
    uint32_t saved = 0;
};

// Fixture that owns one headless context per test. Run builds every GPU object it needs,
// dispatches once, copies the results out and destroys the objects again, so several runs can
// share the context without sharing state.
class ShadingRates : public testing::Test {
protected:
    void SetUp() override {
        // The environment and the stderr capture both come before Init, so the settings are in
        // place when the context starts and messages from start-up are captured too.
        env.Set("KX_VK_HEADLESS", "1").Set("KX_VK_VALIDATION", "1");
        testing::internal::CaptureStderr();
        device = context.Init(nullptr, true, nullptr);
    }
    void TearDown() override {
        // Shutdown comes before the captured text is fetched, so validation messages raised while
        // tearing down also fail the test. The capture is ended even when no device was found.
        if (device) context.Shutdown();
        const std::string all = log + testing::internal::GetCapturedStderr();
        EXPECT_EQ(all.find("Vulkan validation:"), std::string::npos) << all;
    }

    // The picture (RGB linear, row by row) with one motion for every pixel (UV a frame).
    RateRun Run(uint32_t w, uint32_t h, const std::vector<glm::vec4>& colour, glm::vec2 motion, RatePush push) {
        Context& c = context;
        RateRun out;
        // Rounds up so a partial tile still gets a rate: 32 pixels give 2 tiles, 33 would give 3.
        const uint32_t tx = (w + 15) / 16, ty = (h + 15) / 16;
        const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        Image picture = c.CreateImage(w, h, VK_FORMAT_R32G32B32A32_SFLOAT, sampled);
        Image nv = c.CreateImage(w, h, VK_FORMAT_R32G32B32A32_SFLOAT, sampled);
        Image exposure = c.CreateImage(1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, sampled);
        Image rates = c.CreateImage(tx, ty, VK_FORMAT_R8_UINT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        // Host-visible, like the readback buffer, so the counter can be read through its mapped
        // pointer without a copy.
        Buffer saved = c.CreateBuffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        // One byte per tile is enough because the rate image is R8_UINT and the copy is tightly
        // packed.
        Buffer readback = c.CreateBuffer(tx * ty, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        EXPECT_TRUE(picture.image && nv.image && exposure.image && rates.image && saved.mapped && readback.mapped);
        // The motion sits in z and w of each texel; x and y stay zero.
        std::vector<glm::vec4> motions(size_t(w) * h, glm::vec4(0.0f, 0.0f, motion));
        const glm::vec4 one(1.0f);
        c.UploadImage(picture, {colour.data()}, {colour.size() * sizeof(glm::vec4)}, false);
        c.UploadImage(nv, {motions.data()}, {motions.size() * sizeof(glm::vec4)}, false);
        c.UploadImage(exposure, {&one}, {sizeof one}, false);

        VkShaderModule module = c.CompileShader("vk_vrs.comp", false, "");
        EXPECT_TRUE(module);
        // Binding numbers and types have to agree with what the shader declares. The descriptor
        // writes below take their types from this same table.
        const VkDescriptorSetLayoutBinding bindings[5] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 5;
        li.pBindings = bindings;
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        vkCreateDescriptorSetLayout(c.device, &li, nullptr, &setLayout);
        const VkPipelineLayout layout = c.CreatePipelineLayout({setLayout}, sizeof(RatePush));
        VkComputePipelineCreateInfo pi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
                    "main", nullptr};
        pi.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline), VK_SUCCESS);
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        VkSampler sampler = VK_NULL_HANDLE;
        vkCreateSampler(c.device, &si, nullptr, &sampler);
        // Exactly what the one set uses: three sampled images, one storage image and one buffer. A
        // binding added above needs room here too.
        const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = 1;
        dpi.poolSizeCount = 3;
        dpi.pPoolSizes = sizes;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        vkCreateDescriptorPool(c.device, &dpi, nullptr, &pool);
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &setLayout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        vkAllocateDescriptorSets(c.device, &ai, &set);
        const VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Four entries for five bindings, since binding 3 is the buffer. The storage image needs
        // no sampler and must be in GENERAL layout when the shader writes it.
        const VkDescriptorImageInfo images[4] = {{sampler, picture.view, read},
                                                 {sampler, nv.view, read},
                                                 {VK_NULL_HANDLE, rates.view, VK_IMAGE_LAYOUT_GENERAL},
                                                 {sampler, exposure.view, read}};
        const VkDescriptorBufferInfo counter{saved.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet writes[5] = {};
        for (uint32_t b = 0; b < 5; ++b) {
            writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, b, 0, 1, bindings[b].descriptorType};
            if (b == 3)
                writes[b].pBufferInfo = &counter;
            else
                writes[b].pImageInfo = &images[b < 3 ? b : 3];
        }
        vkUpdateDescriptorSets(c.device, 5, writes, 0, nullptr);
        push.size = glm::vec2(float(w), float(h));

        // The mapped memory is read and the objects are destroyed straight after this call, so the
        // GPU work has to be finished when it returns.
        c.SubmitNow([&](VkCommandBuffer cmd) {
            // The counter is a total over all tiles, so it must start from zero, and the barrier
            // makes that zero visible before the shader reads and adds to it.
            vkCmdFillBuffer(cmd, saved.buffer, 0, 16, 0);
            MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                          VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
            // Coming from UNDEFINED discards the old contents, which is fine only because the
            // dispatch writes the tiles afresh.
            ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE,
                         0, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
            // The stage mask has to cover the stages of the push-constant range that
            // CreatePipelineLayout put in the layout.
            vkCmdPushConstants(cmd, layout, 0x3F, 0, sizeof push, &push);
            // One workgroup per tile, not per pixel.
            vkCmdDispatch(cmd, tx, ty, 1);
            ImageBarrier(cmd, rates.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            // Row length and image height stay zero, which means tightly packed rows of tx bytes,
            // matching the size of the readback buffer.
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {tx, ty, 1};
            vkCmdCopyImageToBuffer(cmd, rates.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
            // Covers two writers: the copy filled the readback buffer, while the shader wrote the
            // counter directly.
            MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                          VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        });
        // Needed where the mapped memory is not host-coherent; without it the CPU could read stale
        // bytes.
        c.InvalidateBuffer(readback);
        c.InvalidateBuffer(saved);
        const auto* bytes = static_cast<const uint8_t*>(readback.mapped);
        out.rates.assign(bytes, bytes + tx * ty);
        std::memcpy(&out.saved, saved.mapped, 4);

        // Destroying the pool also frees the descriptor set taken from it.
        vkDestroyDescriptorPool(c.device, pool, nullptr);
        vkDestroySampler(c.device, sampler, nullptr);
        vkDestroyPipeline(c.device, pipeline, nullptr);
        vkDestroyPipelineLayout(c.device, layout, nullptr);
        vkDestroyDescriptorSetLayout(c.device, setLayout, nullptr);
        if (module) vkDestroyShaderModule(c.device, module, nullptr);
        for (Image* i : {&picture, &nv, &exposure, &rates}) c.DestroyImage(*i);
        c.DestroyBuffer(saved);
        c.DestroyBuffer(readback);
        return out;
    }

    // A picture whose perceptual brightness is `value(x, y)`.
    template <typename F>
    static std::vector<glm::vec4> Picture(uint32_t w, uint32_t h, F value) {
        std::vector<glm::vec4> px(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Inverts p = sqrt(l / (1 + l)). For p = 0.5 this gives l = 0.25 / 0.75, about
                // 0.333, and for p = 0.8 about 1.78.
                const float p = value(x, y), l = p * p / (1.0f - p * p);
                px[size_t(y) * w + x] = glm::vec4(l, l, l, 1.0f);
            }
        return px;
    }

    // Declared before the context, so it is destroyed after it.
    test::Env env;
    Context context;
    // Result of Init; while false, the test skips and TearDown leaves the context alone.
    bool device = false;
    std::string log;
};

TEST_F(ShadingRates, FlatEdgesMotionAndTheFovea) {
    if (!device) GTEST_SKIP() << "no Vulkan device";
    const RatePush plain{};
    // Flat and still: 2 x 2 everywhere, each tile saving 192 / 256 of itself.
    const RateRun flat = Run(32, 32, Picture(32, 32, [](uint32_t, uint32_t) { return 0.5f; }), {0, 0}, plain);
    // Four tiles, each with the value 5. A 2 x 2 rate shades 64 of a tile's 256 pixels, hence the
    // 192 saved.
    EXPECT_EQ(flat.rates, std::vector<uint8_t>(4, 5));
    EXPECT_EQ(flat.saved, 4u * 192u);

    // Three strong vertical edges in every tile: full rate along x, half along y.
    const RateRun edges = Run(32, 32, Picture(32, 32, [](uint32_t x, uint32_t) {
        // Columns 3-5 and 12-15 of each tile are bright, so brightness jumps at 3, 6 and 12.
        // Nothing changes along y, which is why height may still be halved.
        const uint32_t c = x % 16;
        return (c >= 3 && c < 6) || c >= 12 ? 0.8f : 0.2f;
    }), {0, 0}, plain);
    EXPECT_EQ(edges.rates, std::vector<uint8_t>(4, 1));
    EXPECT_EQ(edges.saved, 4u * 128u);

    // A gentle ramp along x, 1.5 x the threshold a pixel: full rate along x while still; a mean
    // motion of 4 pixels a frame doubles the tolerance and it goes 2 x 2.
    const auto ramp = Picture(32, 32, [](uint32_t x, uint32_t) { return 0.2f + 0.015f * float(x); });
    EXPECT_EQ(Run(32, 32, ramp, {0, 0}, plain).rates, std::vector<uint8_t>(4, 1));
    // Motion is in UV, so 4 / 32 of a 32-pixel width is 4 pixels. The step of 0.015 exceeds the
    // still threshold of 0.01 but fits under the doubled 0.02.
    EXPECT_EQ(Run(32, 32, ramp, {4.0f / 32.0f, 0.0f}, plain).rates, std::vector<uint8_t>(4, 5));

    // A checkerboard keeps 1 x 1, but round a lens centre the periphery coarsens: 2 x 1 from 0.6
    // of the way out, 2 x 2 past 0.85.
    RatePush eye = plain;
    // Centre in x and y, then the two distances at which the rate coarsens.
    eye.fovea = {0.5f, 0.5f, 0.6f, 0.85f};
    const auto checker = Picture(64, 64, [](uint32_t x, uint32_t y) { return (x + y) % 2 ? 0.9f : 0.1f; });
    EXPECT_EQ(Run(64, 64, checker, {0, 0}, plain).rates, std::vector<uint8_t>(16, 0));
    const RateRun fovea = Run(64, 64, checker, {0, 0}, eye);
    // With 4 x 4 tiles, the corner tile's centre is at (0.125, 0.125). Its distance from the lens
    // centre over the half-width 0.5 is about 1.06, past 0.85.
    EXPECT_EQ(fovea.rates[0], 5) << "a corner";
    // Centre (0.375, 0.125) gives about 0.79, between the two limits, so only the width is halved.
    EXPECT_EQ(fovea.rates[1], 4) << "beside the corner, top row";
    // Index 5 is column 1 of row 1, about 0.35 of the way out, where the checkerboard's own 1 x 1
    // stands.
    EXPECT_EQ(fovea.rates[5], 0) << "near the lens centre";
}

} // namespace
} // namespace kx::vk

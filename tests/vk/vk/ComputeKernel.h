#pragma once
// Vulkan structures are initialised by their sType alone; the rest is zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// A compute kernel run once on a headless Vulkan context: its SPIR-V, one storage buffer of vec4
// inputs at binding 0 and one of vec4 results at binding 1, dispatched as the caller says and read
// back; for the tests that check shader functions on the GPU.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "shaders/ShaderTable.h"
#include "vk/Context.h"
#include "vk/Spirv.h"

#include "TestEnv.h"

namespace kx::vk::test {

// Runs the kernel once over `buffers`, bound as storage buffers 0, 1, ... in their order, with
// `pushBytes` of push constants (none when 0), in `groups` work groups along x; the buffers' writes
// are visible to the host afterwards. False when a Vulkan object couldn't be made.
inline bool DispatchOverBuffers(Context& c, const std::vector<uint32_t>& words, const std::vector<Buffer>& buffers,
                                const void* push, uint32_t pushBytes, uint32_t groups) {
    const uint32_t count = uint32_t(buffers.size());
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = words.size() * sizeof(uint32_t);
    mi.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(c.device, &mi, nullptr, &module), VK_SUCCESS);
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (uint32_t b = 0; b < count; ++b)
        bindings[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = count;
    li.pBindings = bindings.data();
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorSetLayout(c.device, &li, nullptr, &setLayout), VK_SUCCESS);
    const VkPipelineLayout layout = c.CreatePipelineLayout({setLayout}, pushBytes);
    VkComputePipelineCreateInfo pi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pi.stage.module = module;
    pi.stage.pName = "main";
    pi.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline), VK_SUCCESS);
    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 1;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &poolSize;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDescriptorPool(c.device, &dpi, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateDescriptorSets(c.device, &ai, &set), VK_SUCCESS);
    const bool made = module && setLayout && layout && pipeline && pool && set;
    if (made) {
        std::vector<VkDescriptorBufferInfo> infos(count);
        std::vector<VkWriteDescriptorSet> writes(count);
        for (uint32_t b = 0; b < count; ++b) {
            infos[b] = {buffers[b].buffer, 0, VK_WHOLE_SIZE};
            writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[b].dstSet = set;
            writes[b].dstBinding = b;
            writes[b].descriptorCount = 1;
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[b].pBufferInfo = &infos[b];
        }
        vkUpdateDescriptorSets(c.device, count, writes.data(), 0, nullptr);
        c.SubmitNow([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
            if (pushBytes) vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pushBytes, push);
            vkCmdDispatch(cmd, groups, 1, 1);
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                                 0, nullptr, 0, nullptr);
        });
        for (const Buffer& b : buffers) c.InvalidateBuffer(b);
    }
    vkDestroyDescriptorPool(c.device, pool, nullptr);
    vkDestroyPipeline(c.device, pipeline, nullptr);
    vkDestroyPipelineLayout(c.device, layout, nullptr);
    vkDestroyDescriptorSetLayout(c.device, setLayout, nullptr);
    vkDestroyShaderModule(c.device, module, nullptr);
    return made;
}

inline std::vector<glm::vec4> RunKernel(Context& c, const std::vector<uint32_t>& words,
                                        const std::vector<glm::vec4>& points, size_t outputs, uint32_t groups) {
    const VkDeviceSize inBytes = points.size() * sizeof(glm::vec4), outBytes = outputs * sizeof(glm::vec4);
    const std::vector<Buffer> buffers = {c.CreateBuffer(inBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true),
                                         c.CreateBuffer(outBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true)};
    std::vector<glm::vec4> results;
    EXPECT_TRUE(buffers[0].mapped && buffers[1].mapped);
    if (buffers[0].mapped && buffers[1].mapped) {
        std::memcpy(buffers[0].mapped, points.data(), inBytes);
        c.FlushBuffer(buffers[0]);
        DispatchOverBuffers(c, words, buffers, nullptr, 0, groups);
        results.resize(outputs);
        std::memcpy(results.data(), buffers[1].mapped, outBytes);
    }
    for (Buffer b : buffers) c.DestroyBuffer(b);
    return results;
}

// What a kernel's run gave: whether a device ran it, why not (or why it failed to compile), and
// its results.
struct KernelRun {
    bool device = false, compiled = false;
    std::string log;
    std::vector<glm::vec4> results;
};

// The kernel's GLSL, its includes expanded, compiled as the renderer compiles shaders and run
// once on a fresh headless context.
inline KernelRun RunGlslKernel(const char* name, const std::string& glsl, const std::vector<glm::vec4>& points,
                               size_t outputs, uint32_t groups) {
    KernelRun run;
    Env env;
    env.Set("KX_VK_HEADLESS", "1");
    Context c;
    testing::internal::CaptureStderr();
    run.device = c.Init(nullptr, true, nullptr);
    run.log = testing::internal::GetCapturedStderr();
    if (!run.device) return run;
    std::vector<uint32_t> words;
    AcquireGlslang();
    run.compiled = CompileGlslToSpirv(name, ExpandGlIncludes(glsl, 0), "", SpirvTarget::Vulkan13, words,
                                      run.log);
    ReleaseGlslang();
    if (run.compiled) run.results = RunKernel(c, words, points, outputs, groups);
    c.Shutdown();
    return run;
}

} // namespace kx::vk::test

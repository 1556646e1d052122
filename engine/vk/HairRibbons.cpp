// The ribbons of hair simulated on the GPU: each frame, before anything is drawn, a compute pass
// turns the hair's drawn points into two vertices a point over its mesh's own vertices.
#include <algorithm>
#include <cstring>

#include <glm/gtc/type_ptr.hpp>

#include "scene/Components.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace kx {
namespace {

// The ribbon pass's push constants (112 bytes).
struct HairPush {
    glm::mat4 toWorld;
    glm::vec4 eyeWidth;    // the camera, w the root width
    glm::vec4 centreTip;   // the points' middle, w the tip's width as a fraction of the root's
    glm::uvec4 counts;     // points, first vertex, previous positions' first entry (or ~0), 0
};
static_assert(sizeof(HairPush) == 112, "the ribbon shader's push block");

constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

} // namespace

void VkRenderer::UpdateHairRibbons(VkCommandBuffer cmd, PerFrame& frame, Scene& scene, const glm::vec3& eye) {
    if (!pipelines.hairRibbons || !vertexBuffer.buffer || !morphDeltas.buffer) return;
    vk::Context& c = *ctx_;
    bool started = false;
    auto hairs = scene.registry.view<HairRibbonsGpu, MeshRenderer>();
    for (entt::entity e : hairs) {
        const HairRibbonsGpu& hair = hairs.get<HairRibbonsGpu>(e);
        const MeshRenderer& mr = hairs.get<MeshRenderer>(e);
        if (!hair.points || hair.count <= 0 || hair.along.size() < size_t(hair.count)) continue;
        if (mr.parts.empty() || !mr.parts[0].mesh || !mr.visible || mr.hidden) continue;
        const std::shared_ptr<Mesh>& mesh = mr.parts[0].mesh;
        const GpuMesh* gpu = MeshFor(mesh);
        if (!gpu || uint64_t(gpu->vertexCount) < 2u * uint64_t(hair.count)) continue;
        if (!started) {
            vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, kCompute,
                              kStorageRW);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.hairRibbons);
            started = true;
        }
        vk::Buffer& along = hairAlong[mesh.get()];
        if (!along.buffer) {
            const size_t bytes = hair.along.size() * sizeof(glm::uvec4);
            along = c.CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
            if (!along.buffer) continue;
            c.Upload(along, hair.along.data(), bytes);
        }
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = frame.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layouts.hair;
        VkDescriptorSet set = VK_NULL_HANDLE;
        // Without a set the rest of the hair keeps last frame's ribbons.
        if (!frame.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) break;
        const VkBuffer bound[4] = {reinterpret_cast<VkBuffer>(hair.points), along.buffer, vertexBuffer.buffer,
                                   morphDeltas.buffer};
        for (uint32_t b = 0; b < 4; ++b)
            WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bound[b], VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.hairPipeline, 0, 1, &set, 0, nullptr);
        const int32_t previous = gpu->drawn.deformingBase;
        const HairPush push{hair.to_world, glm::vec4(eye, hair.width), glm::vec4(hair.centre, hair.tip),
                            glm::uvec4(uint32_t(hair.count), gpu->firstVertex,
                                       previous >= 0 ? uint32_t(previous) : 0xFFFFFFFFu, 0u)};
        vkCmdPushConstants(cmd, layouts.hairPipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        vkCmdDispatch(cmd, (uint32_t(hair.count) + 63u) / 64u, 1, 1);
    }
    if (started)
        vk::MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT);
}

} // namespace kx

// The hair ribbon pass: one dispatch a drawn hair, its points, table, the shared vertices and the
// morph records bound through a set of the frame's pool.
#include "vk/HairRibbons.h"

#include <glm/gtc/type_ptr.hpp>

#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/DescriptorWrites.h"

namespace kx::vk {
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

void HairRibbonPass::Record(VkCommandBuffer cmd, Scene& scene, const HairRibbonInputs& in) {
    if (!device_ || !in.pipeline || !in.vertices || !in.morphs) return;   // the pipeline is read for the first hair
    Context& c = *device_;
    bool started = false;
    auto hairs = scene.registry.view<HairRibbonsGpu, MeshRenderer>();
    for (entt::entity e : hairs) {
        const HairRibbonsGpu& hair = hairs.get<HairRibbonsGpu>(e);
        const MeshRenderer& mr = hairs.get<MeshRenderer>(e);
        if (!hair.points || hair.count <= 0 || hair.along.size() < size_t(hair.count)) continue;
        if (mr.parts.empty() || !mr.parts[0].mesh || !mr.visible || mr.hidden) continue;
        const std::shared_ptr<Mesh>& mesh = mr.parts[0].mesh;
        HairRibbonMesh place;
        if (!in.meshFor(mesh, place) || uint64_t(place.vertexCount) < 2u * uint64_t(hair.count)) continue;
        if (!started) {
            const VkPipeline pipeline = ReadPipeline(in.pipeline);
            if (!pipeline) return;
            MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, kCompute, kStorageRW);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            started = true;
        }
        const Buffer& along = AlongFor(mesh.get(), hair.along);
        if (!along.buffer) continue;
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = in.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &in.setLayout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        // Without a set the rest of the hair keeps last frame's ribbons.
        if (!in.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) break;
        const VkBuffer bound[4] = {reinterpret_cast<VkBuffer>(hair.points), along.buffer, in.vertices, in.morphs};
        for (uint32_t b = 0; b < 4; ++b) WriteStorageBuffer(c.device, set, b, bound[b]);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.layout, 0, 1, &set, 0, nullptr);
        const HairPush push{hair.to_world, glm::vec4(in.eye, hair.width), glm::vec4(hair.centre, hair.tip),
                            glm::uvec4(uint32_t(hair.count), place.firstVertex,
                                       place.previousBase >= 0 ? uint32_t(place.previousBase) : 0xFFFFFFFFu, 0u)};
        vkCmdPushConstants(cmd, in.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        vkCmdDispatch(cmd, (uint32_t(hair.count) + 63u) / 64u, 1, 1);
    }
    if (started)
        MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                      VK_ACCESS_2_MEMORY_READ_BIT);
}

const Buffer& HairRibbonPass::AlongFor(const Mesh* mesh, const std::vector<glm::uvec4>& table) {
    Buffer& along = alongTables[mesh];
    if (!along.buffer) {
        const size_t bytes = table.size() * sizeof(glm::uvec4);
        along = device_->CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                      false);
        if (along.buffer) device_->Upload(along, table.data(), bytes);
    }
    return along;
}

void HairRibbonPass::Release() {
    if (device_)
        for (auto& [mesh, buffer] : alongTables) device_->DestroyBuffer(buffer);
    alongTables.clear();
}

} // namespace kx::vk

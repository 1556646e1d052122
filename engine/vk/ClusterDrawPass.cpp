// The cluster draw's lists, sets and draws (vk/ClusterDrawPass.h).
#include "vk/ClusterDrawPass.h"

#include <cstring>

#include "vk/DrawData.h"
#include "vk/GpuCullPass.h"

namespace kx::vk {

namespace {

// The mesh and fragment stages see the push block of the mesh pipeline layout.
constexpr VkShaderStageFlags kMeshPushStages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_MESH_BIT_EXT;
// vkCmdPushConstants must name all the stages of the layout ranges it touches, so this mask goes
// with sceneLayout and kMeshPushStages with meshLayout.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// The per-batch state both draw paths keep: the cull mode, the winding and the shading rate.
class BatchState {
public:
    BatchState(VkCommandBuffer cmd, bool noCull, const ClusterBinding& binding)
        : cmd_(cmd), noCull_(noCull), binding_(binding) {}
    // The front face outlives these draws in the command buffer, so it is put back to
    // counter-clockwise for whatever follows. The cull mode stays as the last batch set it.
    ~BatchState() { SetClockwise(false); }
    void Enter(const ClusterBatch& b) {
        binding_.shadingRate(cmd_, b.material, rate_);
        const int wanted = noCull_ || b.doubleSided ? 0 : 1;
        if (wanted != cull_) {
            vkCmdSetCullMode(cmd_, wanted ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
            cull_ = wanted;
        }
        // With noCull no face is dropped, so the winding needs no change for mirrored batches.
        SetClockwise(!noCull_ && b.mirrored);
    }

private:
    // Front faces clockwise (mirrored batches) or counter-clockwise, recorded when it changes.
    void SetClockwise(bool wanted) {
        if (clockwise_ == wanted) return;
        clockwise_ = wanted;
        vkCmdSetFrontFace(cmd_, wanted ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
    }

    VkCommandBuffer cmd_;
    bool noCull_;
    const ClusterBinding& binding_;
    // -1 matches neither cull mode, so the first batch records one whatever the command buffer
    // held.
    int cull_ = -1, rate_ = -1;
    // Counter-clockwise is taken as given on entry: a first batch that isn't mirrored records no
    // front face.
    bool clockwise_ = false;
};

} // namespace

void ClusterDrawPass::Init(Context& device, ClusterLending lending) {
    // The device is borrowed, not owned, and has to outlive the pass.
    device_ = &device;
    lending_ = std::move(lending);
}

void ClusterDrawPass::Release() {
    if (device_)
        for (Buffer* b : {&buffers.clusters, &buffers.meta, &buffers.localVertices, &buffers.localTriangles})
            device_->DestroyBuffer(*b);
    lists.reset();
    batches.clear();
    visibleList.clear();
    set = VK_NULL_HANDLE;
    indirect = false;
}

ClusterLists& ClusterDrawPass::Lists() {
    if (!lists) lists = std::make_unique<ClusterLists>();
    return *lists;
}

void ClusterDrawPass::ForgetLists() {
    // Assigning in place keeps references from Lists() valid. With no clusters left, Upload
    // returns false.
    if (lists) *lists = ClusterLists{};
}

// ListOnCpu and ClusterRecords both come here; once the copies are made, the changed flag turns
// repeated calls into a plain test.
bool ClusterDrawPass::Upload() {
    if (!lists || lists->clusters.empty()) return false;
    if (!lists->changed) return buffers.clusters.buffer != VK_NULL_HANDLE;
    // The buffers are asked for without host visibility, so they are filled by transfer.
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const auto put = [&](Buffer& buffer, const void* data, size_t bytes) {
        // An empty list still gets a buffer: the set names all four.
        lending_.ensureBuffer(buffer, bytes > 0 ? bytes : 16, usage, false);
        if (buffer.buffer && bytes > 0) device_->Upload(buffer, data, bytes);
    };
    const ClusterLists& l = *lists;
    // At 96 bytes a cluster, 1000 clusters take 96,000 bytes here and 16,000 for their meta.
    put(buffers.clusters, l.clusters.data(), l.clusters.size() * sizeof(VgCluster));
    put(buffers.meta, l.meta.data(), l.meta.size() * sizeof(glm::uvec4));
    put(buffers.localVertices, l.localVertices.data(), l.localVertices.size() * sizeof(uint32_t));
    put(buffers.localTriangles, l.localTriangles.data(), l.localTriangles.size() * sizeof(uint32_t));
    lists->changed = false;
    return buffers.clusters.buffer && buffers.meta.buffer && buffers.localVertices.buffer &&
           buffers.localTriangles.buffer;
}

// Each call allocates a new set that is not freed here; it goes with the frame's pool. A missing
// input or a failed allocation gives null, and ListOnCpu then drops its batches.
VkDescriptorSet ClusterDrawPass::DrawSet(const ClusterSetSource& source, VkBuffer visible) {
    if (!source.layout || !source.pool || !visible || !source.vertices || !buffers.meta.buffer) return {};
    VkDescriptorSet made = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = source.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &source.layout;
    if (vkAllocateDescriptorSets(device_->device, &ai, &made) != VK_SUCCESS) return {};
    // The place in this array is the binding number, so the order must match the shader's.
    const VkBuffer named[5] = {visible, buffers.meta.buffer, buffers.localVertices.buffer,
                               buffers.localTriangles.buffer, source.vertices};
    for (uint32_t b = 0; b < 5; ++b) lending_.writeStorage(made, b, named[b]);
    return made;
}

void ClusterDrawPass::ListOnCpu(const std::vector<ClusterDraw>& draws, bool meshShaders, Buffer& visible,
                                const ClusterSetSource& source) {
    // The previous frame's state goes first, so an early return leaves nothing to draw instead of
    // a set from an older frame's pool.
    batches.clear();
    visibleList.clear();
    set = VK_NULL_HANDLE;
    // Upload is tested last, so nothing is copied when there is nothing to list.
    if (draws.empty() || !meshShaders || !Upload()) return;
    for (const ClusterDraw& d : draws) {
        if (d.hiddenInView) continue;
        ClusterDrawRef ref;
        ref.clusterBase = d.clusterBase;
        ref.clusterCount = d.clusterCount;
        ref.object = d.object;
        ref.material = d.material;
        ref.doubleSided = d.doubleSided != 0;
        ref.mirrored = d.mirrored != 0;
        // Each call appends to both lists, and a batch's firstCommand is its start in the shared
        // one: draws listing 5 and 3 clusters start at 0 and 5.
        ListFinestClusters(*lists, ref, visibleList, batches);
    }
    if (batches.empty()) return;
    const size_t bytes = visibleList.size() * sizeof(uint32_t);
    lending_.ensureBuffer(visible, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    // No mapping means the CPU can't write the list, and batches without it must not be drawn.
    if (!visible.mapped) {
        batches.clear();
        return;
    }
    std::memcpy(visible.mapped, visibleList.data(), bytes);
    // On memory that isn't host-coherent, the GPU could otherwise read old cluster numbers.
    device_->FlushBuffer(visible);
    set = DrawSet(source, visible.buffer);
    if (!set) batches.clear();
}

void ClusterDrawPass::TakeCulled(const GpuCullFrame& culled, const std::vector<ClusterBatch>& firstGroup) {
    // False whenever nothing was culled, so old commands are not drawn in such a frame.
    indirect = culled.culled && culled.indirect;
    if (culled.culled) {
        batches = firstGroup;
        set = culled.drawSet;
    } else {
        batches.clear();
        set = VK_NULL_HANDLE;
    }
}

void ClusterDrawPass::Draw(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                           const std::vector<ClusterBatch>& list, uint32_t view, bool noCull,
                           const ClusterBinding& binding) {
    // The indirect path doesn't use `set`, so it is checked first; with neither, nothing is drawn.
    if (indirect)
        DrawIndirect(cmd, vertexPipeline, list, view, noCull, binding);
    else if (set)
        DrawByMeshShaders(cmd, meshPipeline, list, view, noCull, binding);
}

void ClusterDrawPass::DrawByMeshShaders(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<ClusterBatch>& list,
                                        uint32_t view, bool noCull, const ClusterBinding& binding) {
    if (!pipeline || !set || list.empty() || !binding.meshLayout) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Set 0 is the scene, set 1 the cluster lists.
    const VkDescriptorSet sets[2] = {binding.sceneSet(), set};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, binding.meshLayout, 0, 2, sets, 0, nullptr);
    BatchState state(cmd, noCull, binding);
    for (const ClusterBatch& b : list) {
        state.Enter(b);
        // object, material, no joints, the view word, no shape keys, the batch's first entry.
        const uint32_t push[6] = {b.object, b.material, 0xFFFFFFFFu, view, 0u, b.firstCommand};
        vkCmdPushConstants(cmd, binding.meshLayout, kMeshPushStages, 0, sizeof push, push);
        // One indirect task command is three u32, 12 bytes, so count slot 5 is read at byte 60.
        // Without the culling's counts, one workgroup goes out for each listed cluster.
        if (binding.counts)
            vkCmdDrawMeshTasksIndirectEXT(cmd, binding.counts, VkDeviceSize(b.countSlot) * 12, 1, 12);
        else
            vkCmdDrawMeshTasksEXT(cmd, b.clusterCount, 1, 1);
        // This counts batches, not clusters; a culled batch may turn out empty on the GPU and
        // still adds one.
        ++binding.stats->draws;
    }
}

// Each batch is one counted draw over its commands: the cluster's indices at the mesh's vertices.
void ClusterDrawPass::DrawIndirect(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<ClusterBatch>& list,
                                   uint32_t view, bool noCull, const ClusterBinding& binding) {
    if (!pipeline || list.empty() || !binding.commands || !binding.counts || !binding.meshBuffers) return;
    // Called for its side effect: the held-back writes reach the scene set before bindSceneDraw
    // binds it.
    binding.sceneSet();
    binding.bindSceneDraw(cmd, pipeline);
    BatchState state(cmd, noCull, binding);
    for (const ClusterBatch& b : list) {
        state.Enter(b);
        PushBlock push;
        push.object = b.object;
        push.material = b.material;
        push.view = view;
        vkCmdPushConstants(cmd, binding.sceneLayout, kPushStages, 0, sizeof push, &push);
        // An indexed indirect command is five u32, 20 bytes, so firstCommand 100 starts at byte
        // 2000. The count is a single u32, slot 5 at byte 20, and clusterCount caps it, keeping
        // the draw within the batch's own commands.
        vkCmdDrawIndexedIndirectCount(cmd, binding.commands, VkDeviceSize(b.firstCommand) * 20, binding.counts,
                                      VkDeviceSize(b.countSlot) * 4, b.clusterCount, 20);
        ++binding.stats->draws;
    }
}

} // namespace kx::vk

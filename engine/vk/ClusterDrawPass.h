#pragma once
// The cluster draw as an object of its own: the clustered meshes' renderer-wide lists and their
// GPU copies, the frame's batches and the set that names them, and the draws that read them: by
// mesh shaders, one workgroup per listed cluster, or by the indirect-count draws of the culling's
// commands. The list of clusters a frame draws comes from the CPU (every cluster of full detail)
// until the GPU culling (vk/GpuCullPass.h) writes it. The renderer lends it its buffer growth and
// descriptor writes at start-up and what the draws bind with at each call.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "render/RenderStats.h"
#include "vk/ClusterLists.h"
#include "vk/Context.h"
#include "vk/SceneGather.h"

namespace kx::vk {

struct GpuCullFrame;

// What the renderer shares with the cluster draw at start-up.
struct ClusterLending {
    // Makes the buffer hold at least `bytes` (the old one goes once the frame retires).
    std::function<void(Buffer&, size_t bytes, VkBufferUsageFlags usage, bool hostVisible)> ensureBuffer;
    // One storage-buffer descriptor into a set.
    std::function<void(VkDescriptorSet, uint32_t binding, VkBuffer)> writeStorage;
};

// Where the frame's cluster draw set comes from.
struct ClusterSetSource {
    VkDescriptorPool pool = VK_NULL_HANDLE;        // the frame's
    VkDescriptorSetLayout layout = VK_NULL_HANDLE; // set 1 of the mesh-shader draw
    VkBuffer vertices = VK_NULL_HANDLE;            // the shared vertex buffer
};

// What the draws bind and report with, at the call.
struct ClusterBinding {
    // The frame's scene set with its held-back writes applied (called only when a draw binds it).
    std::function<VkDescriptorSet()> sceneSet;
    VkPipelineLayout meshLayout = VK_NULL_HANDLE;   // the mesh-shader draw's
    VkPipelineLayout sceneLayout = VK_NULL_HANDLE;  // the vertex-input draw's
    bool meshBuffers = false;                       // the shared vertex and index buffers
    VkBuffer commands = VK_NULL_HANDLE, counts = VK_NULL_HANDLE;   // the culling's
    RenderStats* stats = nullptr;
    // The pipeline, the scene set and the mesh buffers, for vertex-input draws.
    std::function<void(VkCommandBuffer, VkPipeline)> bindSceneDraw;
    // A draw's shading rate from its material, issued when it changes from `current`.
    std::function<void(VkCommandBuffer, uint32_t material, int& current)> shadingRate;
};

class ClusterDrawPass {
public:
    void Init(Context& device, ClusterLending lending);
    void Release();
    // The renderer-wide lists (made on first use) that meshes append their clusters to.
    ClusterLists& Lists();
    const ClusterLists* ListsIfAny() const { return lists.get(); }
    // A new level: the lists start empty (their copies are uploaded again).
    void ForgetLists();
    // Brings the GPU copies up to date; false when no cluster is on the GPU.
    bool Upload();
    // The cluster records' GPU copy, brought up to date (null when none).
    VkBuffer ClusterRecords() { return Upload() ? buffers.clusters.buffer : VK_NULL_HANDLE; }
    // Set 1 of the mesh-shader draw: binding 0 `visible` (the cluster numbers each batch lists from
    // its first command on), then meta, local vertices, local triangles and the shared vertex
    // buffer. Null when it can't be made.
    VkDescriptorSet DrawSet(const ClusterSetSource& source, VkBuffer visible);
    // The frame's batches and their list from the gathering's cluster draws, every cluster of full
    // detail, into the slot's `visible` buffer (by mesh shaders only).
    void ListOnCpu(const std::vector<ClusterDraw>& draws, bool meshShaders, Buffer& visible,
                   const ClusterSetSource& source);
    // The culling's lists this frame (its first group), or none.
    void TakeCulled(const GpuCullFrame& culled, const std::vector<ClusterBatch>& firstGroup);

    // The batches by whichever path this frame draws them: `meshPipeline` by mesh shaders,
    // `vertexPipeline` by indirect-count draws. `view` is the push block's view word; `noCull`
    // draws both faces (shadows).
    void Draw(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
              const std::vector<ClusterBatch>& batches, uint32_t view, bool noCull, const ClusterBinding& binding);

    const std::vector<ClusterBatch>& Batches() const { return batches; }
    bool Indirect() const { return indirect; }   // this frame's clusters go by indirect-count draws
    bool Culled() const { return set != VK_NULL_HANDLE || indirect; }

private:
    void DrawByMeshShaders(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<ClusterBatch>& list,
                           uint32_t view, bool noCull, const ClusterBinding& binding);
    void DrawIndirect(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<ClusterBatch>& list, uint32_t view,
                      bool noCull, const ClusterBinding& binding);

    // The lists' device-local copies: clusters (96 bytes each), meta (uvec4), local vertices and
    // local triangles (u32). Re-uploaded whole while the lists changed.
    struct Buffers {
        Buffer clusters, meta, localVertices, localTriangles;
    };

    Context* device_ = nullptr;
    ClusterLending lending_;
    std::unique_ptr<ClusterLists> lists;
    Buffers buffers;
    // This frame's batches, the list the CPU made for them (while no GPU culling writes one) and
    // the set the passes bind (null: no mesh-shader draw this frame).
    std::vector<ClusterBatch> batches;
    std::vector<uint32_t> visibleList;
    VkDescriptorSet set = VK_NULL_HANDLE;
    bool indirect = false;
};

} // namespace kx::vk

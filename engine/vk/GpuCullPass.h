#pragma once
// The clustered meshes' culling on the GPU as a pass of its own: every visible instance in every
// set of passes becomes a culling job (vk/GpuCulling.h), one compute pass picks each job's
// clusters at the right detail inside the set's view (and, for the camera, not hidden behind last
// frame's depth pyramid) and writes the cluster draw's lists and counts. With occlusion the
// pre-pass draws the first group, then Record builds a pyramid from its depth and culls the
// camera's clusters that pyramid shows into a second group, which the pre-pass draws as well.
// The renderer lends it its culling pipelines and the cluster draw's set; what the later passes
// read comes back in a GpuCullFrame.
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"
#include "vk/GpuCulling.h"

namespace kx {

struct Camera;

namespace vk {

// The frame slots the pass keeps its buffers for.
constexpr uint32_t kCullFrameSlots = 2;

// The culling's and the depth pyramids' pipelines from the renderer's catalogue (null: not made),
// read when the frame dispatches with them, and the nearest sampler they read through.
struct GpuCullPipelines {
    const PendingPipeline* cull = nullptr;
    const PendingPipeline* pyramid = nullptr;
    VkDescriptorSetLayout cullSet = VK_NULL_HANDLE, pyramidSet = VK_NULL_HANDLE;
    VkPipelineLayout cullLayout = VK_NULL_HANDLE, pyramidLayout = VK_NULL_HANDLE;
    VkSampler nearest = VK_NULL_HANDLE;
};

// The frame's inputs to the culling.
struct GpuCullInputs {
    const std::vector<ClusterDraw>* clusters = nullptr;   // the gathering's clustered draws
    CullSetInputs sets;                        // the camera's planes, the cascades drawn, the lamp tiles
    const CascadeSet* fittedCascades = nullptr;   // their culling planes go to the shader (null: none fitted)
    const Camera* camera = nullptr;
    glm::mat4 viewProj{1.0f};                  // jittered, as the depth is drawn
    VkExtent2D renderSize{1, 1};
    float detailError = 1.0f;                  // the pixels of error a cluster's detail may show
    bool meshShaders = false;                  // the cluster draw can go by mesh shaders
    bool indirectDraws = false;                // ... or by indirect-count draws
    bool occlusionWanted = false;              // the setting, and a depth pre-pass without MSAA
    VkDescriptorPool pool = VK_NULL_HANDLE;    // this frame's descriptor pool
    VkBuffer objects = VK_NULL_HANDLE;         // this frame's object records
    VkImageView anyImage = VK_NULL_HANDLE;     // bound in the pyramids' place without occlusion
    // The clusters' records on the GPU, brought up to date (null: none there).
    std::function<VkBuffer()> clusterRecords;
    // The cluster draw's mesh-shader set over a list of cluster numbers (null: it can't be made).
    std::function<VkDescriptorSet(VkBuffer list)> drawSet;
};

// What the culling tells the frame's later passes and its statistics.
struct GpuCullFrame {
    bool culled = false;                       // the cluster draw takes the culling's lists this frame
    bool indirect = false;                     // ... by indirect-count draws (else by mesh shaders)
    VkDescriptorSet drawSet = VK_NULL_HANDLE;  // the mesh shaders' set (null by indirect draws)
    // With occlusion: the pre-pass culls the camera's second group (Record) between its two groups.
    bool lateClustersPending = false;
    int32_t instances = 0;                     // the camera's culling jobs
    bool meshShaders = false;                  // mesh shaders draw this frame's jobs
    bool occlusion = false;
    // The counts this slot's last culling wrote (clusters, triangles, occluded), when read back.
    bool countsRead = false;
    int32_t clusters = 0, triangles = 0, occluded = 0;
};

// The pre-pass's depth the pyramid is built from, between its two groups.
struct GpuCullDepth {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkExtent2D size{1, 1};                     // the render size
    VkDescriptorPool pool = VK_NULL_HANDLE;    // this frame's descriptor pool
};

class GpuCullPass {
public:
    void Init(Context& device, const GpuCullPipelines& pipelines);
    // Everything the pass made, at once (the device idle).
    void Release();
    // The frame's jobs and the culling pass over them (the camera's first group with occlusion).
    // Not culled, the cluster draw has nothing from the culling this frame.
    GpuCullFrame Update(VkCommandBuffer cmd, const GpuCullInputs& inputs);
    // Between the pre-pass's two groups: the pyramid from its depth, then the camera's clusters it
    // shows into the second group (LateBatches).
    void Record(VkCommandBuffer cmd, const GpuCullDepth& depth);
    // Last frame's pyramid no longer shows what the camera sees (a cut, another view, a new level).
    void ForgetPyramid() { pyramids.valid = false; }

    const CullJobs& Jobs() const { return jobs; }
    // The camera's second group, once Record has culled it this frame (empty before).
    const std::vector<ClusterBatch>& LateBatches() const { return lateBatches; }
    // This frame's cluster lists: per cluster its number (mesh shaders) or a 20-byte indexed draw,
    // and per job its count (three u32 of workgroups, or one u32 of draws). Null when not culled.
    VkBuffer Commands() const { return commands; }
    VkBuffer Counts() const { return counts; }

private:
    struct SlotBuffers {
        Buffer jobs, commands, counts, params, stats, statsReadback;
    };
    struct DepthPyramids {
        Image images[2];
        std::vector<VkImageView> levels[2];
        uint32_t last = 0;                     // the one holding last frame's pyramid
        bool valid = false;
        glm::mat4 viewProj{1.0f};
        VkExtent2D size{0, 0};
        HzbSize dims;
    };

    void ReadCounts(SlotBuffers& slot, GpuCullFrame& out);
    bool OcclusionPossible(const GpuCullInputs& in) const;
    void EnsureBuffer(Buffer& buffer, size_t bytes, VkBufferUsageFlags usage, bool hostVisible);
    // The slot's buffers for this frame's jobs in `groups` groups; false when one can't be had.
    bool EnsureSlotBuffers(SlotBuffers& slot, bool meshShaders, uint32_t groups);
    void WriteParams(SlotBuffers& slot, const GpuCullInputs& in, bool occlusion, bool meshShaders);
    VkDescriptorSet MakeSet(SlotBuffers& slot, const GpuCullInputs& in, VkBuffer clusterRecords, bool occlusion);
    void ClearCounts(VkCommandBuffer cmd, SlotBuffers& slot, bool meshShaders, uint32_t groups);
    void Dispatch(VkCommandBuffer cmd, uint32_t phase, uint32_t rows, uint32_t largestClusters);
    void CopyCounts(VkCommandBuffer cmd, SlotBuffers& slot);
    void EnsurePyramids(VkExtent2D renderSize);
    void BuildPyramid(VkCommandBuffer cmd, const GpuCullDepth& depth);
    void ReleasePyramids(bool deferred);

    Context* device_ = nullptr;
    GpuCullPipelines pipes;
    SlotBuffers slots[kCullFrameSlots];
    CullJobs jobs;
    std::vector<ClusterBatch> lateBatches;
    VkBuffer commands = VK_NULL_HANDLE, counts = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    glm::mat4 viewProj{1.0f};                  // this frame's, which its pyramid is kept with
    DepthPyramids pyramids;
};

} // namespace vk
} // namespace kx

#pragma once
// The ribbons of hair simulated on the GPU as a pass of its own: each frame, before anything is
// drawn, a compute pass turns each hair's drawn points into two vertices a point over its mesh's
// own vertices (camera-facing), its old positions kept for the motion. The pass owns each hair
// mesh's "along" table on the GPU, uploaded the first time the mesh is met; the renderer lends it
// the pipeline, the frame's pool, the shared vertex and morph buffers and its meshes' places.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx {

class Mesh;
class Scene;

namespace vk {

// A mesh's place in the shared vertex buffer, and its previous positions' first morph record
// (negative: none).
struct HairRibbonMesh {
    uint32_t firstVertex = 0, vertexCount = 0;
    int32_t previousBase = -1;
};

// The frame's inputs to the ribbon pass.
struct HairRibbonInputs {
    const PendingPipeline* pipeline = nullptr;      // read when a hair is drawn (null: no ribbons)
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;         // the frame's pass-local sets
    VkBuffer vertices = VK_NULL_HANDLE, morphs = VK_NULL_HANDLE;
    // The mesh's place, made on first use; false when it has none.
    std::function<bool(const std::shared_ptr<Mesh>&, HairRibbonMesh&)> meshFor;
    glm::vec3 eye{0.0f};
};

class HairRibbonPass {
public:
    void Init(Context& device) { device_ = &device; }
    // Drops the meshes' tables (a new level, or the end).
    void Release();
    void Record(VkCommandBuffer cmd, Scene& scene, const HairRibbonInputs& in);

private:
    // The mesh's table on the GPU, uploaded the first time it is met (null buffer: not made).
    const Buffer& AlongFor(const Mesh* mesh, const std::vector<glm::uvec4>& along);

    Context* device_ = nullptr;
    std::unordered_map<const Mesh*, Buffer> alongTables;
};

} // namespace vk
} // namespace kx

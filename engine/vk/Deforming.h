#pragma once
// Meshes whose vertices the CPU rewrites at run time: what each frame copies of them to the GPU.
// The morph buffer keeps, per such mesh, the positions of the upload before the last one, so the
// vertex stage can give the deformation's motion. No Vulkan here: the frame records the copies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec4.hpp>

namespace kx {
class Mesh;
}

namespace kx::vk {

// One deforming mesh's GPU side: where its vertices and previous positions live, the version
// last uploaded, and the positions the GPU got last (copied once more after the mesh stops, so
// the previous positions catch up with the current ones and the motion ends). A mesh whose
// vertex count changed since it got its range copies no more than the range holds.
struct DeformingMesh {
    std::shared_ptr<Mesh> mesh;
    uint32_t firstVertex = 0, vertexCount = 0;   // its range in the shared vertex buffer
    int64_t previousStart = -1;   // first vec4 in the morph buffer; -1 none
    int32_t uploaded = 0;         // the mesh's revision when its vertices were last uploaded
    std::vector<glm::vec4> previous;
    bool previousDiffers = false;
};

// One copy from the staging buffer, in bytes.
struct StagedCopy {
    uint64_t from = 0, to = 0, bytes = 0;
};

struct DeformingUpload {
    std::vector<StagedCopy> vertices;   // into the shared vertex buffer
    std::vector<StagedCopy> previous;   // into the morph buffer
};

// The staging bytes this frame's upload needs (0: nothing to copy).
size_t DeformingBytes(const std::vector<DeformingMesh>& meshes);
// Writes the changed vertices and the previous positions due into `staging` (at least
// DeformingBytes long), lists their copies and moves each mesh's record on by one upload.
DeformingUpload StageDeforming(std::vector<DeformingMesh>& meshes, uint8_t* staging);

} // namespace kx::vk

#pragma once
// The renderer's shared vertex and index buffers, their first-fit element ranges, and the meshes
// placed in them by mesh id.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "render_data/RangeList.h"
#include "vk/Context.h"
#include "vk/Deforming.h"
#include "vk/SceneGather.h"

namespace kx::vk {

struct SharedGeometry {
    Buffer vertex_buffer, index_buffer;
    RangeList vertex_ranges, index_ranges, morph_ranges;
    std::unordered_map<uint64_t, GpuMesh> gpu_meshes;
    std::unordered_map<uint64_t, bool> refused_meshes;   // meshes the buffers couldn't take
    std::vector<DeformingMesh> deforming_meshes;
};

} // namespace kx::vk

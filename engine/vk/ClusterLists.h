#pragma once
// The renderer-wide cluster lists of the virtual-geometry meshes, as MeshFor appends them. No
// Vulkan here.
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

#include "render_data/Mesh.h"

namespace kx::vk {

// The renderer-wide cluster lists the cluster culling and the mesh-shader draw read: every
// cluster (its first index moved into the shared index buffer), and per cluster its distinct
// vertices and its triangles as local corner numbers (three bytes a triangle).
struct ClusterLists {
    std::vector<VgCluster> clusters;
    std::vector<glm::uvec4> meta;        // first local vertex, vertices, first triangle, triangles
    std::vector<uint32_t> localVertices; // shared-buffer vertex numbers
    std::vector<uint32_t> localTriangles;
    bool changed = false;
};
// What one mesh-shader workgroup takes of a cluster.
constexpr uint32_t kMeshVertices = 64, kMeshTriangles = 124;

// Appends a mesh's clusters placed at firstVertex / firstIndex (its cluster indices follow its
// own indices there) and returns its first cluster; the mesh's clusters are the ones appended
// from there on. Local lists are built only for mesh shaders, and then a cluster past what a
// workgroup takes is listed as several pieces (a cluster of more than 64 vertices is named in
// one warning).
uint32_t AppendClusters(const Mesh& mesh, uint32_t firstVertex, uint32_t firstIndex, bool meshShaders,
                        ClusterLists& lists);

// One batch of the cluster draw: a clustered mesh's draw whose clusters are listed in the
// visible list from `firstCommand` on. The GPU culling writes the list and the workgroup counts
// (three u32 at `countSlot`); without it, `clusterCount` is the listed count.
struct ClusterBatch {
    uint32_t object = 0, material = 0, firstCommand = 0, countSlot = 0, clusterCount = 0;
    uint8_t doubleSided = 0;
    uint8_t mirrored = 0;   // the object's clusters wind clockwise on screen
};

// What a draw of a clustered mesh lists when nothing culls on the GPU: its clusters of full
// detail (no error of their own), every one of them. Appends to `visible` and `batches`.
struct ClusterDrawRef {
    uint32_t clusterBase = 0, clusterCount = 0, object = 0, material = 0;
    bool doubleSided = false;
    bool mirrored = false;
};
void ListFinestClusters(const ClusterLists& lists, const ClusterDrawRef& draw, std::vector<uint32_t>& visible,
                        std::vector<ClusterBatch>& batches);

} // namespace kx::vk

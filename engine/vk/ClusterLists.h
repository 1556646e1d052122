#pragma once
// The renderer-wide cluster lists of the virtual-geometry meshes, as MeshFor appends them. No
// Vulkan here.
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

#include "render/Mesh.h"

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
// Appends a mesh's clusters placed at firstVertex / firstIndex (its cluster indices follow its
// own indices there) and returns its first cluster. Local lists are built only for mesh shaders;
// a cluster of more than 64 vertices is named in one warning.
uint32_t AppendClusters(const Mesh& mesh, uint32_t firstVertex, uint32_t firstIndex, bool meshShaders,
                        ClusterLists& lists);

} // namespace kx::vk

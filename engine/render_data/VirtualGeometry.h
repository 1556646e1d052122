#pragma once
// Virtual geometry: a large mesh drawn as a hierarchy of small clusters. The builder splits the
// triangles into clusters of at most 64 vertices and 124 triangles, then repeatedly groups
// neighbouring clusters, simplifies each group to about half its triangles with the group's
// outline locked and splits the result into new clusters. Every cluster records the sphere and
// error of the group it came from (`self`) and of the group it went into (`parent`); renderers
// draw a cluster when its own error looks small enough and its parent's does not.
//
// The builder touches nothing but its inputs and its result: it runs on any thread.
#include <cstdint>
#include <vector>

#include "render_data/Mesh.h"

namespace kx {

struct VgHierarchy {
    std::vector<VgCluster> clusters;  // every cluster of every level, in output order
    std::vector<uint32_t> indices;    // three mesh-vertex indices per triangle, one run per cluster
    int32_t level_count = 0;          // 1 for the base level plus one per simplifying pass; 0: none
    int32_t base_clusters = 0;        // clusters of the base level; 0: none
};

// Meshes below 248 triangles (or without vertices) give an empty hierarchy.
VgHierarchy BuildVgHierarchy(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

// Builds and installs the hierarchy of a mesh that has no clusters and no shape keys yet, and
// logs the result's line. False (nothing changed, nothing logged) when the mesh was skipped or
// is too small to cluster.
bool InstallVirtualGeometry(Mesh& mesh);

} // namespace kx

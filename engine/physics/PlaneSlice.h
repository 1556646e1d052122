#pragma once
// Cutting a piece along a plane into a front and a back side, each closed again with cap faces,
// and splitting a side into its separate islands.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/CapFill.h"
#include "physics/CutParts.h"

namespace kx {

struct Material;

struct SliceCapSettings {
    std::shared_ptr<Material> material;  // null: each group's cap takes its own parts' material
    float uv_scale = 1.0f;
};

struct SliceResult {
    PartList front;  // where n · p - offset >= 0
    PartList back;
};

// One cut point of an edge: its vertex in the new front and back parts and its outline point.
struct CutPoint {
    uint32_t front = 0;
    uint32_t back = 0;
    int32_t outline = 0;
};

// What the slice keeps while it cuts one input part.
struct PartSliceState {
    const cut::MeshPart* input = nullptr;
    std::vector<float> distances;
    cut::MeshPart front, back;
    std::vector<int64_t> front_remap, back_remap;  // input vertex -> new index, -1 before it is copied
    std::unordered_map<uint64_t, CutPoint> edge_cache;  // (front vertex, back vertex) -> its cut point
    PositionWelder* outline = nullptr;
};

// a at t = 0, b at t = 1; normals and tangents renormalised, skin data and handedness from a.
Vertex LerpVertex(const Vertex& a, const Vertex& b, float t);
// The cut point of the edge between vertices i and j, which lie on different sides; the two
// triangles sharing an edge share its cut point.
CutPoint CutEdge(PartSliceState& state, uint32_t i, uint32_t j);
// Appends cap triangles to the list's last cap part of that group and material (a new one when
// there is none), so a piece sliced again keeps one cap part a group and material.
void AppendCapTriangles(PartList& parts, int32_t group, const std::shared_ptr<Material>& material,
                        const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

// Cuts the parts along the plane n · p = offset (n of unit length). True when both sides got
// triangles; on false `result` and `stats` are untouched.
bool SliceMesh(const PartList& parts, const glm::vec3& normal, float offset, const SliceCapSettings& cap,
               SliceResult& result, SliceStats* stats);

// The connected islands of a part list, an island inside another's box kept with it and one
// below `min_volume` given to the nearest large one; sorted by volume, largest first.
std::vector<PartList> SeparateIslands(const PartList& parts, float min_volume);

} // namespace kx

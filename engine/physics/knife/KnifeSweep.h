#pragma once
// What one knife sweep shares between its stages: the sweep triangle's frame and tolerances, the
// front entries it continued, the cut edges, the vertex pairs per surface group, and what the
// outline hands to the separation (cap triangles and polygons).
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "physics/knife/EditMesh.h"

namespace kx::knife {

// The sweep triangle P with its plane, its 2D frame and the tolerances taken from the mesh.
struct SweepFrame {
    glm::vec3 P[3];
    int32_t in_edge = 0, out_edge = 1;
    glm::vec3 n{0.0f};
    float d = 0.0f;
    glm::vec3 U{1.0f, 0.0f, 0.0f}, V{0.0f, 1.0f, 0.0f};
    glm::vec2 corner2d[3];
    float e = 1e-6f;           // plane tolerance
    float edge_tol = 4e-6f;     // a vertex on P's boundary
    float front_tol = 4e-5f;    // a vertex on the in- or out-edge
    float margin = 0.0f;       // growth of the search box and the cell test

    // False when P has no usable normal.
    bool Set(const glm::vec3 points[3], int32_t in, int32_t out, float epsilon, float gap);
    float SignedDistance(const glm::vec3& x) const;
    glm::vec2 To2D(const glm::vec3& x) const;
    // The perimeter parameter of x's projection on the nearest edge of P, with its distance.
    float PerimeterParameter(const glm::vec3& x, float& distance) const;
    const glm::vec3& InA() const { return P[in_edge]; }
    const glm::vec3& InB() const { return P[(in_edge + 1) % 3]; }
    const glm::vec3& OutA() const { return P[(out_edge + 1) % 3]; }
    const glm::vec3& OutB() const { return P[out_edge]; }
};

// The forward distance from perimeter parameter s to e, in [0, 3).
float ForwardDistance(float s, float e);

// A front point found on the in-edge.
struct FrontEntry {
    int32_t group = 0;
    uint32_t vertex = kNone;
    float parameter = 0.0f;
};

// A cap triangle of one group, counter-clockwise in P's 2D frame (facing +n).
struct CapTriangle {
    int32_t group = 0;
    uint32_t v[3] = {0, 0, 0};
};

// A closed cut polygon, kept for the stroke's new front.
struct PolygonRecord {
    int32_t group = 0;
    std::vector<uint32_t> vertices;
};

using VertexPair = std::pair<uint32_t, uint32_t>;

struct SweepState {
    SweepFrame frame;
    bool first_sweep = false;      // the stroke had no last normal when the sweep began
    bool turned_back = false;
    std::vector<FrontEntry> matched;
    std::unordered_set<uint32_t> matched_vertices;
    std::unordered_set<uint64_t> cut_edges;
    std::map<int32_t, std::vector<VertexPair>> pairs;  // per group, groups in increasing order
    std::vector<CapTriangle> caps;
    std::vector<PolygonRecord> polygons;
};

// Closes one group's pairs into polygons and cap triangles.
void CutGroupOutline(EditMesh& mesh, SweepState& state, const CutSettings& settings, int32_t group);
// Splits the two sides of the cut, adds the caps, opens the gap and moves the stroke's front.
void SeparateCut(EditMesh& mesh, Stroke& stroke, SweepState& state, const CutSettings& settings, SweepStats& stats);

} // namespace kx::knife

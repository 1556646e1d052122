#pragma once
// Small closed meshes for the cut-piece and knife tests: prisms extruded from outlines (a box, a
// U, an L), subdivided to any triangle count, as plain lists or as one cut mesh part.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include "physics/CutParts.h"
#include "render_data/Mesh.h"

namespace cutmesh {

struct Soup {
    std::vector<glm::vec3> positions;
    std::vector<uint32_t> indices;
};

// The outline (counter-clockwise in x–y) extruded from z = z0 to z = z1, its caps made of the
// given triangles of outline vertices; wound outward.
inline Soup Prism(const std::vector<glm::vec2>& outline, const std::vector<std::array<uint32_t, 3>>& caps, float z0,
                  float z1) {
    Soup s;
    const uint32_t n = static_cast<uint32_t>(outline.size());
    for (const glm::vec2& p : outline) s.positions.push_back({p.x, p.y, z0});
    for (const glm::vec2& p : outline) s.positions.push_back({p.x, p.y, z1});
    for (const auto& t : caps) s.indices.insert(s.indices.end(), {t[0], t[2], t[1]});  // bottom, facing −z
    for (const auto& t : caps) s.indices.insert(s.indices.end(), {t[0] + n, t[1] + n, t[2] + n});  // top, facing +z
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t j = (i + 1) % n;
        s.indices.insert(s.indices.end(), {i, j, j + n, i, j + n, i + n});
    }
    return s;
}

inline Soup Box(const glm::vec3& lo, const glm::vec3& hi) {
    return Prism({{lo.x, lo.y}, {hi.x, lo.y}, {hi.x, hi.y}, {lo.x, hi.y}}, {{0, 1, 2}, {0, 2, 3}}, lo.z, hi.z);
}

// A U of 3 × 3 m opening towards +y, its arms 0.5 m thick and its base 0.5 m high: 4 m² a metre.
inline Soup UPrism(float depth = 1.0f) {
    return Prism({{0, 0}, {3, 0}, {3, 3}, {2.5f, 3}, {2.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 3}, {0, 3}},
                 {{0, 1, 4}, {0, 4, 5}, {1, 2, 3}, {1, 3, 4}, {0, 5, 6}, {0, 6, 7}}, 0.0f, depth);
}
constexpr float kUArea = 4.0f;

// An L of 3 × 3 m, 0.5 m thick: 2.75 m² a metre.
inline Soup LPrism(float depth = 1.0f) {
    return Prism({{0, 0}, {3, 0}, {3, 0.5f}, {0.5f, 0.5f}, {0.5f, 3}, {0, 3}}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}},
                 0.0f, depth);
}
constexpr float kLArea = 2.75f;

// Every triangle split into four at its edges' midpoints, shared midpoints welded.
inline Soup Subdivide(const Soup& in) {
    Soup out;
    out.positions = in.positions;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> middles;
    const auto middle = [&](uint32_t a, uint32_t b) {
        const auto key = std::minmax(a, b);
        const auto [it, added] = middles.try_emplace({key.first, key.second}, static_cast<uint32_t>(out.positions.size()));
        if (added) out.positions.push_back(0.5f * (in.positions[a] + in.positions[b]));
        return it->second;
    };
    for (size_t t = 0; t + 2 < in.indices.size(); t += 3) {
        const uint32_t a = in.indices[t], b = in.indices[t + 1], c = in.indices[t + 2];
        const uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
        out.indices.insert(out.indices.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
    }
    return out;
}

inline Soup Subdivided(Soup s, size_t at_least_triangles) {
    while (s.indices.size() / 3 < at_least_triangles) s = Subdivide(s);
    return s;
}

inline kx::cut::MeshPart PartOf(const Soup& s, int32_t group = 0) {
    kx::cut::MeshPart part;
    for (const glm::vec3& p : s.positions) {
        kx::Vertex v;
        v.position = p;
        part.vertices.push_back(v);
    }
    part.indices = s.indices;
    part.group = group;
    return part;
}

} // namespace cutmesh

namespace cutmesh {

// A box of 24 corners, four a side with that side's normal (hard edges), wound outward.
inline kx::cut::MeshPart HardBox(const glm::vec3& lo, const glm::vec3& hi, int32_t group = 0) {
    kx::cut::MeshPart part;
    part.group = group;
    const Soup box = Box(lo, hi);
    for (size_t t = 0; t + 5 < box.indices.size(); t += 6) {
        // Each side is two triangles (a, b, c) and (a, c, d) of Prism's quads or cap pairs.
        const uint32_t base = static_cast<uint32_t>(part.vertices.size());
        const glm::vec3 a = box.positions[box.indices[t]], b = box.positions[box.indices[t + 1]],
                        c = box.positions[box.indices[t + 2]];
        const glm::vec3 n = glm::normalize(glm::cross(b - a, c - a));
        std::vector<uint32_t> ids;
        for (size_t k = t; k < t + 6; ++k)
            if (std::find(ids.begin(), ids.end(), box.indices[k]) == ids.end()) ids.push_back(box.indices[k]);
        for (uint32_t id : ids) {
            kx::Vertex v;
            v.position = box.positions[id];
            v.normal = n;
            part.vertices.push_back(v);
        }
        for (size_t k = t; k < t + 6; ++k)
            part.indices.push_back(base + static_cast<uint32_t>(std::find(ids.begin(), ids.end(), box.indices[k]) - ids.begin()));
    }
    return part;
}

} // namespace cutmesh

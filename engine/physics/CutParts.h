#pragma once
// The geometry of a piece as the mesh-changing operations (plane slices, island splits) see it:
// a list of drawable parts, each with its material, the closed body it belongs to and whether it
// holds cut faces; with the position welder they share and the two measures taken of a part list.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "render_data/Mesh.h"

namespace kx {

struct Material;

namespace cut {

// One drawable part of a piece. The renderer's own part (kx::MeshPart) is a mesh and a
// material; this one holds the triangles themselves, so a cut can rewrite them.
struct MeshPart {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;          // triangles; a trailing incomplete one is ignored
    std::shared_ptr<Material> material;     // may be null; equal pointers are the same material
    int32_t group = 0;                      // the closed body the part belongs to
    bool cap = false;                       // the part holds cut faces
};

} // namespace cut

using PartList = std::vector<cut::MeshPart>;

// Joins positions that fall into one cubic cell of a fixed grid. Users set `cell` from their
// input's size before the first Add.
struct PositionWelder {
    struct Cell {
        int64_t x, y, z;
        bool operator==(const Cell&) const = default;
    };
    struct CellHash {
        size_t operator()(const Cell& c) const {
            uint64_t h = static_cast<uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= static_cast<uint64_t>(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
            return static_cast<size_t>(h);
        }
    };
    float cell = 1e-5f;
    std::unordered_map<Cell, int32_t, CellHash> ids;
    std::vector<glm::vec3> positions;  // each cell's first position, in id order

    // The id of the position's cell; a new cell gets the next id.
    int32_t Add(const glm::vec3& position);
};

// Union-find over numbered sets: the smaller root wins a join, finding halves the path.
struct DisjointSets {
    std::vector<uint32_t> parent;
    explicit DisjointSets(size_t n) : parent(n) {
        for (size_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
    }
    uint32_t Find(uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void Join(uint32_t a, uint32_t b) {
        a = Find(a);
        b = Find(b);
        if (a < b)
            parent[b] = a;
        else if (b < a)
            parent[a] = b;
    }
};

// The welding cell for a part list whose positions span a box of diagonal `diagonal`.
float WeldCell(double diagonal);
// The bounding box of every vertex position of the parts; false when there is none.
bool PartsBounds(const PartList& parts, glm::vec3& lo, glm::vec3& hi, size_t* count = nullptr);

// The volume (m³) and cut area (m²) of a part list. With `weld`, vertices of one position join
// before the closed bodies are found; without it every group is one body. A body modelled
// twice, or an inner shell inside its outer shell, counts once.
void MeasureParts(const PartList& parts, bool weld, float& volume, float& cut_area);

// At most n³ points (n below 2 counts as 2) spread over the parts' box, each the farthest from
// the box's centre in its cell: enough for a convex hull of the piece.
std::vector<glm::vec3> HullSamplePoints(const PartList& parts, int32_t n);

// The signed volume of the parts' triangles measured about a point (in double). For a closed
// body it is the same about every point; a difference shows an opening.
double SignedVolumeAbout(const PartList& parts, const glm::vec3& reference);

} // namespace kx

#pragma once
// The knife's editable surface of one object: welded positions with every source corner's
// attributes kept, faces that know their neighbours through per-vertex lists, a fine face grid
// for queries, coarse render chunks, and the bookkeeping a sweep needs to find where a face of
// its start state now lies.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/CutParts.h"
#include "physics/knife/KnifeStroke.h"
#include "render_data/Mesh.h"

namespace kx {

namespace knife {

class CellTree;

constexpr uint32_t kNone = 0xFFFFFFFFu;  // no face, no vertex
constexpr size_t kMostTriangles = 1000000;  // larger meshes are not cut

// One end of a chord: an existing vertex on the plane, a crossed face edge, or a point inside
// the face where the sweep triangle's boundary cut the chord short.
struct ChordEnd {
    enum Kind : uint8_t { kVertex = 0, kEdge = 1, kInner = 2 };
    uint8_t kind = kVertex;
    uint32_t vertex = kNone;
    uint32_t edge_lo = kNone, edge_hi = kNone;
    glm::vec3 point{0.0f};
    int32_t resolved = -1;  // the mesh vertex the end became
};

// The piece of the sweep plane's crossing line inside one face and inside the sweep triangle.
struct Chord {
    uint32_t face = kNone;
    int32_t group = 0;
    ChordEnd start, end;
};

// Union-find over ids 0 .. n − 1 with path halving; the smaller root wins, so the smallest id
// of a set is its root.
using UnionFind = DisjointSets;

// The undirected key of the edge between two vertices.
inline uint64_t EdgeKey(uint32_t a, uint32_t b) {
    return a < b ? (static_cast<uint64_t>(a) << 32) | b : (static_cast<uint64_t>(b) << 32) | a;
}

// Weights (wa, wb, wc) of the point's projection on the triangle's plane, in double;
// (−1e30, −1e30, −1e30) for a degenerate triangle.
glm::vec3 Barycentric(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c);
// The distance from p to segment ab; t gets the clamped parameter of the closest point.
float PointSegmentDistance(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, float& t);
// The unit vector of v, or the fallback for a tiny or non-finite one.
glm::vec3 NormalizeOr(const glm::vec3& v, const glm::vec3& fallback);
// A corner blended from three by the weights; position, joints, weights and handedness from c0.
Vertex InterpolateCorner(const Vertex& c0, const Vertex& c1, const Vertex& c2, const glm::vec3& weights);

class EditMesh {
public:
    struct Face {
        uint32_t v[3] = {0, 0, 0};
        uint32_t corner[3] = {0, 0, 0};
        uint32_t surface = 0;
        int32_t piece = 0;
        uint32_t chunk = 0;
        int32_t sweep = -1;
        uint32_t origin = 0;
        uint8_t alive = 0;
    };
    struct Surface {
        std::shared_ptr<Material> material;
        int32_t group = 0;
        bool cap = false;
    };
    struct Chunk {
        int32_t surface = 0;
        uint32_t cell = 0;
        std::vector<uint32_t> faces;
        bool dirty = true;
        std::shared_ptr<Mesh> mesh;
    };
    struct ChunkMesh {
        std::shared_ptr<Mesh> mesh;
        std::shared_ptr<Material> material;
        int32_t group = 0;
        bool cap = false;
    };
    struct U64Hash {
        size_t operator()(uint64_t k) const {
            k ^= k >> 33;
            k *= 0xFF51AFD7ED558CCDull;
            k ^= k >> 33;
            return static_cast<size_t>(k);
        }
    };

    // Builds the mesh from the parts (positions as given); `name` names the object in warnings.
    explicit EditMesh(const PartList& parts, const std::string& name = {});
    // The occupancy lists point into this mesh's own grid: a mesh moves but is never copied.
    EditMesh(const EditMesh&) = delete;
    EditMesh& operator=(const EditMesh&) = delete;
    EditMesh(EditMesh&&) noexcept;
    EditMesh& operator=(EditMesh&&) noexcept;
    ~EditMesh();

    uint32_t AddVertex(const glm::vec3& position);
    uint32_t AddFace(const uint32_t v[3], const uint32_t corner[3], const Face& templ, uint32_t parent);
    void KillFace(uint32_t face);
    uint32_t SurfaceIndex(const std::shared_ptr<Material>& material, int32_t group, bool cap);
    uint32_t ChunkFor(int32_t surface, const glm::vec3& point);
    glm::ivec3 CellOf(const glm::vec3& point) const;
    static uint64_t CellKey(int32_t x, int32_t y, int32_t z);
    void IndexFace(uint32_t face);
    bool HasEdge(uint32_t a, uint32_t b) const;
    uint32_t ReserveCornerSlots(uint32_t corner);
    void FinishStroke(Stroke& stroke);

    // ---- the knife's blade steps
    // Sweeps the band from blade a0–b0 to a1–b1 (mesh-local) as two triangles; true when it cut
    // anything (chords or cap faces).
    bool KnifeStep(Stroke& stroke, const glm::vec3& a0, const glm::vec3& b0, const glm::vec3& a1, const glm::vec3& b1,
                   const CutSettings& settings, SweepStats* stats);

    // ---- meshes out of the edited surface
    // The render chunks' meshes, the dirty ones rebuilt first; the same list while nothing changed.
    const std::vector<ChunkMesh>& ChunkMeshes();
    // The live surface, one part per surface that has live faces, in first-face order.
    std::vector<cut::MeshPart> ExportPieces();
    // Emits one face's three corners into an output mesh (the corner marks share its vertices).
    void EmitFace(uint32_t face, std::vector<Vertex>& vertices, std::vector<uint32_t>& indices);

    // ---- queries through the fine grid
    bool IsInside(const glm::vec3& point, int32_t group) const;
    bool IsInsideLabelled(const glm::vec3& point, const std::vector<int32_t>& labels, int32_t label) const;
    float SignedDistance(const glm::vec3& point) const;

    // ---- point insertion without T-junctions
    uint32_t InsertInner(uint32_t face, const glm::vec3& point);
    uint32_t SplitEdge(uint32_t a, uint32_t b, const glm::vec3& point);
    uint32_t SplitFace(uint32_t face, const glm::vec3& point);

    std::vector<glm::vec3> positions;
    std::vector<std::vector<uint32_t>> vertex_faces;
    std::vector<Vertex> corners;
    std::vector<Face> faces;
    std::vector<Surface> surfaces;
    std::vector<Chunk> chunks;
    std::unordered_map<uint64_t, uint32_t, U64Hash> chunk_index;
    glm::ivec3 chunk_dims{1, 1, 1};
    std::vector<ChunkMesh> chunk_meshes;
    float cell_size = 0.05f;
    std::unordered_map<uint64_t, std::vector<uint32_t>, U64Hash> grid;
    glm::ivec3 grid_min{1048576}, grid_max{-1048576};
    mutable std::vector<int32_t> face_mark;
    // Each face's bounds and the last inside or distance query that met it, made at the first
    // such query and kept with the faces and positions after it (empty before): those queries
    // turn most faces away on these without reading the face or its vertices.
    struct FaceBox {
        glm::vec3 lo;
        int32_t mark = 0;
        glm::vec3 hi;
    };
    mutable std::vector<FaceBox> face_boxes;
    void RefreshFaceBox(uint32_t face) const;
    mutable int32_t query_mark = 0;
    std::vector<int32_t> corner_slot;
    std::vector<int32_t> corner_mark;
    int32_t export_mark = 0;
    glm::vec3 bounds_min{1e30f}, bounds_max{-1e30f};
    float epsilon = 1e-6f;
    int32_t alive_faces = 0;
    float cap_area = 0.0f;
    int32_t sweep_serial = 0;
    uint32_t sweep_face_base = 0;
    std::unordered_map<uint32_t, std::vector<uint32_t>> sweep_children;
    std::vector<Front> stroke_history;
    std::vector<uint8_t> group_closed;
    bool group_closed_ready = false;

private:
    uint64_t last_chunk_key_ = 0;   // ChunkFor's last answer
    uint32_t last_chunk_ = kNone;
    // One bit a fine cell over grid_min .. grid_max, set where the grid lists faces, so queries
    // pass empty cells without a map lookup; made again at the first query after a new cell.
    mutable std::vector<uint64_t> occupied_;
    mutable glm::ivec3 occupied_dims_{0};
    mutable bool occupied_ready_ = false;
    // The occupied cells' face lists in the order of their bits, and for each word of bits the
    // count of bits set before it: a cell's list without a look into the grid's table.
    mutable std::vector<uint32_t> occupied_rank_;
    mutable std::vector<const std::vector<uint32_t>*> occupied_lists_;
    void MarkOccupiedCells() const;
    void MakeFaceBoxes() const;
    // The faces listed in a cell; null for a cell without any.
    const std::vector<uint32_t>* CellFaces(int32_t x, int32_t y, int32_t z) const;
    // Visits the face list of every occupied cell (x, y, z) with x from x0 to the grid's end.
    template <class Visit>
    void RowCells(int32_t x0, int32_t y, int32_t z, const Visit& visit) const;
    // The signed crossing sum of a ray along +x through the faces the filter counts.
    template <class Filter>
    bool CrossingsInside(const glm::vec3& point, const Filter& counts) const;
    // The tree over the occupied cells for the distance search: laid out again after a cell was
    // added to the grid, its boxes made again after a face was indexed or a face's box changed.
    mutable std::unique_ptr<CellTree> cell_tree_;
    mutable bool cell_tree_ready_ = false;
    mutable bool cell_boxes_ready_ = false;
    // Each occupied cell's leaf in the tree, in the order of the occupancy bits (empty without
    // the bits).
    mutable std::vector<uint32_t> occupied_leaf_;
    void MakeCellTree() const;
    // Lowers `best` to the face's distance when it is live, nearer and not yet met by this query.
    void NearerFace(const glm::vec3& point, uint32_t face, float& best) const;
    // The first rings of cells around the point, which settle most queries near the surface;
    // true when no face beyond them can be nearer than `best`.
    bool NearestInRings(const glm::vec3& point, float& best) const;
    // One ring of fine cells at Chebyshev distance `ring` from `centre`, within the grid's extent.
    void NearestInRing(const glm::vec3& point, const glm::ivec3& centre, int32_t ring, float& best) const;
    void NearestInCell(const glm::vec3& point, int32_t x, int32_t y, int32_t z, float& best) const;
    float BeyondRings(const glm::vec3& point, const glm::ivec3& centre, int32_t ring) const;
};

// Whether KX_KNIFE_DEBUG is set (any value).
bool KnifeDebug();

} // namespace knife

// Cuts the mesh with the sweep triangle P: the chords, their vertices, the outline with its caps,
// the split of the two sides, the gap and the stroke's new front. `in_edge` runs from P[in_edge],
// the out-edge from P[out_edge + 1] to P[out_edge].
void KnifeSweep(knife::EditMesh& mesh, knife::Stroke& stroke, const glm::vec3 P[3], int32_t inEdge, int32_t outEdge,
                const knife::CutSettings& settings, knife::SweepStats& stats);

// Finds the pieces of the edited mesh; true when a piece of the last labelling came apart into
// at least two of at least `minVolume`, whose mesh parts then fill `pieces` (largest first).
bool LabelKnifeParts(knife::EditMesh& mesh, float minVolume, std::vector<std::vector<cut::MeshPart>>& pieces);

} // namespace kx

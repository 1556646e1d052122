#pragma once
// kx::Mesh: the engine's triangle mesh. Vertices of 22 floats, 32-bit indices, bounds,
// optional shape keys and virtual-geometry clusters, and (while the OpenGL renderer draws)
// its ranges in the vertex and index buffers shared by every mesh. Held by std::shared_ptr.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

namespace kx {

// One vertex: 22 floats, 88 bytes, the order every vertex shader reads.
struct Vertex {
    glm::vec3 position{0.0f};          // location 0, aPosition
    glm::vec3 normal{0.0f, 1.0f, 0.0f}; // location 1, aNormal
    glm::vec2 uv{0.0f};                 // location 2, aUV
    glm::vec4 tangent{1.0f, 0.0f, 0.0f, 1.0f}; // location 3, aTangent (w: handedness)
    glm::vec4 joints{0.0f};             // location 4, aJoints (indices as floats)
    glm::vec4 weights{0.0f};            // location 5, aWeights
    glm::vec2 lightmap_uv{-1.0f, -1.0f}; // location 7, aLightmapUV (negative: not lightmapped)
};
static_assert(sizeof(Vertex) == 88, "Vertex must be 22 floats");

// One virtual-geometry cluster, laid out as the shaders' Cluster struct (six vec4, 96 bytes).
struct VgCluster {
    glm::vec4 bounds{0.0f};   // xyz centre, w radius of the culling sphere
    glm::vec4 cone_apex{0.0f}; // xyz apex, w 1 when the cone is usable
    glm::vec4 cone_axis{0.0f}; // xyz axis, w cutoff
    glm::vec4 self{0.0f};     // sphere of the group the cluster came from
    glm::vec4 parent{0.0f};   // sphere of the group it went into
    glm::uvec4 info{0u};      // first index, index count, self error bits, parent error bits
};
static_assert(sizeof(VgCluster) == 96, "VgCluster must be six vec4");

class Mesh {
public:
    Mesh(std::vector<Vertex> vertices, std::vector<uint32_t> indices);
    ~Mesh();
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    glm::vec3 bounds_min{1e30f};
    glm::vec3 bounds_max{-1e30f};
    uint64_t vertex_start = 0;
    uint64_t index_start = 0;
    uint32_t pool_generation = 0;   // the shared buffers its ranges lie in (see ForgetMeshGpuPool)
    uint32_t morph_buffer = 0;
    int32_t morph_target_count = 0;
    std::vector<glm::vec4> morph_data;
    std::vector<int32_t> morph_slot;
    int32_t morphed_count = 0;
    std::vector<VgCluster> vg_clusters;
    uint64_t vg_index_start = 0;
    uint64_t vg_index_count = 0;
    uint32_t vg_pool_generation = 0;   // the shared index buffer its cluster range lies in
    std::vector<uint32_t> vg_indices;
    bool no_virtual_geometry = false;   // drawn whole even where its clusters could be
    bool dynamic = false;
    int32_t revision = 0;
    uint32_t previous_buffer = 0;
    uint64_t id = 0;

    // Replaces the vertices when the count is the same; otherwise does nothing.
    void UpdateVertices(const std::vector<Vertex>& new_vertices);
    // The same, trading arrays instead of copying: `new_vertices` gets the old ones back (for a
    // caller that rewrites every vertex each time, as a dynamic strip does).
    void SwapVertices(std::vector<Vertex>& new_vertices);
    // Shape keys: per key one position delta (and one normal delta) per vertex.
    void SetMorphTargets(const std::vector<std::vector<glm::vec3>>& position_deltas,
                         const std::vector<std::vector<glm::vec3>>& normal_deltas);
    // Installs a cluster hierarchy; `clusters` is moved from and left empty.
    void SetVirtualGeometry(std::vector<VgCluster>& clusters, const std::vector<uint32_t>& cluster_indices);

    // OpenGL renderer only.
    void Draw() const;
    void DrawInstanced(int instance_count) const;
    void BindMorphs(uint32_t binding) const;
    void BindPrevious(uint32_t binding) const;

    static int64_t LiveCount();

private:
    // A dynamic mesh drawn by OpenGL keeps its last positions for the motion of the deformation.
    void KeepPreviousPositions();
    // Bounds, revision and the OpenGL upload after new vertices.
    void FinishVertexUpdate();
};

void BindSharedVertexArray();
// The shared vertex buffer (0 before the first mesh of a context).
uint32_t SharedVertexBuffer();
// Points a vertex array's attributes at a buffer of Vertex records and its indices at the shared
// index buffer, so that a mesh's indices draw another copy of its vertices (leaves it bound).
void PointVertexArrayAt(uint32_t vertex_array, uint32_t vertex_buffer);
void BindInstanceIds(uint32_t buffer);
// Room in the shared vertex and index buffers for that many more elements, made at once before a
// load makes its meshes (OpenGL only): the buffers then grow once instead of doubling mesh by mesh,
// each doubling a new buffer the driver clears and the old one copied into it.
void ReserveMeshStorage(uint64_t vertices, uint64_t indices);
// The OpenGL context the shared vertex and index buffers lived in is gone: their names are
// forgotten without an OpenGL call, and the next mesh made starts new buffers in the context
// current then. Meshes still alive keep their old ranges and give nothing back to the new ones.
void ForgetMeshGpuPool();

// Fills every vertex's tangent from positions, normals, uv and the triangles.
void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

// The same in pieces, for a large mesh on several threads: a piece sums the directions of a run
// of triangles over the window of vertices they touch (any thread, one piece each), and
// FinishTangents adds the pieces up for every vertex and writes its tangent.
struct TangentPiece {
    size_t first_triangle = 0;
    size_t end_triangle = 0;
    uint32_t first_vertex = 0;  // the window: the vertices [first_vertex, end_vertex) the run touches
    uint32_t end_vertex = 0;
    std::vector<glm::vec3> s, t;
};
// At most `count` pieces of about equal runs of triangles; empty when their windows together
// would span more than twice the vertices (triangles that jump about the vertex list), where
// one ComputeTangents is the better way.
std::vector<TangentPiece> PlanTangentPieces(const std::vector<uint32_t>& indices, size_t vertexCount, size_t count);
void SumTangentPiece(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices, TangentPiece& piece);
// Writes the tangents of the vertices [first, end) from the pieces' sums; ranges that don't
// overlap may be written on several threads at once.
void FinishTangents(std::vector<Vertex>& vertices, const std::vector<TangentPiece>& pieces, size_t first = 0,
                    size_t end = SIZE_MAX);

std::shared_ptr<Mesh> MakeBoxMesh(glm::vec3 half_extents, float texture_scale);
std::shared_ptr<Mesh> MakeCapsuleMesh(float radius, float height, int segments, int rings);
std::shared_ptr<Mesh> MakeSphereMesh(float radius, int segments, int rings);

} // namespace kx

#pragma once
// Meshes and skins from glTF primitives. Every triangle-list primitive of a glTF mesh becomes
// one kx::Mesh; meshes of files with a source name are shared across spawns through the
// process-wide mesh cache. Every accessor, buffer view and index is checked against what it
// points into: a primitive whose data reaches outside its buffers is not built, with one error
// line, and nothing is read out of bounds. The rest of the file still loads.
//
// The parsed document is passed in as the loader's glTF model (scene/GltfDocument.h), which only
// the .cpp files include.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include <glm/glm.hpp>

namespace kx::gltf {
struct Model;
} // namespace kx::gltf

namespace kx {

class Mesh;
struct GltfReader;

// Meshes of unskinned nodes with at least this many triangles get virtual geometry without
// asking; 0 turns it off (the model viewer sets it, nothing else).
extern uint32_t AutoVirtualGeometryTriangles;

// The mesh of primitive `primitive` of glTF mesh `mesh`, or null when it isn't a triangle list,
// has no positions, or it is refused (one line through the load's problems): data out of
// bounds, a position that isn't finite, or more decoded bytes than the load's budget has left.
// Sparse accessors are read with their values applied. `lightmapSet` is the TEXCOORD set that
// feeds lightmap_uv (-1: none); `uv2_offset` is added to the lightmap coordinates read.
std::shared_ptr<Mesh> BuildPrimitiveMesh(GltfReader& reader, int mesh, int primitive, int lightmapSet,
                                         glm::vec2 uv2_offset);
// The same outside a load, with a budget of its own.
std::shared_ptr<Mesh> BuildPrimitiveMesh(const gltf::Model& model, int mesh, int primitive,
                                         int lightmapSet, glm::vec2 uv2_offset);

// One built primitive of a glTF mesh and its glTF material index (-1: none).
struct GltfPrimitiveMesh {
    std::shared_ptr<Mesh> mesh;
    int material = -1;
};

// Every buildable primitive of glTF mesh `mesh`, in order. With a source name, unmorphed
// primitives without a lightmap set are shared through the mesh cache under
// "<sourceName>#<mesh>#<primitive>". A material index that names nothing gives no material.
class GltfPrimitiveBatch;
std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(GltfReader& reader, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2_offset,
                                                   GltfPrimitiveBatch* batch = nullptr);

struct GltfPrimitiveRead;

// The primitives of a load read ahead of the node pass, side by side on the job pool. Opening
// them (accessors checked, bytes taken from the budget) happens on the main thread in the order
// given; what each one comes to (its mesh, or the line saying why it has none) is handed over
// when the node pass asks for it, so the scene fills in the same order as without the batch.
class GltfPrimitiveBatch {
public:
    GltfPrimitiveBatch();
    ~GltfPrimitiveBatch();
    GltfPrimitiveBatch(const GltfPrimitiveBatch&) = delete;
    GltfPrimitiveBatch& operator=(const GltfPrimitiveBatch&) = delete;

    // Opens every primitive of each (glTF mesh, lightmap set), skipping meshes still alive in
    // the mesh cache under `sourceName`. Main thread.
    void Open(GltfReader& reader, const std::vector<std::pair<int, int>>& meshSets, const std::string& sourceName,
              glm::vec2 uv2_offset);
    // The opened primitives: how many, what reading one costs (a rough count of the work), and
    // reading one; ReadOne may run on any thread, once for each.
    size_t Count() const;
    uint64_t Cost(size_t i) const;
    void ReadOne(size_t i);
    // After every ReadOne: the vertices of the large meshes, in runs. PlanVertices (main thread)
    // gives how many; ReadVerticesOne may run on any thread, once for each.
    size_t PlanVertices();
    void ReadVerticesOne(size_t job);
    // After every ReadVerticesOne: the tangents of the large meshes, in pieces. PlanTangents (main
    // thread) ends the reads whose vertices came in runs and gives how many pieces;
    // SumTangentsOne may run on any thread, once for each. Once all are
    // summed, PlanFinish (main thread) gives the runs of vertices whose tangents FinishOne
    // writes, on any thread, once for each; all of them run before the first Take.
    size_t PlanTangents();
    void SumTangentsOne(size_t job);
    size_t PlanFinish();
    void FinishOne(size_t job);
    // Main thread: when the batch read primitive (mesh, primitive) for `lightmapSet`, true with
    // `mesh` its mesh, null when it has none (the reason reported now, as a build would).
    bool Take(GltfReader& reader, int mesh, int primitive, int lightmapSet, std::shared_ptr<Mesh>& out);
    // After every FinishOne: the vertices and indices the read primitives hold, all told.
    void CountElements(uint64_t& vertices, uint64_t& indices) const;
    // Before any ReadOne: the vertices and indices the opened primitives come to if every read
    // succeeds (with OpenGL, what CountElements then gives; a read that fails holds none).
    void ExpectedElements(uint64_t& vertices, uint64_t& indices) const;

    struct Entry;

private:
    std::vector<std::unique_ptr<Entry>> entries_;
    std::map<std::tuple<int, int, int>, size_t> where_;
    std::vector<std::pair<size_t, size_t>> piece_jobs_;  // (entry, piece)
    struct RunJob {  // vertices [first, end) of one entry
        size_t entry, first, end;
    };
    std::vector<RunJob> vertex_jobs_;
    std::vector<RunJob> finish_jobs_;
};
std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(const gltf::Model& model, int mesh,
                                                   int lightmapSet, const std::string& sourceName,
                                                   glm::vec2 uv2_offset);

// The mesh cache (main thread only): weak references by key.
std::shared_ptr<Mesh> FindCachedMesh(const std::string& key);
void CacheMesh(const std::string& key, const std::shared_ptr<Mesh>& mesh);

// A skin as the document gives it: its joint node indices and one inverse-bind matrix each
// (identity where the file gives none).
struct GltfSkinData {
    std::vector<int> joints;
    std::vector<glm::mat4> inverse_bind;
};

// Reads skin `skin` for the node named `nodeName` (used in the warning for more than 128
// joints). False, with one line through the problems, when the skin is refused: its index, a
// joint's index or its matrices point outside the file.
bool ReadGltfSkin(GltfReader& reader, int skin, const std::string& nodeName, GltfSkinData& out);
bool ReadGltfSkin(const gltf::Model& model, int skin, const std::string& nodeName, GltfSkinData& out);

// Whether some ancestor of `node` (not the node itself) is a joint of any skin of the document.
// Builds the document's parent and joint tables for the one question: a load asks through its
// GltfNodeTables instead, built once.
bool GltfNodeHasJointAncestor(const gltf::Model& model, int node);

// The per-node tables of one document, each built once a load: every node's glTF parent (the
// first that names it, -1 for none) and whether it is a joint of any skin.
struct GltfNodeTables {
    explicit GltfNodeTables(const gltf::Model& model);
    // Whether some ancestor of `node` (at most 64 links up, not the node itself) is a joint.
    bool HasJointAncestor(int node) const;

    std::vector<int> parent;
    std::vector<char> joint;
};

} // namespace kx

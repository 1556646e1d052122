#include "scene/GltfPrimitives.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"

#include "base/Log.h"
#include "base/JobPool.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"

namespace kx {

uint32_t AutoVirtualGeometryTriangles = 0;

namespace {

// Shape keys of one primitive beyond this many are dropped (each costs a delta per vertex).
constexpr size_t kMaxMorphTargets = 256;
constexpr int kMaxParentLinks = 64;

// Where a problem with the file is reported: one line for one mesh part (or skin).
struct Problem {
    std::string text;
    void Set(const std::string& why) {
        if (text.empty()) text = why;
    }
    explicit operator bool() const { return !text.empty(); }
};

int AttributeAccessor(const std::map<std::string, int>& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? -1 : it->second;
}

std::string MeshLabel(const gltf::Model& model, int mesh, int primitive) {
    const std::string& name = model.meshes[static_cast<size_t>(mesh)].name;
    return "'" + (name.empty() ? std::string("Mesh") + std::to_string(mesh) : name) + "' primitive " +
           std::to_string(primitive);
}

struct MeshCacheTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<Mesh>> entries;
};
MeshCacheTable& TheMeshCache() {
    static MeshCacheTable* table = new MeshCacheTable();
    return *table;
}

// The accessors of a primitive's attributes, opened and checked; null views for those absent.
struct PrimitiveAttributes {
    const GltfAccessorView* position = nullptr;
    const GltfAccessorView* normal = nullptr;
    const GltfAccessorView* tangent = nullptr;
    const GltfAccessorView* uv = nullptr;
    const GltfAccessorView* lightmap = nullptr;
    const GltfAccessorView* joints = nullptr;
    const GltfAccessorView* weights = nullptr;
};

bool OpenAttributes(GltfReader& r, const gltf::Primitive& prim, int lightmapSet, PrimitiveAttributes& out,
                    Problem& problem) {
    auto open = [&](const std::string& name, const GltfAccessorView*& view) {
        const int index = AttributeAccessor(prim.attributes, name);
        if (index < 0) return;
        std::string why;
        view = r.accessors.Open(index, why);
        if (!view) problem.Set(why);
    };
    open("POSITION", out.position);
    open("NORMAL", out.normal);
    open("TANGENT", out.tangent);
    open("TEXCOORD_0", out.uv);
    if (lightmapSet >= 0) open("TEXCOORD_" + std::to_string(lightmapSet), out.lightmap);
    open("JOINTS_0", out.joints);
    open("WEIGHTS_0", out.weights);
    return !problem;
}

// Reads element i of an accessor as `wanted` floats: one copy when its components are plain
// floats laid out as the vertex wants them, else converted component by component.
struct FloatReader {
    const GltfAccessorView* view = nullptr;
    size_t bytes = 0;  // plain floats: bytes an element copies; 0: converted

    FloatReader(const GltfAccessorView* v, int wanted) : view(v) {
        if (v && v->data && !v->matrix && v->components <= wanted &&
            v->component_type == gltf::kComponentFloat)
            bytes = static_cast<size_t>(v->components) * 4;
    }
    explicit operator bool() const { return view != nullptr; }
    void Read(size_t i, float* out, int wanted) const {
        if (bytes && i < view->count) std::memcpy(out, view->data + i * view->stride, bytes);
        else view->ReadFloats(i, out, wanted);
    }
};

// What one primitive's vertices are read from: a reader per float attribute.
struct VertexReaders {
    explicit VertexReaders(const PrimitiveAttributes& a)
        : attributes(a), position(a.position, 3), normal(a.normal, 3), uv(a.uv, 2), lightmap(a.lightmap, 2),
          tangent(a.tangent, 4), weights(a.weights, 4),
          skinned(a.joints && a.weights),
          jointsReadable(skinned && a.joints->data && a.joints->components <= 4 && !a.joints->matrix) {}

    // Vertex i over its starting values; false when its position isn't finite.
    bool Read(size_t i, glm::vec2 uv2_offset, Vertex& v) const {
        position.Read(i, &v.position.x, 3);
        if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y) || !std::isfinite(v.position.z)) return false;
        if (normal) normal.Read(i, &v.normal.x, 3);
        if (uv) uv.Read(i, &v.uv.x, 2);
        if (lightmap) {
            lightmap.Read(i, &v.lightmap_uv.x, 2);
            v.lightmap_uv += uv2_offset;
        }
        if (tangent) tangent.Read(i, &v.tangent.x, 4);
        return true;
    }
    // Skinning needs both sets; joints are integers of at most four components.
    void ReadSkinning(size_t i, Vertex& v) const {
        const GltfAccessorView* joints = attributes.joints;
        if (jointsReadable && i < joints->count) {
            const int type = joints->component_type;
            for (int c = 0; c < joints->components; ++c) {
                const uint32_t j = joints->ReadUint(i, c);
                v.joints[c] = type == gltf::kComponentByte || type == gltf::kComponentShort
                                  ? static_cast<float>(static_cast<int32_t>(j))
                                  : static_cast<float>(j);
            }
        }
        if (attributes.weights->data) weights.Read(i, &v.weights.x, 4);
    }
    std::string NotFinite() const {
        return "accessor " + std::to_string(attributes.position->index) + " holds a position that is not a finite number";
    }

    const PrimitiveAttributes& attributes;
    const FloatReader position, normal, uv, lightmap, tangent, weights;
    const bool skinned, jointsReadable;
};

// Every vertex made once, whole: its starting values, then what the attributes give.
void ReadVertices(const PrimitiveAttributes& a, glm::vec2 uv2_offset, size_t count, std::vector<Vertex>& vertices,
                  Problem& problem) {
    const VertexReaders readers(a);
    vertices.clear();
    vertices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Vertex v;
        if (!readers.Read(i, uv2_offset, v)) {
            problem.Set(readers.NotFinite());
            return;
        }
        vertices.push_back(v);
    }
    if (!readers.skinned) return;
    for (size_t i = 0; i < vertices.size(); ++i) readers.ReadSkinning(i, vertices[i]);
}

// Vertices [first, end) of a list made with its starting values; false when a position in the
// run isn't finite.
bool ReadVertexRun(const PrimitiveAttributes& a, glm::vec2 uv2_offset, size_t first, size_t end, Vertex* vertices) {
    const VertexReaders readers(a);
    for (size_t i = first; i < end; ++i) {
        if (!readers.Read(i, uv2_offset, vertices[i])) return false;
        if (readers.skinned) readers.ReadSkinning(i, vertices[i]);
    }
    return true;
}

// The primitive's indices (0, 1, ..., n - 1 without an index accessor); false when one names a
// vertex that isn't there.
bool ReadIndices(const GltfAccessorView* iv, size_t vertexCount, std::vector<uint32_t>& indices, Problem& problem) {
    if (!iv) {
        indices.resize(vertexCount);
        for (size_t i = 0; i < vertexCount; ++i) indices[i] = static_cast<uint32_t>(i);
        return true;
    }
    const int t = iv->component_type;
    const bool readable = iv->data && iv->components == 1 &&
                          (t == gltf::kComponentUnsignedByte || t == gltf::kComponentUnsignedShort ||
                           t == gltf::kComponentUnsignedInt);
    if (!readable) {
        indices.assign(iv->count, 0);  // another type reads as zeros
        return true;
    }
    indices.clear();
    indices.reserve(iv->count);
    auto copy = [&](auto element) {
        using Element = decltype(element);
        for (size_t i = 0; i < iv->count; ++i) {
            Element index;
            std::memcpy(&index, iv->data + i * iv->stride, sizeof index);
            indices.push_back(index);
        }
    };
    if (t == gltf::kComponentUnsignedInt) copy(uint32_t());
    else if (t == gltf::kComponentUnsignedShort) copy(uint16_t());
    else copy(uint8_t());
    // Checked in one pass after the copy: the first index past the vertices is the one named.
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < vertexCount) continue;
        problem.Set("index " + std::to_string(indices[i]) + " at position " + std::to_string(i) + " is past the " +
                    std::to_string(vertexCount) + " vertices");
        indices.clear();
        return false;
    }
    return true;
}

void FlatNormals(const std::vector<uint32_t>& indices, std::vector<Vertex>& vertices) {
    for (size_t k = 0; k + 2 < indices.size(); k += 3) {
        const glm::vec3 p0 = vertices[indices[k]].position, p1 = vertices[indices[k + 1]].position,
                        p2 = vertices[indices[k + 2]].position;
        const glm::vec3 c = glm::cross(p1 - p0, p2 - p0);
        const float len = glm::length(c);
        // A triangle of no area has no direction: it leaves its corners' normals alone.
        if (!(len > 0.0f) || !std::isfinite(len)) continue;
        const glm::vec3 n = c / len;
        for (size_t j = 0; j < 3; ++j) vertices[indices[k + j]].normal = n;
    }
}

bool ReadMorphTargets(GltfReader& r, const gltf::Primitive& prim, size_t targets, Mesh& mesh, Problem& problem) {
    const size_t V = mesh.vertices.size();
    std::vector<std::vector<glm::vec3>> posDeltas(targets, std::vector<glm::vec3>(V, glm::vec3(0.0f)));
    std::vector<std::vector<glm::vec3>> nrmDeltas(targets, std::vector<glm::vec3>(V, glm::vec3(0.0f)));
    for (size_t k = 0; k < targets; ++k) {
        for (const auto& [name, index] : prim.targets[k]) {
            std::vector<glm::vec3>* out = name == "POSITION" ? &posDeltas[k] : name == "NORMAL" ? &nrmDeltas[k] : nullptr;
            if (!out) continue;
            std::string why;
            const GltfAccessorView* tv = r.accessors.Open(index, why);
            if (!tv) {
                problem.Set(why);
                return false;
            }
            const size_t n = std::min(V, tv->count);
            for (size_t i = 0; i < n; ++i) tv->ReadFloats(i, &(*out)[i].x, 3);
        }
    }
    mesh.SetMorphTargets(posDeltas, nrmDeltas);
    return true;
}

} // namespace

// One primitive on its way to a mesh, in three steps: opened on the main thread (its accessors
// checked, its bytes taken from the load's budget), read on any thread (vertices filled once,
// indices, flat normals, tangents) and finished on the main thread (the mesh made where OpenGL
// needs it, shape keys read).
struct GltfPrimitiveRead {
    const gltf::Primitive* prim = nullptr;
    bool triangles = false;  // false: no mesh and nothing to say (another mode, no positions)
    PrimitiveAttributes attributes;
    const GltfAccessorView* indices = nullptr;
    std::string indicesProblem;  // the index accessor can't be opened
    size_t targets = 0;
    glm::vec2 uv2_offset{0.0f};
    Problem problem;
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indexList;
    std::shared_ptr<Mesh> mesh;
    bool read = false;
    // Set before the read: the vertices are left for runs the caller reads (a large mesh); the
    // read then only makes the list and reads the indices, and what they come to waits in
    // `indexProblem` until the vertices are in.
    bool verticesLater = false;
    bool verticesPending = false;
    Problem indexProblem;
    // Set before the read: the tangents are left for pieces the caller runs (a large mesh).
    bool tangentsLater = false;
    bool tangentsWanted = false;  // left for later and needed (no TANGENT attribute, a run that draws)

    // The corners of its triangles: the indices, or one a vertex without them. Needs positions.
    size_t Corners() const { return indices ? indices->count : attributes.position->count; }
    // What reading it costs, roughly: the vertices it fills and the triangles its tangents walk.
    uint64_t Cost() const {
        if (!triangles || problem || !attributes.position) return 1;
        return attributes.position->count + (attributes.tangent ? 0 : Corners() * 2);
    }
};

namespace {

void OpenPrimitive(GltfReader& r, const gltf::Primitive& prim, int indicesAccessor, int lightmapSet,
                   glm::vec2 uv2_offset, GltfPrimitiveRead& out) {
    out.prim = &prim;
    out.uv2_offset = uv2_offset;
    // Only triangle lists (a missing mode means triangles).
    const int mode = prim.mode < 0 ? gltf::kModeTriangles : prim.mode;
    if (mode != gltf::kModeTriangles || prim.attributes.empty()) return;
    if (AttributeAccessor(prim.attributes, "POSITION") < 0) return;
    out.triangles = true;
    if (!OpenAttributes(r, prim, lightmapSet, out.attributes, out.problem)) return;
    const size_t V = out.attributes.position->count;
    out.targets = prim.targets.size();
    if (out.targets > kMaxMorphTargets) {
        Log(LogLevel::Warn, "glTF: a primitive has %zu shape keys; only the first %zu are used", out.targets, kMaxMorphTargets);
        out.targets = kMaxMorphTargets;
    }
    // What the mesh will hold, taken from the load's budget before anything is made.
    const uint64_t indexCount = indicesAccessor >= 0 && static_cast<size_t>(indicesAccessor) < r.model.accessors.size()
                                    ? r.model.accessors[static_cast<size_t>(indicesAccessor)].count
                                    : V;
    const uint64_t bytes = uint64_t(V) * sizeof(Vertex) + indexCount * sizeof(uint32_t) + uint64_t(out.targets) * V * 24;
    std::string why;
    if (!r.budget.Take(bytes, why)) {
        out.problem.Set(why);
        return;
    }
    if (indicesAccessor >= 0) {
        out.indices = r.accessors.Open(indicesAccessor, why);
        if (!out.indices) out.indicesProblem = why;
    }
}

// Without OpenGL a mesh may be made on any thread.
void MakeMeshOffMainThread(GltfPrimitiveRead& p) {
    if (!GlRendererActive.load()) p.mesh = std::make_shared<Mesh>(std::move(p.vertices), std::move(p.indexList));
}

// What follows the vertices: the indices (read already when the vertices came in runs), flat
// normals, tangents and (without OpenGL) the mesh.
void ReadAfterVertices(GltfPrimitiveRead& p) {
    const size_t V = p.vertices.size();
    if (!p.indicesProblem.empty()) {
        p.problem.Set(p.indicesProblem);
        return;
    }
    if (p.verticesLater) {
        if (p.indexProblem) {
            p.problem.Set(p.indexProblem.text);
            return;
        }
    } else if (!ReadIndices(p.indices, V, p.indexList, p.problem)) {
        return;
    }
    if (!p.indexList.empty() && V == 0) {
        p.problem.Set("indices without vertices");
        return;
    }
    if (!p.attributes.normal && p.indexList.size() >= 3) FlatNormals(p.indexList, p.vertices);
    // Tangents only feed normal mapping: a run that never draws has no use for them.
    if (!p.attributes.tangent && !HeadlessRun.load(std::memory_order_relaxed)) {
        if (p.tangentsLater) {
            p.tangentsWanted = true;
            return;
        }
        ComputeTangents(p.vertices, p.indexList);
    }
    MakeMeshOffMainThread(p);
}

void DropVertices(GltfPrimitiveRead& p) {
    p.vertices.clear();
    p.vertices.shrink_to_fit();
    p.indexList.clear();
    p.indexList.shrink_to_fit();
}

// Any thread: touches only the record, the file's bytes and (without OpenGL) a new mesh.
void ReadPrimitive(GltfPrimitiveRead& p) {
    p.read = true;
    if (!p.triangles || p.problem) return;
    try {
        const size_t V = p.attributes.position->count;
        if (p.verticesLater) {
            p.vertices.resize(V);
            if (p.indicesProblem.empty()) ReadIndices(p.indices, V, p.indexList, p.indexProblem);
            p.verticesPending = true;
            return;
        }
        ReadVertices(p.attributes, p.uv2_offset, V, p.vertices, p.problem);
        if (p.problem) return;
        ReadAfterVertices(p);
    } catch (const std::exception& e) {
        p.problem.Set(e.what());
        DropVertices(p);
    }
}

// Main thread, once every run of a record's vertices is read: the rest of its read. A position
// that isn't finite is the record's problem before anything its indices say.
void EndVertexRuns(GltfPrimitiveRead& p, bool allFinite) {
    p.verticesPending = false;
    if (!allFinite) p.problem.Set(VertexReaders(p.attributes).NotFinite());
    if (p.problem) {
        DropVertices(p);
        return;
    }
    try {
        ReadAfterVertices(p);
    } catch (const std::exception& e) {
        p.problem.Set(e.what());
        DropVertices(p);
    }
}

std::shared_ptr<Mesh> FinishPrimitive(GltfReader& r, GltfPrimitiveRead& p) {
    if (!p.triangles || p.problem) return nullptr;
    if (!p.mesh) p.mesh = std::make_shared<Mesh>(std::move(p.vertices), std::move(p.indexList));
    if (p.targets > 0 && !ReadMorphTargets(r, *p.prim, p.targets, *p.mesh, p.problem)) return nullptr;
    return std::move(p.mesh);
}

std::shared_ptr<Mesh> BuildChecked(GltfReader& r, const gltf::Primitive& prim, int indicesAccessor, int lightmapSet,
                                   glm::vec2 uv2_offset, Problem& problem) {
    GltfPrimitiveRead p;
    OpenPrimitive(r, prim, indicesAccessor, lightmapSet, uv2_offset, p);
    ReadPrimitive(p);
    std::shared_ptr<Mesh> mesh = FinishPrimitive(r, p);
    if (p.problem) problem.Set(p.problem.text);
    return mesh;
}

// A reader of its own for callers outside a load (one model, no shared budget).
struct StandaloneReader {
    explicit StandaloneReader(const gltf::Model& model) : accessors(model, budget), reader{model, accessors, budget, problems} {}
    DecodeBudget budget;
    GltfAccessors accessors;
    GltfProblems problems;
    GltfReader reader;
};

} // namespace

std::shared_ptr<Mesh> BuildPrimitiveMesh(GltfReader& r, int mesh, int primitive, int lightmapSet, glm::vec2 uv2_offset) {
    const gltf::Model& model = r.model;
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) return nullptr;
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    if (primitive < 0 || static_cast<size_t>(primitive) >= prims.size()) return nullptr;
    Problem problem;
    std::shared_ptr<Mesh> built;
    try {
        const gltf::Primitive& prim = prims[static_cast<size_t>(primitive)];
        built = BuildChecked(r, prim, (prim.indices < 0 ? -1 : prim.indices), lightmapSet, uv2_offset, problem);
    } catch (const std::exception& e) {
        problem.Set(e.what());
        built = nullptr;
    }
    if (problem) {
        r.problems.Report("mesh %s can't be built: %s", MeshLabel(model, mesh, primitive).c_str(), problem.text.c_str());
        return nullptr;
    }
    return built;
}

std::shared_ptr<Mesh> BuildPrimitiveMesh(const gltf::Model& model, int mesh, int primitive, int lightmapSet,
                                         glm::vec2 uv2_offset) {
    StandaloneReader standalone(model);
    return BuildPrimitiveMesh(standalone.reader, mesh, primitive, lightmapSet, uv2_offset);
}

std::shared_ptr<Mesh> FindCachedMesh(const std::string& key) {
    MeshCacheTable& t = TheMeshCache();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(key);
    return it == t.entries.end() ? nullptr : it->second.lock();
}

void CacheMesh(const std::string& key, const std::shared_ptr<Mesh>& mesh) {
    if (key.empty() || !mesh) return;
    MeshCacheTable& t = TheMeshCache();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.entries[key] = mesh;
}

struct GltfPrimitiveBatch::Entry {
    int mesh = -1;
    int primitive = -1;
    GltfPrimitiveRead read;
    std::vector<TangentPiece> pieces;
    std::atomic<bool> piecesFailed{false};
    std::atomic<bool> runsFinite{true};
};

namespace {
// Meshes of at least this many triangles have their tangents summed in pieces.
constexpr size_t kTrianglesPerTangentPiece = size_t(1) << 16;
constexpr size_t kMostTangentPieces = 16;
// Meshes of at least two runs of vertices have them read in runs.
constexpr size_t kVerticesPerRun = size_t(1) << 15;

// The rest of a record's read once all its vertex runs are in.
void EndRuns(GltfPrimitiveBatch::Entry& entry) { EndVertexRuns(entry.read, entry.runsFinite.load()); }
} // namespace

GltfPrimitiveBatch::GltfPrimitiveBatch() = default;
GltfPrimitiveBatch::~GltfPrimitiveBatch() = default;

void GltfPrimitiveBatch::Open(GltfReader& r, const std::vector<std::pair<int, int>>& meshSets,
                              const std::string& sourceName, glm::vec2 uv2_offset) {
    const gltf::Model& model = r.model;
    for (const auto& [mesh, set] : meshSets) {
        if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) continue;
        const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
        for (size_t p = 0; p < prims.size(); ++p) {
            const int primitive = static_cast<int>(p);
            if (where_.count({mesh, primitive, set})) continue;
            if (prims[p].targets.empty() && set < 0 && !sourceName.empty() &&
                FindCachedMesh(sourceName + "#" + std::to_string(mesh) + "#" + std::to_string(p)))
                continue;
            auto entry = std::make_unique<Entry>();
            entry->mesh = mesh;
            entry->primitive = primitive;
            try {
                OpenPrimitive(r, prims[p], (prims[p].indices < 0 ? -1 : prims[p].indices), set, uv2_offset, entry->read);
            } catch (const std::exception& e) {
                entry->read.problem.Set(e.what());
            }
            where_[{mesh, primitive, set}] = entries_.size();
            entries_.push_back(std::move(entry));
        }
    }
}

size_t GltfPrimitiveBatch::Count() const { return entries_.size(); }
uint64_t GltfPrimitiveBatch::Cost(size_t i) const { return entries_[i]->read.Cost(); }
void GltfPrimitiveBatch::ReadOne(size_t i) {
    GltfPrimitiveRead& p = entries_[i]->read;
    if (p.triangles && !p.problem && p.attributes.position) {
        p.tangentsLater = p.Corners() / 3 >= 2 * kTrianglesPerTangentPiece;
        p.verticesLater = p.attributes.position->count >= 2 * kVerticesPerRun;
    }
    ReadPrimitive(p);
}

size_t GltfPrimitiveBatch::PlanVertices() {
    vertex_jobs_.clear();
    for (size_t e = 0; e < entries_.size(); ++e) {
        const GltfPrimitiveRead& p = entries_[e]->read;
        if (!p.verticesPending || p.problem) continue;
        for (size_t first = 0; first < p.vertices.size(); first += kVerticesPerRun)
            vertex_jobs_.push_back({e, first, std::min(p.vertices.size(), first + kVerticesPerRun)});
    }
    return vertex_jobs_.size();
}

void GltfPrimitiveBatch::ReadVerticesOne(size_t job) {
    const RunJob& run = vertex_jobs_[job];
    Entry& entry = *entries_[run.entry];
    GltfPrimitiveRead& p = entry.read;
    if (!ReadVertexRun(p.attributes, p.uv2_offset, run.first, run.end, p.vertices.data()))
        entry.runsFinite.store(false, std::memory_order_relaxed);
}

size_t GltfPrimitiveBatch::PlanTangents() {
    for (auto& entry : entries_)
        if (entry->read.verticesPending) EndRuns(*entry);
    piece_jobs_.clear();
    for (size_t e = 0; e < entries_.size(); ++e) {
        Entry& entry = *entries_[e];
        GltfPrimitiveRead& p = entry.read;
        if (!p.tangentsWanted || p.problem) continue;
        const size_t triangles = p.indexList.size() / 3;
        entry.pieces = PlanTangentPieces(p.indexList, p.vertices.size(),
                                         std::min(kMostTangentPieces, triangles / kTrianglesPerTangentPiece + 1));
        if (entry.pieces.empty()) {  // triangles all over the vertex list: one piece sums them all
            entry.pieces.resize(1);
            entry.pieces[0].end_triangle = triangles;
            entry.pieces[0].end_vertex = static_cast<uint32_t>(std::min<size_t>(p.vertices.size(), UINT32_MAX));
        }
        for (size_t k = 0; k < entry.pieces.size(); ++k) piece_jobs_.emplace_back(e, k);
    }
    return piece_jobs_.size();
}

void GltfPrimitiveBatch::SumTangentsOne(size_t job) {
    Entry& entry = *entries_[piece_jobs_[job].first];
    GltfPrimitiveRead& p = entry.read;
    try {
        SumTangentPiece(p.vertices, p.indexList, entry.pieces[piece_jobs_[job].second]);
    } catch (const std::exception&) {
        entry.piecesFailed.store(true);
    }
}

size_t GltfPrimitiveBatch::PlanFinish() {
    finish_jobs_.clear();
    for (size_t e = 0; e < entries_.size(); ++e) {
        Entry& entry = *entries_[e];
        GltfPrimitiveRead& p = entry.read;
        if (!p.tangentsWanted || entry.pieces.empty()) continue;
        p.tangentsWanted = false;
        if (entry.piecesFailed.load()) {
            p.problem.Set(std::bad_alloc().what());
            entry.pieces.clear();
            continue;
        }
        constexpr size_t kVerticesPerFinish = size_t(1) << 16;
        for (size_t first = 0; first < p.vertices.size(); first += kVerticesPerFinish)
            finish_jobs_.push_back({e, first, std::min(p.vertices.size(), first + kVerticesPerFinish)});
    }
    return finish_jobs_.size();
}

void GltfPrimitiveBatch::FinishOne(size_t job) {
    const RunJob& f = finish_jobs_[job];
    GltfPrimitiveRead& p = entries_[f.entry]->read;
    FinishTangents(p.vertices, entries_[f.entry]->pieces, f.first, f.end);
}

void GltfPrimitiveBatch::CountElements(uint64_t& vertices, uint64_t& indices) const {
    vertices = indices = 0;
    for (const std::unique_ptr<Entry>& entry : entries_) {
        if (entry->read.problem || entry->read.mesh) continue;
        vertices += entry->read.vertices.size();
        indices += entry->read.indexList.size();
    }
}

void GltfPrimitiveBatch::ExpectedElements(uint64_t& vertices, uint64_t& indices) const {
    vertices = indices = 0;
    for (const std::unique_ptr<Entry>& entry : entries_) {
        const GltfPrimitiveRead& p = entry->read;
        // An index list that couldn't be opened fails the read.
        if (!p.triangles || p.problem || !p.attributes.position || !p.indicesProblem.empty()) continue;
        vertices += p.attributes.position->count;
        indices += p.Corners();
    }
}

bool GltfPrimitiveBatch::Take(GltfReader& r, int mesh, int primitive, int lightmapSet, std::shared_ptr<Mesh>& out) {
    auto it = where_.find({mesh, primitive, lightmapSet});
    if (it == where_.end()) return false;
    Entry& entry = *entries_[it->second];
    GltfPrimitiveRead& p = entry.read;
    where_.erase(it);
    if (!p.read) ReadPrimitive(p);
    if (p.verticesPending) {  // its runs never ran
        if (!p.problem && !ReadVertexRun(p.attributes, p.uv2_offset, 0, p.vertices.size(), p.vertices.data()))
            entry.runsFinite.store(false);
        EndRuns(entry);
    }
    entry.pieces.clear();
    try {
        if (p.tangentsWanted && !p.problem) {  // its pieces never ran
            ComputeTangents(p.vertices, p.indexList);
            p.tangentsWanted = false;
        }
        out = FinishPrimitive(r, p);
    } catch (const std::exception& e) {
        p.problem.Set(e.what());
        out = nullptr;
    }
    if (p.problem) {
        r.problems.Report("mesh %s can't be built: %s", MeshLabel(r.model, mesh, primitive).c_str(), p.problem.text.c_str());
        out = nullptr;
    }
    p = GltfPrimitiveRead{};  // its memory goes with the mesh, or now
    return true;
}

std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(GltfReader& r, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2_offset,
                                                   GltfPrimitiveBatch* batch) {
    const gltf::Model& model = r.model;
    std::vector<GltfPrimitiveMesh> parts;
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) return parts;
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    for (size_t p = 0; p < prims.size(); ++p) {
        std::string key;
        if (prims[p].targets.empty() && lightmapSet < 0 && !sourceName.empty())
            key = sourceName + "#" + std::to_string(mesh) + "#" + std::to_string(p);
        std::shared_ptr<Mesh> built = key.empty() ? nullptr : FindCachedMesh(key);
        if (!built) {
            if (!batch || !batch->Take(r, mesh, static_cast<int>(p), lightmapSet, built))
                built = BuildPrimitiveMesh(r, mesh, static_cast<int>(p), lightmapSet, uv2_offset);
            if (built && !key.empty()) CacheMesh(key, built);
        }
        if (!built) continue;
        int material = prims[p].material;
        if (material >= 0 && static_cast<size_t>(material) >= model.materials.size()) {
            r.problems.Report("mesh %s names material %d, which does not exist; it has none",
                              MeshLabel(model, mesh, static_cast<int>(p)).c_str(), material);
            material = -1;
        }
        parts.push_back(GltfPrimitiveMesh{std::move(built), material});
    }
    return parts;
}

std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(const gltf::Model& model, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2_offset) {
    StandaloneReader standalone(model);
    return BuildMeshPrimitives(standalone.reader, mesh, lightmapSet, sourceName, uv2_offset);
}

bool ReadGltfSkin(GltfReader& r, int skin, const std::string& nodeName, GltfSkinData& out) {
    const gltf::Model& model = r.model;
    out = GltfSkinData{};
    auto refuse = [&](const std::string& why) {
        r.problems.Report("the skin of '%s' is left out: %s", nodeName.c_str(), why.c_str());
        out = GltfSkinData{};
        return false;
    };
    if (skin < 0 || static_cast<size_t>(skin) >= model.skins.size())
        return refuse("skin " + std::to_string(skin) + " does not exist");
    const gltf::Skin& s = model.skins[static_cast<size_t>(skin)];
    const size_t n = s.joints.size();
    for (int j : s.joints)
        if (j < 0 || static_cast<size_t>(j) >= model.nodes.size())
            return refuse("it names joint node " + std::to_string(j) + ", which does not exist");
    out.joints = s.joints;
    out.inverse_bind.assign(n, glm::mat4(1.0f));
    if (s.inverse_bind_matrices >= 0) {
        std::string why;
        const GltfAccessorView* v = r.accessors.Open(s.inverse_bind_matrices, why);
        if (!v) return refuse(why);
        if (!v->matrix || v->components != 16 || v->component_type != gltf::kComponentFloat)
            return refuse("its inverse-bind matrices are not 4 x 4 floats");
        if (v->data)
            for (size_t i = 0; i < n && i < v->count; ++i) std::memcpy(&out.inverse_bind[i][0][0], v->data + i * v->stride, 64);
    }
    if (n > 128) Log(LogLevel::Warn, "Skin on '%s' has %zu joints; only 128 are supported", nodeName.c_str(), n);
    return true;
}

bool ReadGltfSkin(const gltf::Model& model, int skin, const std::string& nodeName, GltfSkinData& out) {
    StandaloneReader standalone(model);
    return ReadGltfSkin(standalone.reader, skin, nodeName, out);
}

GltfNodeTables::GltfNodeTables(const gltf::Model& model)
    : parent(model.nodes.size(), -1), joint(model.nodes.size(), 0) {
    const size_t N = model.nodes.size();
    for (size_t p = 0; p < N; ++p)
        for (int c : model.nodes[p].children)
            if (c >= 0 && static_cast<size_t>(c) < N && parent[static_cast<size_t>(c)] < 0 && static_cast<size_t>(c) != p)
                parent[static_cast<size_t>(c)] = static_cast<int>(p);
    for (const gltf::Skin& s : model.skins)
        for (int j : s.joints)
            if (j >= 0 && static_cast<size_t>(j) < N) joint[static_cast<size_t>(j)] = 1;
}

bool GltfNodeTables::HasJointAncestor(int node) const {
    if (node < 0 || static_cast<size_t>(node) >= parent.size()) return false;
    int at = parent[static_cast<size_t>(node)];
    for (int links = 0; at >= 0 && links < kMaxParentLinks; ++links) {
        if (joint[static_cast<size_t>(at)]) return true;
        at = parent[static_cast<size_t>(at)];
    }
    return false;
}

bool GltfNodeHasJointAncestor(const gltf::Model& model, int node) {
    return GltfNodeTables(model).HasJointAncestor(node);
}

} // namespace kx

#include "scene/GltfPrimitives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "scene/GltfAccessors.h"
#include "scene/GltfParse.h"
#include "scene/GltfTiny.h"

#include "core/Log.h"
#include "render/Mesh.h"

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

std::string MeshLabel(const tinygltf::Model& model, int mesh, int primitive) {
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

bool OpenAttributes(GltfReader& r, const tinygltf::Primitive& prim, int lightmapSet, PrimitiveAttributes& out,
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

void ReadVertices(const PrimitiveAttributes& a, glm::vec2 uv2Offset, std::vector<Vertex>& vertices, Problem& problem) {
    for (size_t i = 0; i < vertices.size(); ++i) {
        Vertex& v = vertices[i];
        a.position->ReadFloats(i, &v.position.x, 3);
        if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y) || !std::isfinite(v.position.z)) {
            problem.Set("accessor " + std::to_string(a.position->index) + " holds a position that is not a finite number");
            return;
        }
        if (a.normal) a.normal->ReadFloats(i, &v.normal.x, 3);
        if (a.uv) a.uv->ReadFloats(i, &v.uv.x, 2);
        if (a.lightmap) {
            a.lightmap->ReadFloats(i, &v.lightmap_uv.x, 2);
            v.lightmap_uv += uv2Offset;
        }
        if (a.tangent) a.tangent->ReadFloats(i, &v.tangent.x, 4);
    }
    // Skinning needs both sets; joints are integers of at most four components.
    if (!a.joints || !a.weights) return;
    const bool jointsReadable = a.joints->data && a.joints->components <= 4 && !a.joints->matrix;
    for (size_t i = 0; i < vertices.size(); ++i) {
        Vertex& v = vertices[i];
        if (jointsReadable && i < a.joints->count) {
            const int type = a.joints->componentType;
            for (int c = 0; c < a.joints->components; ++c) {
                const uint32_t j = a.joints->ReadUint(i, c);
                v.joints[c] = type == TINYGLTF_COMPONENT_TYPE_BYTE || type == TINYGLTF_COMPONENT_TYPE_SHORT
                                  ? static_cast<float>(static_cast<int32_t>(j))
                                  : static_cast<float>(j);
            }
        }
        if (a.weights->data) a.weights->ReadFloats(i, &v.weights.x, 4);
    }
}

// The accessor of a primitive's indices, -1 for none: its own, or the one the file layer kept
// aside because the parser would have refused the whole file for it.
int IndicesAccessor(const GltfReader& r, const tinygltf::Primitive& prim, int mesh, int primitive) {
    if (prim.indices >= 0 || !r.facts) return prim.indices;
    auto kept = r.facts->indicesTakenOut.find({mesh, primitive});
    return kept == r.facts->indicesTakenOut.end() ? -1 : kept->second;
}

// The primitive's indices (0, 1, ..., n - 1 without an index accessor); false when one names a
// vertex that isn't there.
bool ReadIndices(GltfReader& r, int indicesAccessor, size_t vertexCount, std::vector<uint32_t>& indices,
                 Problem& problem) {
    if (indicesAccessor < 0) {
        indices.resize(vertexCount);
        for (size_t i = 0; i < vertexCount; ++i) indices[i] = static_cast<uint32_t>(i);
        return true;
    }
    std::string why;
    const GltfAccessorView* iv = r.accessors.Open(indicesAccessor, why);
    if (!iv) {
        problem.Set(why);
        return false;
    }
    indices.assign(iv->count, 0);
    const int t = iv->componentType;
    const bool readable = iv->data && iv->components == 1 &&
                          (t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE || t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
                           t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT);
    if (!readable) return true;  // another type reads as zeros
    for (size_t i = 0; i < iv->count; ++i) {
        const uint32_t index = iv->ReadUint(i, 0);
        if (index >= vertexCount) {
            problem.Set("index " + std::to_string(index) + " at position " + std::to_string(i) + " is past the " +
                        std::to_string(vertexCount) + " vertices");
            return false;
        }
        indices[i] = index;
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

bool ReadMorphTargets(GltfReader& r, const tinygltf::Primitive& prim, size_t targets, Mesh& mesh, Problem& problem) {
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

std::shared_ptr<Mesh> BuildChecked(GltfReader& r, const tinygltf::Primitive& prim, int indicesAccessor, int lightmapSet,
                                   glm::vec2 uv2Offset, Problem& problem) {
    // Only triangle lists (a missing mode means triangles).
    const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES || prim.attributes.empty()) return nullptr;
    if (AttributeAccessor(prim.attributes, "POSITION") < 0) return nullptr;

    PrimitiveAttributes attributes;
    if (!OpenAttributes(r, prim, lightmapSet, attributes, problem)) return nullptr;
    const size_t V = attributes.position->count;
    size_t targets = prim.targets.size();
    if (targets > kMaxMorphTargets) {
        Log("warn ", "glTF: a primitive has %zu shape keys; only the first %zu are used", targets, kMaxMorphTargets);
        targets = kMaxMorphTargets;
    }
    // What the mesh will hold, taken from the load's budget before anything is made.
    const uint64_t indexCount = indicesAccessor >= 0 && static_cast<size_t>(indicesAccessor) < r.model.accessors.size()
                                    ? r.model.accessors[static_cast<size_t>(indicesAccessor)].count
                                    : V;
    const uint64_t bytes = uint64_t(V) * sizeof(Vertex) + indexCount * sizeof(uint32_t) + uint64_t(targets) * V * 24;
    std::string why;
    if (!r.budget.Take(bytes, why)) {
        problem.Set(why);
        return nullptr;
    }

    std::vector<Vertex> vertices(V);
    ReadVertices(attributes, uv2Offset, vertices, problem);
    if (problem) return nullptr;
    std::vector<uint32_t> indices;
    if (!ReadIndices(r, indicesAccessor, V, indices, problem)) return nullptr;
    if (!indices.empty() && V == 0) {
        problem.Set("indices without vertices");
        return nullptr;
    }
    if (!attributes.normal && indices.size() >= 3) FlatNormals(indices, vertices);
    if (!attributes.tangent) ComputeTangents(vertices, indices);

    auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    if (targets > 0 && !ReadMorphTargets(r, prim, targets, *mesh, problem)) return nullptr;
    return mesh;
}

// A reader of its own for callers outside a load (one model, no shared budget).
struct StandaloneReader {
    explicit StandaloneReader(const tinygltf::Model& model) : accessors(model, budget), reader{model, accessors, budget, problems} {}
    DecodeBudget budget;
    GltfAccessors accessors;
    GltfProblems problems;
    GltfReader reader;
};

} // namespace

std::shared_ptr<Mesh> BuildPrimitiveMesh(GltfReader& r, int mesh, int primitive, int lightmapSet, glm::vec2 uv2Offset) {
    const tinygltf::Model& model = r.model;
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) return nullptr;
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    if (primitive < 0 || static_cast<size_t>(primitive) >= prims.size()) return nullptr;
    Problem problem;
    std::shared_ptr<Mesh> built;
    try {
        const tinygltf::Primitive& prim = prims[static_cast<size_t>(primitive)];
        built = BuildChecked(r, prim, IndicesAccessor(r, prim, mesh, primitive), lightmapSet, uv2Offset, problem);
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

std::shared_ptr<Mesh> BuildPrimitiveMesh(const tinygltf::Model& model, int mesh, int primitive, int lightmapSet,
                                         glm::vec2 uv2Offset) {
    StandaloneReader standalone(model);
    return BuildPrimitiveMesh(standalone.reader, mesh, primitive, lightmapSet, uv2Offset);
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

std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(GltfReader& r, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2Offset) {
    const tinygltf::Model& model = r.model;
    std::vector<GltfPrimitiveMesh> parts;
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) return parts;
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    for (size_t p = 0; p < prims.size(); ++p) {
        std::string key;
        if (prims[p].targets.empty() && lightmapSet < 0 && !sourceName.empty())
            key = sourceName + "#" + std::to_string(mesh) + "#" + std::to_string(p);
        std::shared_ptr<Mesh> built = key.empty() ? nullptr : FindCachedMesh(key);
        if (!built) {
            built = BuildPrimitiveMesh(r, mesh, static_cast<int>(p), lightmapSet, uv2Offset);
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

std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(const tinygltf::Model& model, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2Offset) {
    StandaloneReader standalone(model);
    return BuildMeshPrimitives(standalone.reader, mesh, lightmapSet, sourceName, uv2Offset);
}

bool ReadGltfSkin(GltfReader& r, int skin, const std::string& nodeName, GltfSkinData& out) {
    const tinygltf::Model& model = r.model;
    out = GltfSkinData{};
    auto refuse = [&](const std::string& why) {
        r.problems.Report("the skin of '%s' is left out: %s", nodeName.c_str(), why.c_str());
        out = GltfSkinData{};
        return false;
    };
    if (skin < 0 || static_cast<size_t>(skin) >= model.skins.size())
        return refuse("skin " + std::to_string(skin) + " does not exist");
    const tinygltf::Skin& s = model.skins[static_cast<size_t>(skin)];
    const size_t n = s.joints.size();
    for (int j : s.joints)
        if (j < 0 || static_cast<size_t>(j) >= model.nodes.size())
            return refuse("it names joint node " + std::to_string(j) + ", which does not exist");
    out.joints = s.joints;
    out.inverse_bind.assign(n, glm::mat4(1.0f));
    if (s.inverseBindMatrices >= 0) {
        std::string why;
        const GltfAccessorView* v = r.accessors.Open(s.inverseBindMatrices, why);
        if (!v) return refuse(why);
        if (!v->matrix || v->components != 16 || v->componentType != TINYGLTF_COMPONENT_TYPE_FLOAT)
            return refuse("its inverse-bind matrices are not 4 x 4 floats");
        if (v->data)
            for (size_t i = 0; i < n && i < v->count; ++i) std::memcpy(&out.inverse_bind[i][0][0], v->data + i * v->stride, 64);
    }
    if (n > 128) Log("warn ", "Skin on '%s' has %zu joints; only 128 are supported", nodeName.c_str(), n);
    return true;
}

bool ReadGltfSkin(const tinygltf::Model& model, int skin, const std::string& nodeName, GltfSkinData& out) {
    StandaloneReader standalone(model);
    return ReadGltfSkin(standalone.reader, skin, nodeName, out);
}

GltfNodeTables::GltfNodeTables(const tinygltf::Model& model)
    : parent(model.nodes.size(), -1), joint(model.nodes.size(), 0) {
    const size_t N = model.nodes.size();
    for (size_t p = 0; p < N; ++p)
        for (int c : model.nodes[p].children)
            if (c >= 0 && static_cast<size_t>(c) < N && parent[static_cast<size_t>(c)] < 0 && static_cast<size_t>(c) != p)
                parent[static_cast<size_t>(c)] = static_cast<int>(p);
    for (const tinygltf::Skin& s : model.skins)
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

bool GltfNodeHasJointAncestor(const tinygltf::Model& model, int node) {
    return GltfNodeTables(model).HasJointAncestor(node);
}

} // namespace kx

#include "scene/GltfPrimitives.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "scene/GltfTiny.h"

#include "core/Log.h"
#include "render/Mesh.h"

namespace kx {

uint32_t AutoVirtualGeometryTriangles = 0;

namespace {

// Largest element count we accept from one accessor. Counts backed by a buffer are bounded by
// the file already; this also bounds accessors without data (read as zeros).
constexpr size_t kMaxAccessorCount = size_t(1) << 25;
// Shape keys of one primitive beyond this many are dropped (each costs a delta per vertex).
constexpr size_t kMaxMorphTargets = 256;
constexpr int kMaxParentLinks = 64;

int ComponentSize(int componentType) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;
    }
}

int ComponentCount(int type) {
    switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    case TINYGLTF_TYPE_MAT2: return 4;
    case TINYGLTF_TYPE_MAT3: return 9;
    case TINYGLTF_TYPE_MAT4: return 16;
    default: return 0;
    }
}

bool IsMatrix(int type) {
    return type == TINYGLTF_TYPE_MAT2 || type == TINYGLTF_TYPE_MAT3 || type == TINYGLTF_TYPE_MAT4;
}

// A checked view of an accessor's elements. `data` is null when the accessor has no buffer
// view (its elements read as zeros) or, with `sparse`, when only its sparse part is meant.
struct AccessorView {
    const tinygltf::Accessor* accessor = nullptr;
    const uint8_t* data = nullptr;
    size_t stride = 0;
    size_t count = 0;
    int componentType = 0;
    int components = 0;
    bool normalized = false;
    bool sparse = false;
};

// Where a problem with the file is reported: one line for one mesh part (or skin).
struct Problem {
    std::string text;
    void Set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!text.empty()) return;
        char buf[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        text = buf;
    }
    explicit operator bool() const { return !text.empty(); }
};

// Checks that `bytes` bytes at `offset` of buffer view `viewIndex` lie inside the view and its
// buffer; gives the first byte.
const uint8_t* ViewBytes(const tinygltf::Model& model, int viewIndex, size_t offset, size_t bytes,
                         Problem& problem) {
    if (viewIndex < 0 || static_cast<size_t>(viewIndex) >= model.bufferViews.size()) {
        problem.Set("buffer view %d does not exist", viewIndex);
        return nullptr;
    }
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(viewIndex)];
    if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) {
        problem.Set("buffer view %d names buffer %d, which does not exist", viewIndex, view.buffer);
        return nullptr;
    }
    const std::vector<unsigned char>& buffer = model.buffers[static_cast<size_t>(view.buffer)].data;
    if (view.byteOffset > buffer.size() || view.byteLength > buffer.size() - view.byteOffset) {
        problem.Set("buffer view %d reaches past the end of buffer %d", viewIndex, view.buffer);
        return nullptr;
    }
    if (offset > view.byteLength || bytes > view.byteLength - offset) {
        problem.Set("data reaches past the end of buffer view %d", viewIndex);
        return nullptr;
    }
    return buffer.data() + view.byteOffset + offset;
}

// Validates accessor `index` and everything it points into.
bool OpenAccessor(const tinygltf::Model& model, int index, AccessorView& out, Problem& problem) {
    if (index < 0 || static_cast<size_t>(index) >= model.accessors.size()) {
        problem.Set("accessor %d does not exist", index);
        return false;
    }
    const tinygltf::Accessor& a = model.accessors[static_cast<size_t>(index)];
    out = AccessorView{};
    out.accessor = &a;
    out.componentType = a.componentType;
    out.components = ComponentCount(a.type);
    out.normalized = a.normalized;
    out.count = a.count;
    out.sparse = a.sparse.isSparse;
    const int csize = ComponentSize(a.componentType);
    if (csize == 0 || out.components == 0) {
        problem.Set("accessor %d has an unknown component or element type", index);
        return false;
    }
    if (a.count > kMaxAccessorCount) {
        problem.Set("accessor %d has %zu elements (at most %zu are read)", index, a.count, kMaxAccessorCount);
        return false;
    }
    if (a.bufferView < 0) return true;  // no data: zeros
    if (static_cast<size_t>(a.bufferView) >= model.bufferViews.size()) {
        problem.Set("accessor %d names buffer view %d, which does not exist", index, a.bufferView);
        return false;
    }
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(a.bufferView)];
    const size_t element = static_cast<size_t>(csize) * static_cast<size_t>(out.components);
    out.stride = view.byteStride ? view.byteStride : element;
    if (a.count == 0) {
        out.data = ViewBytes(model, a.bufferView, 0, 0, problem);
        return out.data != nullptr;
    }
    // Last element's end, without overflow: offset + (count - 1) * stride + element.
    if (out.stride > (SIZE_MAX - element - a.byteOffset) / std::max<size_t>(1, a.count)) {
        problem.Set("accessor %d is too large", index);
        return false;
    }
    const size_t span = (a.count - 1) * out.stride + element;
    out.data = ViewBytes(model, a.bufferView, a.byteOffset, span, problem);
    if (!out.data) {
        problem.text = "accessor " + std::to_string(index) + ": " + problem.text;
        return false;
    }
    return true;
}

float ComponentAsFloat(const uint8_t* p, int componentType, bool normalized) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return normalized ? p[0] / 255.0f : static_cast<float>(p[0]);
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
        const float v = static_cast<float>(static_cast<int8_t>(p[0]));
        return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return normalized ? v / 65535.0f : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return normalized ? std::max(v / 32767.0f, -1.0f) : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_INT: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(v);
    }
    default: return 0.0f;
    }
}

uint32_t ComponentAsUint(const uint8_t* p, int componentType) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
    case TINYGLTF_COMPONENT_TYPE_BYTE: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<uint32_t>(static_cast<int32_t>(v));
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    default: return 0;
    }
}

// Reads element i as up to `wanted` floats (an element with more components than wanted is
// not read). Returns the components written.
int ReadFloats(const AccessorView& v, size_t i, float* out, int wanted) {
    if (i >= v.count || v.components > wanted || IsMatrix(v.accessor->type)) return 0;
    const uint8_t* p = v.data + i * v.stride;
    const int csize = ComponentSize(v.componentType);
    for (int c = 0; c < v.components; ++c) out[c] = ComponentAsFloat(p + c * csize, v.componentType, v.normalized);
    return v.components;
}

// An attribute value for vertex i as the vertex reads it: sparse accessors are not read, an
// accessor without data gives zeros.
template <int N>
void ReadAttribute(const AccessorView& v, size_t i, float* value) {
    if (v.sparse) return;
    if (!v.data) {
        for (int c = 0; c < N; ++c) value[c] = 0.0f;
        return;
    }
    ReadFloats(v, i, value, N);
}

// Unpacks a whole accessor as 3 floats an element, sparse values applied; false (with the
// problem set) when the sparse part points outside the file.
bool UnpackVec3(const tinygltf::Model& model, const AccessorView& v, size_t count, std::vector<glm::vec3>& out,
                Problem& problem) {
    count = std::min(count, v.count);
    for (size_t i = 0; i < count; ++i) {
        float f[3] = {0, 0, 0};
        if (v.data) ReadFloats(v, i, f, 3);
        out[i] = glm::vec3(f[0], f[1], f[2]);
    }
    if (!v.sparse) return true;
    const tinygltf::Accessor& a = *v.accessor;
    if (a.sparse.count < 0 || static_cast<size_t>(a.sparse.count) > v.count) {
        problem.Set("sparse accessor has %d entries for %zu elements", a.sparse.count, v.count);
        return false;
    }
    const size_t n = static_cast<size_t>(a.sparse.count);
    const int isize = ComponentSize(a.sparse.indices.componentType);
    if (isize == 0 || a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_BYTE ||
        a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_SHORT ||
        a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT ||
        a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_INT) {
        problem.Set("sparse accessor has an unusable index type");
        return false;
    }
    const int csize = ComponentSize(v.componentType);
    const size_t element = static_cast<size_t>(csize) * static_cast<size_t>(v.components);
    if (a.sparse.indices.byteOffset < 0 || a.sparse.values.byteOffset < 0) {
        problem.Set("sparse accessor has a negative offset");
        return false;
    }
    const uint8_t* idx = ViewBytes(model, a.sparse.indices.bufferView, static_cast<size_t>(a.sparse.indices.byteOffset),
                                   n * static_cast<size_t>(isize), problem);
    const uint8_t* val = ViewBytes(model, a.sparse.values.bufferView, static_cast<size_t>(a.sparse.values.byteOffset),
                                   n * element, problem);
    if (!idx || !val) return false;
    AccessorView values = v;
    values.data = val;
    values.stride = element;
    values.count = n;
    values.sparse = false;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t target = ComponentAsUint(idx + k * static_cast<size_t>(isize), a.sparse.indices.componentType);
        if (target >= v.count) {
            problem.Set("sparse accessor names element %u of %zu", target, v.count);
            return false;
        }
        if (target >= count) continue;
        float f[3] = {0, 0, 0};
        ReadFloats(values, k, f, 3);
        out[target] = glm::vec3(f[0], f[1], f[2]);
    }
    return true;
}

int AttributeAccessor(const std::map<std::string, int>& attributes, const std::string& name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? -1 : it->second;
}

std::string MeshLabel(const tinygltf::Model& model, int mesh, int primitive) {
    const std::string& name = model.meshes[static_cast<size_t>(mesh)].name;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d", primitive);
    return "'" + (name.empty() ? std::string("Mesh") + std::to_string(mesh) : name) + "' primitive " + buf;
}

struct MeshCacheTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<Mesh>> entries;
};
MeshCacheTable& TheMeshCache() {
    static MeshCacheTable* table = new MeshCacheTable();
    return *table;
}

std::shared_ptr<Mesh> BuildChecked(const tinygltf::Model& model, const tinygltf::Primitive& prim, int lightmapSet,
                                   glm::vec2 uv2Offset, Problem& problem) {
    // Only triangle lists (a missing mode means triangles).
    const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES || prim.attributes.empty()) return nullptr;
    const int posIndex = AttributeAccessor(prim.attributes, "POSITION");
    if (posIndex < 0) return nullptr;

    AccessorView pos, nrm, tan, uv0, uvl, joints, weights;
    if (!OpenAccessor(model, posIndex, pos, problem)) return nullptr;
    auto open = [&](const std::string& name, AccessorView& v) -> int {
        const int index = AttributeAccessor(prim.attributes, name);
        if (index < 0) return 0;
        return OpenAccessor(model, index, v, problem) ? 1 : -1;
    };
    const int hasNormal = open("NORMAL", nrm);
    const int hasTangent = open("TANGENT", tan);
    const int hasUv = open("TEXCOORD_0", uv0);
    const int hasLightmap = lightmapSet >= 0 ? open("TEXCOORD_" + std::to_string(lightmapSet), uvl) : 0;
    const int hasJoints = open("JOINTS_0", joints);
    const int hasWeights = open("WEIGHTS_0", weights);
    if (problem) return nullptr;

    const size_t V = pos.count;
    std::vector<Vertex> vertices(V);
    for (size_t i = 0; i < V; ++i) {
        Vertex& v = vertices[i];
        ReadAttribute<3>(pos, i, &v.position.x);
        if (hasNormal > 0) ReadAttribute<3>(nrm, i, &v.normal.x);
        if (hasUv > 0) ReadAttribute<2>(uv0, i, &v.uv.x);
        if (hasLightmap > 0) {
            ReadAttribute<2>(uvl, i, &v.lightmap_uv.x);
            v.lightmap_uv += uv2Offset;
        }
        if (hasTangent > 0) ReadAttribute<4>(tan, i, &v.tangent.x);
    }

    if (hasJoints > 0 && hasWeights > 0) {
        const bool jointsReadable = joints.data && !joints.sparse && joints.components <= 4 &&
                                    !IsMatrix(joints.accessor->type);
        const int jsize = ComponentSize(joints.componentType);
        for (size_t i = 0; i < V; ++i) {
            Vertex& v = vertices[i];
            if (jointsReadable && i < joints.count) {
                const uint8_t* p = joints.data + i * joints.stride;
                for (int c = 0; c < joints.components; ++c) {
                    const int type = joints.componentType;
                    uint32_t j = 0;
                    if (type != TINYGLTF_COMPONENT_TYPE_FLOAT && type != TINYGLTF_COMPONENT_TYPE_INT)
                        j = ComponentAsUint(p + c * jsize, type);
                    v.joints[c] = type == TINYGLTF_COMPONENT_TYPE_BYTE || type == TINYGLTF_COMPONENT_TYPE_SHORT
                                      ? static_cast<float>(static_cast<int32_t>(j))
                                      : static_cast<float>(j);
                }
            }
            if (weights.data && !weights.sparse) ReadFloats(weights, i, &v.weights.x, 4);
        }
    }

    std::vector<uint32_t> indices;
    if (prim.indices >= 0) {
        AccessorView iv;
        if (!OpenAccessor(model, prim.indices, iv, problem)) return nullptr;
        indices.assign(iv.count, 0);
        const int t = iv.componentType;
        const bool readable = iv.data && !iv.sparse && iv.components == 1 &&
                              (t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE || t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
                               t == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT);
        if (readable) {
            for (size_t i = 0; i < iv.count; ++i) {
                const uint32_t index = ComponentAsUint(iv.data + i * iv.stride, t);
                if (index >= V) {
                    problem.Set("index %u at position %zu is past the %zu vertices", index, i, V);
                    return nullptr;
                }
                indices[i] = index;
            }
        }
        if (!indices.empty() && V == 0) {
            problem.Set("indices without vertices");
            return nullptr;
        }
    } else {
        indices.resize(V);
        for (size_t i = 0; i < V; ++i) indices[i] = static_cast<uint32_t>(i);
    }

    if (hasNormal == 0 && indices.size() >= 3) {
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
    if (hasTangent == 0) ComputeTangents(vertices, indices);

    auto mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));

    if (!prim.targets.empty()) {
        size_t K = prim.targets.size();
        if (K > kMaxMorphTargets) {
            Log("warn ", "glTF: a primitive has %zu shape keys; only the first %zu are used", K, kMaxMorphTargets);
            K = kMaxMorphTargets;
        }
        std::vector<std::vector<glm::vec3>> posDeltas(K, std::vector<glm::vec3>(V, glm::vec3(0.0f)));
        std::vector<std::vector<glm::vec3>> nrmDeltas(K, std::vector<glm::vec3>(V, glm::vec3(0.0f)));
        for (size_t k = 0; k < K; ++k) {
            for (const auto& [name, index] : prim.targets[k]) {
                std::vector<glm::vec3>* out = name == "POSITION" ? &posDeltas[k] : name == "NORMAL" ? &nrmDeltas[k] : nullptr;
                if (!out) continue;
                AccessorView tv;
                if (!OpenAccessor(model, index, tv, problem)) return nullptr;
                if (tv.sparse) {
                    if (!UnpackVec3(model, tv, V, *out, problem)) return nullptr;
                } else {
                    const size_t n = std::min(V, tv.count);
                    for (size_t i = 0; i < n; ++i) ReadAttribute<3>(tv, i, &(*out)[i].x);
                }
            }
        }
        mesh->SetMorphTargets(posDeltas, nrmDeltas);
    }
    return mesh;
}

} // namespace

std::shared_ptr<Mesh> BuildPrimitiveMesh(const tinygltf::Model& model, int mesh, int primitive, int lightmapSet,
                                         glm::vec2 uv2Offset) {
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) {
        Log("error", "glTF: mesh %d does not exist; it is skipped", mesh);
        return nullptr;
    }
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    if (primitive < 0 || static_cast<size_t>(primitive) >= prims.size()) return nullptr;
    Problem problem;
    std::shared_ptr<Mesh> built;
    try {
        built = BuildChecked(model, prims[static_cast<size_t>(primitive)], lightmapSet, uv2Offset, problem);
    } catch (const std::exception& e) {
        problem.Set("%s", e.what());
        built = nullptr;
    }
    if (problem) {
        Log("error", "glTF: mesh %s can't be built: %s", MeshLabel(model, mesh, primitive).c_str(), problem.text.c_str());
        return nullptr;
    }
    return built;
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

std::vector<GltfPrimitiveMesh> BuildMeshPrimitives(const tinygltf::Model& model, int mesh, int lightmapSet,
                                                   const std::string& sourceName, glm::vec2 uv2Offset) {
    std::vector<GltfPrimitiveMesh> parts;
    if (mesh < 0 || static_cast<size_t>(mesh) >= model.meshes.size()) {
        Log("error", "glTF: mesh %d does not exist; it is skipped", mesh);
        return parts;
    }
    const auto& prims = model.meshes[static_cast<size_t>(mesh)].primitives;
    for (size_t p = 0; p < prims.size(); ++p) {
        std::string key;
        if (prims[p].targets.empty() && lightmapSet < 0 && !sourceName.empty())
            key = sourceName + "#" + std::to_string(mesh) + "#" + std::to_string(p);
        std::shared_ptr<Mesh> built = key.empty() ? nullptr : FindCachedMesh(key);
        if (!built) {
            built = BuildPrimitiveMesh(model, mesh, static_cast<int>(p), lightmapSet, uv2Offset);
            if (built && !key.empty()) CacheMesh(key, built);
        }
        if (!built) continue;
        const int material = prims[p].material;
        parts.push_back(GltfPrimitiveMesh{std::move(built),
                                          material >= 0 && static_cast<size_t>(material) < model.materials.size()
                                              ? material
                                              : -1});
    }
    return parts;
}

bool ReadGltfSkin(const tinygltf::Model& model, int skin, const std::string& nodeName, GltfSkinData& out) {
    out = GltfSkinData{};
    if (skin < 0 || static_cast<size_t>(skin) >= model.skins.size()) {
        Log("error", "glTF: node '%s' names skin %d, which does not exist", nodeName.c_str(), skin);
        return false;
    }
    const tinygltf::Skin& s = model.skins[static_cast<size_t>(skin)];
    const size_t n = s.joints.size();
    if (n > 128) Log("warn ", "Skin on '%s' has %zu joints; only 128 are supported", nodeName.c_str(), n);
    out.joints.reserve(n);
    for (int j : s.joints) out.joints.push_back(j >= 0 && static_cast<size_t>(j) < model.nodes.size() ? j : -1);
    out.inverse_bind.assign(n, glm::mat4(1.0f));
    if (s.inverseBindMatrices >= 0) {
        Problem problem;
        AccessorView v;
        if (OpenAccessor(model, s.inverseBindMatrices, v, problem)) {
            if (v.accessor->type != TINYGLTF_TYPE_MAT4 || v.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT)
                problem.Set("its inverse-bind matrices are not 4 x 4 floats");
            else if (v.data && !v.sparse)
                for (size_t i = 0; i < n && i < v.count; ++i) std::memcpy(&out.inverse_bind[i][0][0], v.data + i * v.stride, 64);
        }
        if (problem)
            Log("error", "glTF: skin on '%s': %s; its joints keep identity bind matrices", nodeName.c_str(),
                problem.text.c_str());
    }
    return true;
}

bool GltfNodeHasJointAncestor(const tinygltf::Model& model, int node) {
    const size_t N = model.nodes.size();
    if (node < 0 || static_cast<size_t>(node) >= N) return false;
    std::vector<int> parent(N, -1);
    for (size_t p = 0; p < N; ++p)
        for (int c : model.nodes[p].children)
            if (c >= 0 && static_cast<size_t>(c) < N && parent[static_cast<size_t>(c)] < 0 && static_cast<size_t>(c) != p)
                parent[static_cast<size_t>(c)] = static_cast<int>(p);
    std::vector<char> isJoint(N, 0);
    for (const tinygltf::Skin& s : model.skins)
        for (int j : s.joints)
            if (j >= 0 && static_cast<size_t>(j) < N) isJoint[static_cast<size_t>(j)] = 1;
    int at = parent[static_cast<size_t>(node)];
    for (int links = 0; at >= 0 && links < kMaxParentLinks; ++links) {
        if (isJoint[static_cast<size_t>(at)]) return true;
        at = parent[static_cast<size_t>(at)];
    }
    return false;
}

} // namespace kx

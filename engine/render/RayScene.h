#pragma once
// RayScene: the level as the GPU ray tracers walk it, built on the CPU once per frame in which
// a tracer runs and shared by both renderers. A two-level bounding volume hierarchy: one bottom
// level per static mesh in its own space, kept until Reset, and one per deformed part (skinned,
// shape keys, cloth, hair) in world space, refitted while that stays good; a top level over the
// frame's instances. Beside the geometry: a material table, the textures the materials use (the
// layers of one array texture) and, on request, the lamp list. The arrays hold exactly the bytes
// the shaders read (std430), so an upload is a plain copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/glm.hpp>

#include "render/GlLightGrid.h"

namespace kx {

class Mesh;
class Scene;
class Shader;
class Texture;
struct HairGroom;
struct Material;
struct MeshRenderer;
struct MorphWeights;

// The start value of every change hash of the renderers (64-bit FNV-1a).
inline constexpr uint64_t kChangeHashStart = 0xcbf29ce484222325ull;
inline constexpr uint64_t kChangeHashPrime = 0x100000001b3ull;

// Mixes `count` floats, each as llround(value x scale) in 64 bits, byte by byte into `hash`.
void HashFloats(uint64_t& hash, const float* values, size_t count, float scale);

// ---- records shared with the shaders ----

struct BvhNode {
    glm::vec3 bmin{0.0f};
    uint32_t left_first = 0;  // inner: left child (right = left + 1); leaf: first primitive
    glm::vec3 bmax{0.0f};
    uint32_t count = 0;       // 0 for an inner node
};
static_assert(sizeof(BvhNode) == 32 && offsetof(BvhNode, left_first) == 12 && offsetof(BvhNode, bmax) == 16 &&
              offsetof(BvhNode, count) == 28, "BvhNode layout");

struct RtTri {
    glm::vec4 v0{0.0f}, e1{0.0f}, e2{0.0f};  // one corner, the two edges from it; w 0
};
static_assert(sizeof(RtTri) == 48 && offsetof(RtTri, e1) == 16 && offsetof(RtTri, e2) == 32, "RtTri layout");

struct RtTriAttr {
    glm::vec4 n0{0.0f};  // w: u of corner 0
    glm::vec4 n1{0.0f};  // w: v of corner 0
    glm::vec4 n2{0.0f};  // w: u of corner 1
    glm::vec4 uv{0.0f};  // v of corner 1, u and v of corner 2, 0
};
static_assert(sizeof(RtTriAttr) == 64 && offsetof(RtTriAttr, n1) == 16 && offsetof(RtTriAttr, n2) == 32 &&
              offsetof(RtTriAttr, uv) == 48, "RtTriAttr layout");

struct RtInstance {
    glm::mat4 world_to_object{1.0f};
    glm::mat4 object_to_world{1.0f};
    uint32_t blas_root = 0;
    uint32_t material = 0;
    uint32_t first_tri = 0;
    uint32_t tri_count = 0;
};
static_assert(sizeof(RtInstance) == 144 && offsetof(RtInstance, object_to_world) == 64 &&
              offsetof(RtInstance, blas_root) == 128 && offsetof(RtInstance, material) == 132 &&
              offsetof(RtInstance, first_tri) == 136 && offsetof(RtInstance, tri_count) == 140, "RtInstance layout");

struct RtMaterial {
    glm::vec4 base_color{0.0f};
    glm::vec4 emissive{0.0f};  // w: alpha cutoff
    glm::vec4 params{0.0f};    // metallic, roughness, base-colour layer or -1, alpha mode
    glm::vec4 flags{0.0f};     // double-sided, metallic-roughness layer or -1, camera cutout, transmission
};
static_assert(sizeof(RtMaterial) == 64 && offsetof(RtMaterial, emissive) == 16 &&
              offsetof(RtMaterial, params) == 32 && offsetof(RtMaterial, flags) == 48, "RtMaterial layout");

static_assert(offsetof(GpuLight, color) == 16 && offsetof(GpuLight, dir) == 32 && offsetof(GpuLight, params) == 48 &&
              offsetof(GpuLight, axis) == 64, "GpuLight layout");

// ---- CPU records ----

struct BlasRecord {
    uint32_t root = 0;
    uint64_t mesh_serial = 0;  // the static mesh's serial; 0 for dynamic parts
    glm::vec3 bmin{1e30f};
    glm::vec3 bmax{-1e30f};
    uint32_t first_tri = 0;
    uint32_t tri_count = 0;
};

struct Aabb {
    glm::vec3 min{1e30f};
    glm::vec3 max{-1e30f};
};

struct RayCandidate {
    const MeshRenderer* renderer = nullptr;
    std::vector<glm::mat4> joints;      // skinned only
    bool has_cloth = false;
    glm::mat4 cloth_transform{1.0f};    // cloth only
    uint32_t entity = 0;
    const HairGroom* groom = nullptr;   // hair only
    const MorphWeights* weights = nullptr;
    bool has_morph_transform = false;
    glm::mat4 morph_transform{1.0f};    // shape-key-only candidates
};

struct DynamicPart {
    size_t candidate = 0;  // index into the build's candidates
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Material> material;
    uint64_t key = 0;      // entity id x 65536 + part index
    bool unchanged = false;
};

struct DynamicStamp {
    const void* identity = nullptr;
    int32_t version = 0;
    glm::vec4 transform[4]{};
};

struct DynamicBvh {
    std::vector<BvhNode> nodes;   // numbered from 0; leaves' first primitives from 0
    std::vector<uint32_t> order;  // the triangle order of that build
    const void* identity = nullptr;
    float built_area = 0.0f;
    bool used = false;
};

// Half the surface area of a box; an empty or inverted box has 0.
float HalfArea(const glm::vec3& bmin, const glm::vec3& bmax);

// Builds a BVH over boxes (binned surface-area heuristic, 12 bins per axis), appending to
// `nodes`; `order` becomes the primitive order with every leaf's primitives consecutive. A
// leaf's first primitive is `offset` + its position in `order`. Returns the root's index. Nodes
// at depth kMaxBvhDepth become leaves, so the shaders' 32-entry stacks always suffice.
inline constexpr int kMaxBvhDepth = 30;
uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const std::vector<glm::vec3>& mins,
                  const std::vector<glm::vec3>& maxs, int leafSize, int offset);

// The ray tracers' lamp list (binding 0): every point, spot and area light; the sun is lit apart.
std::vector<GpuLight> BuildRtLights(Scene& scene);

// Whether a mesh can be traced: every index names a vertex and every position is finite.
bool RayTraceable(const Mesh& mesh);

class RayScene {
public:
    RayScene() = default;
    ~RayScene();
    RayScene(const RayScene&) = delete;
    RayScene& operator=(const RayScene&) = delete;

    static constexpr int kTextureSize = 512;

    // Culling inputs, set before each build (culling is on only when reach > 0).
    glm::vec3 centre{0.0f};
    float reach = 0.0f;
    float deformed_reach = 0.0f;
    int32_t out_of_range = 0;

    std::unordered_map<const Mesh*, BlasRecord> static_blas;

    std::vector<BvhNode> nodes;
    std::vector<RtTri> tris;
    std::vector<RtTriAttr> attrs;

    int32_t geometry_version = 0;
    int32_t uploaded_geometry_version = 0;

    uint64_t static_node_count = 0;
    uint64_t static_tri_count = 0;

    uint64_t gl_node_capacity = 0;
    uint64_t gl_tri_capacity = 0;

    std::unordered_map<uint64_t, DynamicStamp> stamps;

    std::vector<uint64_t> reused_keys;
    std::vector<BlasRecord> reused_records;
    uint64_t reused_node_end = 0;
    uint64_t reused_tri_end = 0;
    uint64_t reused_static_nodes = 0;
    int32_t reused_geometry_version = -1;

    int32_t kept_count = 0;
    int32_t hair_tris = 0;

    std::unordered_map<uint64_t, DynamicBvh> dynamic_bvh;

    std::vector<glm::vec3> scratch_positions, scratch_normals, scratch_mins, scratch_maxs;
    std::vector<uint32_t> scratch_indices;

    int32_t hair_built = 0, cloth_built = 0, skinned_built = 0, morph_built = 0;

    float build_ms = 0.0f;

    std::unordered_map<const Material*, int32_t> material_map;
    std::vector<RtMaterial> materials;

    std::unordered_map<const Texture*, int32_t> texture_map;
    std::vector<std::shared_ptr<Texture>> textures;
    int32_t texture_version = 0;
    int32_t uploaded_texture_version = 0;

    std::vector<RtInstance> instances;
    std::vector<BvhNode> top_nodes;
    std::vector<uint32_t> top_index;
    int32_t instance_count = 0;

    uint64_t signature = 0;

    // OpenGL objects (names 0 until made): the seven buffers in binding order 1..7.
    uint32_t gl_buffers[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t gl_texture_array = 0;
    int32_t gl_layer_count = 0;
    std::unique_ptr<Shader> tex_to_layer;

    // Builds in which each static mesh was last met, and the count of builds: a scene whose
    // static triangles outgrow twice what the last kStaticWindow builds used starts again.
    static constexpr uint64_t kStaticWindow = 600;
    std::unordered_map<const Mesh*, uint64_t> static_last_used;
    uint64_t build_count = 0;
    // Meshes left out for bad data (address to serial), warned about once.
    std::unordered_map<const Mesh*, uint64_t> rejected;

    void Reset();
    int32_t MaterialIndex(const Material& material);
    int32_t TextureLayer(const std::shared_ptr<Texture>& texture);

    BlasRecord AppendMeshBlas(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                              const std::vector<glm::vec3>& normals, const Mesh* mesh);
    BlasRecord MeshBlas(const Mesh& mesh);
    BlasRecord AppendDeformedBlas(uint64_t key, const void* identity, const std::vector<uint32_t>& indices,
                                  const std::vector<glm::vec3>& positions, const std::vector<glm::vec3>& normals,
                                  const Mesh* mesh, int32_t& buildTotal);
    void BuildTopLevel(const std::vector<Aabb>& boxes);

    // Deformed geometry: the world-space triangles of one dynamic part this build.
    BlasRecord DeformPart(const DynamicPart& part, const RayCandidate& candidate);
    BlasRecord HairRibbons(const HairGroom& groom, const Mesh& ribbon, uint64_t key);

    // The build's change hashes of deformed geometry (filled by DeformPart).
    uint64_t morph_hash = kChangeHashStart;
    uint64_t cloth_hash = kChangeHashStart;

    // OpenGL: build, upload what changed, return the build's changed flag.
    bool UploadGl(Scene& scene);
    void BindGl(Shader& program);
    void BuildGlTextureArray();
    void ReleaseGl();

    // Whether the mesh may enter the scene (warns once for a mesh with bad data).
    bool Accepts(const Mesh& mesh, bool checkEveryTime);

private:
    void WriteTriangles(const std::vector<uint32_t>& indices, const std::vector<uint32_t>& order,
                        const std::vector<glm::vec3>& positions, const std::vector<glm::vec3>& normals,
                        const Mesh* mesh);
};

bool BuildRayScene(RayScene& rs, Scene& scene);

struct RenderStats;
// The last build's figures into the frame statistics ("rt_out_of_range" to "rt_morph_built").
void ReportRayStats(const RayScene& rs, RenderStats& stats);

// Fills the GL buffer `buffer` (made when 0) with the lamp list; returns the lamp count.
int UploadRtLightsGl(Scene& scene, uint32_t& buffer);
// The same from a list the caller built (one zeroed record when it is empty).
void UploadRtLampsGl(const std::vector<GpuLight>& lamps, uint32_t& buffer);

} // namespace kx

#pragma once
// The Vulkan frame's draw gathering: every drawable entity is looked at in parallel (visibility,
// level of detail, bounds, and for unchanged entities their finished draw records), then one
// sequential merge fills the frame's lists in entity order: the instance and joint matrices with
// last frame's twins, the opaque and blended draws, the cluster draws, shape-key records and the
// occluder candidates; the lists are then sorted for instancing and for blending back to front.
// No Vulkan here: the renderer hands in its mesh and material tables through GatherTables.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/OcclusionBuffer.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
struct Camera;
class Mesh;
struct Material;
struct MeshPart;
struct MeshRenderer;
struct Skin;
struct MorphWeights;
struct Deforming;
struct Template;
struct RoomCulling;
struct RoomMember;
template <typename T> class Storage;

namespace vk {

// One draw of a mesh part, as the passes and the submission read it.
struct Draw {
    uint32_t object = 0;          // the entity's matrix in the instance list
    uint32_t material = 0;        // the material table's index; 0 the default
    uint32_t firstIndex = 0;
    uint32_t indexCount = 0;
    int32_t vertexOffset = 0;
    int32_t jointBase = -1;       // -1: not skinned
    int32_t morphSlot = -1;       // shape-key record; -1 none
    uint8_t doubleSided = 0;
    uint8_t castsShadow = 0;
    uint8_t cutOut = 0;
    uint8_t glass = 0;
    uint8_t masked = 0;
    uint8_t mirrored = 0;         // its matrix turns space inside out: clockwise front faces
    uint32_t owner = 0;           // the entity
    glm::vec3 centre{0.0f};       // world bounding sphere
    float radius = 0.0f;
    float distance = 0.0f;        // to the camera; the blended sort key
    glm::vec3 half{0.0f};         // world box half sizes
    uint8_t culled = 0;           // hidden by the occlusion test
    uint8_t shadowOnly = 0;
    uint8_t hiddenFromCamera = 0;
    int32_t otherJointBase = -1;  // the joints before bone hiding, for the other views
    uint32_t fade = 0;            // crossfade code; 0 none
    uint32_t staticId = 0;
    glm::vec3 skinnedCentre{0.0f};
    float skinnedRadius = 0.0f;
    uint8_t jointsChanged = 0;
};
static_assert(sizeof(Draw) == 108, "a draw record is 108 bytes");

// One draw of a clustered mesh for the mesh-shader path.
struct ClusterDraw {
    uint32_t clusterBase = 0, clusterCount = 0, vertexOffset = 0, object = 0, material = 0;
    uint8_t castsShadow = 0, doubleSided = 0, mirrored = 0;
    glm::vec3 centre{0.0f};
    float radius = 0.0f;
    uint8_t hiddenInView = 0;
    uint32_t owner = 0, staticId = 0, firstIndex = 0, indexCount = 0;
};

// The shape-key record of a draw (104 bytes): how many keys, where the mesh's deltas and
// vertices start, and up to 23 packed (target, weight) keys. A count of 0x80000000 means the
// draw follows last frame's positions of a deforming mesh.
struct MorphRecord {
    uint32_t count = 0;
    uint32_t deltaBase = 0;
    int32_t vertexOffset = 0;
    uint32_t keys[23] = {};
};
static_assert(sizeof(MorphRecord) == 104, "a shape-key record is 104 bytes");

struct OccluderCandidate {
    float size = 0.0f;
    const MeshRenderer* renderer = nullptr;
    uint32_t object = 0;
};

// What the gathering needs of a mesh's GPU copy.
struct GatherMesh {
    uint32_t firstIndex = 0, indexCount = 0;
    int32_t vertexOffset = 0;
    uint32_t clusterBase = 0, clusterCount = 0;
    int32_t deltaBase = -1;       // shape-key deltas in the morph buffer; -1 none
    int32_t deformingBase = -1;   // last frame's positions of a deforming mesh; -1 none
};

// A mesh's place in the renderer's shared vertex and index buffers.
struct GpuMesh {
    uint32_t firstVertex = 0, vertexCount = 0;
    uint32_t firstIndex = 0, indexCount = 0;
    uint32_t indexTotal = 0;     // its own indices and its clusters' after them
    uint32_t morphCount = 0;     // shape-key records from drawn.deltaBase on
    GatherMesh drawn;            // what the gathering's draw records take of it
    // The scene's mesh while the scene hands it over: the copy goes once only this holds it.
    std::shared_ptr<Mesh> source;
};

// The renderer's mesh and material tables. The Find calls are made from the job's threads and
// only read; the others are made on the rendering thread and may upload or register.
class GatherTables {
public:
    virtual ~GatherTables() = default;
    virtual const GatherMesh* FindMesh(const Mesh& mesh) const = 0;
    virtual const GatherMesh* MeshFor(const std::shared_ptr<Mesh>& mesh) = 0;
    virtual int32_t FindMaterial(const Material* material) const = 0;   // -1: not registered
    virtual uint32_t MaterialIndex(const std::shared_ptr<Material>& material) = 0;
    virtual float UvDensity(const Mesh&) { return 0.0f; }
    virtual void RequestTextureDetail(const Material&, float) {}
    // The clusters the cluster buffer holds.
    virtual uint32_t ClusterCapacity() const { return 0; }
};

// What a call sees of the frame.
// The mirror view's draw list, rebuilt each frame: copies of the frame's draws in order, without
// the mirror's own (the entity with index `mirrorIndex`) and the shadow-only ones; a draw stays
// when its sphere is inside the mirror view's six planes and not wholly behind the mirror's plane
// (normal, d); its copy takes the other-view joint base when that isn't negative.
std::vector<Draw> MirrorDrawList(const std::vector<Draw>& draws, uint32_t mirrorIndex, const glm::vec4 (&planes)[6],
                                 const glm::vec4& mirrorPlane);
// The reflection across a plane (unit normal, d), which the mirror view puts after the camera's view.
glm::mat4 MirrorReflection(const glm::vec4& plane);

struct GatherView {
    glm::vec4 planes[6];
    glm::mat4 viewProj{1.0f};    // the camera's, unjittered (the occlusion buffer's)
    bool secondView = false;     // a second eye: its planes too, no clusters, no occluders
    glm::vec4 secondPlanes[6];
    bool sunShadows = false;
    glm::vec4 cascadePlanes[4][6];
    std::vector<glm::vec4> shadowLamps;   // centre, radius of the lamps that cast shadows
    float renderHeight = 720.0f;
    bool ownView = true;         // the application's own view (not a capture or render target)
    bool ownViewTarget = true;   // the second own-view flag: cleared for script render targets
};

struct GatherOptions {
    bool skipUnseen = true, lods = true, ssr = true, occlusion = true, occlusionAuto = true, virtualGeometry = false,
         virtualTexture = false, meshShading = false, hideBones = true;
};

// The frame's statistics from the gathering.
struct GatherStats {
    int32_t culledParts = 0;
    int32_t lodInView = 0;
    int32_t occludersDrawn = 0, occluderTriangles = 0, occlusionCulled = 0;
    int64_t occlusionCulledTriangles = 0;
    float occlusionRasterMs = 0.0f;  // choosing and drawing the occluders
    float occlusionMs = 0.0f;        // the whole culling
    bool occlusionResting = false; // "auto" has rested the culling
};

// The crossfade code of an opacity: 0 at 0.999 and above, else opacity x 16383 rounded within
// 1 .. 16383, plus 0x4000 when dithered.
uint32_t FadeCode(float opacity, bool dither);

class SceneGather {
public:
    // ---- what the merge builds (read by the passes)
    std::vector<glm::mat4> instances, previousInstances;
    std::vector<glm::mat4> joints, previousJoints;
    std::vector<Draw> opaque, blended;
    std::vector<ClusterDraw> clusters;
    std::vector<MorphRecord> morphs;
    std::vector<OccluderCandidate> occluders;
    // The CPU occlusion test of the camera's draws and the governor of its "auto" mode.
    OcclusionBuffer occlusionBuffer;
    OcclusionGovernor occlusionGovernor;
    struct Tint {
        uint32_t object = 0;
        glm::vec4 tint{0.0f};
    };
    std::vector<Tint> tints;
    GatherStats stats;

    // The mirror the frame reflects: -1 none.
    int32_t mirror = -1;
    glm::vec4 mirrorPlane{0.0f};
    std::vector<const Material*> mirrorMaterials;

    uint64_t frame = 0;          // the renderer's frame counter, set before each call
    uint32_t grain = 256;        // entries a job task prepares

    // One call: gathers, prepares on the job pool, merges, sorts, chooses the mirror.
    void Run(Scene& scene, const Camera& camera, const GatherView& view, const GatherOptions& options,
             GatherTables& tables);
    // Forgets every per-entity cache (a new level).
    void NewLevel();

    // The material's bucket for a draw: 1 opaque, 2 blended, 3 cluster draw.
    int DrawBucket(const Draw& draw, const Material* material, const Mesh& mesh, const GatherMesh& gpu,
                   bool skinned) const;

private:
    struct Entry {
        entt::entity entity{entt::null};
        const glm::mat4* world = nullptr;
        const MeshRenderer* renderer = nullptr;
        const std::vector<MeshPart>* parts = nullptr;
        const std::vector<MeshPart>* shadowParts = nullptr;
        const Skin* skin = nullptr;
        const MorphWeights* morph = nullptr;
        float occluderSize = 0.0f;
        uint32_t staticId = 0;
        int32_t culledParts = 0;
        uint32_t firstSlot = 0;
        uint8_t inUse = 0, roomHidden = 0, deforming = 0, lodInView = 0, prepared = 0, newlyVisible = 0;
        uint8_t mirrored = 0;   // the matrix it is drawn with has a negative determinant
        // The merge needs the rendering thread for it (uploads, joints, shadow copies, occluders):
        // its records are made first into the side lists, then placed like the others.
        uint8_t serial = 0;
        // Skinned entities: the joints computed by the merge (for the skinned bounds).
        bool jointsComputed = false, jointsChanged = false;
        uint32_t opaqueCount = 0, blendedCount = 0, clusterCount = 0;   // records the entry adds
        uint32_t sideOpaque = 0, sideBlended = 0, sideClusters = 0;     // serial ones: first side record
    };
    // The entries one task prepares, and where their records go in the frame's lists.
    struct Block {
        uint32_t objects = 0, opaque = 0, blended = 0, clusters = 0;
        int32_t culledParts = 0, lodInView = 0;
        uint8_t serial = 0, streams = 0, keysDiffer = 0;
        uint8_t placed = 0;   // its records are in place (at last call's places)
        uint32_t object = 0, firstOpaque = 0, firstBlended = 0, firstCluster = 0;
    };
    // The last looked-up mesh and material of one task.
    struct LookupCache {
        const Mesh* mesh = nullptr;
        const GatherMesh* gpu = nullptr;
        const Material* material = nullptr;
        int32_t materialIndex = 0;
    };
    struct PartBounds {
        glm::vec3 centre{0.0f};
        float radius = 0.0f;
        glm::vec3 half{0.0f};
        float distance = 0.0f;
        uint8_t visible = 0;
    };
    // The per-entity records are read for every entity every call: each fills whole cache lines
    // (the matrix first, on a line of its own where the record is two lines long).
    struct alignas(64) BoundsCache {
        glm::mat4 world{0.0f};
        uint32_t entity = 0xFFFFFFFFu;
        uint32_t count = 0;
        const void* parts = nullptr;
        uint64_t seen = 0;
        glm::vec3 centre{0.0f};
        float radius = 0.0f;
        // A one-part entity's record is its part's box too, while that mesh (by its id, never
        // reused) and its revision are the ones it was made from: half sizes in the world, the
        // mesh (0: no box).
        glm::vec3 half{0.0f};
        int32_t revision = 0;
        uint64_t meshId = 0;
    };
    struct alignas(32) Stillness {
        glm::mat4 world{1.0f};
        uint32_t entity = 0xFFFFFFFFu;
        int32_t unchanged = 0;
        uint32_t staticId = 0;
        uint64_t frame = 0;
    };
    static_assert(sizeof(BoundsCache) == 128 && sizeof(Stillness) == 96, "whole lines per record");
    struct PreviousMatrix {
        uint32_t entity = 0xFFFFFFFFu;
        glm::mat4 world{1.0f};
    };
    struct SkinHistory {
        std::vector<glm::mat4> joints;
    };

    void Start(Scene& scene, const Camera& camera, const GatherOptions& options);
    void Collect(Scene& scene);
    void PrepareBlock(size_t block);
    void PrepareGathered(size_t first, size_t last, LookupCache& cache);
    void PrepareEntry(Entry& e, LookupCache& cache);
    bool CullBySphere(Entry& e, const MeshRenderer& r, bool& inView);
    bool ChooseLevel(Entry& e, const MeshRenderer& r);
    void OccluderSize(Entry& e) const;
    void PrepareDraws(Entry& e, const std::vector<MeshPart>& parts, LookupCache& cache);
    void PlanMerge();
    void UsePlacesFor(uint32_t opaqueCount);
    void MergeSerial(Entry& e, uint32_t object);
    void MergeSkin(Entry& e, int32_t& jointBase, int32_t& otherJointBase);
    void MergeUnprepared(Entry& e, uint32_t object, int32_t jointBase, int32_t otherJointBase);
    void FillBlock(size_t block);
    void PlaceMatrices(const Entry& e, uint32_t object);
    void PlaceOpaque(uint32_t mergeIndex, const Draw& d, uint32_t object, bool& keysDiffer);
    void RequestPreparedStreaming();
    void SkinnedBounds(const Entry& e, const Mesh& mesh, int32_t jointBase, Draw& d) const;
    void RequestStreaming(const Entry& e, const MeshPart& part, const Draw& d, float density);
    void AddShadowLodDraws(const Entry& e, uint32_t object);
    void Append(const Draw& d, int bucket, const GatherMesh* gpu, bool roomHidden, float sortBias);
    void FillDraw(Draw& d, const MeshPart& part, const GatherMesh& gpu, uint32_t material, const MeshRenderer& r,
                  bool roomHidden, uint32_t owner, uint32_t staticId, int32_t jointBase) const;
    void Sort();
    // Draws the largest candidates into the occlusion buffer and marks the draws it hides.
    void CullOccluded();
    void ChooseMirror();
    bool SphereVisible(const glm::vec3& centre, float radius) const;

    // ---- per call
    Scene* scene_ = nullptr;
    const Camera* camera_ = nullptr;
    const GatherView* view_ = nullptr;
    GatherOptions options_;
    GatherTables* tables_ = nullptr;
    bool culling_ = false;
    bool hideBones_ = false;
    bool occlusion_ = false;
    // The rooms of this view (hiding nothing unless their walk ran) and who is in which.
    const RoomCulling* rooms_ = nullptr;
    const Storage<RoomMember>* roomMembers_ = nullptr;
    // The storages every entity is asked about, found once a call (null: none made yet).
    const Storage<Template>* templates_ = nullptr;
    const Storage<Skin>* skins_ = nullptr;
    const Storage<MorphWeights>* morphWeights_ = nullptr;
    const Storage<Deforming>* deformingTags_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<Block> blocks_;
    std::vector<glm::mat4> previousWorld_;   // per entry: last call's matrix (written by the job)
    bool placeAsLastCall_ = false;
    std::vector<Draw> sideOpaque_, sideBlended_;
    std::vector<ClusterDraw> sideClusters_;
    std::vector<PartBounds> partBounds_;
    std::vector<Draw> prepared_;
    std::vector<uint8_t> slots_;
    const Mesh* lastMesh_ = nullptr;
    const GatherMesh* lastGpu_ = nullptr;
    float lastDensity_ = -1.0f;
    const Material* lastMaterial_ = nullptr;
    uint32_t lastMaterialIndex_ = 0;

    // ---- across calls
    std::vector<BoundsCache> bounds_;
    std::vector<Stillness> stillness_;
    std::vector<PreviousMatrix> previous_;
    std::unordered_map<uint32_t, SkinHistory> skinHistory_;
    std::vector<glm::mat4> currentJoints_, hiddenJoints_;   // the merge's scratch for one skin
    std::atomic<uint32_t> staticIds_{0};
    struct SortKey {
        uint64_t a = 0, b = 0;
        uint8_t flags = 0;
        bool operator==(const SortKey& o) const { return a == o.a && b == o.b && flags == o.flags; }
    };
    static SortKey KeyOf(const Draw& d);
    std::vector<SortKey> sortKeys_, lastSortKeys_;
    // The opaque draws in merge order: where the record lies (prepared or side list) and its object.
    struct OpaqueRef {
        const Draw* draw = nullptr;
        uint32_t object = 0;
    };
    std::vector<OpaqueRef> opaqueRefs_;
    std::vector<uint32_t> order_;     // the last sort: sorted place -> merge index
    std::vector<uint32_t> placeOf_;   // and merge index -> sorted place
    bool compareKeys_ = false;        // last call's keys are there to compare with
    std::vector<Block> lastBlocks_;   // last call's blocks, with their places
    Block lastTotals_;                // what last call's lists held
    size_t lastGrain_ = 0;
    uint64_t counter_ = 0;
};

} // namespace vk
} // namespace kx

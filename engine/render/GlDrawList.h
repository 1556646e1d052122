#pragma once
// Draw gathering for the OpenGL frame: every entity with a world transform and a mesh renderer
// becomes one or two draw items with a level of detail, world bounds and last frame's matrix;
// opaque parts are grouped into (mesh, material) batches for instanced drawing; each item gets
// a view mask; and every view builds its draw list as ranges into four arrays shared by all the
// frame's views. No OpenGL here: the drawing itself is GlDraw.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class Registry;
struct Camera;
class Mesh;
struct Material;
struct MeshPart;
struct MeshRenderer;
struct WorldTransform;
struct Skin;
struct RoomCulling;
struct RoomMember;
template <typename T> class Storage;

// One drawn thing: an entity's main copy, or its shadow-only copy.
struct DrawItem {
    entt::entity entity{entt::null};
    const WorldTransform* world = nullptr;
    const MeshRenderer* renderer = nullptr;
    const std::vector<MeshPart>* parts = nullptr;
    const std::vector<MeshPart>* shadow_parts = nullptr;
    bool shadow_only = false;
    bool hidden_from_main = false;
    glm::vec3 centre{0.0f};
    glm::vec3 half{0.0f};
    float distance2 = 0.0f;
    uint32_t view_mask = 0;   // bit 0 main view, bits 1 to 4 sun cascades 0 to 3
    bool bounds_valid = false;
    bool singly = false;      // skinned, morphed, deforming or faded: never instanced
    bool casts_shadows = false;
    bool has_blended = false;
    bool included = false;
    bool needs_own_pass = false;
    float fade = 1.0f;
    uint8_t lod = 0;
    bool mirrored = false;    // the world matrix mirrors, so the triangles wind clockwise on screen
};

struct DrawKey {
    entt::entity entity{entt::null};
    const std::vector<MeshPart>* parts = nullptr;
    uint64_t hash = 0;
    uint8_t flags = 0;
    bool operator==(const DrawKey& o) const {
        return entity == o.entity && parts == o.parts && hash == o.hash && flags == o.flags;
    }
};

struct Batch {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
    bool mirrored = false;    // every member mirrors (a batch never mixes the two windings)
};

// A view's draws: half-open ranges of the shared command and single-index arrays.
struct DrawList {
    uint64_t first_command = 0, end_command = 0;
    uint64_t first_single = 0, end_single = 0;
};

struct DrawCommand {
    uint32_t batch = 0, first_instance = 0, instance_count = 0;
};

// The layout GL reads from the draw-indirect buffer (20 bytes).
struct IndirectCommand {
    uint32_t index_count = 0, instance_count = 0, first_index = 0, base_vertex = 0, base_instance = 0;
};
static_assert(sizeof(IndirectCommand) == 20, "indirect command is five words");

struct TransformSlot {
    uint32_t entity = 0xFFFFFFFFu;
    glm::mat4 matrix{0.0f};
    uint32_t unchanged = 0;   // 0 .. 30
    uint32_t settle_serial = 0;
    uint64_t frame = 0;
};

// One gathered draw of a mesh part whose mesh has virtual-geometry clusters.
struct VgDraw {
    const std::shared_ptr<Mesh>* mesh = nullptr;   // the part's mesh (the job table keeps it alive)
    const Material* material = nullptr;
    uint32_t item = 0;                             // index into the frame's items
};

// What the view-mask job needs of the frame.
struct CullSetup {
    glm::vec4 camera_planes[6];
    bool sun_shadows = false;                 // the sun casts shadows this frame
    glm::vec4 cascade_planes[4][6];
    bool sweep = false;                        // caster sweeping
    glm::vec4 receiver_planes[4][6];
    glm::vec3 sun_direction{0.0f, -1.0f, 0.0f};
    float sweep_length[4] = {};
    float margin[4] = {};
    // The view's rooms (null: rooms hide nothing) and the objects' room records.
    const RoomCulling* rooms = nullptr;
    const Storage<RoomMember>* room_members = nullptr;
};

// Whether a box is outside a plane (n pointing in): -(|n.x| hx + |n.y| hy + |n.z| hz) > n.c + d.
bool BoxOutsidePlane(const glm::vec4& plane, const glm::vec3& centre, const glm::vec3& half);
// Inside (or crossing) all six planes.
bool BoxInsidePlanes(const glm::vec4 planes[6], const glm::vec3& centre, const glm::vec3& half);
// Left, right, bottom, top, near, far planes of a view-projection, normalised.
void FrustumPlanes(const glm::mat4& m, glm::vec4 out[6]);
// Whether any part's material moves its vertices on the GPU (ocean waves, sway and trample).
bool HasGpuMotionPart(const DrawItem& item);
// Whether the material's surface is the ocean's, moved by its waves in the lit program only.
bool MovedByWaves(const Material* material);
// The skin's joints under a CameraHiddenBone shrink to a point (the first-person body's head);
// whether any joint changed.
bool HideCameraBoneJoints(const Registry& registry, const Skin& skin, std::vector<glm::mat4>& joints);

class DrawGather {
public:
    // ---- settings read (copied from the render settings by the frame)
    float lod_bias = 1.0f;
    bool lods = true;
    bool hide_camera_bones = false;
    bool virtual_geometry = false;
    bool no_history = false;   // offscreen views keep no motion

    // ---- the item list
    std::vector<DrawItem> items;
    std::vector<glm::mat4> models, previous_models;
    std::vector<Batch> batches;
    std::vector<uint32_t> batch_order;
    std::vector<uint32_t> instances;
    std::vector<uint32_t> singles;
    std::vector<uint64_t> pending;
    // Opaque parts of meshes with clusters, drawn as clusters culled on the GPU. Gathered only
    // while `virtual_geometry` is on (changing it calls for `Invalidate`); otherwise such meshes
    // are drawn whole with the rest.
    std::vector<VgDraw> vg_draws;
    uint64_t dirty_first = ~0ull, dirty_end = 0;
    bool changed = true;         // whether the last gather rebuilt the lists
    int32_t lod_reduced = 0;

    // ---- the per-frame view arrays
    std::vector<DrawCommand> commands;
    std::vector<IndirectCommand> indirect;
    std::vector<uint32_t> instance_indices;
    std::vector<uint32_t> single_indices;

    // ---- history
    std::vector<TransformSlot> history;
    std::atomic<uint32_t> serial_counter{0};
    uint64_t frame = 0;   // the renderer's frame counter, set by the frame before gathering

    // Fills the item list from the scene's mesh renderers.
    void Gather(Scene& scene, const Camera& camera);
    // Last frame's world matrix of the entity, updating its history slot.
    glm::mat4 PreviousTransform(entt::entity e, const glm::mat4& world, bool forced);
    uint32_t BatchFor(const Mesh* mesh, const Material* material, bool mirrored);
    // View masks of items [first, end); returns how many were culled.
    int32_t CullItemsRange(size_t first, size_t end, const CullSetup& setup);
    // Drops last frame's keys so that the next gather rebuilds everything.
    void Invalidate() { previous_keys_.clear(); keys_valid_ = false; }
    // A new level: rebuild everything and forget the transform history.
    void NewLevel();
    // Whether a part of this mesh is drawn as GPU-culled clusters rather than whole.
    bool DrawnAsClusters(const Mesh& mesh, const Material* material, bool mirrored) const;

    // ---- draw lists
    void ClearViewArrays();
    DrawList CascadeDrawList(int cascade);
    DrawList MainDrawList();
    DrawList PrepassDrawList();
    // mark 0: every marked item; 1 static; 2 dynamic.
    DrawList MarkedDrawList(const std::vector<uint8_t>& marks, int wanted);
    DrawList MirrorDrawList(entt::entity mirror, const glm::vec4 frustum[6], const glm::vec4& plane);
    uint32_t DrawListCount(const DrawList& list) const;
    float SortDistance(const DrawItem& item) const;
    // Whether a pre-pass list of its own is needed (some main-view item needs its own pass or
    // moves on the GPU).
    bool NeedsOwnPrepass() const;

    // History slot of an entity (for the lamp caster marks); null when none.
    const TransformSlot* HistoryOf(entt::entity e) const;

private:
    template <class Test> DrawList Build(Test&& test, bool nearestFirst = false);
    // How far an item's bounds' centre (its origin without bounds) lies from the gathering camera, squared.
    float ViewDistance2(const DrawItem& item) const;
    // batch_order with each material's run of batches nearest first (see MainDrawList).
    void OrderNearestFirst();
    void GatherRange(size_t first, size_t end, const Scene& scene, const Camera& camera);
    DrawItem ShadowCopy(const DrawItem& item) const;
    // The item's opaque parts: a batch's pending pair each, or a virtual-geometry draw.
    void AppendOpaqueParts(uint32_t item, const std::vector<MeshPart>& parts, bool mirrored);

    struct Gathered {
        entt::entity entity{entt::null};
        const WorldTransform* world = nullptr;
        const MeshRenderer* renderer = nullptr;
    };
    struct BatchSlot {
        const Mesh* mesh = nullptr;
        const Material* material = nullptr;
        uint32_t index_plus_one = 0;
        uint32_t mirrored = 0;
    };
    std::vector<Gathered> gathered_;
    glm::vec3 eye_{0.0f};
    std::vector<uint32_t> nearest_order_;
    bool nearest_ready_ = false;   // nearest_order_ holds this gathering's order
    std::vector<float> batch_nearest_;
    std::vector<DrawItem> scratch_;
    std::vector<glm::mat4> scratch_previous_;
    std::vector<DrawKey> keys_, previous_keys_;
    std::vector<uint8_t> moving_;
    std::vector<BatchSlot> table_;
    bool keys_valid_ = false;
    float lod_scale_ = 2.0f;
};

} // namespace kx

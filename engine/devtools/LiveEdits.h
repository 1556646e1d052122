#pragma once
// The game side of the live link: the edits the server queued, applied once a frame in arrival
// order within a time budget and answered one by one; the edits kept for streamed cells; the
// collider and navigation bookkeeping after edits; the counters the statistics report.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "base/TaskThreads.h"
#include "devtools/LiveLink.h"
#include "render_data/Mesh.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
class Navigation;
class CellHost;
struct StreamedCell;
struct PreparedGltf;
struct VgHierarchy;
struct MeshPart;

// What one call of LiveEdits::Update and the edits it applies work on; built by the application
// every frame.
struct LiveEditContext {
    Scene& scene;
    PhysicsWorld& physics;
    Navigation& navigation;
    CellHost* scripts = nullptr;                               // destroys entities with their scripts
    const std::vector<StreamedCell>* streaming_cells = nullptr;  // non-empty: the level streams
    std::function<void()> scene_changed;
    std::function<void(const glm::vec3&, const glm::vec3&)> rebuild_nav_area;
    std::function<void(const nlohmann::json&)> apply_camera;
    std::string user_folder;  // the game's user folder, where an objects edit may write

    bool Streams() const;
};

using ChildrenMap = std::unordered_map<entt::entity, std::vector<entt::entity>, EntityHash>;

// The name of an entity; a shared empty string when it has none or the handle is stale.
const std::string& NameOf(const Scene& scene, entt::entity e);
// Every entity with a parent, listed under that parent.
ChildrenMap ChildrenByParent(const Scene& scene);
// Whether `name` is `base`, an underscore and one or more decimal digits (Tree_2 for Tree).
bool IsNumberedCopy(const std::string& name, const std::string& base);
// Appends the entity and all its descendants, depth first (the entity first; then the most
// recently stacked entity each time, its children stacked in their listed order).
void SubtreeOf(const ChildrenMap& children, entt::entity e, std::vector<entt::entity>& out);
// The streamed cell root above (or at) the entity; null outside every cell.
entt::entity CellRootOf(const Scene& scene, entt::entity e);

// The scene's mesh renderers by the mesh of their first part, for finding the instances of a
// replaced mesh without a pass over every renderer. The transfers of one edit keep it up to
// date; a renderer count it didn't see come or go makes it read the scene again.
class FirstMeshIndex {
public:
    explicit FirstMeshIndex(const Scene& scene) : scene_(scene) { Rebuild(); }
    // The renderers whose first part shows one of `meshes`, in the renderer storage's order.
    std::vector<entt::entity> Showing(const std::set<const Mesh*>& meshes);
    // A renderer that now shows its parts; `added` when the entity had none before.
    void Note(entt::entity e, bool added);
    // A renderer taken off an entity.
    void Forget() { --expected_; }

private:
    void Rebuild();

    const Scene& scene_;
    std::unordered_map<const Mesh*, std::vector<entt::entity>> by_mesh_;
    std::size_t expected_ = 0;
};

class LiveEdits {
public:
    struct Primitive {
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        std::string material;
        int32_t slot = 0;
        std::shared_ptr<VgHierarchy> hierarchy;
    };
    struct LodLevel {
        std::vector<Primitive> primitives;
        float screen = 0.0f;
    };
    struct MeshData {
        std::vector<Primitive> primitives;
        std::vector<LodLevel> lods;
        bool has_lods = false;
        std::string error;
        uint64_t vertex_count = 0;
        uint64_t triangle_count = 0;
    };
    // When the preparation task of an objects edit started, wrote its file and finished preparing
    // it; written by the task, read once its future is ready.
    struct PreparationClock {
        std::chrono::steady_clock::time_point started, written, prepared;
    };
    // Where the last objects edit's time went, in milliseconds, from its taking to its answer.
    struct ObjectsEditSteps {
        double start = 0;    // taken, to its task running
        double write = 0;    // the blob written to its file
        double prepare = 0;  // the file prepared
        double notice = 0;   // prepared, to the frame applying it
        double spawn = 0;    // its objects spawned
        double move = 0;     // the components moved and the fresh objects not used removed
        double finish = 0;   // world transforms, bodies, agents, vehicles and scripts
        double answer = 0;   // the rest, to the acknowledgement sent
    };
    struct PendingEdit {
        nlohmann::json message;
        std::shared_ptr<BlobBytes> blob;
        int32_t client = 0;
        std::future<std::shared_ptr<MeshData>> mesh_future;
        std::future<std::shared_ptr<PreparedGltf>> gltf_future;
        std::shared_ptr<PreparationClock> preparation_clock;
        std::chrono::steady_clock::time_point taken_at;
    };
    struct RecordedEdit {
        int64_t seq = 0;
        std::shared_ptr<const MeshData> mesh;
        std::shared_ptr<PreparedGltf> gltf;
        nlohmann::json message;
    };
    // (ratio, screen) of each level of detail to build.
    using LodList = std::vector<std::pair<float, float>>;
    // The entities an edit stays within (a replay's); null for an edit from the peer.
    using EntityList = std::vector<entt::entity>;

    LiveEdits() = default;
    ~LiveEdits();
    LiveEdits(const LiveEdits&) = delete;
    LiveEdits& operator=(const LiveEdits&) = delete;

    // ---- the frame (main thread)

    void Update(LiveLinkServer& server, LiveEditContext& context, float dt);
    // At a level start: waits for running preparations, then drops the pending edits unanswered
    // and the per-level records.
    void DropPending();
    void StartPreparation(PendingEdit& edit, LiveEditContext& context);

    // ---- reports

    nlohmann::json StatsJson() const;
    nlohmann::json DescribeObject(const Scene& scene, const PhysicsWorld& physics, const std::string& name);

    // ---- lookups

    static std::vector<std::string> ObjectNames(const nlohmann::json& message, const char* key);
    static std::vector<entt::entity> FindObjects(const LiveEditContext& context, const std::string& name,
                                                 const EntityList* within = nullptr);
    // FindObjects for each of `names` at once, in one walk over the entities: each name's list as
    // FindObjects gives it (names of no object have none).
    using ObjectsByName = std::unordered_map<std::string, std::vector<entt::entity>>;
    static ObjectsByName FindObjectsOfNames(const LiveEditContext& context, const std::set<std::string>& names,
                                            const EntityList* within = nullptr);

    // ---- the edits: an error text, empty on success; `reply` gets the edit's own keys

    std::string ApplyMesh(const nlohmann::json& message, const std::shared_ptr<const MeshData>& data,
                          LiveEditContext& context, const EntityList* within, nlohmann::json& reply);
    std::string AddObjects(const nlohmann::json& message, const std::shared_ptr<PreparedGltf>& gltf,
                           LiveEditContext& context, const EntityList* within, nlohmann::json& reply);
    std::string EditMaterial(const nlohmann::json& message, LiveEditContext& context, const EntityList* within,
                             nlohmann::json& reply);
    std::string DeleteObjects(const nlohmann::json& message, LiveEditContext& context, const EntityList* within,
                              nlohmann::json& reply);

    // Moves the authored components of a freshly built object onto the level's object of its
    // name; the entities whose bodies must be made again go on `changed`. `instances`, when
    // given, finds the other objects showing the target's old meshes (else every renderer is read).
    void TransferComponents(entt::entity source, entt::entity target, LiveEditContext& context,
                            std::vector<entt::entity>& changed, bool keepMaterials,
                            FirstMeshIndex* instances = nullptr);

    // Keeps an edit for an object of a streamed cell, `cell` naming the cell the object was in
    // (empty when it isn't loaded; the name then stays with the cell it was last seen in). At
    // most kMaxRecordedEdits are kept a cell: past that the cell's oldest goes, with one warning
    // a level.
    void RecordEdit(const std::string& name, RecordedEdit edit, bool replaceAll, const std::string& cell = {});
    static constexpr std::size_t kMaxRecordedEdits = 10000;
    // The name of the cell that holds the level's object of that name; empty when none is loaded.
    static std::string CellOfName(const LiveEditContext& context, const std::string& name);
    // Makes again the recorded edits on the cells that streamed in since the last call.
    void ReplayRecordedEdits(LiveEditContext& context);
    void RebuildColliders(const std::vector<entt::entity>& entities, LiveEditContext& context);
    void NoteStaleStandIn(LiveEditContext& context, entt::entity e);

    // The preparation task of an objects edit (any thread): the blob written to `path` (made new,
    // never over an existing file), prepared and removed again; null on any failure.
    static std::shared_ptr<PreparedGltf> PrepareObjects(std::shared_ptr<BlobBytes> blob, std::string path,
                                                        std::shared_ptr<PreparationClock> clock = nullptr);
    // Blobs of objects edits larger than this are refused.
    static constexpr uint64_t kMaxObjectsBlob = uint64_t(1) << 30;
    // Whether an objects edit's blob of that many bytes is prepared: not empty, not over the limit.
    static bool ObjectsBlobFits(uint64_t bytes) { return bytes > 0 && bytes <= kMaxObjectsBlob; }
    // The folder the objects edit's file is written to (main thread): `dir` when it is an existing
    // folder, no symbolic link, inside the level's folder or the user folder; else the level's
    // folder, else the user folder; empty when there is neither.
    static std::string ObjectsFolder(const nlohmann::json& message, const Scene& scene, const std::string& userFolder);
    // The temporary file name of the next objects edit; raises next_temp_id.
    std::string NextTempGlbName();

    // The preparation task of a mesh edit (any thread; touches nothing shared).
    static std::shared_ptr<MeshData> PrepareMesh(nlohmann::json message, std::shared_ptr<BlobBytes> blob,
                                                 LodList lods, bool virtualGeometry);
    // The most levels of detail a mesh edit builds.
    static constexpr std::size_t kMaxLiveLods = 8;
    // The levels of detail a mesh edit builds (main thread), at most kMaxLiveLods; may turn
    // `virtualGeometry` on.
    static LodList ChooseLods(const nlohmann::json& message, const LiveEditContext& context, bool& virtualGeometry);
    // One primitive simplified to one level; empty indices when nothing is left of it.
    static Primitive SimplifyPrimitive(const Primitive& full, float ratio);

    std::deque<PendingEdit> pending;
    std::vector<std::shared_ptr<void>> retired;
    std::map<std::string, std::vector<RecordedEdit>> recorded;
    std::map<std::string, nlohmann::json> material_edits;
    std::set<entt::entity> known_cell_roots;
    int64_t next_seq = 0;
    std::string note;
    int32_t next_temp_id = 0;
    bool nav_out_of_date = false;
    glm::vec3 nav_min{1e30f};
    glm::vec3 nav_max{-1e30f};
    float idle_time = 0.0f;
    std::set<std::string> stale_stand_ins;
    int32_t edits = 0, meshes = 0, materials = 0, objects = 0, created = 0, deleted = 0, failed = 0, kept = 0,
            fallbacks = 0, replayed = 0, nav_rebuilds = 0, nav_dirty = 0, colliders = 0, pings = 0;
    double last_ms = 0.0, max_ms = 0.0, latency_ms = 0.0;
    ObjectsEditSteps objects_steps;
    uint64_t blob_bytes = 0;
    uint32_t clients = 0;

private:
    // Update's steps.
    void TakeEdits(LiveLinkServer& server, LiveEditContext& context);
    bool ApplyReadyEdits(LiveLinkServer& server, LiveEditContext& context);
    void SettleNavigation(LiveEditContext& context, float dt);
    void AnswerPingAtOnce(LiveLinkServer& server, const PendingEdit& edit, const Scene& scene,
                          const PhysicsWorld& physics);
    void ApplyEdit(LiveLinkServer& server, PendingEdit& edit, LiveEditContext& context);
    void NoteObjectsSteps(const PendingEdit& edit, std::chrono::steady_clock::time_point applied);
    std::string RunEdit(const std::string& op, PendingEdit& edit, LiveEditContext& context, nlohmann::json& reply);
    void TakeNote(const nlohmann::json& message);
    void GrowNavBox(const glm::vec3& min, const glm::vec3& max);
    // A per-run number for each texture object a description names.
    uint64_t TextureId(const void* texture);
    std::map<const void*, uint64_t> texture_ids_;
    void StartObjectsPreparation(PendingEdit& edit, LiveEditContext& context);
    void RecordObjectsEdit(const PendingEdit& edit, const std::shared_ptr<PreparedGltf>& gltf,
                           const LiveEditContext& context);
    void ReplayCell(entt::entity root, LiveEditContext& context);
    void ForgetGoneCellRoots(const Scene& scene);
    void DropOldestRecordsOf(const std::string& cell);
    std::map<std::string, std::string> record_cell_;       // an object name's cell
    std::map<std::string, std::size_t> cell_record_count_;  // the records kept for each cell
    bool record_cap_warned_ = false;
    // The mesh edit's steps.
    std::string CheckMeshTargets(const std::vector<entt::entity>& targets, const Scene& scene, nlohmann::json& reply);
    // The objects edits' preparation tasks: a few at once, each on a thread kept between edits
    // (a thread made anew for each edit writes its file into memory the last one didn't touch).
    static constexpr std::size_t kObjectsPreparationThreads = 4;
    TaskThreads objects_preparation_{kObjectsPreparationThreads};
};

} // namespace kx

#pragma once
// World streaming by cells with low-detail far versions: the cells near the points the
// application streams around are prepared on background tasks, built on the main thread and
// removed again beyond the unload distance; a cell with a far version crossfades with it.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct PreparedBodyShapes;
struct PreparedGltf;
struct StreamCell;

// A box of the world (two corners), such as an area whose navigation mesh must be rebuilt: the
// union of a cell's bounds box and grid box.
struct StreamingArea {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
};

// The loaded cell a box overlaps.
struct StreamedCellHit {
    bool found = false;
    entt::entity root = entt::null;
};

// What streaming needs of the script host to build and remove cells; the host also starts the
// scripts of what it builds and lets them know of what it removes.
class CellHost {
public:
    virtual ~CellHost() = default;
    // Builds a prepared model under a new root of that name (tagged kx::StreamCellRoot when
    // `cell_root`), recorded as the scene's most recent spawn; null when nothing was built.
    virtual entt::entity SpawnPreparedModel(const std::shared_ptr<PreparedGltf>& model, const std::string& root_name,
                                            bool cell_root) = 0;
    // Starts making, off the main thread, the shapes of the bodies a spawn of the prepared model
    // will make (into its body_shapes), once its meshes are made; nothing for a host without physics.
    virtual void PrepareBodyShapes(const std::shared_ptr<PreparedGltf>&) {}
    // Destroys the entity and its subtree.
    virtual void DestroyEntity(entt::entity entity) = 0;
    // Starts the script of an object built outside a cell or level load (the live link's objects
    // edit); nothing for a host without scripts.
    virtual void AttachScriptFile(entt::entity) {}
};

using PreparedCell = std::shared_ptr<PreparedGltf>;

struct StreamedCell {
    glm::vec3 bounds_min{0.0f}, bounds_max{0.0f};
    glm::vec3 grid_min{0.0f}, grid_max{0.0f};
    entt::entity root = entt::null;
    entt::entity far_entity = entt::null;
    std::vector<entt::entity> meshes;
    std::vector<entt::entity> far_meshes;
    float load_distance = 0.0f;     // 0: the level's
    float unload_distance = 0.0f;   // 0: the level's
    float fade = 1.0f;
    float applied_fade = -1.0f;     // -1 forces the next write
    // The background load; valid until its result is taken.
    std::shared_future<PreparedCell> load;
    // The built cell's file, kept while the cell is loaded: data layers build their objects of it.
    PreparedCell prepared;
    // A loaded file being linked over several updates (its textures, then its meshes, then the
    // build once its bodies' shapes are made); null otherwise. The cell counts as loading until
    // the build.
    PreparedCell linking;
    size_t parts_linked = 0;        // of linking's image uses and meshes, those done
    bool shapes_asked = false;      // the host was asked for linking's body shapes
    // A cell that failed to build waits this long before the next attempt (doubling to 30 s).
    int64_t retry_at = 0;           // steady-clock nanoseconds
    float retry_seconds = 0.0f;     // 0 until the first failure
    std::string name;               // "Cell " + the file's stem
    bool awaited = false;           // around the start, left to the updates when the start's time ran out
};

class WorldStreaming {
public:
    WorldStreaming() = default;
    // Waits out every load in flight.
    ~WorldStreaming();
    WorldStreaming(const WorldStreaming&) = delete;
    WorldStreaming& operator=(const WorldStreaming&) = delete;

    // Takes the level's cells and far versions and builds the cells around the start point.
    void Start(Scene& scene, const glm::vec3& at);
    // Loads, fades and removes cells around the points; true when a cell was removed.
    bool Update(Scene& scene, CellHost& host, const std::vector<glm::vec3>& points);
    // Waits for every pending load, then drops the cells, paths and changed boxes.
    void Reset();

    std::vector<size_t> LoadedCells() const;
    int32_t LoadedCount() const;
    int32_t PendingCount() const;
    int32_t FadingCount() const;
    int32_t HiddenCount() const;
    int32_t FarOnlyCount() const;
    // The cells around the start point at the last start, and those of them still to be built
    // (the start builds what its time allows; the updates build the rest while in range).
    int32_t StartCellsWanted() const { return start_wanted_; }
    int32_t StartCellsLeft() const { return start_left_; }
    // The first loaded cell whose grid box overlaps the box in x and z.
    StreamedCellHit CellAt(const glm::vec3& min, const glm::vec3& max) const;
    // The union of every cell's bounds and grid boxes; false without cells.
    bool Bounds(glm::vec3& min, glm::vec3& max) const;
    // The boxes of the cells added and removed since the last call, moved out.
    std::vector<StreamingArea> TakeNavmeshAreas();

    // Writes one cell's fade to its meshes and far meshes.
    void ApplyFade(Scene& scene, StreamedCell& cell);
    // Writes every cell's state: a loaded cell's fade, an unloaded one's far version whole.
    void ApplyAllFades(Scene& scene);
    // The smallest distance on the ground from the points to the cell's bounds; 1e30 without points.
    static float DistanceTo(const StreamedCell& cell, const std::vector<glm::vec3>& points);

    std::vector<StreamedCell> cells;
    std::vector<std::string> paths;
    std::vector<StreamingArea> navmesh_areas;
    float distance = 150.0f;    // load distance, metres
    float unload_distance = 182.0f;
    float cell_size = 64.0f;
    float hlod = 0.0f;          // far distance; 0 off
    float fade = 0.6f;          // seconds
    // The most of an update's main-thread time a cell's link takes before it goes on in the next
    // update (its textures and meshes are made a few at a time; the build comes in an update of
    // its own unless they took under a quarter of it).
    double link_budget_ms = 4.0;
    // The most of one of a texture's levels uploaded in one go while a cell links: a large
    // picture goes up in bands of rows over updates, drawn only once whole (0: a level at once).
    size_t texture_band_bytes = size_t(1) << 20;
    int32_t baked_far = 0;
    int32_t stale_far = 0;
    int64_t last_update = 0;    // steady-clock nanoseconds
    // The clock the fades, retries and the start's time follow (steady nanoseconds); tests turn
    // it by hand.
    int64_t (*clock)() = nullptr;
    // Told after each cell the start builds: how many it has built, of how many around the start.
    std::function<void(size_t built, size_t wanted)> start_progress;

private:
    int64_t Now() const;
    void TakeCells(const Scene& scene);
    void AttachFarVersions(Scene& scene);
    std::vector<size_t> CellsAroundStart(const glm::vec3& at) const;
    void BuildAroundStart(Scene& scene, const glm::vec3& at);
    void BuildAtStart(Scene& scene, size_t index);
    void StopAwaiting(StreamedCell& cell);
    void CollectMeshes(const Scene& scene, StreamedCell& cell) const;
    void StartLoad(size_t index);
    void VisitUnloaded(Scene& scene, CellHost& host, size_t index, float d, bool& added);
    bool TakeLoad(size_t index);
    void LinkCell(Scene& scene, CellHost& host, size_t index, float d, bool whole);
    bool LinkParts(const Scene& scene, StreamedCell& cell, bool whole);
    void BuildCell(Scene& scene, CellHost& host, size_t index, float d);
    void AskForBodyShapes(CellHost& host, StreamedCell& cell);
    void DropLink(StreamedCell& cell);
    void ForgetRetiredShapes();
    void NoteFailure(size_t index, int64_t now);
    void VisitLoaded(Scene& scene, CellHost& host, size_t index, float d, float step, bool& removed);
    void RemoveCell(Scene& scene, CellHost& host, size_t index);
    void NoteChanged(const StreamedCell& cell);
    float LoadDistanceOf(const StreamedCell& cell) const;
    float UnloadDistanceOf(const StreamedCell& cell) const;

    // The body shapes of cells dropped half-linked, still being made: kept until their task ends,
    // so that letting go of a cell never waits for it.
    std::vector<std::shared_future<std::shared_ptr<const PreparedBodyShapes>>> retired_shapes_;
    int32_t in_flight_ = 0;
    int32_t start_wanted_ = 0;
    int32_t start_left_ = 0;
};

// The lightmap UV offset of the level's cell `index`: ((i - lowest i + 1) x 2, (j - lowest j) x 2)
// when it has a lightmap, else (0, 0); cell lighting's shaders read a second UV x of 2 or more as
// a streamed cell's.
glm::vec2 CellLightmapOffset(const Scene& scene, size_t index);
// The display name of a cell: "Cell " + the file's stem.
std::string CellDisplayName(const std::string& path);
// Whether a path a level names leaves the level's folder: absolute, or climbing with "..".
bool LeavesLevelFolder(const std::string& path);

} // namespace kx

// World streaming: the cell records, the loads around the start point, the per-update visit of
// the cells nearest first, and the queries the navigation mesh, cell lighting and scripts read.
#include "scene/WorldStreaming.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "base/Log.h"
#include "base/Profiler.h"
#include "scene/Components.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// Limits the loads started in the background; a cell under a point is read whatever the count.
constexpr int32_t kMaxLoadsInFlight = 2;
// With a 0.6 s fade, a one second hitch moves the fade by 0.25 / 0.6, about 0.42, so a long frame
// can't jump over the whole fade.
constexpr float kMaxFadeStep = 0.25f;     // seconds of fade a single update may take
constexpr double kSlowStepMs = 8.0;
constexpr int32_t kMeshParentSteps = 32;
constexpr float kFirstRetrySeconds = 2.0f;
constexpr float kLastRetrySeconds = 30.0f;
// The most the level start spends building the cells around the start point: the first frame
// comes after it whatever the level holds, and the cells still wanted stream in afterwards.
constexpr double kStartBuildSeconds = 2.0;

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string StemOf(const std::string& path) { return fs::path(path).stem().string(); }

// The grid numbers of a "cell_%d_%d" stem; false for any other stem.
bool GridNumbers(const std::string& stem, int& i, int& j) {
    // The trailing %c catches leftovers: "cell_3_-2" fills two fields and passes, while
    // "cell_3_-2_b" fills three and is refused.
    char rest = 0;
    return std::sscanf(stem.c_str(), "cell_%d_%d%c", &i, &j, &rest) == 2;
}

template <typename T>
bool Finished(const std::shared_future<T>& load) {
    // A deferred load counts as finished, since it would not report ready until someone waits on
    // it; taking it runs it on the calling thread.
    const std::future_status status = load.wait_for(std::chrono::seconds(0));
    return status == std::future_status::ready || status == std::future_status::deferred;
}

double MillisecondsSince(int64_t start) { return static_cast<double>(SteadyNow() - start) / 1e6; }

void LogIfSlow(const std::string& name, const char* what, int64_t start) {
    const double ms = MillisecondsSince(start);
    if (ms > kSlowStepMs) Log(LogLevel::Info, "World streaming: %s %s in %.1f ms", name.c_str(), what, ms);
}

void AddProfilerTime(const char* zone, int64_t start) {
    if (CpuProfiler::Enabled()) CpuProfiler::AddTime(zone, static_cast<uint64_t>(SteadyNow() - start));
}

// The entity and everything below it.
void DestroySubtree(Registry& registry, entt::entity root) {
    // Parent links point only upwards, so the children are gathered by parent once instead of
    // searching the registry again for each entity.
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (entt::entity e : registry.view<Parent>()) children[registry.get<Parent>(e).parent].push_back(e);
    std::vector<entt::entity> doomed{root};
    for (size_t k = 0; k < doomed.size() && doomed.size() <= children.size() + 1; ++k)
        if (const auto found = children.find(doomed[k]); found != children.end())
            doomed.insert(doomed.end(), found->second.begin(), found->second.end());
    for (entt::entity e : doomed)
        if (registry.valid(e)) registry.destroy(e);
}

} // namespace

std::string CellDisplayName(const std::string& path) { return "Cell " + StemOf(path); }

// True for a rooted path, a drive letter such as "C:cell" on any platform, or a ".." segment. The
// test is on the text alone: "a/../b" is refused although it ends up inside the folder, while
// "a..b/c" passes.
bool LeavesLevelFolder(const std::string& path) {
    if (path.empty()) return false;
    if (path.front() == '/' || path.front() == '\\' || fs::path(path).is_absolute()) return true;
    if (path.size() > 1 && path[1] == ':') return true;
    size_t start = 0;
    while (start <= path.size()) {
        // When no separator is left, the end is the path's size, so the last segment is tested
        // too; start then passes the size and ends the loop.
        const size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

WorldStreaming::~WorldStreaming() { Reset(); }

// A clock that has been set drives the fades, the retries and the start's deadline. Link budgets
// and slow-step logs read SteadyNow directly, so they still measure real time.
int64_t WorldStreaming::Now() const { return clock ? clock() : SteadyNow(); }

// Drops the streaming's own records only; entities already spawned stay in the scene. Loads are
// waited for first, so no background read outlives its cell's record.
void WorldStreaming::Reset() {
    for (StreamedCell& c : cells)
        if (c.load.valid()) c.load.wait();
    retired_shapes_.clear();
    cells.clear();
    paths.clear();
    navmesh_areas.clear();
    in_flight_ = 0;
    start_wanted_ = start_left_ = 0;
}

// ---- start

void WorldStreaming::TakeCells(const Scene& scene) {
    const WorldSettings& w = scene.environment;
    distance = w.stream_distance;
    // Unloading starts half a cell beyond loading: 150 + 64 * 0.5 = 182 with the default settings.
    // A point moving to and fro across the load border therefore doesn't load and remove the same
    // cell repeatedly.
    unload_distance = w.stream_distance + w.stream_cell * 0.5f;
    cell_size = w.stream_cell;
    hlod = w.stream_hlod;
    fade = w.stream_fade;
    last_update = Now();
    for (const StreamCell& entry : w.stream_cells) {
        StreamedCell cell;
        cell.bounds_min = entry.bounds_min;
        cell.bounds_max = entry.bounds_max;
        cell.grid_min = entry.bounds_min;
        cell.grid_max = entry.bounds_max;
        int i = 0, j = 0;
        if (GridNumbers(StemOf(entry.file), i, j)) {
            const float s = cell_size;
            // The grid's second number runs towards negative z: with a size of 64, cell_1_0 covers
            // x 64..128 and z -64..0. Other file names keep the entry's bounds as their grid
            // square.
            cell.grid_min = glm::vec3(static_cast<float>(i) * s, entry.bounds_min.y, -static_cast<float>(j + 1) * s);
            cell.grid_max = glm::vec3(static_cast<float>(i + 1) * s, entry.bounds_max.y, -static_cast<float>(j) * s);
        }
        // A cell with its own load distance unloads 4 units beyond it, 20 giving 24. Zero in both
        // fields means that the shared distances apply.
        cell.load_distance = entry.load > 0.0f ? entry.load : 0.0f;
        cell.unload_distance = entry.load > 0.0f ? entry.load + 4.0f : 0.0f;
        cell.name = CellDisplayName(entry.file);
        cells.push_back(std::move(cell));
        // paths runs parallel to cells, and one index serves both, so neither may be sorted or
        // shortened alone.
        paths.push_back(entry.file);
    }
}

void WorldStreaming::Start(Scene& scene, const glm::vec3& at) {
    Reset();
    baked_far = stale_far = 0;
    TakeCells(scene);
    if (cells.empty()) return;
    AttachFarVersions(scene);
    if (baked_far > 0) Log(LogLevel::Info, "World streaming: %d baked HLOD stand-ins", baked_far);
    if (stale_far > 0)
        Log(LogLevel::Warn,
            "World streaming: %d baked HLOD stand-ins older than their cells, not used (bake them again: "
            "tools/bake_hlod.py)",
            stale_far);
    BuildAroundStart(scene, at);
    // Comes after the build, when it is settled which cells have a root: those without one show
    // their far meshes in full.
    ApplyAllFades(scene);
    Log(LogLevel::Info, "World streaming: %zu cells, %d loaded around the start", cells.size(), LoadedCount());
}

// The pairs sort by distance and then by index, so cells equally far away keep a fixed order.
std::vector<size_t> WorldStreaming::CellsAroundStart(const glm::vec3& at) const {
    const std::vector<glm::vec3> start{at};
    std::vector<std::pair<float, size_t>> near;
    for (size_t k = 0; k < cells.size(); ++k)
        if (const float d = DistanceTo(cells[k], start); d <= LoadDistanceOf(cells[k])) near.emplace_back(d, k);
    std::sort(near.begin(), near.end());
    std::vector<size_t> order;
    order.reserve(near.size());
    for (const auto& [d, k] : near) order.push_back(k);
    return order;
}

// The cells around the start, nearest first, until the start's time is spent; the others are
// awaited: the updates build them, one an update, while the loading screen counts them.
void WorldStreaming::BuildAroundStart(Scene& scene, const glm::vec3& at) {
    const std::vector<size_t> wanted = CellsAroundStart(at);
    const int64_t started = Now();
    const auto deadline = started + static_cast<int64_t>(kStartBuildSeconds * 1e9);
    size_t next = 0;
    // The time is checked between cells, not within one, so a slow cell can run past the deadline.
    // The progress call counts cells tried, including those that failed to load.
    for (; next < wanted.size() && Now() <= deadline; ++next) {
        BuildAtStart(scene, wanted[next]);
        if (start_progress) start_progress(next + 1, wanted.size());
    }
    start_wanted_ = static_cast<int32_t>(wanted.size());
    start_left_ = static_cast<int32_t>(wanted.size() - next);
    // The awaited flag ties a cell to start_left_, which StopAwaiting lowers once the cell is
    // built or falls out of range.
    for (size_t k = next; k < wanted.size(); ++k) cells[wanted[k]].awaited = true;
    if (start_left_ > 0)
        Log(LogLevel::Info,
            "World streaming: %zu of the %zu cells around the start built in %.1f s; the other %d stream in after "
            "the first frame",
            next, wanted.size(), static_cast<double>(Now() - started) / 1e9, start_left_);
}

// Reads and spawns the cell at once on this thread, without the link budget or the host that later
// builds go through. On failure the new root is destroyed and the cell is left to the updates'
// retries.
void WorldStreaming::BuildAtStart(Scene& scene, size_t index) {
    StreamedCell& cell = cells[index];
    const entt::entity root = scene.CreateEntity(cell.name, Transform{});
    scene.registry.emplace<StreamCellRoot>(root);
    // The offset is handed to the spawn through the scene, so it must be set before the call and
    // zeroed after it, or later spawns would inherit this cell's offset.
    scene.uv2_offset = CellLightmapOffset(scene, index);
    // What the spawn makes is recorded, so the cell's meshes are taken from it rather than from a
    // walk over every mesh of the level (a walk a cell, the square of the cells at the start).
    std::vector<entt::entity> made;
    // A caller may already be recording created entities; its list is put back afterwards and
    // given this cell's entities as well.
    std::vector<entt::entity>* outer = scene.created_entities;
    scene.created_entities = &made;
    const std::vector<entt::entity> built = SpawnGltfFile(scene, paths[index], root);
    scene.created_entities = outer;
    if (outer) outer->insert(outer->end(), made.begin(), made.end());
    scene.uv2_offset = glm::vec2(0.0f);
    if (built.empty()) {
        Log(LogLevel::Warn, "World streaming: could not load %s", paths[index].c_str());
        scene.registry.destroy(root);
        NoteFailure(index, Now());
        return;
    }
    cell.root = root;
    cell.fade = 1.0f;
    cell.meshes.clear();
    // -1 lies outside the fade's 0..1 range, so the next ApplyFade can't take the new meshes for
    // up to date and skip them.
    cell.applied_fade = -1.0f;
    for (entt::entity e : made)
        if (scene.registry.valid(e) && scene.registry.all_of<MeshRenderer>(e)) cell.meshes.push_back(e);
}

// The flag falls on the first call, so a cell lowers the count once however often it is visited
// afterwards.
void WorldStreaming::StopAwaiting(StreamedCell& cell) {
    if (!cell.awaited) return;
    cell.awaited = false;
    start_left_ = std::max(0, start_left_ - 1);
}

// ---- shared steps

float WorldStreaming::DistanceTo(const StreamedCell& cell, const std::vector<glm::vec3>& points) {
    // Distance over the ground to the cell's box, height ignored, from the nearest point: 0
    // inside, 1e30 without points. For a box of x 0..64 and z -64..0, the point (67, 5, 4) gives
    // dx 3, dz 4 and a distance of 5.
    float best = 1e30f;
    for (const glm::vec3& p : points) {
        const float dx = std::max({p.x - cell.bounds_max.x, cell.bounds_min.x - p.x, 0.0f});
        const float dz = std::max({p.z - cell.bounds_max.z, cell.bounds_min.z - p.z, 0.0f});
        best = std::min(best, std::sqrt(dx * dx + dz * dz));
    }
    return best;
}

float WorldStreaming::LoadDistanceOf(const StreamedCell& cell) const {
    return cell.load_distance > 0.0f ? cell.load_distance : distance;
}

float WorldStreaming::UnloadDistanceOf(const StreamedCell& cell) const {
    return cell.unload_distance > 0.0f ? cell.unload_distance : unload_distance;
}

glm::vec2 CellLightmapOffset(const Scene& scene, size_t index) {
    const WorldSettings& w = scene.environment;
    if (index >= w.stream_cells.size() || w.stream_cells[index].lightmap.empty()) return glm::vec2(0.0f);
    const StreamCell& entry = w.stream_cells[index];
    // The + 1 keeps the first column away from (0, 0), the answer for a cell without a lightmap:
    // the cell at the grid's minimum gets (2, 0), and one two columns further gets (6, 0).
    return glm::vec2(static_cast<float>((entry.cell_x - w.cell_min_x + 1) * 2),
                     static_cast<float>((entry.cell_z - w.cell_min_z) * 2));
}

void WorldStreaming::CollectMeshes(const Scene& scene, StreamedCell& cell) const {
    cell.meshes.clear();
    cell.applied_fade = -1.0f;
    const Registry& registry = scene.registry;
    // Right after a spawn the scene still lists what was made under this root, which spares the
    // walk over every mesh below. The null test keeps a cell without a root from matching an empty
    // last spawn.
    if (cell.root == scene.last_spawn_root && cell.root != entt::null) {
        for (entt::entity e : scene.last_spawn_entities)
            if (registry.valid(e) && registry.all_of<MeshRenderer>(e)) cell.meshes.push_back(e);
        return;
    }
    for (entt::entity e : registry.view<MeshRenderer>()) {
        entt::entity at = e;
        // Step 0 is the mesh's own entity, so a root up to 32 parents above is found. The limit
        // also ends the climb if parent links form a loop.
        for (int32_t step = 0; step <= kMeshParentSteps && at != entt::null; ++step) {
            if (at == cell.root) {
                cell.meshes.push_back(e);
                break;
            }
            const Parent* parent = registry.try_get<Parent>(at);
            at = parent ? parent->parent : entt::null;
        }
    }
}

void WorldStreaming::NoteChanged(const StreamedCell& cell) {
    // The area joins the box of the contents and the grid square, as either may reach beyond the
    // other. It waits in the list until TakeNavmeshAreas.
    navmesh_areas.push_back({glm::min(cell.bounds_min, cell.grid_min), glm::max(cell.bounds_max, cell.grid_max)});
}

// A broken cell is tried again no sooner than 2 s later, the wait doubling up to 30 s, so a bad
// file in range can't fill the log every frame.
void WorldStreaming::NoteFailure(size_t index, int64_t now) {
    StreamedCell& cell = cells[index];
    // The waits run 2, 4, 8, 16 and then 30 s, since 32 is cut to the limit. A successful
    // BuildCell sets the wait back to zero, so a later failure starts at 2 s again.
    cell.retry_seconds =
        cell.retry_seconds <= 0.0f ? kFirstRetrySeconds : std::min(cell.retry_seconds * 2.0f, kLastRetrySeconds);
    cell.retry_at = now + static_cast<int64_t>(static_cast<double>(cell.retry_seconds) * 1e9);
}

// ---- update

void WorldStreaming::StartLoad(size_t index) {
    // The task owns a copy of the path, as it runs on another thread and must not refer into
    // paths.
    const std::string path = paths[index];
    cells[index].load = std::async(std::launch::async, [path] { return PrepareGltf(path); }).share();
    ++in_flight_;
}

// Takes the finished background load; a cell whose file couldn't be read is noted for a later try.
bool WorldStreaming::TakeLoad(size_t index) {
    StreamedCell& cell = cells[index];
    PreparedCell prepared = cell.load.get();
    // The load is cleared once taken: a valid load is what Update counts as in flight and what
    // VisitUnloaded takes for work still to collect.
    cell.load = {};
    in_flight_ = std::max(0, in_flight_ - 1);
    if (!prepared) {
        Log(LogLevel::Warn, "World streaming: could not load %s", paths[index].c_str());
        NoteFailure(index, Now());
        return false;
    }
    cell.linking = std::move(prepared);
    cell.parts_linked = 0;
    return true;
}

namespace {

// How many parts of a taken cell are made ahead of its build: its textures, then its meshes.
size_t LinkPartCount(const PreparedGltf& prepared) { return PreparedImageUses(prepared) + PreparedMeshCount(prepared); }

// The share of the budget the parts may have taken for the build to follow in the same update.
constexpr double kBuildAfterPartsShare = 0.25;

} // namespace

// Makes the cell's textures, a band of rows at a time, and then its meshes one after another
// while the budget has room for another step as long as the longest one so far (at least one band
// or mesh an update); true when the build may follow in this update: the parts took little of the
// budget, or `whole` (all of them now).
bool WorldStreaming::LinkParts(const Scene& scene, StreamedCell& cell, bool whole) {
    const int64_t start = SteadyNow();
    const size_t textures = PreparedImageUses(*cell.linking), parts = LinkPartCount(*cell.linking);
    bool made = false;
    double longest_step_ms = 0.0;
    while (cell.parts_linked < parts) {
        const double spent_ms = MillisecondsSince(start);
        // With a budget of 4 ms, 2.5 ms spent and a longest step of 2 ms, the loop stops, as 4.5
        // would overrun. Steps that made nothing don't set `made`, so the loop passes them without
        // ending on the budget.
        if (made && !whole && spent_ms + longest_step_ms >= link_budget_ms) break;
        const int64_t step_start = SteadyNow();
        const size_t k = cell.parts_linked;
        bool step_made = false, part_done = true;
        // Indices below `textures` are images and the rest are meshes. An image with bands left
        // keeps its index, so the next turn, or the next update, goes on with the same image.
        if (k < textures) part_done = MakePreparedTextureBand(*cell.linking, k, whole ? 0 : texture_band_bytes, step_made);
        else step_made = MakePreparedMesh(scene, *cell.linking, k - textures);
        if (part_done) ++cell.parts_linked;
        made = made || step_made;
        longest_step_ms = std::max(longest_step_ms, MillisecondsSince(step_start));
    }
    AddProfilerTime("Cell add", start);
    LogIfSlow(cell.name, "parts made", start);
    return whole || !made || MillisecondsSince(start) < link_budget_ms * kBuildAfterPartsShare;
}

// Once the meshes are made, the host makes the bodies' shapes of them on a background task.
void WorldStreaming::AskForBodyShapes(CellHost& host, StreamedCell& cell) {
    if (cell.shapes_asked) return;
    cell.shapes_asked = true;
    host.PrepareBodyShapes(cell.linking);
}

// Links what of a taken cell this update allows: its textures and meshes within the budget, then
// the build, once the bodies' shapes are ready, in an update of its own unless the parts took
// little. `whole` (a point stands on the cell): everything now, the shapes made by the spawn
// unless they were already under way.
void WorldStreaming::LinkCell(Scene& scene, CellHost& host, size_t index, float d, bool whole) {
    StreamedCell& cell = cells[index];
    // Returning here leaves cell.linking in place, and the next visit resumes from parts_linked.
    // Both tests are needed: the parts may be complete but have used too much of this update for
    // the build to follow.
    if (!LinkParts(scene, cell, whole) || cell.parts_linked < LinkPartCount(*cell.linking)) return;
    if (!whole) AskForBodyShapes(host, cell);
    const auto& shapes = cell.linking->body_shapes;
    // Shapes that were not made ahead leave the future invalid, and the build goes on without
    // them; only shapes still under way put it off to a later update.
    if (!whole && shapes.valid() && !Finished(shapes)) return;
    BuildCell(scene, host, index, d);
}

void WorldStreaming::BuildCell(Scene& scene, CellHost& host, size_t index, float d) {
    StreamedCell& cell = cells[index];
    const int64_t start = SteadyNow();
    // Taken out of the cell before DropLink, which then finds no link to release and just resets
    // the counter and the flag.
    const PreparedCell prepared = std::move(cell.linking);
    DropLink(cell);
    scene.uv2_offset = CellLightmapOffset(scene, index);
    const entt::entity root = host.SpawnPreparedModel(prepared, cell.name, true);
    scene.uv2_offset = glm::vec2(0.0f);
    if (root == entt::null || !scene.registry.valid(root)) {
        Log(LogLevel::Warn, "World streaming: could not load %s", paths[index].c_str());
        NoteFailure(index, Now());
        return;
    }
    cell.root = root;
    // The prepared file is held for as long as the cell is loaded; RemoveCell lets it go.
    cell.prepared = prepared;
    cell.retry_seconds = 0.0f;
    StopAwaiting(cell);
    const bool far_live = cell.far_entity != entt::null && scene.registry.valid(cell.far_entity);
    // The cell fades in from 0 only if a far version is there to cover it and no point stands on
    // it; otherwise it would leave a visible gap, so it shows in full at once.
    cell.fade = far_live && fade > 0.0f && d > 0.0f ? 0.0f : 1.0f;
    // Must follow the spawn directly to use the scene's record of it, and precede ApplyFade, which
    // writes to the meshes collected here.
    CollectMeshes(scene, cell);
    ApplyFade(scene, cell);
    LogIfSlow(cell.name, "added", start);
    NoteChanged(cell);
    AddProfilerTime("Cell add", start);
}

// A half-linked cell gone out of range: its file and the textures and meshes made of it go;
// nothing of it is in the scene yet.
void WorldStreaming::DropLink(StreamedCell& cell) {
    // Shapes still under way are kept aside, not dropped: letting go of the last handle to a
    // std::async task waits for it, which could stall the update. ForgetRetiredShapes clears them
    // when finished.
    if (cell.linking && cell.linking->body_shapes.valid() && !Finished(cell.linking->body_shapes))
        retired_shapes_.push_back(std::move(cell.linking->body_shapes));
    cell.linking.reset();
    cell.parts_linked = 0;
    cell.shapes_asked = false;
}

void WorldStreaming::ForgetRetiredShapes() {
    std::erase_if(retired_shapes_, [](const auto& shapes) { return Finished(shapes); });
}

// Moves an unloaded cell one stage on: start the read, take it, link its parts, build. `added`
// lets one cell an update do the linking work, the nearest that is ready; a cell under a point
// ignores it and is finished now.
void WorldStreaming::VisitUnloaded(Scene& scene, CellHost& host, size_t index, float d, bool& added) {
    StreamedCell& cell = cells[index];
    if (d > LoadDistanceOf(cell)) {
        StopAwaiting(cell);
        DropLink(cell);
        // A read still running is not cancelled; it keeps its place in flight, and a later visit
        // discards the result if the cell is still out of range.
        if (cell.load.valid() && Finished(cell.load)) {
            cell.load.get();
            cell.load = {};
            in_flight_ = std::max(0, in_flight_ - 1);
        }
        return;
    }
    const int64_t now = Now();
    const bool over = d <= 0.0f;
    if (cell.linking) {
        if (added && !over) return;
        LinkCell(scene, host, index, d, over);
        added = true;
        return;
    }
    // A broken cell waits out its back-off, even under a point.
    if (!cell.load.valid() && cell.retry_at > now) return;
    if (over && !cell.load.valid()) {
        const std::string path = paths[index];
        // Deferred, so the wait below reads the file on this thread instead of queueing behind
        // background loads. If a background read is already under way, that one is awaited
        // instead.
        cell.load = std::async(std::launch::deferred, [path] { return PrepareGltf(path); }).share();
        ++in_flight_;
    }
    if (over) {
        cell.load.wait();
        if (TakeLoad(index)) LinkCell(scene, host, index, d, true);
        added = added || cell.root != entt::null;
        return;
    }
    if (cell.load.valid() && Finished(cell.load)) {
        if (added) return;
        if (TakeLoad(index)) LinkCell(scene, host, index, d, false);
        // Set even if the load failed, so the update's turn is used up either way.
        added = true;
        return;
    }
    if (!cell.load.valid() && in_flight_ < kMaxLoadsInFlight) StartLoad(index);
}

void WorldStreaming::RemoveCell(Scene& scene, CellHost& host, size_t index) {
    StreamedCell& cell = cells[index];
    const int64_t start = SteadyNow();
    Registry& registry = scene.registry;
    // The members are listed before any is destroyed, since destroying entities while walking the
    // view would disturb it. Destroying one may take others along, hence the valid checks.
    std::vector<entt::entity> members;
    for (entt::entity e : registry.view<CellMember>())
        if (registry.get<CellMember>(e).cell == cell.root) members.push_back(e);
    for (entt::entity e : members)
        if (registry.valid(e)) host.DestroyEntity(e);
    if (registry.valid(cell.root)) host.DestroyEntity(cell.root);
    // A host without a running level removes nothing; the cell still goes.
    for (entt::entity e : members)
        if (registry.valid(e)) DestroySubtree(registry, e);
    if (registry.valid(cell.root)) DestroySubtree(registry, cell.root);
    LogIfSlow(cell.name, "removed", start);
    cell.root = entt::null;
    cell.prepared.reset();
    cell.meshes.clear();
    cell.applied_fade = -1.0f;
    cell.fade = 1.0f;
    NoteChanged(cell);
    AddProfilerTime("Cell remove", start);
}

void WorldStreaming::VisitLoaded(Scene& scene, CellHost& host, size_t index, float d, float step, bool& removed) {
    StreamedCell& cell = cells[index];
    const float unload = UnloadDistanceOf(cell);
    const bool far_live = cell.far_entity != entt::null && scene.registry.valid(cell.far_entity);
    // Beyond hlod a cell fades out but stays loaded until the unload distance. With hlod 100 and
    // unload 182, a cell at 120 is hidden behind its far version and can fade back without a new
    // read.
    const bool away = d > unload || (hlod > 0.0f && d > hlod);
    // Without a live far version the target stays 1, so the cell remains visible until it is
    // removed.
    const float target = far_live && away ? 0.0f : 1.0f;
    if (cell.fade < target) cell.fade = std::min(target, cell.fade + step);
    else if (cell.fade > target) cell.fade = std::max(target, cell.fade - step);
    if (d <= 0.0f) cell.fade = 1.0f;
    ApplyFade(scene, cell);
    // A cell with a far version is removed only after fading out fully, one without goes at once.
    // `removed` limits this to one cell an update; others wait their turn.
    if (d > unload && (cell.fade <= 0.0f || !far_live) && !removed) {
        RemoveCell(scene, host, index);
        removed = true;
    }
}

// Returns whether a cell was removed; an added one is not reported here, though both leave an area
// for the navigation mesh. Without points nothing is visited, so loaded cells stay as they are.
bool WorldStreaming::Update(Scene& scene, CellHost& host, const std::vector<glm::vec3>& points) {
    if (cells.empty() || points.empty()) return false;
    const int64_t now = Now();
    const float dt = static_cast<float>(static_cast<double>(now - last_update) / 1e9);
    last_update = now;
    // The share of a full fade this update takes: 0.03 s of a 0.6 s fade is 0.05. A fade of zero
    // gives 1, a complete change in one step.
    const float step = fade > 0.0f ? std::min(std::max(dt, 0.0f), kMaxFadeStep) / fade : 1.0f;
    ForgetRetiredShapes();

    in_flight_ = static_cast<int32_t>(
        std::count_if(cells.begin(), cells.end(), [](const StreamedCell& c) { return c.load.valid(); }));
    std::vector<std::pair<float, size_t>> order;
    order.reserve(cells.size());
    // Nearest first matters, as the load slots and the single link and removal turns go to the
    // first cells that ask.
    for (size_t k = 0; k < cells.size(); ++k) order.emplace_back(DistanceTo(cells[k], points), k);
    std::sort(order.begin(), order.end());

    bool added = false, removed = false;
    for (const auto& [d, k] : order) {
        if (cells[k].root == entt::null) VisitUnloaded(scene, host, k, d, added);
        else VisitLoaded(scene, host, k, d, step, removed);
    }
    // Adding or removing changes which cells have a root, and VisitUnloaded doesn't touch far
    // meshes, so they are brought into line here.
    if (added || removed) ApplyAllFades(scene);
    return removed;
}

// ---- fades

void WorldStreaming::ApplyFade(Scene& scene, StreamedCell& cell) {
    Registry& registry = scene.registry;
    // With no far version to blend with, the cell is shown in full whatever fade was asked for.
    if (cell.far_entity == entt::null || !registry.valid(cell.far_entity)) cell.fade = 1.0f;
    if (cell.fade == cell.applied_fade) return;
    cell.applied_fade = cell.fade;
    for (entt::entity e : cell.meshes)
        if (registry.valid(e))
            if (MeshRenderer* r = registry.try_get<MeshRenderer>(e)) {
                r->fade = cell.fade;
                r->fading_out = false;
            }
    for (entt::entity e : cell.far_meshes)
        if (registry.valid(e))
            if (MeshRenderer* r = registry.try_get<MeshRenderer>(e)) {
                // The two fades add up to 1: a cell at 0.25 has its far version at 0.75, marked as
                // fading out. At 1 the far version is hidden, and at 0 it stands alone without the
                // mark.
                r->visible = cell.fade < 1.0f;
                r->fade = 1.0f - cell.fade;
                r->fading_out = cell.fade > 0.0f;
            }
}

void WorldStreaming::ApplyAllFades(Scene& scene) {
    Registry& registry = scene.registry;
    for (StreamedCell& cell : cells) {
        if (cell.root != entt::null) {
            ApplyFade(scene, cell);
            continue;
        }
        for (entt::entity e : cell.far_meshes)
            if (registry.valid(e))
                if (MeshRenderer* r = registry.try_get<MeshRenderer>(e)) {
                    r->visible = true;
                    r->fade = 1.0f;
                    r->fading_out = false;
                }
    }
}

// ---- queries

std::vector<size_t> WorldStreaming::LoadedCells() const {
    std::vector<size_t> loaded;
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].root != entt::null) loaded.push_back(i);
    return loaded;
}

int32_t WorldStreaming::LoadedCount() const {
    return static_cast<int32_t>(
        std::count_if(cells.begin(), cells.end(), [](const StreamedCell& c) { return c.root != entt::null; }));
}

int32_t WorldStreaming::PendingCount() const {
    // Counts cells being read and cells half linked; one waiting out a retry has neither and is
    // left out.
    return static_cast<int32_t>(
        std::count_if(cells.begin(), cells.end(), [](const StreamedCell& c) { return c.load.valid() || c.linking; }));
}

int32_t WorldStreaming::FadingCount() const {
    return static_cast<int32_t>(std::count_if(cells.begin(), cells.end(), [](const StreamedCell& c) {
        return c.root != entt::null && c.fade > 0.0f && c.fade < 1.0f;
    }));
}

int32_t WorldStreaming::HiddenCount() const {
    return static_cast<int32_t>(std::count_if(
        cells.begin(), cells.end(), [](const StreamedCell& c) { return c.root != entt::null && c.fade <= 0.0f; }));
}

int32_t WorldStreaming::FarOnlyCount() const {
    return static_cast<int32_t>(std::count_if(cells.begin(), cells.end(), [](const StreamedCell& c) {
        // Goes by the stored handle, without asking the registry whether the far entity still
        // exists.
        return c.root == entt::null && c.far_entity != entt::null;
    }));
}

StreamedCellHit WorldStreaming::CellAt(const glm::vec3& min, const glm::vec3& max) const {
    for (const StreamedCell& c : cells) {
        if (c.root == entt::null) continue;
        // Compares grid squares, not content bounds, and ignores height. The tests are strict, so
        // a box that only touches a border doesn't match; where several cells overlap it, the
        // first in list order is returned.
        if (c.grid_min.x < max.x && c.grid_max.x > min.x && c.grid_min.z < max.z && c.grid_max.z > min.z)
            return {true, c.root};
    }
    return {};
}

// Covers all cells, loaded or not, so the answer doesn't change as they stream. With no cells it
// returns false and leaves min and max untouched.
bool WorldStreaming::Bounds(glm::vec3& min, glm::vec3& max) const {
    if (cells.empty()) return false;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const StreamedCell& c : cells) {
        lo = glm::min(lo, glm::min(c.bounds_min, c.grid_min));
        hi = glm::max(hi, glm::max(c.bounds_max, c.grid_max));
    }
    min = lo;
    max = hi;
    return true;
}

// Hands the list over and leaves an empty one, so each area is given out once.
std::vector<StreamingArea> WorldStreaming::TakeNavmeshAreas() { return std::exchange(navmesh_areas, {}); }

} // namespace kx

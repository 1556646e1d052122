// Keeping the navigation mesh current: which objects move, area rebuilds at once and on tasks,
// the moving obstacles' floors, and resting bodies carved out of the tile cache.
#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <recastnavigation/DetourAlloc.h>

#include "gameplay/NavigationDetail.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

namespace {

// Replaces ranges of navmesh tiles when static geometry changes, and closes or carves floor for
// things that move. A world box becomes a tile range and a wider gathering box; the geometry is
// gathered on the calling thread, and the layers are built at once or on a queued task.
// FinishRebuilds swaps queued results in, in request order, and each swap ends by forcing the
// obstacle flags onto the new polygons. Resting bodies take another path, as box obstacles handed
// to the tile cache.
constexpr int kMovesDepth = 64;

// Grows the given box by the eight transformed corners and doesn't reset it, so the caller seeds
// it and can join several boxes. The corner's bits pick the sides: corner 5 (binary 101) is high
// x, low y, high z.
void WorldBoxOf(const glm::mat4& world, const glm::vec3& lo, const glm::vec3& hi, glm::vec3& outMin, glm::vec3& outMax) {
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec3 p(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z);
        const glm::vec3 w = glm::vec3(world * glm::vec4(p, 1.0f));
        outMin = glm::min(outMin, w);
        outMax = glm::max(outMax, w);
    }
}

} // namespace

// The clip targets are collected once, while scripts and parents are looked up at each call. The
// rule keeps a pointer to the scene's registry, so it must not outlive the scene; copies of it
// share one target set.
MovesRuleFn MovesRule(const Scene& scene) {
    auto animated = std::make_shared<std::unordered_set<entt::entity>>();
    for (const Clip& clip : scene.clips)
        for (const Clip::Channel& channel : clip.channels) animated->insert(channel.target);
    const Registry* registry = &scene.registry;
    return [animated, registry](entt::entity e) {
        // The entity itself and 63 ancestors make 64 looks. The limit also ends the walk if the
        // parent links form a loop.
        for (int looked = 0; looked < kMovesDepth; ++looked) {
            if (e == entt::null || !registry->valid(e)) return false;
            if (registry->all_of<Script>(e) || animated->count(e)) return true;
            const Parent* parent = registry->try_get<Parent>(e);
            if (!parent || !registry->valid(parent->parent)) return false;
            e = parent->parent;
        }
        return false;
    };
}

// With cells of 0.25 m a tile is 12 m wide, so a box from 30 to 40 m past the grid's corner covers
// tiles 2 to 3. Rounding down matters left of the grid: a box ending at -3 m gives last index -1
// and an empty range, where truncation would give tile 0.
NavTileRange NavTileRangeOf(const rcConfig& config, int32_t across, int32_t down, const glm::vec3& min,
                            const glm::vec3& max) {
    const float w = kNavTileCells * config.cs;
    NavTileRange r;
    r.x0 = std::max(0, int(std::floor((min.x - config.bmin[0]) / w)));
    r.x1 = std::min(across - 1, int(std::floor((max.x - config.bmin[0]) / w)));
    r.z0 = std::max(0, int(std::floor((min.z - config.bmin[2]) / w)));
    r.z1 = std::min(down - 1, int(std::floor((max.z - config.bmin[2]) / w)));
    return r;
}

glm::vec4 NavGatherBox(const rcConfig& config, const NavTileRange& r) {
    const float w = kNavTileCells * config.cs, b = config.borderSize * config.cs;
    // The last index is inclusive, hence the + 1. With 12 m tiles and a 1 m border, tiles 2 to 3
    // gather from 23 m to 49 m.
    return glm::vec4(r.x0 * w + config.bmin[0] - b, r.z0 * w + config.bmin[2] - b, (r.x1 + 1) * w + config.bmin[0] + b,
                     (r.z1 + 1) * w + config.bmin[2] + b);
}

namespace {

bool Built(const Navigation::Impl& impl) { return impl.navmesh && impl.query && impl.tile_cache; }

// Uses the build-time boxes, so an obstacle's area stays on its original footprint wherever the
// object is now.
std::vector<NavAreaBox> AreaBoxesOf(const std::vector<NavObstacle>& obstacles) {
    std::vector<NavAreaBox> boxes;
    for (const NavObstacle& o : obstacles) boxes.push_back({o.build_min, o.build_max, o.area});
    return boxes;
}

} // namespace

void Navigation::RemoveTiles(int x0, int z0, int x1, int z1) {
    for (int z = z0; z <= z1; ++z)
        for (int x = x0; x <= x1; ++x) {
            dtCompressedTileRef refs[kNavMaxLayers];
            const int n = impl_->tile_cache->getTilesAt(x, z, refs, kNavMaxLayers);
            for (int i = 0; i < n; ++i) impl_->tile_cache->removeTile(refs[i], nullptr, nullptr);
            // A place without a tile gives reference 0, which Detour's removal refuses without
            // changing anything, so all layers can be tried.
            for (int layer = 0; layer < kNavMaxLayers; ++layer)
                impl_->navmesh->removeTile(impl_->navmesh->getTileRefAt(x, z, layer), nullptr, nullptr);
        }
}

int32_t Navigation::RebuildArea(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter) {
    if (!Built(*impl_)) return 0;
    // Queued rebuilds go in first; one finishing later would overwrite these tiles with geometry
    // gathered earlier.
    FinishRebuilds(scene, true);
    const NavTileRange r = NavTileRangeOf(impl_->config, impl_->tiles_across, impl_->tiles_down, min, max);
    if (r.Empty()) return 0;
    RemoveTiles(r.x0, r.z0, r.x1, r.z1);
    NavGeometry geometry;
    const glm::vec4 box = NavGatherBox(impl_->config, r);
    GatherNavGeometry(scene, MovesRule(scene), &box, geometry);
    // Without triangles the range stays empty, since its old tiles are already gone.
    const int32_t layers = geometry.tris.empty() ? 0 : BuildTiles(r.x0, r.z0, r.x1, r.z1, geometry, filter);
    impl_->mesh_changed = false;
    RefreshMeshInfo();
    UpdateObstacleStates(scene, true);
    return layers;
}

float Navigation::TileBorder() const {
    return Built(*impl_) ? impl_->config.borderSize * impl_->config.cs : 0.0f;
}

void Navigation::RebuildAreaAsync(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter) {
    if (!Built(*impl_)) return;
    const NavTileRange r = NavTileRangeOf(impl_->config, impl_->tiles_across, impl_->tiles_down, min, max);
    if (r.Empty()) return;
    auto geometry = std::make_shared<NavGeometry>();
    const glm::vec4 box = NavGatherBox(impl_->config, r);
    // Gathered before the task starts, so the task never reads the scene. It holds copies and the
    // shared geometry, plus a pointer to the compressor, whose owner must therefore outlive it.
    GatherNavGeometry(scene, MovesRule(scene), &box, *geometry);
    std::vector<uint8_t> mask = TileMask(r.x0, r.z0, r.x1, r.z1, filter);
    std::vector<NavAreaBox> areas = AreaBoxesOf(impl_->obstacles);
    PendingRebuild& rebuild = impl_->pending.emplace_back();
    rebuild.x0 = r.x0, rebuild.z0 = r.z0, rebuild.x1 = r.x1, rebuild.z1 = r.z1;
    // The async policy is needed: a deferred task would never report ready to the zero-second poll
    // in FinishRebuilds.
    rebuild.task = std::async(std::launch::async, [config = impl_->config, r, geometry, mask = std::move(mask),
                                                   areas = std::move(areas), compressor = &impl_->compressor] {
        return BuildTileLayers(config, r.x0, r.z0, r.x1, r.z1, *geometry, mask, areas, compressor);
    });
}

int32_t Navigation::FinishRebuilds(Scene& scene, bool wait) {
    int32_t swapped = 0;
    while (!impl_->pending.empty()) {
        PendingRebuild& front = impl_->pending.front();
        // Stops at the first unfinished rebuild even if later ones are ready. If A and then B
        // cover the same tile and B finishes first, B waits, so the newer geometry ends on top.
        if (!wait && front.task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        NavTileLayers layers = front.task.get();
        if (Built(*impl_)) {
            RemoveTiles(front.x0, front.z0, front.x1, front.z1);
            AddTileLayers(front.x0, front.z0, front.x1, front.z1, layers);
        } else {
            // With no mesh to take them, the layers are freed here with the Detour allocator they
            // came from.
            for (NavLayer& layer : layers.layers) dtFree(layer.first);
        }
        impl_->pending.pop_front();
        ++swapped;
    }
    if (swapped > 0 && Built(*impl_)) {
        impl_->mesh_changed = false;
        RefreshMeshInfo();
        UpdateObstacleStates(scene, true);
    }
    return swapped;
}

// ---- moving obstacles

namespace {

// Whether the obstacle still fills most of its build-time footprint at walking height.
bool ObstacleCloses(const Scene& scene, const NavObstacle& o) {
    if (!scene.registry.valid(o.entity)) return false;
    const WorldTransform* wt = scene.registry.try_get<WorldTransform>(o.entity);
    if (!wt) return false;
    glm::vec3 lo(1e30f), hi(-1e30f);
    WorldBoxOf(wt->world, o.local_min, o.local_max, lo, hi);
    // For a footprint starting at height 0, the object must reach above 0.5 m and begin below 1.8
    // m. A gate raised to 2 m no longer closes the floor.
    if (!(hi.y > o.build_min.y + 0.5f) || !(lo.y < o.build_min.y + 1.8f)) return false;
    const float ox = std::max(0.0f, std::min(hi.x, o.build_max.x) - std::max(lo.x, o.build_min.x));
    const float oz = std::max(0.0f, std::min(hi.z, o.build_max.z) - std::max(lo.z, o.build_min.z));
    const float footprint = (o.build_max.x - o.build_min.x) * (o.build_max.z - o.build_min.z);
    // A door of 1.2 by 0.1 m slid 0.6 m aside still covers half its footprint and closes it; slid
    // 0.8 m it covers a third and opens it. The lower bound avoids dividing by zero for a flat
    // box.
    return ox * oz / std::max(0.0001f, footprint) > 0.4f;
}

// Flags of every polygon of an area set in place on every tile.
void FlagArea(dtNavMesh& mesh, uint8_t area, unsigned short flags) {
    for (int t = 0; t < mesh.getMaxTiles(); ++t) {
        // The const cast picks Detour's public overload; the non-const one is private.
        const dtMeshTile* tile = static_cast<const dtNavMesh&>(mesh).getTile(t);
        if (!tile || !tile->header) continue;
        const dtPolyRef base = mesh.getPolyRefBase(tile);
        for (int p = 0; p < tile->header->polyCount; ++p)
            if (tile->polys[p].getArea() == area) mesh.setPolyFlags(base | dtPolyRef(p), flags);
    }
}

} // namespace

void Navigation::UpdateObstacleStates(Scene& scene, bool force) {
    for (NavObstacle& o : impl_->obstacles) {
        const bool closed = ObstacleCloses(scene, o);
        // Force reapplies unchanged states too, because freshly swapped tiles may not carry the
        // current flags.
        if (closed == o.closed && !force) continue;
        o.closed = closed;
        // The table serves tiles built later, while FlagArea corrects those already in the mesh;
        // both must agree.
        if (o.area < impl_->closed.size()) impl_->closed[o.area] = closed;
        if (impl_->navmesh) FlagArea(*impl_->navmesh, o.area, closed ? (kNavWalkable | kNavClosed) : kNavWalkable);
    }
}

// ---- resting bodies

namespace {

constexpr float kRestingSpeed = 0.4f;
constexpr float kSmallestCarved = 0.3f;
constexpr float kRecarveDistance = 0.2f;

// The world box of the body's mesh parts under its stored world matrix; false when empty.
bool BodyBox(const MeshRenderer& renderer, const WorldTransform& wt, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(1e30f), hi = glm::vec3(-1e30f);
    for (const MeshPart& part : renderer.parts)
        if (part.mesh && part.mesh->bounds_min.x <= part.mesh->bounds_max.x)
            WorldBoxOf(wt.world, part.mesh->bounds_min, part.mesh->bounds_max, lo, hi);
    // If no part had valid bounds, the inverted seeds remain and the test fails.
    return lo.x <= hi.x;
}

} // namespace

void Navigation::UpdateBodyObstacles(Scene& scene, PhysicsWorld& physics) {
    if (!impl_->tile_cache) return;
    dtTileCache& cache = *impl_->tile_cache;
    std::unordered_set<entt::entity> seen;
    for (entt::entity e : scene.registry.view<PhysicsBody, MeshRenderer, WorldTransform>()) {
        const PhysicsBody& body = scene.registry.get<PhysicsBody>(e);
        const MeshRenderer& renderer = scene.registry.get<MeshRenderer>(e);
        const WorldTransform& wt = scene.registry.get<WorldTransform>(e);
        if (body.motion != BodyMotion::Dynamic || body.nav_ignore) continue;
        if (scene.registry.any_of<Template, LayerOff>(e) || !physics.HasBody(e) || e == physics.held_entity) continue;
        // Marked before the speed test, so a body that starts moving keeps its old carving until
        // it rests again.
        seen.insert(e);
        if (glm::length(physics.GetVelocity(e)) >= kRestingSpeed) continue;
        glm::vec3 lo, hi;
        if (!BodyBox(renderer, wt, lo, hi) || std::max(hi.x - lo.x, hi.z - lo.z) < kSmallestCarved) continue;
        const glm::vec3 centre = (lo + hi) * 0.5f;
        auto known = impl_->body_obstacles.find(e);
        if (known != impl_->body_obstacles.end()) {
            // Measured from the carved centre, not the last position, so slow drift adds up until
            // it reaches 0.2.
            if (glm::length(centre - known->second.centre) < kRecarveDistance) continue;
            if (dtStatusFailed(cache.removeObstacle(known->second.obstacle))) continue;
            impl_->body_obstacles.erase(known);
        }
        // Widened by the agent radius on each side: a body 1 m wide carves 1.7 m. The lower 0.5 m
        // reaches the floor beneath it.
        const float bmin[3] = {lo.x - kNavAgentRadius, lo.y - 0.5f, lo.z - kNavAgentRadius};
        const float bmax[3] = {hi.x + kNavAgentRadius, hi.y, hi.z + kNavAgentRadius};
        dtObstacleRef ref = 0;
        // Recorded only when the cache accepts the request; otherwise the next call tries again.
        if (dtStatusSucceed(cache.addBoxObstacle(bmin, bmax, &ref))) impl_->body_obstacles[e] = BodyObstacle{ref, centre};
    }
    for (auto it = impl_->body_obstacles.begin(); it != impl_->body_obstacles.end();) {
        // Drops carvings of bodies not seen above, such as destroyed or held ones. If the removal
        // is refused, the entry stays for a later call.
        if (!seen.count(it->first) && dtStatusSucceed(cache.removeObstacle(it->second.obstacle)))
            it = impl_->body_obstacles.erase(it);
        else
            ++it;
    }
}

} // namespace kx

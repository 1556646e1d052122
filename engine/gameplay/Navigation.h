#pragma once
// The navigation mesh, agents and path queries.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;

// An area filter of a rebuild: the box's two corners in, true to rebuild it.
using NavAreaFilter = std::function<bool(const glm::vec3& min, const glm::vec3& max)>;

class Navigation {
public:
    struct Impl;

    // Allocates the private state: empty mesh, query, crowd and tile-cache holders.
    Navigation();
    // Releases the list and destroys the private state.
    ~Navigation();
    Navigation(const Navigation&) = delete;
    Navigation& operator=(const Navigation&) = delete;

    bool HasMesh() const;

    // Builds the level's navigation mesh, within a box and through a filter when given (a
    // streaming world's loaded cells). Nothing is built yet: the level has no navigation mesh.
    void Build(Scene& scene, const glm::vec3* boxMin = nullptr, const glm::vec3* boxMax = nullptr,
               const NavAreaFilter& filter = {});
    // Rebuilds the tiles of a box, at once or in the background; FinishRebuilds applies the
    // finished background ones (waiting for all of them with `wait`).
    void RebuildArea(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter = {});
    void RebuildAreaAsync(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter);
    void FinishRebuilds(Scene& scene, bool wait);
    // Background rebuilds not applied yet.
    int32_t RebuildsInFlight() const;
    // Advances the agents and crowds by a step.
    void Update(Scene& scene, PhysicsWorld& physics, float dt);
    // Clears an entity's agent target; takes its agent out of the crowd.
    void Stop(Scene& scene, entt::entity entity);
    void RemoveAgent(Scene& scene, entt::entity entity);
    // A navigation mesh and its query exist; the moving obstacles, how many are closed, and the
    // resting bodies carved out of the mesh.
    bool IsReady() const;
    int32_t ObstacleCount() const;
    int32_t ClosedObstacleCount() const;
    int32_t CarvedBodyCount() const;
    // The mesh's polygons, and its edges for the developer view (each from one point to another
    // on the polygon it bounds); whether a polygon carries flag bit 2 (closed by an obstacle).
    struct DebugSegment {
        glm::vec3 from{0.0f};
        glm::vec3 to{0.0f};
        uint64_t polygon = 0;
    };
    int32_t PolygonCount() const;
    const std::vector<DebugSegment>& DebugSegments() const;
    bool PolygonFlagged(uint64_t polygon) const;

    std::vector<uint32_t> agents;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx

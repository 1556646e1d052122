#pragma once
// The navigation mesh, agents and path queries.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;

// An area filter of a rebuild: the box's two corners in, true to rebuild it.
using NavAreaFilter = std::function<bool(const glm::vec3& min, const glm::vec3& max)>;

// The crowd that steers agents over the navigation mesh; the mesh's build makes it (tests hand
// in their own). Indices are its agent slots.
class NavCrowd {
public:
    struct AgentParams {
        float radius = 0.4f;
        float height = 1.8f;
        float max_speed = 3.0f;
        float max_acceleration = 10.0f;
        float collision_range = 12.0f;    // how far it looks for neighbours
        float path_range = 30.0f;         // how far ahead it optimises its path
    };
    virtual ~NavCrowd() = default;
    // A new agent at the point (its feet): its slot, or -1 when the crowd is full.
    virtual int AddAgent(const glm::vec3& position, const AgentParams& params) = 0;
    virtual void RemoveAgent(int index) = 0;
    // The nearest point of the mesh within the half extents (2, 4, 2), or none.
    virtual std::optional<glm::vec3> NearestPoint(const glm::vec3& point) const = 0;
    // Sends the agent to a point of the mesh: whether the crowd took it.
    virtual bool RequestMove(int index, const glm::vec3& target) = 0;
    virtual void ResetMove(int index) = 0;
    virtual glm::vec3 Velocity(int index) const = 0;
    virtual void UpdateParams(int index, const AgentParams& params) = 0;
};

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
    // Installs the crowd (null: none, as without a navigation mesh).
    void SetCrowd(std::unique_ptr<NavCrowd> crowd);
    bool HasCrowd() const;

    // ---- path queries (engine axes): start and end snapped to the mesh within the half
    // extents (2, 4, 2), a corridor of at most 512 polygons, at most 256 points. Without a mesh:
    // empty or none.
    std::vector<glm::vec3> FindPath(const glm::vec3& from, const glm::vec3& to) const;
    // A random walkable point within the radius of the centre's nearest polygon, or anywhere
    // on the mesh without a centre.
    std::optional<glm::vec3> RandomPoint(const std::optional<glm::vec3>& centre, float radius) const;
    std::optional<glm::vec3> NearestPoint(const glm::vec3& point) const;

    // ---- agents: an entity's kx::NavAgent in the crowd. Without a crowd AddAgent and MoveTo
    // answer false and HasArrived true; the setters still store their value.
    // Adds the agent to the crowd at the entity's feet when it isn't in it; stores its crowd
    // index and foot offset.
    bool AddAgent(Scene& scene, entt::entity entity);
    // Takes the agent out of the crowd (crowd index -1).
    void LeaveCrowd(Scene& scene, entt::entity entity);
    // Joins the crowd when needed, snaps the target to the mesh (false when nothing is near),
    // stores it and asks the crowd to go there.
    bool MoveTo(Scene& scene, entt::entity entity, const glm::vec3& target);
    // Resets the agent's move target in the crowd and clears it in the component.
    void Stop(Scene& scene, entt::entity entity);
    bool HasArrived(const Scene& scene, entt::entity entity) const;
    glm::vec3 AgentVelocity(const Scene& scene, entt::entity entity) const;
    void SetAgentSpeed(Scene& scene, entt::entity entity, float speed);
    void SetAgentAcceleration(Scene& scene, entt::entity entity, float acceleration);
    // The agent's entity is going or drops its agent: it leaves the crowd.
    void RemoveAgent(Scene& scene, entt::entity entity);
    // The agent leaves the crowd and joins it again where its entity now stands.
    void ResetAgent(Scene& scene, entt::entity entity);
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

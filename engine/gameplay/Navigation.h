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
    // How many agents the crowd holds: the benchmark's 300 and a busy level's with room.
    static constexpr int kCapacity = 512;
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
    // Steers every agent by a step.
    virtual void Update(float) {}
    // Where the agent stands on the mesh, and whether its slot holds an agent.
    virtual glm::vec3 Position(int) const { return glm::vec3(0.0f); }
    virtual bool IsActive(int index) const { return index >= 0; }
};

// One edge of a walkable polygon of the mesh, raised 0.05 m above it.
struct NavEdge {
    glm::vec3 start{0.0f};
    glm::vec3 end{0.0f};
    uint64_t polygon = 0;   // the polygon's 32-bit reference
    bool border = false;    // no polygon beyond this edge
};

class Navigation {
public:
    struct Impl;
    using DebugSegment = NavEdge;

    // Allocates the private state: no mesh, query, crowd or tile cache.
    Navigation();
    // Destroys the private state (waiting for running rebuilds), then the edge list.
    ~Navigation();
    Navigation(const Navigation&) = delete;
    Navigation& operator=(const Navigation&) = delete;

    bool HasMesh() const;

    // Builds the level's tiled navigation mesh with its tile cache, moving obstacles and crowd.
    // With streaming bounds the grid covers them and only the tiles `filter` accepts are built
    // now. True when the navigation is ready; on failure it is left empty.
    bool Build(Scene& scene, const glm::vec3* boxMin = nullptr, const glm::vec3* boxMax = nullptr,
               const NavAreaFilter& filter = {});
    // Rebuilds the tiles of a box at once (the layers added), or on a task; FinishRebuilds swaps
    // finished tasks in, oldest first (waiting for all of them with `wait`): how many it swapped.
    int32_t RebuildArea(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter = {});
    void RebuildAreaAsync(Scene& scene, const glm::vec3& min, const glm::vec3& max, const NavAreaFilter& filter);
    int32_t FinishRebuilds(Scene& scene, bool wait);
    // How far a tile gathers geometry beyond its own edges, in metres (0 before a build): a box
    // grown by it covers the neighbouring tiles whose border reaches into the box.
    float TileBorder() const;
    // Background rebuilds not swapped in yet.
    int32_t RebuildsInFlight() const;
    // The moving obstacles' floors opened or closed, resting bodies carved (with a physics
    // world), the tile cache's changes applied, then the crowd stepped and its agents' entities
    // stood on the ground.
    void Update(Scene& scene, PhysicsWorld* physics, float dt);
    // Installs the crowd (null: none, as without a navigation mesh).
    void SetCrowd(std::unique_ptr<NavCrowd> crowd);
    bool HasCrowd() const;

    // Rebuilds the edge list and the polygon counts from the mesh as it is.
    void RefreshMeshInfo();
    // Empties the navigation: no mesh, obstacles, edges or pending rebuilds.
    void Reset();
    // Moving obstacles whose state changed (all of them with `force`) open or close their floor.
    void UpdateObstacleStates(Scene& scene, bool force);
    // Resting dynamic bodies carved out of the mesh, moved ones re-carved, gone ones restored.
    void UpdateBodyObstacles(Scene& scene, PhysicsWorld& physics);

    // ---- path queries (engine axes): start and end snapped to the mesh within the half
    // extents (2, 4, 2), a corridor of at most 512 polygons, at most 256 points. Without a mesh
    // or with a point that isn't finite: empty or none.
    std::vector<glm::vec3> FindPath(const glm::vec3& from, const glm::vec3& to) const;
    // A random walkable point within the radius of the centre's nearest polygon, or anywhere
    // on the mesh without a centre.
    std::optional<glm::vec3> RandomPoint(const std::optional<glm::vec3>& centre, float radius) const;
    std::optional<glm::vec3> NearestPoint(const glm::vec3& point) const;

    // ---- agents: an entity's kx::NavAgent in the crowd. Without a crowd AddAgent and MoveTo
    // answer false and HasArrived true; the setters still store their value.
    // Adds the agent to the crowd at the entity's feet when it isn't in it; stores its crowd
    // index and ground offset.
    bool AddAgent(Scene& scene, entt::entity entity);
    // Takes the agent out of the crowd (crowd index -1).
    void LeaveCrowd(Scene& scene, entt::entity entity);
    // Joins the crowd when needed, snaps the target to the mesh (false when nothing is near),
    // stores it and asks the crowd to go there.
    bool MoveTo(Scene& scene, entt::entity entity, const glm::vec3& target);
    // Resets the agent's move target in the crowd; the update then leaves its entity alone.
    void Stop(Scene& scene, entt::entity entity);
    bool HasArrived(const Scene& scene, entt::entity entity) const;
    glm::vec3 AgentVelocity(const Scene& scene, entt::entity entity) const;
    void SetAgentSpeed(Scene& scene, entt::entity entity, float speed);
    void SetAgentAcceleration(Scene& scene, entt::entity entity, float acceleration);
    // The agent's entity is going or drops its agent: it leaves the crowd.
    void RemoveAgent(Scene& scene, entt::entity entity);
    // The agent leaves the crowd and joins it again where its entity now stands, idle; false
    // when it wasn't in the crowd.
    bool ResetAgent(Scene& scene, entt::entity entity);
    // A navigation mesh and its query exist; the moving obstacles, how many are closed, and the
    // resting bodies carved out of the mesh.
    bool IsReady() const;
    int32_t ObstacleCount() const;
    int32_t ClosedObstacleCount() const;
    int32_t CarvedBodyCount() const;
    // The mesh's ground polygons and their edges, as of the last refresh; whether a polygon
    // carries flag 2 (closed by an obstacle).
    int32_t PolygonCount() const;
    const std::vector<NavEdge>& DebugSegments() const;
    bool PolygonFlagged(uint64_t polygon) const;

    Impl& Private() { return *impl_; }

    // The edge list, the ground polygon count and the version raised at every change of the list.
    std::vector<NavEdge> edges;
    uint32_t polygon_count = 0;
    int32_t edge_version = 0;
    std::vector<uint32_t> agents;

private:
    // Tile building shared by the build and the rebuilds.
    int32_t BuildTiles(int x0, int z0, int x1, int z1, const struct NavGeometry& geometry, const NavAreaFilter& filter);
    int32_t AddTileLayers(int x0, int z0, int x1, int z1, struct NavTileLayers& layers);
    void RemoveTiles(int x0, int z0, int x1, int z1);
    std::vector<uint8_t> TileMask(int x0, int z0, int x1, int z1, const NavAreaFilter& filter) const;
    // Build steps.
    void FindMovingObstacles(Scene& scene, const std::function<bool(entt::entity)>& moves);
    bool MakeTileCacheAndMesh(int tileBits);
    void MakeQueryAndCrowd();
    void SettleObstacles(Scene& scene);
    size_t AddLevelAgents(Scene& scene);
    void StandAgent(Scene& scene, PhysicsWorld* physics, entt::entity entity, struct NavAgent& agent, float dt);

    std::unique_ptr<Impl> impl_;
};

// The navigation's random generator: seeded by the level start with the level's seed; draws in
// [0, 1) for the random-point queries.
void SeedRandom(uint32_t seed);
float RandomUnit();

} // namespace kx

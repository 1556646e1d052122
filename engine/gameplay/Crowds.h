#pragma once
// Crowds: many cheap figures baked from one rigged model into per-frame static meshes, placed
// and steered as groups over a ground grid of their own, drawn as ordinary entities whose mesh
// parts are swapped to the frame their clip reaches; the closest ones become pooled full-detail
// copies of the model playing the clip. Main thread only.
//
// All positions are in engine axes (Y up). Indices are 0-based; an index out of range makes an
// operation do nothing and a query answer its empty result. Scripts see ids one higher.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class Navigation;
class PhysicsWorld;
class Mesh;
struct Material;
struct Clip;

struct CrowdThreat {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};   // the threat's own motion, as its caller measured it
    float radius = 0.0f;
    float strength = 1.0f;
};

// A baked clip of a figure: per frame one mesh per part of the figure, in its part order.
struct CrowdClip {
    std::string name;           // the scene clip's name, or "rest"
    float fps = 12.0f;
    float duration = 0.0f;      // 0 for "rest"
    std::vector<std::vector<std::shared_ptr<Mesh>>> frames;
    // The same frames at each coarser level of detail of the figure (`CrowdFigure::lod_screens`),
    // coarsest last: lods[level][frame][joined part] (`CrowdFigure::lod_materials`).
    std::vector<std::vector<std::vector<std::shared_ptr<Mesh>>>> lods;
};

// A baked crowd figure, kept for the whole run.
struct CrowdFigure {
    std::string name;           // the model it was baked from; the full-detail instances' model
    std::vector<CrowdClip> clips;
    // One material per part for each tint variant; variant 0 holds the model's own.
    std::vector<std::vector<std::shared_ptr<Material>>> variants;
    int32_t triangles = 0;      // of one frame, all parts
    int32_t vertices = 0;
    float height = 1.8f;        // the highest baked vertex above the origin, at least 0.5
    float yaw = 0.0f;           // added to every agent's heading so that heading 0 faces +z
    // The screen-size thresholds of the coarser levels every clip holds (largest first); a figure
    // entity's renderer draws level k below threshold k and casts its shadow from the coarsest.
    std::vector<float> lod_screens;
    // The coarser levels join the parts that share a material into one mesh: for each of their
    // parts, the figure part whose material (of the agent's variant) it is drawn with.
    std::vector<int32_t> lod_materials;
};

// How a figure is baked.
struct CrowdBakeOptions {
    std::vector<std::string> clips;    // empty: every clip of the model
    float fps = 12.0f;                 // below 1 counts as 1
    int32_t triangles = 2500;          // the triangle budget of one frame of the whole figure
    std::vector<glm::vec3> tints;      // colour multipliers; entry 0 is the model's own look
    std::optional<float> yaw;          // radians; none: found from the skeleton
};

enum class CrowdBehaviour : int32_t { Stand = 0, Wander = 1, Goal = 2, Herd = 3 };
enum class CrowdFormation : int32_t { None = 0, Line = 1, Wedge = 2, Column = 3 };
enum CrowdLod : int32_t { kCrowdFull = 0, kCrowdNear = 1, kCrowdFar = 2, kCrowdCulled = 3 };

// A group's grid of ground heights, walkable cells and flow directions toward its goal.
struct CrowdGround {
    glm::vec3 origin{0.0f};     // the corner of smallest x and z; y: the grid centre's height
    float cell = 2.0f;
    int32_t columns = 0;        // 0: not built
    int32_t rows = 0;
    std::vector<float> heights;          // index column + row * columns
    std::vector<uint8_t> walkable;       // 1 walkable, 0 blocked
    std::vector<glm::vec2> flow;         // (x, z) unit direction toward the goal; (0, 0): none
    bool flow_ready = false;

    // The bilinear height under the point; the point's own y without a grid.
    float Height(const glm::vec3& p) const;
    // True without a grid, or when the point's cell is inside and walkable.
    bool IsWalkable(const glm::vec3& p) const;
    // The point's cell index, or -1 outside the grid.
    int32_t CellOf(float x, float z) const;
};

struct CrowdAgent {
    glm::vec3 position{0.0f};   // y: the ground under the agent
    glm::vec3 velocity{0.0f};
    float heading = 0.0f;       // yaw; the agent faces (sin, 0, cos)
    float anim_time = 0.0f;     // seconds along the current clip
    int32_t clip = -1;
    int32_t tint = 0;
    int32_t lod = kCrowdCulled;
    entt::entity entity{entt::null};   // the figure; null while queued
    int32_t full_instance = -1;
    glm::vec3 correction{0.0f}; // network correction still to pay out
    float wander_time = 0.0f;
    glm::vec3 wander_target{0.0f};
    float speed = 1.4f;
};

// A group: the spawn options (the keys of the script's option table), then its state.
struct CrowdGroup {
    int32_t figure = -1;
    std::string model;                 // the full-detail model; empty: never full detail
    int32_t count = 10;
    glm::vec3 centre{0.0f};
    float radius = 10.0f;
    CrowdBehaviour behaviour = CrowdBehaviour::Wander;
    glm::vec3 goal{0.0f};
    float speed = 1.4f;
    float run_speed = 4.0f;
    std::string idle = "idle", walk = "walk", run = "run";
    std::vector<int32_t> tints;        // allowed tint variants, from 0; empty: any
    uint32_t seed = 1;
    CrowdFormation formation = CrowdFormation::None;
    float spacing = 1.5f;
    float flee_radius = 12.0f;
    float cohesion = 1.0f;
    float separation = 1.6f;
    float alignment = 0.8f;
    float follow = 1.2f;
    bool lead = true;
    float wander_radius = 0.0f;        // 0 or less: the radius
    bool shared = false;
    bool herd_goal = false;            // a herd with a goal keeps herding and heads there
    float body = 0.0f;                 // clearance of a member's body, at least 0

    std::vector<CrowdAgent> agents;    // spawned and queued
    CrowdGround ground;
    int32_t leader = 0;
    float stampede_until = -1.0f;      // below -999: a request of (-1000 - value) seconds
    std::mt19937 random;
    bool alive = true;
    int32_t idle_clip = -1, walk_clip = -1, run_clip = -1;

    // A draw u: the low 24 bits of the next output times 2^-24, in [0, 1).
    float Draw() { return static_cast<float>(random() & 0xFFFFFFu) * (1.0f / 16777216.0f); }
};

// One entry of the pool of full-detail instances.
struct CrowdFullInstance {
    entt::entity root{entt::null};     // named "Crowd Full " and the model path
    std::vector<entt::entity> meshes;  // the root's descendants with a MeshRenderer
    int32_t group = -1;                // -1: free
    int32_t agent = -1;
    std::string clip;                  // the clip last started on it
};

// Tag: an entity the crowds made (a figure or a full-detail instance's root). Only tagged
// entities are destroyed by Remove and Clear, so a Clear after the scene was replaced leaves the
// new level's entities alone even where their handles equal old figures'.
struct CrowdOwned {};

// The nearest point of a navigation mesh to a point, or none (a stand-in for tests).
using CrowdNearestPoint = std::function<std::optional<glm::vec3>(const glm::vec3&)>;

// Clip-name matching, case-insensitive: 3 equal; 2 + 0.5/length when the clip name ends with
// the wanted one after "_" or "."; 1 + 0.5/length when it holds it; 0 otherwise or for an
// empty wanted name.
float ClipNameScore(const std::string& clip, const std::string& wanted);

// The engine's total of crowd agents, every group together: `max_agents` is kept within it and
// a group past it starts only the agents that fit. Twice the crowds' own default limit.
// Measured on this machine (15 cores, llvmpipe, shared, load average 55 to 65): the crowd
// benchmark's update of 5,000 agents takes 7.2 ms a frame on one core (1.4 us an agent), so the
// update alone would let about 35,000 agents through a 50 ms frame; the lowest tier's windowed
// run of the crowd level (a baked humanoid, `graphics{preset = 'low'}`) drew 4 frames a second
// with no agents at all under that load, and 1,000 agents didn't reach 30 frames in 50 s. The
// drawing couldn't be timed at 20 frames a second on the loaded machine and the update's figure
// is above the total, so the total stays.
constexpr int32_t kMostCrowdAgents = 10000;

struct Crowds {
    virtual ~Crowds() = default;

    // ---- settings
    float full = 15.0f;      // within it: full-detail instances
    float near = 60.0f;      // within it: figures animated every frame
    float far = 160.0f;      // within it: every `far_every` frames; beyond: culled
    int32_t full_max = 16;
    int32_t spawns_per_frame = 200;
    int32_t max_agents = 5000;
    int32_t far_every = 4;

    // ---- statistics of the last update
    int32_t agents = 0;
    int32_t full_count = 0, near_count = 0, far_count = 0, culled_count = 0;
    int32_t queued = 0;
    int32_t spawned = 0;
    int32_t most_spawned = 0;
    int32_t promoted = 0, demoted = 0;
    float update_ms = 0.0f;

    PhysicsWorld* physics = nullptr;   // not owned; the ground rays
    std::vector<CrowdFigure> figures;  // kept across levels
    std::unordered_map<std::string, int32_t> bake_cache;
    std::vector<CrowdGroup> groups;    // a removed group keeps its place
    std::vector<CrowdFullInstance> full_instances;
    std::vector<CrowdThreat> threats;  // this frame's
    std::vector<std::pair<int32_t, int32_t>> spawn_queue;   // (group, agent), oldest first
    uint64_t frame_counter = 0;

    // ---- figures
    // Bakes the model's clips into a figure: its index, or -1 when the model can't be read.
    virtual int32_t Bake(Scene& scene, const std::string& path, const CrowdBakeOptions& options);
    // The figure at `index`; null outside the figures.
    const CrowdFigure* FigureAt(int index) const;
    // The figure's clip that scores highest with ClipNameScore (the first of equals); -1 when
    // none scores above 0.
    int32_t FindClip(int figure, const std::string& wanted) const;

    // ---- groups
    // Creates a group from the options and queues its agents, as many as fit within `max_agents`
    // and kMostCrowdAgents beside the other groups' (one warning when some are refused); its index.
    virtual int32_t Spawn(const CrowdGroup& options);
    virtual void Remove(Scene& scene, int group);
    // Removes every group and destroys the pool; the figures and the bake cache stay.
    virtual void Clear(Scene& scene);
    // A herd gets `herd_goal`, another group becomes a goal group; a built grid's flow field is
    // rebuilt at once.
    virtual void SetGoal(int group, const glm::vec3& goal);
    virtual void SetFormation(int group, CrowdFormation formation, float spacing);
    // The group stampedes for that long from its next update.
    virtual void Stampede(int group, float seconds);
    virtual void AddThreat(const glm::vec3& position, const glm::vec3& velocity, float radius, float strength);
    virtual std::vector<glm::vec3> Agents(int group) const;
    // Members with min.x <= x <= max.x, min.z <= z <= max.z and y within the box widened 3 m.
    virtual int32_t CountIn(int group, const glm::vec3& min, const glm::vec3& max) const;
    // 1 in a walkable cell of the group's grid, -1 in a blocked one, 0 without grid or outside.
    virtual int32_t Walkable(int group, const glm::vec3& point) const;
    // The mean agent position; zero for none.
    virtual glm::vec3 Centre(int group) const;
    // Group records (removed ones included).
    virtual int32_t GroupCount() const;

    // ---- the frame
    // Spawns queued agents, steers every group, picks the levels of detail and poses the
    // figures; empties the threats. Returns update_ms.
    float Update(Scene& scene, const Navigation* navigation, const glm::vec3& viewpoint, float dt, float time);
    // Per shared group: its index and three integers per agent (x and z in cm, heading in
    // 256ths of a turn).
    std::vector<std::pair<int32_t, std::vector<int32_t>>> NetState() const;
    // Applies another machine's state to a shared group: jumps beyond 15 m, else a correction.
    void ApplyNetState(int group, const std::vector<int32_t>& values);

    // ---- the parts of the update (public for tests)
    void BuildGround(Scene& scene, const Navigation* navigation, CrowdGroup& group);
    void BuildGround(const CrowdNearestPoint& nearest, CrowdGroup& group);
    void BuildFlowField(CrowdGroup& group);
    void Steer(CrowdGroup& group, float dt, float time);
    entt::entity MakeFigureEntity(Scene& scene, const CrowdGroup& group, const CrowdAgent& agent);
    void PoseFigure(Scene& scene, const CrowdGroup& group, CrowdAgent& agent, float dt);
    void SetLod(Scene& scene, CrowdGroup& group, int group_index, int agent_index, int level);
    int32_t AcquireFullInstance(Scene& scene, const std::string& model);
    // The figure's yaw plus the heading, as a rotation about +y (x, y, z, w).
    glm::vec4 YawRotation(const CrowdGroup& group, const CrowdAgent& agent) const;

private:
    void SpawnPass(Scene& scene, const Navigation* navigation);
    // The agents a new group of `wanted` may start beside the living groups' agents.
    int32_t AgentsThatFit(int32_t wanted) const;
    void DrawGroup(Scene& scene, CrowdGroup& group, int group_index, const glm::vec3& viewpoint, float dt);
};

} // namespace kx

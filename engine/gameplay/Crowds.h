#pragma once
// Crowd groups and threat points: many cheap figures baked from one model, placed and steered
// as groups. The baking, spawning and steering aren't built yet: the system bakes no figure and
// makes no group, so every group query answers as for a group that doesn't exist.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class Scene;

struct CrowdThreat {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    float radius = 0.0f;
    float strength = 1.0f;
};

// A baked clip of a figure.
struct CrowdClip {
    std::string name;
    int32_t frames = 0;
    float duration = 0.0f;
};

// A baked crowd figure, found by its figure number minus one.
struct CrowdFigure {
    std::string name;  // the model it was baked from
    int32_t triangles = 0;
    int32_t vertices = 0;
    float height = 1.8f;
    std::vector<glm::vec3> tints;
    std::vector<CrowdClip> clips;
};

// How a figure is baked.
struct CrowdBakeSettings {
    std::vector<std::string> clips;
    float fps = 12.0f;
    int32_t triangles = 2500;          // a figure's target triangle count
    std::optional<float> yaw;          // radians
    std::vector<glm::vec3> tints;      // colour variants; the first is the figure's own
};

enum class CrowdBehaviour : int32_t { Stand = 0, Wander = 1, Goal = 2, Herd = 3 };
enum class CrowdFormation : uint8_t { None = 0, Line = 1, Wedge = 2, Column = 3 };

// The options of a new group (engine axes).
struct CrowdGroupSettings {
    int32_t figure = -1;               // the baked figure every member draws, from 0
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
    int32_t seed = 1;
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
};

// The crowd system's counters, from its last update.
struct CrowdCounters {
    int32_t agents = 0;
    int32_t full = 0;
    int32_t near = 0;
    int32_t far = 0;
    int32_t culled = 0;
    int32_t queued = 0;
    int32_t spawned = 0;
    int32_t most_spawned = 0;
    int32_t promoted = 0;
    int32_t demoted = 0;
    float update_ms = 0.0f;
};

// Indices are 0-based; an index outside the groups is ignored (or answers its empty result).
struct Crowds {
    virtual ~Crowds() = default;

    // Drops the level's groups and threat points; the figures stay.
    virtual void Clear();
    // Bakes the model's clips into a figure: its index, or a negative number when the model
    // can't be read. Nothing is baked yet: -1.
    virtual int32_t Bake(Scene& scene, const std::string& path, const CrowdBakeSettings& settings);
    // The figure at `index` (from 0); null for a negative index or one past the last figure.
    const CrowdFigure* FigureAt(int index) const;
    // Places a group: its index, or a negative number when none was made. No group is made yet.
    virtual int32_t Spawn(Scene& scene, const CrowdGroupSettings& settings);
    // Destroys the group's figures and drops the group.
    virtual void Remove(Scene& scene, int group);
    // A herd keeps herding and heads for the goal; another group becomes a goal group.
    virtual void SetGoal(int group, const glm::vec3& goal);
    virtual void SetFormation(int group, CrowdFormation formation, float spacing);
    // The group stampedes for that long from its next update.
    virtual void Stampede(int group, float seconds);
    // A point that scatters the crowds this frame.
    virtual void AddThreat(const glm::vec3& position, const glm::vec3& velocity, float radius, float strength);
    // The positions of the group's members.
    virtual std::vector<glm::vec3> Agents(int group) const;
    // Members with x and z inside the box and y inside it widened by 3 m up and down.
    virtual int32_t CountIn(int group, const glm::vec3& min, const glm::vec3& max) const;
    // Whether the cell of the group under the point is walkable: 1, -1 blocked, 0 for no such
    // group, no walk grid or a point off the grid.
    virtual int32_t Walkable(int group, const glm::vec3& point) const;
    // The mean position of the group's members; zero for none.
    virtual glm::vec3 Centre(int group) const;
    // Group records (a removed group keeps its place).
    virtual int32_t GroupCount() const;

    // Detail settings: distances within which a member is drawn full, near (animated every
    // frame) and far (every `far_every` frames), and the budgets.
    float full_distance = 15.0f;
    float near_distance = 60.0f;
    float far_distance = 160.0f;
    int32_t full_max = 16;
    int32_t spawns_per_frame = 200;
    int32_t max_agents = 5000;         // the most members alive at once
    int32_t far_every = 4;

    CrowdCounters counters;
    std::vector<CrowdThreat> threats;  // this frame's
    std::vector<CrowdFigure> figures;  // kept across levels
};

} // namespace kx

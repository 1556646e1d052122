#pragma once
// Bendable vegetation: which materials sway in the wind or also bend away from what moves
// through them, and what their vertex shaders read for it: a grid of horizontal pushes, 128 x 128
// cells of 0.5 m that follows the focus point and springs back to rest, and the recent trails of
// fast movers. The option names are those of the vegetation settings script function.
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct Crowds;

struct BendRule {
    std::string name;   // lower case; empty matches every material
    bool on = false;
    float sway = 0.0f, stiffness = 1.0f, flutter = 0.0f;
    bool sway_only = false;
};

struct VegetationMover {
    entt::entity entity = entt::null;
    float radius = 0.0f;
};

struct VegetationPush {
    glm::vec3 position{0.0f}, velocity{0.0f};
    float radius = 0.0f, amount = 0.0f;
};

// A mover this update that may leave a wake.
struct WakeCandidate {
    entt::entity entity = entt::null;
    glm::vec3 position{0.0f}, velocity{0.0f};
    float radius = 0.0f;
};

// The damped spring a bent cell relaxes with over one update.
struct BendSpring {
    float omega = 0.0f, zeta = 0.0f;
    int steps = 1;
};

// A fast mover's recent points, newest first: (x, z, time, reach), (velocity x, z, strength, 0).
struct WakeTrail {
    static constexpr int kPoints = 10;
    std::array<glm::vec4, kPoints> where{};
    std::array<glm::vec4, kPoints> how{};
    int count = 0;
};

class Vegetation {
public:
    static constexpr int kCells = 128;                     // across
    static constexpr int kGridCells = kCells * kCells;     // 16,384
    static constexpr float kCellSize = 0.5f;
    static constexpr int kGpuEntries = 8234;
    static constexpr int kGpuOffset = 43016;                // vec4 in the environment data
    static constexpr int kWakeBase = 8194;
    static constexpr int kMaxWakePoints = 20;
    static constexpr int kNoCorner = INT_MIN;

    Vegetation();

    // Clears all bending state (the settings and rules stay) and uploads.
    void Reset();
    // Bends the plants around what moves near the focus point; the update's duration, ms.
    float Update(Scene& scene, Crowds& crowds, const glm::vec3& focus, float dt);
    // A rule for the materials whose lower-cased name contains `name`; the renderers matched.
    int SetBendable(Scene& scene, const std::string& name, bool on, float sway, float stiffness, float flutter);
    int SetSway(Scene& scene, const std::string& name, float sway, float stiffness, float flutter);
    // Applies the rules (only those of exactly `name` when one is given); the renderers matched.
    int ApplyRules(Scene& scene, const std::string* name = nullptr);
    // Queues a push for the next update.
    void AddPush(const glm::vec3& position, float radius, const glm::vec3& velocity, float amount);
    // The push at (x, z), bilinear between cell centres (the vertex shader's twin).
    glm::vec2 PushAt(float x, float z) const;

    // Steps of the update, public for their tests.
    void RefreshMovers(Scene& scene);
    static float BoundsRadius(const Scene& scene, entt::entity e);
    void MoveGrid(const glm::vec3& focus);
    void Stamp(const glm::vec3& q, const glm::vec3& v, float r, float amount);
    void Relax(float dt);
    static BendSpring SpringFor(float recover, float bounce, float dt);
    void UpdateWakes(const std::vector<WakeCandidate>& candidates, const glm::vec3& focus, float dt);
    void Upload();
    int SlotOf(int i, int j) const;   // the grid index of world cell (i, j)

    // Settings.
    bool on = true;
    float recover = 1.2f;      // at least 0.05
    float bounce = 0.35f;      // 0..0.85
    float strength = 1.0f;     // 0..2
    float range = 40.0f;       // metres, at least 0
    float wake = 1.0f;         // 0..3
    float wake_speed = 3.0f;   // at least 0
    float character = 0.45f;   // at least 0.05
    float horse = 0.95f;       // at least 0.05
    float vehicle = 1.6f;      // at least 0.05
    float body = 0.5f;         // at least 0.05
    float agent = 0.7f;        // at least 0.05

    // Statistics.
    int32_t bodies = 0, bent_cells = 0, wake_points = 0, bendable_meshes = 0;
    float update_ms = 0.0f;

    // The player's entity (a character mover), set by the application; without a body (a dedicated
    // server's own player) it and its parts push nothing.
    entt::entity player = entt::null;
    bool player_has_body = true;

    std::vector<BendRule> rules;
    std::vector<VegetationMover> movers;
    std::unordered_map<entt::entity, glm::vec3> last_positions;
    std::vector<VegetationPush> pushes;
    float refresh_timer = 0.0f;
    std::vector<glm::vec2> push_grid;       // a push direction times its strength, at most 1 long
    std::vector<glm::vec2> velocity_grid;
    std::vector<uint8_t> touched;
    std::unordered_map<entt::entity, WakeTrail> trails;
    double clock = 0.0;
    bool cells_cleared = true;
    int corner_x = kNoCorner, corner_z = kNoCorner;
    bool active = false;
    bool dirty = true;
    uint64_t version = 0;
    std::vector<glm::vec4> gpu;             // kGpuEntries vec4

private:
    void StampMovers(Scene& scene, const glm::vec3& focus, float dt, std::vector<WakeCandidate>& candidates);
    void StampCrowds(Crowds& crowds, const glm::vec3& focus);
    void ClearGrids();
    void ClearChangedSlots(int old_x, int old_z);
    void AddTrailPoint(const WakeCandidate& c, float speed);
    void DropOldTrailPoints();
    int WriteWakes(const glm::vec3& focus);
    int CountBendableMeshes(Scene& scene) const;

    float stamp_blend_ = 1.0f;   // min(1, 30 dt) of the update that stamps
    int last_wake_points_ = 0;
};

} // namespace kx

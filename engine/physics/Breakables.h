#pragma once
// Breakable objects and structures: the requests scripts queue for the destruction step, the
// breakables system's budgets and counters, and its structure queries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;

// A request to shatter a breakable (break_apart, or a hit past its strength): where and how
// hard, engine axes. The destruction system works them off after the physics step.
struct BreakRequest {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float impulse = 200.0f;
};

// A hit on a piece of a structure (engine axes), for the destruction step.
struct StructureHit {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float strength = 0.0f;
    float radius = 0.8f;
};

// A box the destruction step acts on the bodies inside of (engine axes).
struct DestructionField {
    static constexpr std::int32_t kAnchor = 4;

    std::int32_t kind = 0;
    std::int32_t owner = -1;          // the entity that made it, or -1
    std::int32_t reserved[2] = {0, 0};
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    float reserved_a = 0.0f;
    float factor = 1.0f;
    float reserved_b = 0.0f;
    float expires_at = -1.0f;         // on the game clock; -1 never
    std::int32_t last = -1;
};

// A command of the destruction table, queued in call order for the destruction step. A kind
// leaves the fields it doesn't use at 0, except `expires` (-1) and `piece` (-1).
struct DestructionRequest {
    enum Kind : std::int32_t { kStrain = 0, kWeaken = 1, kBlast = 2, kRemove = 3, kKillField = 5, kSleepField = 6 };

    std::int32_t kind = kStrain;
    entt::entity target = entt::null;  // the structure or piece named, or null (-1)
    glm::vec3 point{0.0f};             // engine axes
    glm::vec3 box_min{0.0f};           // fields: the box, engine axes
    glm::vec3 box_max{0.0f};
    float amount = 0.0f;               // strain, weaken; a blast's damage
    float radius = 0.0f;               // strain, weaken, blast; 1 for remove and the fields
    float impulse = 0.0f;              // blast
    float expires = -1.0f;             // fields: on the game clock; -1 never
    std::int32_t piece = -1;           // remove: the piece's index from 0
};

// The state of a structure (linked breakable pieces) as a whole.
struct StructureState {
    bool intact = true;
    float strain = 0.0f;
    std::int32_t pieces = 0;       // all levels
    std::int32_t chunks = 0;
    std::int32_t standing = 0;     // level-1 pieces
    std::int32_t fallen = 0;
    std::int32_t released = 0;
    std::int32_t rubble = 0;       // fallen pieces of the other levels
    std::int32_t links = 0;
    std::int32_t links_broken = 0;
};

// One piece of a structure, in the structure's order.
struct StructurePiece {
    entt::entity entity = entt::null;
    std::int32_t level = 1;
    std::int32_t parent = -1;      // index of its parent piece; -1 none
    char state = '.';              // '.' held, 's' standing, 'f' fallen, 'r' released, others gone
    float strain = 0.0f;
    bool anchored = false;
};

// The breakables system: budgets the destruction step keeps to, its counters, and the level's
// structures. No structures are built yet: every entity belongs to none.
struct Breakables {
    // The structure an entity belongs to (its root), or null.
    entt::entity FindRoot(const Scene& scene, entt::entity entity) const;
    // The entity's structure as a whole; nothing when it belongs to none.
    std::optional<StructureState> StructureInfo(const Scene& scene, const PhysicsWorld* physics, entt::entity entity) const;
    // The pieces of the entity's structure; empty when it belongs to none.
    std::vector<StructurePiece> PieceInfo(const Scene& scene, const PhysicsWorld* physics, entt::entity entity) const;

    // Budgets.
    std::int32_t debris_limit = 300;       // loose debris kept at once
    std::int32_t bodies_per_frame = 48;    // bodies the step may add in one frame
    std::int32_t max_debris = 400;         // debris bodies at most
    float cull_distance = 60.0f;           // metres
    float cull_volume = 0.02f;             // cubic metres
    float box_volume = 0.05f;              // cubic metres: debris below it gets a box collider

    // Counters.
    std::int32_t bodies_this_frame = 0;
    std::int32_t most_bodies_in_a_frame = 0;
    std::int32_t queued = 0;
    std::int32_t loose = 0;
    std::int32_t asleep = 0;
    std::int32_t culled = 0;
    std::int32_t killed = 0;
    std::int32_t fell = 0;
    std::int32_t released = 0;
    std::int32_t links_broken = 0;
    std::int32_t structures = 0;
    // Loose debris bodies held against the debris limit, oldest first.
    std::vector<entt::entity> loose_debris;
};

// Shatters the object's mesh into `pieces` pieces named after it with "_Piece%02d" appended,
// seeded with `seed`; the number made. 0 for an entity that isn't valid, one whose
// kx::MeshRenderer has no parts, or fewer than 2 pieces asked. The shattering itself isn't built
// yet: it makes none.
int ShatterObject(Scene& scene, entt::entity entity, int pieces, std::uint32_t seed);

} // namespace kx

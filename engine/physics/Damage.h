#pragma once
// Dents and detachable parts: damageable objects (a car's body) dent where they are hit and lose
// their detachable parts (doors, bumpers).
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct ImpactEvent;

// What the damage model tells the game's scripts; the script host answers it.
class DamageEvents {
public:
    virtual ~DamageEvents() = default;
    // A damageable root took a hit (on_damage): its state after the hit.
    virtual void Damaged(entt::entity root, const nlohmann::json& state) = 0;
    // A detachable part came off (on_part_lost): which.
    virtual void PartLost(entt::entity part, const nlohmann::json& info) = 0;
};

// The settings of a damageable object (kx::Damageable).
struct DamageableSettings {
    float strength = 0.0f;
    float toughness = 0.0f;
    float max_depth = 0.3f;
    float radius = 0.8f;
};

// The settings of a detachable part (kx::DamagePart).
struct DetachableSettings {
    float strength = 400.0f;
    float damage_taken = 0.0f;
    bool hinge = false;
    float hinge_strength = 250.0f;
    float lifetime = 0.0f;
};

struct Damage {
    // How far up a part's ancestors a damageable root is looked for.
    static constexpr int kMaxRootDepth = 16;

    // Adds the entity's kx::Damageable when it has none and sets the four settings.
    void MakeDamageable(Scene& scene, entt::entity entity, const DamageableSettings& settings);
    // Adds the entity's kx::DamagePart when it has none and sets its fields, unless the part
    // is already hinged or lost.
    void MakeDetachable(Scene& scene, entt::entity entity, const DetachableSettings& settings);
    // The damageable root a hit on the entity goes to: a hinged part's owner while that is
    // valid; else the entity or its nearest ancestor (at most 16 levels up) with a
    // kx::Damageable; else null.
    entt::entity FindDamageable(const Scene& scene, entt::entity entity) const;
    // Dents the root's mesh at the point, weakens its parts and tells the scripts. The dent
    // model isn't built yet: the hit changes nothing.
    void ApplyHit(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity root, const glm::vec3& point,
                  float strength, float radius, float time);
    // Knocks the part off (hinged first when it has a hinge, then loose for its lifetime);
    // true when it came off. Parts don't come off yet: false.
    bool DetachPart(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity part,
                    const glm::vec3& point, float force, float time);
    // The frame's damage pass over the body contacts (dents, lost parts, damage shared with the
    // other players). The dent model isn't built yet: it changes nothing.
    void Update(Scene& scene, PhysicsWorld* physics, DamageEvents* events, const std::vector<ImpactEvent>& contacts,
                float time);
    // Mends the entity's damageable root: dents cleared, health 1, the damage taken of its parts
    // that are not lost set to 0 (its mesh and lost parts come back with the dent model).
    void Repair(Scene& scene, PhysicsWorld* physics, entt::entity entity);
};

} // namespace kx

// Shattering and the damage model's records:
// damageable roots, detachable parts and their mending.
#include "physics/Breakables.h"
#include "physics/Damage.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"

namespace kx {

// ---- damage

void Damage::MakeDamageable(Scene& scene, entt::entity entity, const DamageableSettings& settings) {
    // Calling this again on an entity that is already damageable only rewrites these four
    // settings; its health and dents stay as they are.
    Damageable& d = scene.registry.get_or_emplace<Damageable>(entity);
    d.strength = settings.strength;
    d.toughness = settings.toughness;
    d.max_depth = settings.max_depth;
    d.radius = settings.radius;
}

void Damage::MakeDetachable(Scene& scene, entt::entity entity, const DetachableSettings& settings) {
    DamagePart& part = scene.registry.get_or_emplace<DamagePart>(entity);
    // A part already swinging on its hinge or gone keeps its state until it is repaired.
    if (part.hinged || part.lost) return;
    part.strength = settings.strength;
    part.damage_taken = settings.damage_taken;
    part.hinge = settings.hinge;
    part.hinge_strength = settings.hinge_strength;
    part.lifetime = settings.lifetime;
}

// Returns the object that takes the damage for an entity: itself, an ancestor, or for a hinged
// part its recorded owner. A hinged part has been unparented, so climbing from it would never
// reach that owner. Null means nothing on the way up is damageable.
entt::entity Damage::FindDamageable(const Scene& scene, entt::entity entity) const {
    const Registry& registry = scene.registry;
    if (!registry.valid(entity)) return entt::null;
    if (const DamagePart* part = registry.try_get<DamagePart>(entity);
        part && part->hinged && !part->lost && registry.valid(part->owner))
        return part->owner;
    entt::entity at = entity;
    // Level 0 is the entity itself, so up to kMaxRootDepth ancestors are tried. The bound also
    // ends the climb if the parents ever form a loop.
    for (int level = 0; level <= kMaxRootDepth && registry.valid(at); ++level) {
        if (registry.all_of<Damageable>(at)) return at;
        const Parent* parent = registry.try_get<Parent>(at);
        if (!parent) break;
        at = parent->parent;
    }
    return entt::null;
}

void Damage::Update(Scene&, PhysicsWorld*, DamageEvents*, const std::vector<ImpactEvent>&, float) {}

void Damage::ApplyHit(Scene&, PhysicsWorld*, DamageEvents*, entt::entity, const glm::vec3&, float, float, float) {}

bool Damage::DetachPart(Scene&, PhysicsWorld*, DamageEvents*, entt::entity, const glm::vec3&, float, float) {
    return false;
}

// Takes the object or anything FindDamageable can lead back to it, and mends the whole object
// rather than just the entity named.
void Damage::Repair(Scene& scene, PhysicsWorld*, entt::entity entity) {
    const entt::entity root = FindDamageable(scene, entity);
    if (root == entt::null) return;
    Damageable& d = scene.registry.get<Damageable>(root);
    d.dents.clear();
    d.health = 1.0f;
    // Parts are matched by recorded owner, not by hierarchy, so one hanging on its hinge is
    // reached too. Lost parts keep their damage.
    scene.registry.view<DamagePart>().each([&](entt::entity, DamagePart& part) {
        if (part.owner == root && !part.lost) part.damage_taken = 0.0f;
    });
}

} // namespace kx

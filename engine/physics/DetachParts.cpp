// Detachable parts: hung on a hinge first when they have one, then knocked off as loose bodies
// that fade after their lifetime; a lost wheel rebuilds its vehicle.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "physics/Damage.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// How far up from a wheel its vehicle is looked for (the wheel and 7 ancestors).
constexpr int kWheelSearch = 8;
constexpr float kPartDensity = 400.0f;  // kg/m³

// Unit vector from the hit point toward the part. Within a millimetre there is no usable
// direction, and normalizing a zero vector would give NaN, so the push goes straight up.
glm::vec3 PushDirection(const glm::vec3& pos, const glm::vec3& point) {
    const glm::vec3 d = pos - point;
    return glm::length(d) > 0.001f ? glm::normalize(d) : glm::vec3(0.0f, 1.0f, 0.0f);
}

} // namespace

// The damage already taken isn't touched, so new settings on a battered part don't mend it.
void Damage::MakeDetachable(Scene& scene, entt::entity entity, const DetachableSettings& settings) {
    if (!scene.registry.valid(entity)) return;
    DamagePart& part = scene.registry.get_or_emplace<DamagePart>(entity);
    // A part already swinging on its hinge or gone keeps its state.
    if (part.hinged || part.lost) return;
    part.strength = settings.strength;
    part.hinge = settings.hinge;
    part.hinge_strength = settings.hinge_strength;
    part.lifetime = settings.lifetime;
}

// Box around all the part's meshes, in their own space without the entity's scale. On false min
// and max are left alone, which lets GiveOwnBody fill in a default beforehand.
bool Damage::PartBounds(const Scene& scene, entt::entity entity, glm::vec3& min, glm::vec3& max) {
    const MeshRenderer* renderer = scene.registry.valid(entity) ? scene.registry.try_get<MeshRenderer>(entity) : nullptr;
    if (!renderer) return false;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const MeshPart& part : renderer->parts) {
        if (!part.mesh) continue;
        lo = glm::min(lo, part.mesh->bounds_min);
        hi = glm::max(hi, part.mesh->bounds_max);
    }
    // With no mesh found the box is still inside out (1e30 to -1e30), so this comparison fails.
    if (!(lo.x <= hi.x)) return false;
    min = lo;
    max = hi;
    return true;
}

// A call without force hangs a hinged kind of part on its owner; a further call, or one with
// force, knocks it off. False means the entity is invalid or the part was already lost.
bool Damage::DetachPart(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity part,
                        const glm::vec3& point, float force, float time) {
    if (!scene.registry.valid(part)) return false;
    if (scene.registry.get_or_emplace<DamagePart>(part).lost) return false;
    const DamagePart& record = scene.registry.get<DamagePart>(part);
    // The owner must be settled before GiveOwnBody unparents the part, as the root could not be
    // found from it afterwards.
    const entt::entity owner = scene.registry.valid(record.owner) ? record.owner : RootOf(scene, part);
    const glm::vec3 owner_velocity = ReleaseFromOwner(scene, physics, part, owner);
    // Has to come before GiveOwnBody: the search for the vehicle climbs the parents that
    // unparenting cuts.
    DropWheel(scene, physics, part);
    if (!scene.registry.get<DamagePart>(part).hinged) GiveOwnBody(scene, physics, part);
    const DamagePart& now = scene.registry.get<DamagePart>(part);
    // A hinge needs the owner's body to hang from. Without one the part is knocked off even at
    // zero force.
    if (now.hinge && !now.hinged && force <= 0.0f && owner != entt::null && physics && physics->HasBody(owner)) {
        HangOnHinge(scene, physics, part, owner, point, owner_velocity);
        return true;
    }
    KnockOff(scene, physics, events, part, owner, point, force, owner_velocity, time);
    return true;
}

// The owner's dents stop bending the part; the owner's velocity, which the part keeps.
glm::vec3 Damage::ReleaseFromOwner(Scene& scene, PhysicsWorld* physics, entt::entity part, entt::entity owner) {
    if (owner == entt::null) return glm::vec3(0.0f);
    if (Damageable* d = scene.registry.try_get<Damageable>(owner))
        d->meshes.erase(std::remove_if(d->meshes.begin(), d->meshes.end(),
                                       [&](const DentedMesh& m) { return m.entity == part; }),
                        d->meshes.end());
    // From here on the record is the link back to the object: FindDamageable, Repair and
    // CheckHinges use it once the part has no parent.
    scene.registry.get<DamagePart>(part).owner = owner;
    return physics && physics->HasBody(owner) ? physics->GetVelocity(owner) : glm::vec3(0.0f);
}

void Damage::DropWheel(Scene& scene, PhysicsWorld* physics, entt::entity part) {
    if (!scene.registry.all_of<Wheel>(part)) return;
    // Removed before the rebuild, so the vehicle is rebuilt from a scene where this is no longer a
    // wheel.
    scene.registry.remove<Wheel>(part);
    entt::entity at = part;
    for (int level = 0; level < kWheelSearch && scene.registry.valid(at); ++level) {
        if (scene.registry.all_of<Vehicle>(at)) {
            if (physics) physics->RebuildVehicle(scene, at);
            return;
        }
        const Parent* parent = scene.registry.try_get<Parent>(at);
        if (!parent) return;
        at = parent->parent;
    }
}

void Damage::GiveOwnBody(Scene& scene, PhysicsWorld* physics, entt::entity part) {
    if (physics && physics->HasBody(part)) physics->RemoveBody(part);
    scene.Unparent(part);
    // Stands in when the part has no mesh bounds: a box 0.6 on a side before scaling.
    glm::vec3 lo(-0.3f), hi(0.3f);
    PartBounds(scene, part, lo, hi);
    // The scale is read from the X axis alone and used for all three sides, so it is exact for
    // uniformly scaled parts.
    const float s = glm::length(glm::vec3(scene.WorldMatrix(part)[0]));
    const glm::vec3 size = glm::max(hi - lo, glm::vec3(0.02f)) * s;
    PhysicsBody body;
    body.motion = BodyMotion::Dynamic;
    body.shape = BodyShape::Convex;
    // Mass comes from the box, not the mesh's true volume: 1.2 x 0.8 x 0.1 m gives 0.096 m³, so
    // 38.4 kg. A 0.1 m cube would be 0.4 kg and is raised to 3; anything above 0.375 m³ stays at
    // 150.
    body.mass = std::clamp(size.x * size.y * size.z * kPartDensity, 3.0f, 150.0f);
    body.friction = 0.7f;
    body.restitution = 0.1f;
    body.grabbable = true;
    body.shrink = true;
    scene.registry.emplace_or_replace<PhysicsBody>(part, body);
    scene.UpdateWorldTransforms();
    if (physics) physics->EnsureBody(scene, part);
}

// Joins part and owner at the part's origin, turning about the part's own Y axis. Expects the part
// to have its body and the owner to be valid.
void Damage::HangOnHinge(Scene& scene, PhysicsWorld* physics, entt::entity part, entt::entity owner,
                         const glm::vec3& point, const glm::vec3& owner_velocity) {
    const glm::mat4 world = scene.WorldMatrix(part);
    const glm::vec3 pos(world[3]);
    const glm::vec3 axis = glm::normalize(glm::vec3(world[1]));
    // Any vector not parallel to the axis will do for the cross product. For an upright axis (0,
    // 1, 0) X is taken, giving normal (0, 0, -1) and up (-1, 0, 0); world up would give a zero
    // cross product and NaN.
    const glm::vec3 help = std::fabs(axis.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 normal = glm::normalize(glm::cross(axis, help));
    Joint joint;
    joint.kind = JointKind::Hinge;
    joint.a = NameOf(scene, part);
    joint.b = NameOf(scene, owner);
    joint.body_a = part;
    joint.body_b = owner;
    joint.frame_from_node = false;
    joint.pivot = pos;
    joint.axis = axis;
    joint.normal = normal;
    joint.up = glm::cross(axis, normal);
    joint.has_ang_limits = true;
    joint.ang_min = -110.0f;
    joint.ang_max = 110.0f;
    const std::string name = joint.a + " hinge";
    DamagePart& record = scene.registry.get<DamagePart>(part);
    joint.break_force = record.hinge_strength;
    Transform at;
    at.position = pos;
    // The joint sits on an entity of its own; the part's record keeps that entity so KnockOff can
    // break the joint and CheckHinges can watch it.
    const entt::entity carrier = scene.CreateEntity(name, at);
    scene.registry.emplace<Joint>(carrier, std::move(joint));
    DamagePart& after = scene.registry.get<DamagePart>(part);
    after.hinge_joint = carrier;
    // With this set, the next DetachPart keeps the body made for the part and goes on to KnockOff.
    after.hinged = true;
    // The owner's velocity is added so that a part of a moving object swings relative to it
    // instead of being left behind.
    if (physics) physics->SetVelocity(part, 2.0f * PushDirection(pos, point) + owner_velocity);
}

void Damage::KnockOff(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity part,
                      entt::entity owner, const glm::vec3& point, float force, const glm::vec3& owner_velocity,
                      float time) {
    DamagePart& record = scene.registry.get<DamagePart>(part);
    if (record.hinged && scene.registry.valid(record.hinge_joint) && physics)
        physics->BreakJoint(scene, record.hinge_joint, true);
    const glm::vec3 pos(scene.WorldMatrix(part)[3]);
    const PhysicsBody* body = scene.registry.try_get<PhysicsBody>(part);
    const float mass = body ? body->mass : 20.0f;
    // Heavier parts leave more slowly: force 1000 on 20 kg gives 7.5 m/s, force 2000 would give 15
    // and is held to 12. Zero force still gives 1 m/s.
    const float speed = std::clamp(force / std::max(1.0f, mass) * 0.15f, 1.0f, 12.0f);
    if (physics)
        physics->SetVelocity(part, speed * PushDirection(pos, point) + owner_velocity + glm::vec3(0.0f, 1.5f, 0.0f));
    PartGone(scene, events, part, owner, time);
}

// The part is lost: it fades after its lifetime, and its object counts it and tells its script.
void Damage::PartGone(Scene& scene, DamageEvents* events, entt::entity part, entt::entity owner, float time) {
    DamagePart& record = scene.registry.get<DamagePart>(part);
    // Final for the part: DetachPart refuses it and CheckHinges passes over it, so a loss is
    // counted once.
    record.lost = true;
    // A lifetime of zero or less adds no despawn time here. Otherwise, lost at 30 with a lifetime
    // of 8, the part is due to go at 38.
    if (record.lifetime > 0.0f) {
        BreakablePiece loose;
        loose.despawn_time = time + record.lifetime;
        loose.break_time = time;
        scene.registry.emplace_or_replace<BreakablePiece>(part, loose);
    }
    if (owner == entt::null || !scene.registry.all_of<Damageable>(owner)) return;
    ++scene.registry.get<Damageable>(owner).parts_lost;
    if (events) events->PartLost(owner, {{"part", NameOf(scene, part)}});
}

// Catches hinges that gave way without KnockOff, and reports their parts as lost.
void Damage::CheckHinges(Scene& scene, DamageEvents* events, float time) {
    // Gathered first and handled afterwards, because PartGone adds components and raises events,
    // which shouldn't happen while the view is being walked.
    std::vector<entt::entity> broke;
    for (const entt::entity e : scene.registry.view<DamagePart>()) {
        const DamagePart& part = scene.registry.get<DamagePart>(e);
        if (!part.hinged || part.lost) continue;
        const Joint* joint = scene.registry.valid(part.hinge_joint) ? scene.registry.try_get<Joint>(part.hinge_joint)
                                                                    : nullptr;
        // A joint whose entity or component has disappeared counts as broken too.
        if (!joint || joint->broken) broke.push_back(e);
    }
    for (const entt::entity e : broke) {
        const entt::entity owner = scene.registry.get<DamagePart>(e).owner;
        // The owner may have been destroyed while the part still hung. PartGone is then given
        // null, since asking the registry for components of an invalid entity isn't allowed.
        const bool counted = scene.registry.valid(owner) && scene.registry.all_of<Damageable>(owner);
        PartGone(scene, events, e, counted ? owner : entt::null, time);
        if (counted && IsAuthority(scene, owner))
            PublishState(scene, owner, {{"parts", {{NameOf(scene, e), "lost"}}}});
    }
}

} // namespace kx

#pragma once
// Dents and detachable parts: damageable objects (a car's body) dent where they are hit, lose
// health and their detachable parts (doors, bumpers, wheels), and in a multiplayer game the host
// shares what changed with every player.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "physics/DamageNet.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct ImpactEvent;

// What the damage model tells the game's scripts; the script host answers it.
class DamageEvents {
public:
    virtual ~DamageEvents() = default;
    // A damageable object took a hit (on_damage): its state after the hit.
    virtual void Damaged(entt::entity object, const nlohmann::json& state) = 0;
    // One of the object's detachable parts came off (on_part_lost, fired on the object): which.
    virtual void PartLost(entt::entity object, const nlohmann::json& info) = 0;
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
    bool hinge = false;
    float hinge_strength = 250.0f;
    float lifetime = 0.0f;
};

// The damage system: the hits, the dents and their meshes, the detachable parts, the frame's
// damage pass and the sharing of damage between the players.
struct Damage {
    // How far up a part's ancestors a damageable root is looked for (the entity and 15 more).
    static constexpr int kMaxRootDepth = 16;
    // The most dents a locally applied hit leaves on an object.
    static constexpr std::size_t kMaxDents = 64;
    // The mass of an object without a body of its own, kg.
    static constexpr float kMassWithoutBody = 800.0f;

    // ---- objects and their dents

    // Adds the entity's kx::Damageable when it has none and sets the four settings.
    void MakeDamageable(Scene& scene, entt::entity entity, const DamageableSettings& settings);
    // The damageable object a hit on the entity damages: a hinged part's owner while that is
    // valid; else the entity or its nearest ancestor (at most 15 levels up) with a
    // kx::Damageable; else null.
    entt::entity RootOf(const Scene& scene, entt::entity entity) const;
    // The mass of the entity's dynamic kx::PhysicsBody when above 0, else 800 (no body, or a
    // static or kinematic one, whose mass isn't the object's).
    static float MassOf(const Scene& scene, entt::entity entity);
    static std::string NameOf(const Scene& scene, entt::entity entity);
    // A hit at a world point: applied here when this machine is the object's authority (and the
    // change shared), else sent to the host. A radius of 0 or less follows from the strength.
    void ApplyHit(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity entity,
                  const glm::vec3& point, float strength, float radius, float time);
    // Applies a hit to the object on this machine; `result` becomes the delta of what changed
    // ("dents", "parts" and, when anything gave way, "health").
    void HitObject(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                   const glm::vec3& point, float strength, float radius, float time, nlohmann::json& result);
    // Makes the object's private, deformable mesh copies, once.
    void PrepareMeshes(Scene& scene, entt::entity object);
    // Bends every mesh copy of the object from its rest vertices by all its dents.
    void ApplyDents(Scene& scene, entt::entity object);
    // The damage level from health and dents, and a vehicle's power, steering pull and wobble.
    void UpdateLevel(Scene& scene, entt::entity object);
    // Mends the entity's object: dents cleared, health 1, the damage taken of its parts that are
    // not lost set to 0. Lost parts stay lost.
    void Repair(Scene& scene, PhysicsWorld* physics, entt::entity entity);

    // ---- detachable parts

    // Adds the entity's kx::DamagePart when it has none and sets its fields, unless the part
    // is already hinged or lost.
    void MakeDetachable(Scene& scene, entt::entity entity, const DetachableSettings& settings);
    // The box of the entity's own meshes in its local space; false (the corners untouched)
    // without meshes.
    static bool PartBounds(const Scene& scene, entt::entity entity, glm::vec3& min, glm::vec3& max);
    // Hangs the part on its hinge (a force of 0 or less asks for it) or knocks it off from a
    // world point; true when either happened.
    bool DetachPart(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity part,
                    const glm::vec3& point, float force, float time);

    // ---- the frame's pass and the network

    // The frame's damage pass: set-up from custom properties, a joining client's shared states,
    // the host's requests, the body contacts as hits, and the hinges that broke.
    void Update(Scene& scene, PhysicsWorld* physics, DamageEvents* events, const std::vector<ImpactEvent>& contacts,
                float time);
    // Whether this machine applies hits to the object: offline, for an object that isn't
    // replicated, and on the host.
    bool IsAuthority(const Scene& scene, entt::entity object) const;
    // On the host, for a replicated object: the delta as an object event, then the object's
    // full damage state for players who join later.
    void PublishState(Scene& scene, entt::entity object, const nlohmann::json& delta);
    // The delta of a hit as the other players get it: each dent as the object now keeps it.
    static nlohmann::json DeltaToShare(const Scene& scene, entt::entity object, const nlohmann::json& result);
    // Applies a delta or a stored damage state that the host sent.
    void ApplyNetState(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity entity,
                       const nlohmann::json& value, float time);

    DamageNetwork* network = nullptr;          // absent in a game without a network
    std::uint64_t last_props_count = ~std::uint64_t(0);
    bool joined = false;

private:
    void HitParts(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                  const glm::vec3& point, float strength, float time, nlohmann::json& parts, bool& gave_way);
    void MakeDent(Scene& scene, entt::entity object, const glm::vec3& point, float excess, float radius,
                  nlohmann::json& dents);
    glm::vec3 MeshCentre(const Scene& scene, entt::entity object) const;
    void FireDamaged(Scene& scene, DamageEvents* events, entt::entity object, float impulse, const glm::vec3* point);
    // The steps of a detach.
    glm::vec3 ReleaseFromOwner(Scene& scene, PhysicsWorld* physics, entt::entity part, entt::entity owner);
    void DropWheel(Scene& scene, PhysicsWorld* physics, entt::entity part);
    void GiveOwnBody(Scene& scene, PhysicsWorld* physics, entt::entity part);
    void HangOnHinge(Scene& scene, PhysicsWorld* physics, entt::entity part, entt::entity owner,
                     const glm::vec3& point, const glm::vec3& owner_velocity);
    void KnockOff(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity part, entt::entity owner,
                  const glm::vec3& point, float force, const glm::vec3& owner_velocity, float time);
    void PartGone(Scene& scene, DamageEvents* events, entt::entity part, entt::entity owner, float time);
    // The steps of the frame's pass.
    void SetUpFromProperties(Scene& scene);
    void JoinSharedStates(Scene& scene, PhysicsWorld* physics, DamageEvents* events, float time);
    void ApplyRequests(Scene& scene, PhysicsWorld* physics, DamageEvents* events, float time);
    void ContactsToHits(Scene& scene, PhysicsWorld* physics, DamageEvents* events,
                        const std::vector<ImpactEvent>& contacts, float time);
    void CheckHinges(Scene& scene, DamageEvents* events, float time);
    bool ApplyNetDents(Scene& scene, entt::entity object, const nlohmann::json& dents);
    void ApplyNetParts(Scene& scene, PhysicsWorld* physics, DamageEvents* events, entt::entity object,
                       const nlohmann::json& parts, float time);

    std::unordered_set<entt::entity> warned_properties_;
};

} // namespace kx

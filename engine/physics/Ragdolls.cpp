// Limp characters: going limp, the per-frame pose from the bodies, the limit on simulated
// ragdolls, getting up, and the replicas of other players' ragdolls.
#include "physics/Ragdolls.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/Rotations.h"
#include "physics/PhysicsImpl.h"
#include "physics/RagdollImpl.h"
#include "scene/AnimationClip.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Characters.h"

namespace kx {

RagdollSimulation::RagdollSimulation() = default;
RagdollSimulation::~RagdollSimulation() = default;

glm::quat RagdollSlerp(glm::quat a, glm::quat b, float t) { return SlerpShorterNormalised(a, b, t); }

namespace {

// Guards what comes in from callers: one infinite or NaN component is enough to refuse the whole
// vector.
bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsPartOf(const RagdollInstance& instance, entt::entity e) {
    return std::find(instance.part_entities.begin(), instance.part_entities.end(), e) != instance.part_entities.end();
}

// An armature that is null or already destroyed counts as the identity, so the root bones' local
// transforms are then world transforms.
glm::mat4 ArmatureWorld(const Scene& scene, const RagdollInstance& instance) {
    return instance.armature != entt::null && scene.registry.valid(instance.armature)
               ? scene.WorldMatrix(instance.armature)
               : glm::mat4(1.0f);
}

glm::mat4 PoseMatrix(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale) {
    Transform t;
    t.position = position;
    t.rotation = rotation;
    t.scale = scale;
    return t.Matrix();
}

// The bodies going limp switched off come back on.
void GiveBackBodies(Scene& scene, PhysicsWorld* world, const RagdollInstance& instance) {
    if (!world) return;
    // A body's entity may have been destroyed while the character lay limp, so each one is checked
    // before it is switched on.
    for (entt::entity body : instance.disabled_bodies)
        if (scene.registry.valid(body)) world->SetBodyEnabled(body, true);
}

// The tags of going limp come off the owner and everything below it.
void RemoveRagdolledTags(Scene& scene, entt::entity owner) {
    Registry& reg = scene.registry;
    if (!reg.valid(owner)) return;
    // The hierarchy is read afresh rather than kept from the fall, since children may have come or
    // gone in between. The walk covers the whole subtree because nested NavAgent entities were
    // tagged as well as the owner, and most entities it visits may carry no tag at all.
    const auto children = BuildChildrenMap(scene);
    std::vector<entt::entity> stack{owner};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        reg.remove<Ragdolled>(e);
        if (const auto it = children.find(e); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
}

// Any bone counts here, not just those that carry a part. Tick asks this before anything else
// because DriveBones and BlendGetUp fetch each bone's Transform without checking it. The armature
// isn't tested, as ArmatureWorld copes without one.
bool InstanceDead(const Registry& reg, const RagdollInstance& instance) {
    if (!reg.valid(instance.owner) || !reg.valid(instance.limp_entity)) return true;
    return std::any_of(instance.bones.begin(), instance.bones.end(), [&](entt::entity b) { return !reg.valid(b); });
}


// The skeleton of `e` or of its nearest ancestor that has one; `e` becomes that entity, or the
// armature's parent when the armature was found (unless that parent is a streamed cell's root).
bool SkeletonAtOrAbove(const Scene& scene, entt::entity& e, RagdollSkeleton& skeleton) {
    if (FindSkeleton(scene, e, skeleton)) return true;
    bool found = false;
    // The bound of 64 steps ends the climb even if the parent links form a loop. When the climb
    // runs out of parents, `e` is left null, so a caller must not go on using it after false.
    for (int i = 0; i < 64 && !found; ++i) {
        e = scene.ParentOf(e);
        if (e == entt::null) return false;
        found = FindSkeleton(scene, e, skeleton);
    }
    if (!found) return false;
    // Moving up to the parent makes the character's root the thing that is moved and tagged. A
    // cell's root is excepted because DriveBones moves the owner with the fall, which would drag
    // along everything else in the cell.
    if (e == skeleton.armature) {
        const entt::entity up = scene.ParentOf(e);
        if (up != entt::null && !scene.registry.all_of<StreamCellRoot>(up)) {
            e = up;
            skeleton.owner = up;
        }
    }
    return true;
}

// Each part's bone by name (the first joint of a name counts); false, with a warning, for a
// part whose bone the skeleton lacks.
bool FindPartBones(const Registry& reg, const RagdollSkeleton& skeleton, const RagdollDef& def, RagdollInstance& in) {
    std::unordered_map<std::string, entt::entity> by_name;
    for (entt::entity j : skeleton.joints)
        if (const auto* name = reg.valid(j) ? reg.try_get<NameComponent>(j) : nullptr) by_name.emplace(name->name, j);
    // Bones are appended in the definition's order, so index k means the same part in
    // `part_entities`, `definition->parts`, the pose arrays and the ragdoll's `bodies`. The rest
    // of the code relies on this.
    for (const RagdollDef::Part& p : def.parts) {
        const auto it = by_name.find(p.bone);
        if (it == by_name.end()) {
            Log(LogLevel::Warn, "Ragdoll: no bone '%s' in this skeleton", p.bone.c_str());
            return false;
        }
        in.part_entities.push_back(it->second);
    }
    return true;
}

// Every bone, parents before children, with its local transform and the part it carries, and
// each part's pose now; false when a part's bone isn't among them.
bool OrderBones(const Scene& scene, const RagdollSkeleton& skeleton,
                const std::unordered_map<entt::entity, std::vector<entt::entity>>& children, RagdollInstance& in) {
    const Registry& reg = scene.registry;
    // Breadth-first queue of an entity and its parent's index in `in.bones`, -1 at the top. A hip
    // under the armature becomes bone 0 with parent -1, and a spine under it gets parent 0.
    // Parents thus come before children, which lets the later passes compute world matrices in one
    // sweep.
    std::vector<std::pair<entt::entity, std::int32_t>> queue;
    if (skeleton.armature != entt::null) {
        if (const auto it = children.find(skeleton.armature); it != children.end())
            for (entt::entity c : it->second) queue.emplace_back(c, -1);
    } else {
        // Without an armature the walk starts at the joints that have no parent.
        for (entt::entity j : skeleton.joints)
            if (reg.valid(j) && scene.ParentOf(j) == entt::null) queue.emplace_back(j, -1);
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
        // Copied, not referenced: the pushes further down can reallocate the queue.
        const auto [b, parent] = queue[q];
        // Skipping an entity skips everything below it too, since its children are never queued. A
        // part's bone that hangs under a mesh is therefore not found, and the check below refuses
        // the ragdoll.
        if (!reg.valid(b) || !reg.all_of<Transform>(b) || reg.any_of<MeshRenderer, Skin>(b)) continue;
        // The same joint can be listed twice; a second entry would give the bone two indices.
        if (std::find(in.bones.begin(), in.bones.end(), b) != in.bones.end()) continue;
        const auto index = static_cast<std::int32_t>(in.bones.size());
        in.bones.push_back(b);
        in.bone_parents.push_back(parent);
        in.bone_locals.push_back(reg.get<Transform>(b));
        if (const auto it = children.find(b); it != children.end())
            for (entt::entity c : it->second) queue.emplace_back(c, index);
    }
    // -1 marks a bone without a body. Such a bone keeps its local transform from the fall and
    // rides along with its parent.
    in.bone_parts.assign(in.bones.size(), -1);
    for (std::size_t k = 0; k < in.part_entities.size(); ++k) {
        const auto it = std::find(in.bones.begin(), in.bones.end(), in.part_entities[k]);
        if (it == in.bones.end()) return false;
        in.bone_parts[static_cast<std::size_t>(it - in.bones.begin())] = static_cast<std::int32_t>(k);
    }
    for (entt::entity part : in.part_entities) {
        // Prefers the world matrix already stored on the entity and works it out through the
        // hierarchy when there is none.
        const auto* world = reg.try_get<WorldTransform>(part);
        in.limp_poses.push_back(MatrixPose(world ? world->world : scene.WorldMatrix(part)));
    }
    in.bone_worlds.assign(in.bones.size(), glm::mat4(1.0f));
    return true;
}

// The character's own bodies go off (hitboxes stay); its agents leave navigation alone.
void SwitchOffOwnBodies(Scene& scene, PhysicsWorld& physics,
                        const std::unordered_map<entt::entity, std::vector<entt::entity>>& children,
                        RagdollInstance& in) {
    Registry& reg = scene.registry;
    std::vector<entt::entity> stack{in.owner};
    while (!stack.empty()) {
        const entt::entity at = stack.back();
        stack.pop_back();
        // Bodies marked `on_bone` are the hitboxes and are left alone. Those switched off are
        // remembered in `disabled_bodies`, the list GiveBackBodies works from when the character
        // gets up.
        if (const auto* body = reg.try_get<PhysicsBody>(at); body && !body->on_bone && physics.HasBody(at)) {
            physics.SetBodyEnabled(at, false);
            in.disabled_bodies.push_back(at);
        }
        if (reg.all_of<NavAgent>(at)) reg.emplace_or_replace<Ragdolled>(at);
        if (const auto it = children.find(at); it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
}

} // namespace

// ---- the system and its hooks

Ragdolls::Ragdolls() : impl(std::make_unique<Impl>()) {}

// Both hooks capture `this`, so they are emptied before anything is torn down. The world pointer
// is dropped last, after Clear has taken the bodies out.
Ragdolls::~Ragdolls() {
    if (impl->world) {
        impl->world->reset_hook = nullptr;
        impl->world->SetRagdollBodyLookup(nullptr);
    }
    Clear();
    impl->world = nullptr;
}

// The world is borrowed, not owned. The callbacks installed here point back at this object and
// stay valid only as long as it lives at the same address.
void Ragdolls::Attach(PhysicsWorld& world) {
    impl->world = &world;
    // Should the world go first after all (its destructor empties the hook before calling it),
    // the ragdolls forget the world too.
    world.reset_hook = [this] {
        Clear();
        // An ordinary reset finds the hook still installed and keeps the pointer, so new ragdolls
        // can be made afterwards.
        if (impl->world && !impl->world->reset_hook) impl->world = nullptr;
    };
    world.SetRagdollBodyLookup([this](entt::entity e) { return PartBody(e).value_or(kNoBody); });
}

// Events not yet taken are dropped as well, so nobody is told about entities of the scene that
// went away.
void Ragdolls::Clear() {
    for (auto& instance : impl->instances) impl->RemoveBodies(*instance);
    impl->instances.clear();
    impl->got_up.clear();
    impl->get_up_events.clear();
}

// Two passes, so that an entity which is one character's root and also another's part resolves to
// the character it is the root of. A bone without a part, such as a finger the definition leaves
// out, finds nothing. The pointer stays good while other instances are added, but not once its own
// is erased.
RagdollInstance* Ragdolls::Impl::Find(entt::entity e) const {
    if (e == entt::null) return nullptr;
    for (const auto& i : instances)
        if (i->limp_entity == e || i->owner == e || i->armature == e) return i.get();
    for (const auto& i : instances)
        if (IsPartOf(*i, e)) return i.get();
    return nullptr;
}

// There is no body while the ragdoll is pending, frozen or a replica, as `ragdoll` is then empty.
// The owner, the armature and the limp entity match no part and get body 0, the root's.
std::optional<std::uint32_t> Ragdolls::PartBody(entt::entity e) const {
    const RagdollInstance* instance = impl->Find(e);
    if (!instance || !instance->ragdoll || instance->ragdoll->bodies.empty()) return std::nullopt;
    for (std::size_t k = 0; k < instance->part_entities.size(); ++k)
        if (instance->part_entities[k] == e) return instance->ragdoll->bodies[k];
    return instance->ragdoll->bodies[0];
}

// ---- going limp

bool Ragdolls::GoLimp(Scene& scene, PhysicsWorld& physics, entt::entity e, const LimpOptions& options) {
    Registry& reg = scene.registry;
    if (!reg.valid(e)) return false;
    if (RagdollInstance* existing = impl->Find(e)) {
        if (existing->state == kRagdollLimp) {
            // A zero impulse is not passed on at all, so asking again for a character to go limp
            // leaves the one lying there undisturbed.
            if (options.impulse != glm::vec3(0.0f))
                AddImpulse(e, options.impulse, options.has_point ? std::optional(options.point) : std::nullopt);
            return true;
        }
        // Getting up: the character's own bodies come back and it falls afresh.
        GiveBackBodies(scene, &physics, *existing);
        // `e` may have been one of the bones, so the character itself is taken, and it is read
        // before the erase below destroys `existing`. The tags can stay, since the new fall sets
        // them again.
        e = existing->limp_entity;
        std::erase_if(impl->instances, [&](const auto& i) { return i.get() == existing; });
        if (!reg.valid(e)) return false;
    }

    RagdollSkeleton skeleton;
    if (!SkeletonAtOrAbove(scene, e, skeleton)) return false;
    // The climb may have ended at a character that already has a ragdoll, for instance when `e`
    // was a bone without a part. A second instance for the same character is never made.
    if (const RagdollInstance* now = impl->Find(e)) return now->state == kRagdollLimp;

    auto def = GetRagdollDef(scene, skeleton, options.mass);
    if (!def) return false;

    // The instance stays local until every check has passed, so an early return leaves the scene
    // as it was. No bodies are made here: that happens in Tick while `pending` is set.
    auto instance = std::make_unique<RagdollInstance>();
    RagdollInstance& in = *instance;
    in.limp_entity = e;
    in.owner = skeleton.owner;
    in.armature = skeleton.armature;
    in.definition = def;
    in.options = options;
    // What reaches a body must be a number: one NaN spreads through the solver.
    if (!Finite(in.options.impulse)) in.options.impulse = glm::vec3(0.0f);
    // Dropping the flag is enough, because the point counts only with it; the impulse itself still
    // applies.
    if (!Finite(in.options.point)) in.options.has_point = false;
    if (!Finite(in.options.velocity)) in.options.velocity = glm::vec3(0.0f);

    // Must come before OrderBones, which links the bones to the `part_entities` filled here.
    if (!FindPartBones(reg, skeleton, *def, in)) return false;
    const auto children = BuildChildrenMap(scene);
    if (!OrderBones(scene, skeleton, children, in)) return false;
    // The first step that changes the scene, placed after the last one that can fail. Otherwise a
    // refused ragdoll would leave the character with its bodies off.
    SwitchOffOwnBodies(scene, physics, children, in);
    // The owner gets the tag whether or not it is a NavAgent.
    reg.emplace_or_replace<Ragdolled>(in.owner);
    impl->instances.push_back(std::move(instance));
    return true;
}

bool Ragdolls::AddImpulse(entt::entity e, const glm::vec3& impulse_in, const std::optional<glm::vec3>& point_in) {
    RagdollInstance* in = impl->Find(e);
    if (!in || in->state != kRagdollLimp) return false;
    // A non-finite impulse becomes zero and a non-finite point counts as none given; the call goes
    // on with what is left.
    const glm::vec3 impulse = Finite(impulse_in) ? impulse_in : glm::vec3(0.0f);
    const std::optional<glm::vec3> point = point_in && Finite(*point_in) ? point_in : std::nullopt;
    // Set when `e` is itself a part's bone, so a hit on a limb goes to that limb. It stays -1 when
    // the character as a whole was named.
    std::int32_t part = -1;
    for (std::size_t k = 0; k < in->part_entities.size(); ++k)
        if (in->part_entities[k] == e) part = static_cast<std::int32_t>(k);
    // No bodies exist yet, so the push is stored for when they are built. Impulses add up, while
    // the latest point and the latest named bone replace earlier ones: (0, 0, 5) then (0, 0, 3)
    // gives (0, 0, 8).
    if (in->pending) {
        in->options.impulse += impulse;
        if (point) {
            in->options.has_point = true;
            in->options.point = *point;
        }
        if (part >= 0) in->options.bone = in->definition->parts[static_cast<std::size_t>(part)].bone;
        return true;
    }
    // Frozen ragdolls and replicas have no bodies to push.
    if (!in->ragdoll || !impl->world) return false;
    // With a point but no named part, the part whose position lies nearest takes the push. On
    // equal distances the lower index wins.
    if (part < 0 && point) {
        float best = 1e30f;
        for (std::size_t k = 0; k < in->current_positions.size(); ++k) {
            const float d = glm::length(in->current_positions[k] - *point);
            if (d < best) {
                best = d;
                part = static_cast<std::int32_t>(k);
            }
        }
    }
    PushRagdoll(*impl->world, *in, part, impulse, point);
    return true;
}

bool Ragdolls::Remove(entt::entity e) {
    RagdollInstance* in = impl->Find(e);
    if (!in) return false;
    impl->RemoveBodies(*in);
    std::erase_if(impl->instances, [&](const auto& i) { return i.get() == in; });
    return true;
}

std::int32_t Ragdolls::State(entt::entity e) const {
    const RagdollInstance* in = impl->Find(e);
    return in ? in->state : kRagdollNone;
}

bool Ragdolls::IsSettled(entt::entity e) const {
    const RagdollInstance* in = impl->Find(e);
    // Any rest time above zero will do. It is zeroed while the bodies are awake, but FollowBodies
    // and FreezeOverLimit also set it by hand for ragdolls that never came to rest.
    return in && in->state == kRagdollLimp && !in->pending && in->time_at_rest > 0.0f;
}

bool Ragdolls::IsFaceUp(entt::entity e) const {
    const RagdollInstance* in = impl->Find(e);
    if (!in || in->pending || in->current_rotations.empty()) return false;
    // `forward_in_root` is the character's front as seen from the root body. Turned by that body's
    // present rotation, it points above the horizon exactly when y is positive; lying precisely on
    // the side counts as face down.
    return (in->current_rotations[0] * in->forward_in_root).y > 0.0f;
}

entt::entity Ragdolls::OwnerOf(entt::entity e) const {
    const RagdollInstance* in = impl->Find(e);
    return in ? in->limp_entity : entt::null;
}

// ---- the tick

namespace {

// The bones from the part poses (o: the blend between the last two reads).
void DriveBones(Scene& scene, RagdollInstance& in, float o) {
    Registry& reg = scene.registry;
    const std::size_t n = in.current_positions.size();
    std::vector<RagdollPose> poses(n);
    for (std::size_t k = 0; k < n; ++k) {
        // A blend of 0 gives the older read and 1 the newer: heights 1.0 and 0.8 with 0.25 give
        // 0.95.
        poses[k].position = glm::mix(in.previous_positions[k], in.current_positions[k], o);
        poses[k].rotation = RagdollSlerp(in.previous_rotations[k], in.current_rotations[k], o);
    }
    if (n == 0) return;
    // The owner follows the root body across the ground and keeps its own height, so the
    // character's position goes along with the fall. GetUp corrects the height later.
    glm::mat4 owner = scene.WorldMatrix(in.owner);
    owner[3].x = poses[0].position.x + in.owner_offset_x;
    owner[3].z = poses[0].position.z + in.owner_offset_z;
    scene.SetWorldMatrix(in.owner, owner);
    // Read after the owner has moved. An armature below the owner moves with it, and the bones
    // would be off by that movement if the older matrix were used.
    const glm::mat4 armature = ArmatureWorld(scene, in);
    // Share of the way into the ragdoll pose. With a blend of 0.1 s, 0.05 s after the fall gives
    // 0.5; a blend of zero or less takes the pose at once.
    const float t = in.options.blend > 0.0f ? std::min(1.0f, in.time_limp / in.options.blend) : 1.0f;
    for (std::size_t b = 0; b < in.bones.size(); ++b) {
        const glm::mat4& parent =
            in.bone_parents[b] < 0 ? armature : in.bone_worlds[static_cast<std::size_t>(in.bone_parents[b])];
        const Transform& local = in.bone_locals[b];
        glm::vec3 position = local.position;
        glm::quat rotation = local.rotation;
        if (const std::int32_t k = in.bone_parts[b]; k >= 0) {
            const RagdollPose& pose = poses[static_cast<std::size_t>(k)];
            // The bone's place within its body. Bodies sit along a segment, not at the joint, so
            // the body's pose alone would put the bone in the wrong spot.
            const RagdollPose& offset = in.bone_in_body[static_cast<std::size_t>(k)];
            const glm::mat4 world = PoseMatrix(pose.position + pose.rotation * offset.position,
                                               pose.rotation * offset.rotation, in.bone_scales[static_cast<std::size_t>(k)]);
            // The wanted world pose, expressed in the space of the parent as already posed in this
            // pass.
            const Transform target = Transform::FromMatrix(glm::inverse(parent) * world);
            rotation = target.rotation;
            // The root alone takes a position. The other bones keep their own offset from the
            // parent and just turn, so limbs don't stretch when the joints give a little. This is
            // also why NetPose can send a single position.
            if (k == 0) position = target.position;
        }
        Transform& written = reg.get<Transform>(in.bones[b]);
        // Blends from whatever the bone holds now, which may be this frame's animation, and closes
        // in on the ragdoll as t grows.
        if (t < 1.0f) {
            written.position = glm::mix(written.position, position, t);
            written.rotation = RagdollSlerp(written.rotation, rotation, t);
        } else {
            written.position = position;
            written.rotation = rotation;
        }
        written.scale = local.scale;
        // Built from what was really written, not from the target, so that children stay attached
        // to their parent during the blend.
        in.bone_worlds[b] = parent * written.Matrix();
    }
}

// A replica moves toward the last pose received.
void FollowNetwork(RagdollInstance& in, float dt) {
    in.previous_positions = in.current_positions;
    in.previous_rotations = in.current_rotations;
    // Exponential approach, so the speed doesn't depend on the frame rate: at 1/60 s, 1 - e^-0.2
    // covers about 18% of the gap, and two frames of 1/120 s cover the same.
    const float m = 1.0f - std::exp(-12.0f * dt);
    for (std::size_t k = 0; k < in.current_positions.size() && k < in.net_positions.size(); ++k) {
        in.current_positions[k] = glm::mix(in.current_positions[k], in.net_positions[k], m);
        in.current_rotations[k] = RagdollSlerp(in.current_rotations[k], in.net_rotations[k], m);
    }
    // A replica has no bodies to judge by, so its rest time runs only while the last message said
    // settled.
    in.time_at_rest = in.net_settled ? in.time_at_rest + dt : 0.0f;
}

// A ragdoll one of whose entities is gone: its bodies leave the world and, with a bone gone (a
// limb cut off), the character that lives on gets its own bodies and poses back, as at the end
// of a get-up.
void EndDeadRagdoll(Ragdolls::Impl& impl, Scene& scene, PhysicsWorld& physics, RagdollInstance& in) {
    impl.RemoveBodies(in);
    // With the owner gone there is no character left to give anything back to.
    if (scene.registry.valid(in.owner)) {
        GiveBackBodies(scene, &physics, in);
        RemoveRagdolledTags(scene, in.owner);
    }
}

// Blends the bones of a character getting up from the pose it fell in toward the clips' pose;
// true once the blend is through.
bool BlendGetUp(Scene& scene, RagdollInstance& in, float dt) {
    Registry& reg = scene.registry;
    in.get_up_time += dt;
    // GetUp keeps the blend time at 0.05 or more, so this never divides by zero.
    const float o = std::clamp(in.get_up_time / in.get_up_blend_time, 0.0f, 1.0f);
    // Eases in and out: a quarter of the way through, the weight is 0.0625 * 2.5, about 0.16.
    const float s = o * o * (3.0f - 2.0f * o);
    const glm::mat4 armature = ArmatureWorld(scene, in);
    for (std::size_t b = 0; b < in.bones.size(); ++b) {
        const glm::mat4& parent =
            in.bone_parents[b] < 0 ? armature : in.bone_worlds[static_cast<std::size_t>(in.bone_parents[b])];
        Transform& t = reg.get<Transform>(in.bones[b]);
        // The Transform must hold this frame's animation pose here, not the result of the last
        // blend, or the blend would feed on its own output. RestoreRestPoses sees to that for
        // bones no clip writes.
        t.position = s * t.position + (1.0f - s) * in.get_up_pose[b].position;
        t.rotation = RagdollSlerp(in.get_up_pose[b].rotation, t.rotation, s);
        in.bone_worlds[b] = parent * t.Matrix();
    }
    return o >= 1.0f;
}

// The character is up: its own bodies and poses come back and it is told to have got up.
void FinishGetUp(Ragdolls::Impl& impl, Scene& scene, PhysicsWorld& physics, RagdollInstance& in) {
    // Leaves the instance itself in place; Tick erases it straight after.
    GiveBackBodies(scene, &physics, in);
    RemoveRagdolledTags(scene, in.owner);
    impl.got_up.push_back(in.limp_entity);
}

// A simulated ragdoll's frame: the poses of a new physics step, the motors fading out over the
// active time, and the time it has lain still.
void FollowBodies(Ragdolls& ragdolls, Ragdolls::Impl& impl, PhysicsWorld& physics, RagdollInstance& in, float dt) {
    // Poses are read when the step count has changed. In a frame without a physics step the last
    // two reads stay, and the interpolation alpha moves between them.
    if (physics.StepCount() != in.step_stamp) {
        in.previous_positions = in.current_positions;
        in.previous_rotations = in.current_rotations;
        impl.ReadBodyPoses(in);
        in.step_stamp = physics.StepCount();
    }
    if (in.motors_on) {
        // With an active time of 1.2 s, 0.3 s after the fall leaves 75% of the strength. The floor
        // of 0.05 keeps an active time of zero from dividing by zero.
        const float fade = std::max(0.0f, 1.0f - in.time_limp / std::max(0.05f, in.options.active_time));
        SetRagdollMotorStrength(ragdolls, in, in.options.active * fade);
    }
    in.time_at_rest = RagdollAwake(physics, in) ? 0.0f : in.time_at_rest + dt;
    // After 12 seconds a ragdoll that still jitters counts as resting, so IsSettled can answer
    // true. The value doesn't build up while the bodies stay awake.
    if (in.time_limp > 12.0f && in.time_at_rest <= 0.0f) in.time_at_rest = dt;
}

// A ragdoll that has rested past its get-up time starts getting up (face up or down); true when
// it did, and the clips then pose its bones.
bool GetUpWhenRested(Ragdolls& ragdolls, Scene& scene, const RagdollInstance& in) {
    // A replica never decides for itself; it gets up when the "get_up" message arrives.
    const bool rested = !in.options.replica && in.options.get_up >= 0.0f && in.time_at_rest > in.options.get_up;
    if (!rested) return false;
    const std::string& clip = ragdolls.IsFaceUp(in.limp_entity) ? in.options.get_up_back : in.options.get_up_front;
    return ragdolls.GetUp(scene, in.limp_entity, clip, in.options.get_up_blend);
}

// A limp character's frame: built when pending, else following its bodies, resting frozen or
// following the network; true when it started getting up instead.
bool TickLimp(Ragdolls& ragdolls, Ragdolls::Impl& impl, Scene& scene, PhysicsWorld& physics, RagdollInstance& in,
              float dt) {
    // Built and posed in the same frame: returning false sends Tick on to DriveBones.
    if (in.pending) {
        BuildRagdoll(ragdolls, scene, physics, in, dt);
        return false;
    }
    // Three cases: simulated bodies are followed, a frozen ragdoll just lets its rest time run so
    // that it can still get up, and a replica moves toward the network pose.
    if (in.ragdoll)
        FollowBodies(ragdolls, impl, physics, in, dt);
    else if (!in.options.replica || in.frozen)
        in.time_at_rest += dt;
    else
        FollowNetwork(in, dt);
    return GetUpWhenRested(ragdolls, scene, in);
}

// The limit: while more than `most` are simulated, the ragdoll resting longest stops being
// simulated and keeps its pose.
void FreezeOverLimit(Ragdolls::Impl& impl, std::size_t most, float dt) {
    // Freezes one ragdoll per pass: with a limit of 12 and 14 simulated, two are frozen and the
    // third pass returns. The loop ends because RemoveBodies takes a ragdoll out of the count,
    // which goes by `ragdoll`. Equal rest times are settled in favour of the one that fell first.
    for (;;) {
        RagdollInstance* pick = nullptr;
        std::size_t simulated = 0;
        for (auto& p : impl.instances) {
            if (!p->ragdoll) continue;
            ++simulated;
            if (!pick || p->time_at_rest > pick->time_at_rest ||
                (p->time_at_rest == pick->time_at_rest && p->time_limp > pick->time_limp))
                pick = p.get();
        }
        if (simulated <= most || !pick) return;
        impl.RemoveBodies(*pick);
        pick->frozen = true;
        // With both reads equal, any blend between them gives the same still pose.
        pick->previous_positions = pick->current_positions;
        pick->previous_rotations = pick->current_rotations;
        // One frozen in mid-motion counts as resting from now on, so it is reported as settled and
        // its get-up time can start.
        if (pick->time_at_rest <= 0.0f) pick->time_at_rest = dt;
    }
}

} // namespace

bool Ragdolls::Tick(Scene& scene, PhysicsWorld& physics, float dt) {
    // A bad time step counts as zero, so it can't spoil the timers or the blends.
    if (!std::isfinite(dt) || dt < 0.0f) dt = 0.0f;
    bool worked = false;
    auto& list = impl->instances;
    // `i` advances at the bottom of the body alone: after an erase the next instance has moved
    // into this slot.
    for (std::size_t i = 0; i < list.size();) {
        RagdollInstance& in = *list[i];
        // Destroys the instance `in` refers to, so each use is followed at once by leaving this
        // round of the loop.
        const auto drop = [&] { list.erase(list.begin() + static_cast<std::ptrdiff_t>(i)); };
        if (InstanceDead(scene.registry, in)) {
            EndDeadRagdoll(*impl, scene, physics, in);
            drop();
            continue;
        }
        worked = true;
        in.time_limp += dt;
        if (in.state == kRagdollGettingUp) {
            if (BlendGetUp(scene, in, dt)) {
                FinishGetUp(*impl, scene, physics, in);
                drop();
                continue;
            }
        } else if (!TickLimp(*this, *impl, scene, physics, in, dt)) {
            // The alpha fits bodies stepped by physics. Frozen ragdolls and replicas show their
            // newest pose. Nothing is driven when a get-up has just started, because the clips
            // pose the bones from then on.
            DriveBones(scene, in, in.ragdoll ? physics.InterpolationAlpha() : 1.0f);
        }
        ++i;
    }
    // Runs after the loop, so ragdolls built in this frame are counted too.
    FreezeOverLimit(*impl, static_cast<std::size_t>(std::max(0, limit)), dt);
    return worked;
}

// ---- getting up

bool Ragdolls::GetUp(Scene& scene, entt::entity e, const std::string& clip, float blend) {
    RagdollInstance* found = impl->Find(e);
    if (!found || found->state != kRagdollLimp || found->pending) return false;
    RagdollInstance& in = *found;
    // Taken before the bodies are removed and used below to choose which way the character will
    // face.
    const bool face_up = IsFaceUp(e);
    impl->RemoveBodies(in);
    const std::size_t n = in.current_positions.size();
    if (n == 0) return false;

    // The floor is estimated from the lowest part, its centre less its radius: centres at 0.30 and
    // 0.15 with radii 0.12 and 0.10 give 0.05.
    float ground = 1e30f;
    for (std::size_t k = 0; k < n; ++k) ground = std::min(ground, in.current_positions[k].y - in.part_radii[k]);
    glm::vec3 head(0.0f);
    // Searches from the end for a spherical part, taken as the head, and measures its direction
    // from the root. Without a usable one, the last part's horizontal offset serves instead.
    for (std::size_t k = n; k-- > 0;)
        if (in.definition->parts[k].shape == RagdollDef::Shape::Sphere) {
            if (n > 1) head = in.current_positions[k] - in.current_positions[0];
            break;
        }
    if (glm::length(head) < 0.0001f) {
        head.x = in.current_positions[n - 1].x - in.current_positions[0].x;
        head.z = in.current_positions[n - 1].z - in.current_positions[0].z;
    }

    const glm::mat4 w = scene.WorldMatrix(in.owner);
    glm::quat rotation = MatrixRotation(w);
    const glm::vec3 scale = MatrixScale(w);
    // When the head is straight above or below the root there is no direction to turn to, and the
    // character keeps its heading.
    if (std::sqrt(head.x * head.x + head.z * head.z) > 0.0001f) {
        glm::vec3 t(head.x, 0.0f, head.z);
        // Lying face down, a character rises facing where its head points; lying on its back, it
        // rises facing its feet, so the direction is reversed.
        if (face_up) t = -t;
        const glm::vec3 c = glm::mat3(ArmatureWorld(scene, in)) * in.definition->forward;
        const float cl = std::sqrt(c.x * c.x + c.z * c.z);
        if (cl > 0.00001f) {
            const float tl = std::sqrt(t.x * t.x + t.z * t.z);
            const float cx = c.x / cl, cz = c.z / cl, tx = t.x / tl, tz = t.z / tl;
            // Signed turn about +Y from the present facing c to the wanted facing t. Facing +Z and
            // wanting +X, the cross term is 1 and the dot term 0, which gives 90 degrees. Applied
            // on the left, it turns about the world's vertical and keeps the owner's other
            // rotation.
            const float theta = std::atan2(cz * tx - cx * tz, cx * tx + cz * tz);
            rotation = NormalizedOrIdentity(glm::angleAxis(theta, glm::vec3(0.0f, 1.0f, 0.0f)) * rotation);
        }
    }
    scene.SetWorldMatrix(
        in.owner, PoseMatrix(glm::vec3(in.current_positions[0].x, ground, in.current_positions[0].z), rotation, scale));

    // Taken after the owner has jumped to its new place. The fallen pose is then expressed
    // relative to that place, so the body stays where it lies on screen while its root moves
    // beneath it.
    const glm::mat4 armature = ArmatureWorld(scene, in);
    in.get_up_pose.resize(in.bones.size());
    for (std::size_t b = 0; b < in.bones.size(); ++b) {
        const glm::mat4& parent =
            in.bone_parents[b] < 0 ? armature : in.bone_worlds[static_cast<std::size_t>(in.bone_parents[b])];
        in.get_up_pose[b] = Transform::FromMatrix(glm::inverse(parent) * in.bone_worlds[b]);
    }
    impl->get_up_events.push_back(GetUpEvent{in.limp_entity, clip, blend});
    in.state = kRagdollGettingUp;
    in.get_up_time = 0.0f;
    // A blend that isn't a number becomes 0.6 s, and very short ones are raised to 0.05 s.
    in.get_up_blend_time = std::isfinite(blend) ? std::max(0.05f, blend) : 0.6f;
    // Without a clip the character still gets up, blending toward whatever pose its bones are
    // given. With one, the clip starts at full weight because BlendGetUp does the fading.
    if (!clip.empty()) {
        AnimationOptions play;
        play.loop = false;
        play.speed = 1.0f;
        play.fade = 0.0f;
        scene.PlayAnimation(clip, play, in.owner);
    }
    scene.registry.view<CharacterAnimation>().each([](CharacterAnimation& animation) { animation.has_position = false; });
    return true;
}

bool Ragdolls::GetUpAuto(Scene& scene, entt::entity e) {
    const RagdollInstance* in = impl->Find(e);
    if (!in) return false;
    // Makes no check of the state itself: GetUp refuses a character that is pending or already
    // getting up.
    const std::string clip = IsFaceUp(e) ? in->options.get_up_back : in->options.get_up_front;
    return GetUp(scene, e, clip, in->options.get_up_blend);
}

void Ragdolls::RestoreRestPoses(Scene& scene) {
    Registry& reg = scene.registry;
    for (const auto& in : impl->instances) {
        // Limp characters are left out, since DriveBones writes their bones in Tick.
        if (in->state != kRagdollGettingUp) continue;
        for (std::size_t i = 0; i < in->bones.size(); ++i) {
            const entt::entity b = in->bones[i];
            // Bones can have been destroyed since the last Tick, which is where dead instances are
            // weeded out.
            auto* t = reg.valid(b) ? reg.try_get<Transform>(b) : nullptr;
            if (!t) continue;
            // A bone of a character without clips has no rest pose: it stands up into the pose
            // it had when it fell, rather than staying where the ragdoll left it.
            if (const auto* rest = reg.try_get<RestPose>(b)) {
                t->position = rest->position;
                t->rotation = rest->rotation;
                t->scale = rest->scale;
            } else {
                *t = in->bone_locals[i];
            }
        }
    }
}

// Hands the list over and leaves an empty one, so each event is delivered once.
std::vector<GetUpEvent> Ragdolls::TakeGetUpEvents() { return std::exchange(impl->get_up_events, {}); }
std::vector<entt::entity> Ragdolls::TakeGotUp() { return std::exchange(impl->got_up, {}); }

// ---- replicas

bool Ragdolls::NetPose(const Scene&, entt::entity e, nlohmann::json& out) const {
    const RagdollInstance* in = impl->Find(e);
    if (!in || in->state != kRagdollLimp || in->pending || in->current_positions.empty()) return false;
    const glm::vec3 p = in->current_positions[0];
    nlohmann::json q = nlohmann::json::array();
    // Four numbers per part in the order x, y, z, w, parts in definition order: 15 parts give 60
    // numbers.
    for (const glm::quat& r : in->current_rotations) {
        q.push_back(r.x);
        q.push_back(r.y);
        q.push_back(r.z);
        q.push_back(r.w);
    }
    out = nlohmann::json::object();
    out["p"] = {p.x, p.y, p.z};
    out["q"] = std::move(q);
    out["s"] = IsSettled(e);
    return true;
}

namespace {

// Exactly `count` finite numbers.
bool ReadNumbers(const nlohmann::json& pose, const char* key, std::size_t count, std::vector<float>& out) {
    // The size must match exactly, so a pose made for a skeleton with another number of parts is
    // refused. On false, `out` may hold some of the numbers.
    const auto it = pose.find(key);
    if (it == pose.end() || !it->is_array() || it->size() != count) return false;
    out.clear();
    for (const auto& n : *it) {
        if (!n.is_number()) return false;
        const double v = n.get<double>();
        if (!std::isfinite(v)) return false;
        out.push_back(static_cast<float>(v));
    }
    return true;
}

} // namespace

bool Ragdolls::ApplyNetPose(entt::entity e, const nlohmann::json& pose) {
    RagdollInstance* in = impl->Find(e);
    if (!in || !in->options.replica || in->state != kRagdollLimp || in->pending || !pose.is_object()) return false;
    const std::size_t parts = in->part_entities.size();
    std::vector<float> p, q;
    // Everything is checked before the first write, so a message that doesn't fit leaves the last
    // good pose in place.
    if (!ReadNumbers(pose, "p", 3, p) || !ReadNumbers(pose, "q", 4 * parts, q) || in->net_positions.size() != parts ||
        parts == 0)
        return false;
    in->net_positions[0] = glm::vec3(p[0], p[1], p[2]);
    in->net_rotations.resize(parts);
    // The constructor takes w first while the message has it last: part 1 reads q[7], q[4], q[5],
    // q[6]. Normalising makes up for rounding on the way.
    for (std::size_t k = 0; k < parts; ++k)
        in->net_rotations[k] = NormalizedOrIdentity(glm::quat(q[4 * k + 3], q[4 * k], q[4 * k + 1], q[4 * k + 2]));
    const auto s = pose.find("s");
    // A missing or non-boolean "s" counts as not settled.
    in->net_settled = s != pose.end() && s->is_boolean() && s->get<bool>();
    return true;
}

// True means the event was a ragdoll message, not that it had an effect: GoLimp, ApplyNetPose or
// GetUp may still have refused. The first key found decides, in the order below.
bool Ragdolls::ReceiveEvent(Scene& scene, PhysicsWorld& physics, entt::entity e, const nlohmann::json& event) {
    if (!event.is_object()) return false;
    // Reads an optional number and falls back when the holder is no object, the key is missing or
    // the value isn't a finite number.
    const auto number = [](const nlohmann::json& object, const char* key, float fallback) {
        const auto it = object.is_object() ? object.find(key) : object.end();
        if (it == object.end() || !it->is_number()) return fallback;
        const double v = it->get<double>();
        return std::isfinite(v) ? static_cast<float>(v) : fallback;
    };
    if (const auto it = event.find("ragdoll"); it != event.end()) {
        LimpOptions options;
        options.replica = true;
        options.blend = number(*it, "blend", options.blend);
        GoLimp(scene, physics, e, options);
        return true;
    }
    if (const auto it = event.find("ragdoll_pose"); it != event.end()) {
        // A pose for a character that isn't limp here, as when the message of the fall was missed,
        // makes the replica now and without a blend. Until Tick has built it, ApplyNetPose refuses
        // poses, so a later message brings the first one it follows.
        if (State(e) != kRagdollLimp) {
            LimpOptions options;
            options.replica = true;
            options.blend = 0.0f;
            GoLimp(scene, physics, e, options);
        }
        ApplyNetPose(e, *it);
        return true;
    }
    if (const auto it = event.find("get_up"); it != event.end()) {
        // The clip's name is the value itself and the blend sits beside it in the event, unlike
        // "ragdoll", whose blend is inside its value. A value that isn't a string means getting up
        // without a clip.
        GetUp(scene, e, it->is_string() ? it->get<std::string>() : std::string(), number(event, "blend", 0.6f));
        return true;
    }
    return false;
}

} // namespace kx

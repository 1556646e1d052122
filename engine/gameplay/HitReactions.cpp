// Hit reactions: the bend springs, the push and its stagger with stepping feet and balance, the
// fall into a ragdoll, the wound hand, and the hit records shared with the other players.
#include "gameplay/HitReactions.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "base/Rotations.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/Navigation.h"
#include "net/Network.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

constexpr float kMaxSpin = 15.0f;             // rad/s
constexpr float kMaxBend = 0.9599311f;        // 55 degrees
// A step's clock runs from 0 to 1 over this many seconds.
constexpr float kStepTime = 0.2f;
constexpr float kStepHeight = 0.1f;
constexpr float kOffBalance = 0.35f;          // m from the support line
constexpr float kOffBalanceTime = 0.45f;
// The fall comes when the count exceeds this, so on the seventh step.
constexpr int kMostSteps = 6;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
float FiniteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }
glm::vec3 WorldPosition(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
glm::vec3 Flat(const glm::vec3& v) { return glm::vec3(v.x, 0.0f, v.z); }

// False when playing offline, so nothing is sent then.
bool Hosting(const HitReactions& services) {
    return services.network && services.network->IsConnected() && services.network->IsHost();
}
void Send(HitReactions& services, entt::entity e, const nlohmann::json& event) {
    if (services.send_object_event) services.send_object_event(e, event);
}

// Counts the entity itself as well as its ancestors. The climb stops after 64 links, so a loop in
// the parent links can't hang it.
bool RagdolledAbove(const Scene& scene, entt::entity e) {
    for (int i = 0; i < 64 && e != entt::null; ++i, e = scene.ParentOf(e))
        if (scene.registry.all_of<Ragdolled>(e)) return true;
    return false;
}

// Scans every parent link in the scene, so callers build the map once per walk and not once per
// entity.
std::unordered_map<entt::entity, std::vector<entt::entity>> ChildrenMap(const Scene& scene) {
    std::unordered_map<entt::entity, std::vector<entt::entity>> map;
    if (const Storage<Parent>* links = scene.registry.find_storage<Parent>())
        for (entt::entity child : *links) map[links->get(child).parent].push_back(child);
    return map;
}

template <class Visit>
void WalkSubtree(const Scene& scene, entt::entity root, Visit visit) {
    // The map is taken before the first visit, so `visit` may add or remove components without
    // upsetting the walk. Entities that die on the way are skipped by the validity check.
    const auto children = ChildrenMap(scene);
    std::vector<entt::entity> stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        if (!scene.registry.valid(e)) continue;
        visit(e);
        if (const auto it = children.find(e); it != children.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
}

// An entity counts as below itself, so a hit on the character's own entity is passed through too.
bool IsBelow(const Scene& scene, entt::entity e, entt::entity ancestor) {
    for (int i = 0; i < 64 && e != entt::null; ++i, e = scene.ParentOf(e))
        if (e == ancestor) return true;
    return false;
}

// A ray that passes through the character's own bodies.
std::optional<RayHit> CastPastCharacter(const Scene& scene, const PhysicsWorld& physics, glm::vec3 origin,
                                        const glm::vec3& direction, float length, entt::entity character) {
    // After a hit on the character itself the ray starts again 0.01 past that point with what is
    // left: from 1.5, an own body at 0.4 leaves 1.09. Four casts at most. The distance in the
    // result counts from the last restart, so callers use its point and normal.
    for (int i = 0; i < 4 && length > 0.0f; ++i) {
        const std::optional<RayHit> hit = physics.RayCast(origin, direction, length, entt::null);
        if (!hit) return std::nullopt;
        if (hit->entity == entt::null || !IsBelow(scene, hit->entity, character)) return hit;
        origin = hit->point + direction * 0.01f;
        length -= hit->distance + 0.01f;
    }
    return std::nullopt;
}

// Hands the character over to the ragdoll and clears the reaction, so that no stagger, push or
// bend is left when the ragdoll ends. The reaction is cleared even when there is no ragdoll
// service or physics world to take over.
void FallFromHit(HitReactions& services, Scene& scene, PhysicsWorld* physics, entt::entity character,
                 HitReaction& r, const glm::vec3& point, const glm::vec3& impulse, entt::entity bone) {
    LimpOptions limp;
    limp.impulse = impulse;
    limp.has_point = true;
    limp.point = point;
    if (bone != entt::null)
        if (const auto* name = scene.registry.try_get<NameComponent>(bone)) limp.bone = name->name;
    limp.blend = 0.05f;
    limp.get_up = r.options.get_up_delay;
    limp.get_up_front = r.options.get_up_front;
    limp.get_up_back = r.options.get_up_back;
    limp.active = r.options.brace;
    limp.active_time = r.options.brace_time;
    // Read before the push is cleared below; the ragdoll sets off with 60 % of the speed the push
    // had.
    limp.velocity = 0.6f * r.push;
    // The tag goes only if this reaction was staggering, and the flag must be read before it is
    // reset.
    if (r.staggering) SetStaggered(scene, CharacterRootOf(scene, character), false);
    r.staggering = false;
    r.push = glm::vec3(0.0f);
    r.stagger_weight = 0.0f;
    // ClutchWound releases the hand the next time it runs with no time left.
    r.wound_time = 0.0f;
    for (ReactionBone& b : r.reaction_bones) b.bend = b.spin = glm::vec3(0.0f);
    // The other players are told only after the ragdoll has really started here, and only by the
    // host.
    if (services.ragdolls && physics && services.ragdolls->GoLimp(scene, *physics, character, limp) && Hosting(services))
        Send(services, character, nlohmann::json{{"ragdoll", {{"blend", 0.05}}}});
}

} // namespace

// None has no name and gives a null pointer, which callers must check before making a string of
// it.
const char* HitReactionStateName(HitReactionState state) {
    switch (state) {
    case HitReactionState::React:
        return "react";
    case HitReactionState::Stagger:
        return "stagger";
    case HitReactionState::Fall:
        return "fall";
    case HitReactionState::None:
        break;
    }
    return nullptr;
}

bool IsStaggering(const Scene& scene, entt::entity e) {
    if (!scene.registry.valid(e)) return false;
    const HitReaction* r = scene.registry.try_get<HitReaction>(e);
    return r && r->staggering;
}

// Tags the root and every navigation agent below it, so the tag is found on whichever entity
// carries the agent. Setting it twice does no harm.
void SetStaggered(Scene& scene, entt::entity root, bool on) {
    Registry& reg = scene.registry;
    if (!reg.valid(root)) return;
    const auto tag = [&](entt::entity e) {
        if (on) reg.emplace_or_replace<Staggered>(e);
        else reg.remove<Staggered>(e);
    };
    tag(root);
    WalkSubtree(scene, root, [&](entt::entity e) {
        if (e != root && reg.all_of<NavAgent>(e)) tag(e);
    });
}

// The topmost ancestor, except that the climb stops just below a streaming cell's root; otherwise
// a push would slide everything in the cell.
entt::entity CharacterRootOf(const Scene& scene, entt::entity e) {
    for (int i = 0; i < 64; ++i) {
        const entt::entity parent = scene.ParentOf(e);
        if (parent == entt::null || scene.registry.all_of<StreamCellRoot>(parent)) return e;
        e = parent;
    }
    return e;
}

// The lookup runs once and its answer is kept, a failure included. `reaction_bones` gets the spine
// first, then the head, then the arms: ReactToHit relies on entry 0 being the first spine bone
// when there is one, and SpringBends turns the bones in this order, each upper arm before its
// lower arm.
bool ResolveHitBones(Scene& scene, entt::entity character, HitReaction& r) {
    if (r.looked_up) return r.found;
    r.looked_up = true;
    r.found = FindHumanoidBones(scene, character, r.bones);
    if (!r.found) return false;
    r.reaction_bones.clear();
    for (entt::entity b : r.bones.spine) r.reaction_bones.push_back({b});
    r.reaction_bones.push_back({r.bones.head});
    for (const HumanoidLimb& arm : r.bones.arms)
        if (arm.upper != entt::null) {
            r.reaction_bones.push_back({arm.upper});
            if (arm.lower != entt::null) r.reaction_bones.push_back({arm.lower});
        }
    return true;
}

namespace {

// What came from outside (another player, a script) is a number or nothing: a value that isn't
// finite takes the default.
HitOptions FiniteOptions(const HitOptions& given) {
    // A NaN let in here would stay in the springs and the push, since each frame is worked out
    // from the last. Only finiteness is checked; zero or negative mass, strength and recover time
    // are clamped where they are used.
    HitOptions options = given;
    const HitOptions defaults;
    options.strength = FiniteOr(options.strength, defaults.strength);
    options.mass = FiniteOr(options.mass, defaults.mass);
    options.stagger_threshold = FiniteOr(options.stagger_threshold, defaults.stagger_threshold);
    options.fall_threshold = FiniteOr(options.fall_threshold, defaults.fall_threshold);
    options.recover = FiniteOr(options.recover, defaults.recover);
    options.wounded = FiniteOr(options.wounded, defaults.wounded);
    options.brace = FiniteOr(options.brace, defaults.brace);
    options.brace_time = FiniteOr(options.brace_time, defaults.brace_time);
    options.get_up_delay = FiniteOr(options.get_up_delay, defaults.get_up_delay);
    return options;
}

// A hit on a part of a humanoid that has no reaction yet climbs to the humanoid: the part hit
// becomes the bone.
void ClimbToHumanoid(Scene& scene, entt::entity& character, entt::entity& bone) {
    // A character that already has a reaction keeps it, and the bone given by the caller stands.
    if (scene.registry.all_of<HitReaction>(character)) return;
    HumanoidBones scratch;
    if (FindHumanoidBones(scene, character, scratch)) return;
    const entt::entity hit = character;
    // The nearest humanoid ancestor wins, and the part hit replaces any bone passed in. If none is
    // found both stay as they were, and ResolveHitBones then turns the hit down.
    for (entt::entity up = scene.ParentOf(character); up != entt::null; up = scene.ParentOf(up))
        if (FindHumanoidBones(scene, up, scratch)) {
            bone = hit;
            character = up;
            return;
        }
}

// The reaction bone: the one hit, else the nearest to the point; -1 without any.
std::int32_t ChooseReactionBone(const Scene& scene, const HitReaction& r, entt::entity bone, const glm::vec3& point) {
    std::int32_t chosen = -1;
    float best = 1e30f;
    for (std::size_t i = 0; i < r.reaction_bones.size(); ++i) {
        // A named bone wins over distance, however far it lies from the point.
        if (bone != entt::null && r.reaction_bones[i].entity == bone) return static_cast<std::int32_t>(i);
        const float d = glm::length(WorldPosition(scene, r.reaction_bones[i].entity) - point);
        if (d < best) {
            best = d;
            chosen = static_cast<std::int32_t>(i);
        }
    }
    return chosen;
}

bool IsLegBone(const HitReaction& r, entt::entity bone) {
    bool leg = false;
    for (const HumanoidLimb& l : r.bones.legs)
        for (entt::entity e : {l.upper, l.lower, l.end, l.tip})
            if (bone != entt::null && e == bone) leg = true;
    return leg;
}

// The bone the hit names, kept only when it is the hips, a leg's or a reaction bone.
bool KeptHitBone(const HitReaction& r, entt::entity bone, bool leg) {
    return bone == r.bones.hips || leg ||
           std::any_of(r.reaction_bones.begin(), r.reaction_bones.end(),
                       [&](const ReactionBone& b) { return b.entity == bone; });
}

// The chain from the chosen bone down to the hips, spun away from the hit, less at each bone.
void SpinAwayFromHit(const Scene& scene, HitReaction& r, std::int32_t chosen, const glm::vec3& point,
                     const glm::vec3& impulse, const HitOptions& options) {
    std::vector<std::size_t> chain;
    // Climbs the parents from the chosen bone and stops before the hips. Ancestors that aren't
    // reaction bones are passed over and don't use up any falloff. With nothing chosen the chain
    // is empty and no bone spins.
    if (chosen >= 0)
        for (entt::entity e = r.reaction_bones[static_cast<std::size_t>(chosen)].entity;
             e != entt::null && e != r.bones.hips; e = scene.ParentOf(e))
            for (std::size_t i = 0; i < r.reaction_bones.size(); ++i)
                if (r.reaction_bones[i].entity == e) chain.push_back(i);
    const float s = std::max(1.0f, options.mass) * 0.2f;
    const float k = std::max(0.0f, options.strength);
    float falloff = 1.0f;
    for (std::size_t i : chain) {
        ReactionBone& b = r.reaction_bones[i];
        const entt::entity parent = scene.ParentOf(b.entity);
        const glm::vec3 pivot = WorldPosition(scene, parent != entt::null ? parent : b.entity);
        glm::vec3 arm = point - pivot;
        // A hit almost on the parent's joint has no lever there, so the bone's own joint is used.
        if (glm::length(arm) < 0.1f) arm = point - WorldPosition(scene, b.entity);
        // The lever crossed with the impulse, over a rough moment of inertia; the 0.04 keeps a
        // tiny lever from blowing up the result. With lever (0,0.4,0), impulse (0,0,-100), mass 80
        // and strength 1 it is 40 / (0.2 * 16) = 12.5 rad/s about -x, and the next bone with the
        // same lever gets 0.75 of that. Repeated hits add up to the cap.
        b.spin += glm::cross(arm, impulse) / ((glm::dot(arm, arm) + 0.04f) * s) * falloff * k;
        if (glm::length(b.spin) > kMaxSpin) b.spin *= kMaxSpin / glm::length(b.spin);
        falloff *= 0.75f;
    }
}

// The other hand goes to the wound: the one across from an arm that was hit, else the one
// farther from the point.
void AimWoundHand(const Scene& scene, HitReaction& r, std::int32_t chosen, entt::entity bone, const glm::vec3& point,
                  const HitOptions& options) {
    // `chosen` must be a real index here; ReactToHit calls this only when it isn't -1.
    const entt::entity chosen_bone = r.reaction_bones[static_cast<std::size_t>(chosen)].entity;
    std::int32_t hand = -1;
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& arm = r.bones.arms[side];
        const bool hit_arm = (bone != entt::null && (bone == arm.upper || bone == arm.lower || bone == arm.end)) ||
                             (arm.upper != entt::null && (chosen_bone == arm.upper || chosen_bone == arm.lower));
        if (hit_arm) hand = 1 - side;
    }
    if (hand < 0 && r.bones.arms[0].upper != entt::null && r.bones.arms[1].upper != entt::null) {
        const float dl = glm::length(WorldPosition(scene, r.bones.arms[0].upper) - point);
        const float dr = glm::length(WorldPosition(scene, r.bones.arms[1].upper) - point);
        hand = dr < dl ? 1 : 0;
    }
    if (hand >= 0 && r.bones.arms[hand].upper != entt::null) {
        r.wound_bone = chosen_bone;
        // Kept in the bone's own space, so the hand follows the wound as the body bends.
        r.wound_point = glm::vec3(glm::inverse(scene.WorldMatrix(chosen_bone)) * glm::vec4(point, 1.0f));
        r.wound_time = options.wounded;
        r.wound_hand = hand;
    }
}

// The host tells the other players of a hit of its own run, the bone by its name.
void ShareHit(HitReactions& services, const Scene& scene, entt::entity character, entt::entity named,
              const glm::vec3& point, const glm::vec3& impulse, const HitOptions& options) {
    // An unnamed bone is sent as an empty string, which ReactToHitJson takes as no bone. The keys
    // below must match the ones it reads. The fall threshold isn't among them, because a fall goes
    // out as an event of its own.
    std::string name;
    if (named != entt::null)
        if (const auto* n = scene.registry.try_get<NameComponent>(named)) name = n->name;
    Send(services, character,
         nlohmann::json{{"hit", {point.x, point.y, point.z}},
                        {"j", {impulse.x, impulse.y, impulse.z}},
                        {"bone", name},
                        {"strength", options.strength},
                        {"mass", options.mass},
                        {"stagger_at", options.stagger_threshold},
                        {"wounded", options.wounded},
                        {"recover", options.recover},
                        {"stagger", options.can_stagger}});
}

// A stagger starts on the feet where they stand.
void StartStagger(Scene& scene, entt::entity character, HitReaction& r) {
    // A further hit during a stagger only adds to the push. The step count and balance clock run
    // on, so a series of hits can still bring the character down.
    if (r.staggering) return;
    r.staggering = true;
    r.stagger_time = r.off_balance_time = 0.0f;
    r.step_count = 0;
    for (int side = 0; side < 2; ++side) {
        r.feet[side].planted = WorldPosition(scene, r.bones.legs[side].end);
        // A time of -1 marks a standing foot; 0 to 1 is its progress through a step.
        r.feet[side].time = -1.0f;
    }
    SetStaggered(scene, CharacterRootOf(scene, character), true);
}

} // namespace

// Takes one hit: bends the upper body, adds to the push, and picks fall, stagger or plain reaction
// by the size of the push. UpdateHitReactions plays the result out over the next frames.
// `from_script` is true for a hit that starts on this machine and false for one that came as a
// record. None means that the hit was not taken up.
HitReactionState ReactToHit(HitReactions& services, Scene& scene, PhysicsWorld* physics, entt::entity character,
                            const glm::vec3& point_in, const glm::vec3& impulse_in, const HitOptions& options_in,
                            entt::entity bone, bool from_script) {
    Registry& reg = scene.registry;
    if (!reg.valid(character)) return HitReactionState::None;
    const glm::vec3 point = Finite(point_in) ? point_in : glm::vec3(0.0f);
    const glm::vec3 impulse = Finite(impulse_in) ? impulse_in : glm::vec3(0.0f);
    const HitOptions options = FiniteOptions(options_in);
    ClimbToHumanoid(scene, character, bone);
    // A body that is already limp takes the impulse directly. This comes before a HitReaction is
    // added, so a limp character doesn't gain one here.
    if (services.ragdolls && services.ragdolls->State(character) == kRagdollLimp) {
        services.ragdolls->AddImpulse(bone != entt::null ? bone : character, impulse, point);
        return HitReactionState::Fall;
    }
    HitReaction& r = reg.get_or_emplace<HitReaction>(character);
    r.options = options;
    if (!ResolveHitBones(scene, character, r)) return HitReactionState::None;
    if (RagdolledAbove(scene, r.bones.hips)) return HitReactionState::None;
    // Marks a client's copy of a hit received from elsewhere: its root isn't slid and it never
    // falls by itself. The latest hit decides the flag.
    r.replica = !from_script && services.network && services.network->IsConnected() && !services.network->IsHost();

    std::int32_t chosen = ChooseReactionBone(scene, r, bone, point);
    const bool leg = IsLegBone(r, bone);
    if (!KeptHitBone(r, bone, leg)) bone = entt::null;
    // Legs aren't reaction bones, so a leg hit bends the body from the first entry instead.
    if (leg && !r.reaction_bones.empty()) chosen = 0;
    SpinAwayFromHit(scene, r, chosen, point, impulse, options);
    // Impulse over mass is a velocity: 160 on a mass of 80 adds 2 m/s. The vertical part is
    // dropped, and what is left of earlier hits counts towards the thresholds below.
    r.push += Flat(impulse) / std::max(1.0f, options.mass);
    const float v = glm::length(r.push);
    if (options.wounded > 0.0f && !leg && chosen >= 0) AimWoundHand(scene, r, chosen, bone, point, options);
    if (from_script && Hosting(services)) {
        // For a leg hit the leg bone itself is named, so that the receiver also treats it as a leg
        // hit. This goes out before the fall below, so the hit precedes the ragdoll event.
        const entt::entity named = leg ? bone : chosen >= 0 ? r.reaction_bones[static_cast<std::size_t>(chosen)].entity
                                                            : entt::null;
        ShareHit(services, scene, character, named, point, impulse, options);
    }

    // Tested before the stagger, since a push strong enough to fall usually passes the stagger
    // threshold as well.
    if (options.can_fall && v >= options.fall_threshold && !r.replica) {
        FallFromHit(services, scene, physics, character, r, point, impulse, bone);
        return HitReactionState::Fall;
    }
    if (options.can_stagger && v >= options.stagger_threshold) {
        StartStagger(scene, character, r);
        return HitReactionState::Stagger;
    }
    return HitReactionState::React;
}

// Reads the record that ShareHit writes. The data is from outside, so a field that is missing or
// of the wrong type falls back to its default instead of throwing.
HitReactionState ReactToHitJson(HitReactions& services, Scene& scene, PhysicsWorld* physics, entt::entity character,
                                const nlohmann::json& record) {
    if (!record.is_object()) return HitReactionState::None;
    // All three numbers or nothing: one bad entry makes the whole vector zero.
    const auto vec3 = [&](const char* key) {
        const auto it = record.find(key);
        glm::vec3 v(0.0f);
        if (it == record.end() || !it->is_array() || it->size() != 3) return v;
        for (int i = 0; i < 3; ++i) {
            if (!(*it)[i].is_number()) return glm::vec3(0.0f);
            v[i] = static_cast<float>((*it)[i].get<double>());
        }
        return Finite(v) ? v : glm::vec3(0.0f);
    };
    const auto number = [&](const char* key, float& out) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_number() && std::isfinite(it->get<double>())) out = static_cast<float>(it->get<double>());
    };
    HitOptions options;
    number("strength", options.strength);
    number("mass", options.mass);
    number("stagger_at", options.stagger_threshold);
    number("wounded", options.wounded);
    number("recover", options.recover);
    if (const auto it = record.find("stagger"); it != record.end() && it->is_boolean()) options.can_stagger = it->get<bool>();
    // The fall arrives as a separate ragdoll event, so a record alone never starts one.
    options.can_fall = false;
    entt::entity bone = entt::null;
    if (const auto it = record.find("bone"); it != record.end() && it->is_string() && !it->get<std::string>().empty()) {
        const std::string name = it->get<std::string>();
        const auto children = ChildrenMap(scene);
        std::vector<entt::entity> stack{character};
        // Depth-first search below the character for the bone's name; the first match ends it. If
        // the name isn't found the bone stays null and the nearest one to the point is used.
        while (!stack.empty() && bone == entt::null) {
            const entt::entity e = stack.back();
            stack.pop_back();
            if (const auto* n = scene.registry.try_get<NameComponent>(e); n && n->name == name) bone = e;
            if (const auto c = children.find(e); c != children.end()) stack.insert(stack.end(), c->second.begin(), c->second.end());
        }
    }
    // Passing false keeps the host from sending a received hit out again.
    return ReactToHit(services, scene, physics, character, vec3("hit"), vec3("j"), options, bone, false);
}

namespace {

// A character keeps its reaction while its hips, reaction bones and legs live.
bool BonesAlive(const Registry& reg, const HitReaction& r) {
    // StepFeet and PoseLeg use these leg bones without checking them, so this test has to come
    // first. Toes and hands aren't required.
    bool valid = reg.valid(r.bones.hips);
    for (const ReactionBone& b : r.reaction_bones) valid = valid && reg.valid(b.entity);
    for (const HumanoidLimb& l : r.bones.legs) valid = valid && reg.valid(l.upper) && reg.valid(l.lower) && reg.valid(l.end);
    return valid;
}

// The bend springs, critically damped to settle in the recover time; a bone that is still stops.
// True when a bone is bent.
bool SpringBends(Scene& scene, HitReaction& r, float dt) {
    bool active = false;
    // The damping of 1.3 w makes the swing die away at 0.65 w, which is 4 / recover. For a recover
    // time of 1 s, w is about 6.15 and some 2 % (e^-4) of the bend is left after that second.
    const float w = 4.0f / (std::max(0.1f, r.options.recover) * 0.65f);
    for (ReactionBone& b : r.reaction_bones) {
        // The spin is updated first and the new spin moves the bend; this order keeps the spring
        // steadier than using the old spin would.
        b.spin += (-w * w * b.bend - 1.3f * w * b.spin) * dt;
        b.bend += b.spin * dt;
        // At the limit the bend keeps its direction and half the spin is lost, so the bone doesn't
        // press on against the stop.
        if (glm::length(b.bend) > kMaxBend) {
            b.bend *= kMaxBend / glm::length(b.bend);
            b.spin *= 0.5f;
        }
        const float angle = glm::length(b.bend);
        if (angle < 0.0001f && glm::length(b.spin) < 0.001f) {
            // Snapping to exact zero lets a settled bone report itself as inactive.
            b.bend = b.spin = glm::vec3(0.0f);
            continue;
        }
        active = true;
        // The bend is an axis times an angle in world space, so it multiplies the bone's world
        // rotation from the left. The test avoids dividing by a zero angle.
        if (angle > 0.0f)
            scene.SetWorldRotation(b.entity, glm::angleAxis(angle, b.bend / angle) * scene.WorldRotation(b.entity));
    }
    return active;
}

// The root slides with the push, along a wall it meets and onto the ground under it.
void SlideRoot(Scene& scene, const PhysicsWorld& physics, HitReaction& r, entt::entity root, float dt) {
    glm::vec3 step = r.push * dt;
    // A zero step has no direction to normalise; written this way the test turns NaN away too.
    if (!(glm::length(step) > 0.00001f)) return;
    const glm::vec3 p = WorldPosition(scene, root);
    const glm::vec3 dir = glm::normalize(step);
    // The ray runs at 0.6 above the root and looks 0.35 past the step, which stops the character
    // short of the wall.
    if (const auto hit =
            CastPastCharacter(scene, physics, p + glm::vec3(0, 0.6f, 0), dir, glm::length(step) + 0.35f, root)) {
        // Only the part of the push going into the wall is removed: push (3,0,4) against normal
        // (-1,0,0) gives d = -3 and leaves (0,0,4). A push already leading away has d = 0 and is
        // unchanged.
        const float d = std::min(glm::dot(r.push, hit->normal), 0.0f);
        r.push -= d * hit->normal;
        step = r.push * dt;
    }
    glm::vec3 q = p + step;
    // From 0.6 above the new place the ray reaches 0.9 below it, so the root can follow steps
    // within that span. With no ground found it keeps its height.
    if (const auto ground = CastPastCharacter(scene, physics, q + glm::vec3(0, 0.6f, 0), glm::vec3(0, -1, 0), 1.5f, root))
        q.y = ground->point.y;
    glm::mat4 m = scene.WorldMatrix(root);
    m[3] = glm::vec4(q, 1.0f);
    scene.SetWorldMatrix(root, m);
}

// The push dies away; while staggering it slows at a steady rate and slides the character.
void SpendPush(Scene& scene, PhysicsWorld* physics, HitReaction& r, entt::entity root, float dt) {
    if (!r.staggering) {
        // An exponential gives the same decay at any frame rate; after half a second about 5 % is
        // left.
        r.push *= std::exp(-6.0f * dt);
        return;
    }
    r.stagger_time += dt;
    const float l = glm::length(r.push);
    // Loses 2.6 m/s each second and stops at zero without turning round: a push of 2 m/s lasts
    // about 0.77 s.
    if (l > 0.0f) r.push *= std::max(0.0f, l - std::min(2.6f * dt, l)) / l;
    // On a replica the push still fades and moves the feet, but the root stays where it is.
    if (!r.replica && physics) SlideRoot(scene, *physics, r, root, dt);
}

// The stagger's weight over the animated legs: in fast, out slowly.
void FollowStaggerWeight(HitReaction& r, float dt) {
    const float target = r.staggering ? 1.0f : 0.0f;
    // Full weight after a tenth of a second, back to none in a third. The clamps stop it from
    // passing the target.
    r.stagger_weight = target > r.stagger_weight ? std::min(target, r.stagger_weight + 10.0f * dt)
                                                 : std::max(target, r.stagger_weight - 3.0f * dt);
}

// While both feet stand, the one left farther behind its target steps past it along the push.
void StartFootStep(HitReaction& r, const glm::vec3 (&targets)[2]) {
    // One foot at a time: HipsOffSupport counts on at least one of them standing.
    if (!r.staggering || r.feet[0].time >= 0.0f || r.feet[1].time >= 0.0f) return;
    const float dl = glm::length(Flat(targets[0] - r.feet[0].planted));
    const float dr = glm::length(Flat(targets[1] - r.feet[1].planted));
    if (!(std::max(dl, dr) > 0.15f)) return;
    const int side = dr > dl ? 1 : 0;
    r.feet[side].from = r.feet[side].planted;
    // The foot lands beyond its target, by 0.3 at a push of 2 m/s, so that it isn't behind again
    // at once as the body moves on.
    r.feet[side].to = targets[side] + 0.15f * Flat(r.push);
    r.feet[side].time = 0.0f;
    ++r.step_count;
}

// Where the foot is this frame: on its arc while stepping (planted at the end), else planted
// (drifting to its target once the stagger is over).
glm::vec3 MoveFoot(FootStep& f, const glm::vec3& target, bool staggering, float dt) {
    glm::vec3 foot = f.planted;
    if (f.time >= 0.0f) {
        f.time = std::min(f.time + dt / kStepTime, 1.0f);
        // Eases in and out: a quarter of the way through the time the foot has covered about 0.16
        // of the distance, halfway through exactly half. The lift added below peaks at that
        // midpoint.
        const float s = (3.0f - 2.0f * f.time) * f.time * f.time;
        foot = f.from + (f.to - f.from) * s;
        foot.y += std::sin(f.time * 3.14159265f) * kStepHeight;
        if (f.time >= 1.0f) {
            f.planted = f.to;
            f.time = -1.0f;
        }
    }
    // Moves a share of the remaining gap each frame, at most all of it, so it can't overshoot. It
    // changes the planted point after `foot` was taken, so it shows from the next frame.
    if (!staggering) f.planted += (target - f.planted) * std::min(8.0f * dt, 1.0f);
    return foot;
}

// The leg reaches for the foot, knee forward, blended over its animated pose by the stagger's weight.
void PoseLeg(Scene& scene, const HumanoidLimb& l, const glm::vec3& foot, const glm::vec3& forward, float weight) {
    Registry& reg = scene.registry;
    // The animated rotations are saved because the solver writes over them; they are the starting
    // end of the blend below.
    const glm::quat kept[3] = {reg.get<Transform>(l.upper).rotation, reg.get<Transform>(l.lower).rotation,
                               reg.get<Transform>(l.end).rotation};
    // The last point is half a unit ahead of the knee's present place and tells the solver which
    // way the knee bends.
    SolveLimbIk(scene, l.upper, l.lower, l.end, foot, WorldPosition(scene, l.lower) + 0.5f * forward);
    const entt::entity bones[3] = {l.upper, l.lower, l.end};
    for (int i = 0; i < 3; ++i) {
        Transform& t = reg.get<Transform>(bones[i]);
        t.rotation = SlerpShorterNormalised(kept[i], t.rotation, weight);
    }
}

// The stepping feet: each foot's target under its hip moved by the push, a step when one falls
// behind, and both legs posed.
void StepFeet(Scene& scene, HitReaction& r, float dt) {
    const glm::vec3 across =
        Flat(WorldPosition(scene, r.bones.legs[1].upper) - WorldPosition(scene, r.bones.legs[0].upper));
    const float al = glm::length(across);
    // A quarter turn of the line from leg 0 to leg 1: across (1,0,0) gives forward (0,0,-1). Legs
    // in one spot fall back to -z.
    const glm::vec3 forward = al > 0.00001f ? glm::vec3(across.z, 0.0f, -across.x) / al : glm::vec3(0, 0, -1);
    glm::vec3 targets[2];
    // Both targets are read before either leg is posed, from where the current pose has the feet.
    // A push of 2 m/s moves them 0.36 ahead. The planted points stay fixed in the world, so a
    // sliding root draws the targets away from them and brings on steps.
    for (int side = 0; side < 2; ++side) targets[side] = WorldPosition(scene, r.bones.legs[side].end) + 0.18f * r.push;
    StartFootStep(r, targets);
    for (int side = 0; side < 2; ++side) {
        const glm::vec3 foot = MoveFoot(r.feet[side], targets[side], r.staggering, dt);
        PoseLeg(scene, r.bones.legs[side], foot, forward, r.stagger_weight);
    }
}

// The hips' distance across the ground from the line between the standing feet (from the one
// foot when the other steps).
float HipsOffSupport(const HitReaction& r, const glm::vec3& hips) {
    // When one foot is stepping, a and b are the same standing foot and the line shrinks to a
    // point.
    const glm::vec3 a = r.feet[0].time >= 0.0f ? r.feet[1].planted : r.feet[0].planted;
    const glm::vec3 b = r.feet[1].time >= 0.0f ? a : r.feet[1].planted;
    const glm::vec3 ab = Flat(b - a), ah = Flat(hips - a);
    const float len = glm::length(ab);
    // The clamp keeps the nearest point between the feet. With feet at x = 0 and 0.4 and hips at x
    // = 0.9, t is 1 and the distance 0.5, which is off balance.
    const float t = len < 0.001f ? 0.0f : std::clamp(glm::dot(ah, ab) / (len * len), 0.0f, 1.0f);
    return glm::length(ah - t * ab);
}

// A staggering character off balance too long, or after too many steps, falls; true when it fell.
bool FallsOffBalance(HitReactions& services, Scene& scene, PhysicsWorld* physics, entt::entity character,
                     HitReaction& r, float dt) {
    if (!r.staggering || r.replica) return false;
    const glm::vec3 hips = WorldPosition(scene, r.bones.hips);
    const float off = HipsOffSupport(r, hips);
    // Time in balance runs the clock back instead of clearing it, so repeated wobbles add up.
    r.off_balance_time = off > kOffBalance ? r.off_balance_time + dt : std::max(0.0f, r.off_balance_time - dt);
    if (!(r.off_balance_time > kOffBalanceTime || r.step_count > kMostSteps)) return false;
    // The impulse is worked out before the call, which clears the push: mass 80 and a push of 1
    // m/s give 24, applied at the hips.
    FallFromHit(services, scene, physics, character, r, hips, r.options.mass * r.push * 0.3f, entt::null);
    return true;
}

// The stagger ends once the push is spent and both feet stand; the agents below take up their paths anew.
void EndStaggerWhenSteady(HitReactions& services, Scene& scene, HitReaction& r, entt::entity root) {
    // The minimum of 0.3 s keeps a stagger from ending in the frame it began, when both feet still
    // stand.
    if (!(r.staggering && glm::length(r.push) < 0.12f && r.feet[0].time < 0.0f && r.feet[1].time < 0.0f &&
          r.stagger_time > 0.3f))
        return;
    r.staggering = false;
    // The tags go before the agents are reset, so they are already free to move when they start
    // again.
    SetStaggered(scene, root, false);
    if (services.navigation && !r.replica)
        WalkSubtree(scene, root, [&](entt::entity e) {
            if (scene.registry.all_of<NavAgent>(e)) services.navigation->ResetAgent(scene, e);
        });
}

// The other hand holds the wound while its time lasts, then lets go.
void ClutchWound(Registry& reg, entt::entity character, HitReaction& r, float dt) {
    if (r.wound_hand < 0) return;
    r.wound_time -= dt;
    CharacterIK& ik = reg.get_or_emplace<CharacterIK>(character);
    IkTarget& goal = ik.hands[r.wound_hand];
    // The hand also lets go early if the wounded bone has been destroyed.
    if (r.wound_time > 0.0f && reg.valid(r.wound_bone)) {
        goal.active = true;
        goal.entity = r.wound_bone;
        goal.has_local_point = true;
        goal.local_point = r.wound_point;
        goal.weight = 0.85f;
        goal.rotate = false;
    } else {
        goal.active = false;
        goal.has_local_point = false;
        // Clearing the index makes the release happen once; after that the hand's target is left
        // to other users.
        r.wound_hand = -1;
    }
}

// One character's frame of its reaction; true when a bone moved.
bool UpdateHitReaction(HitReactions& services, Scene& scene, PhysicsWorld* physics, entt::entity character,
                       HitReaction& r, float dt) {
    const entt::entity root = CharacterRootOf(scene, character);
    // While the body is a ragdoll its bones are left alone; the bends are cleared so that nothing
    // springs back later.
    if (RagdolledAbove(scene, r.bones.hips)) {
        for (ReactionBone& b : r.reaction_bones) b.bend = b.spin = glm::vec3(0.0f);
        return false;
    }
    // The order matters: the upper body bends, the root slides, and only then are the legs solved,
    // so that the feet reach their planted points from the body's new place.
    bool active = SpringBends(scene, r, dt);
    SpendPush(scene, physics, r, root, dt);
    FollowStaggerWeight(r, dt);
    // Runs on after the stagger has ended until the weight has faded, which blends the legs back
    // into their animation.
    if (r.stagger_weight > 0.001f) {
        StepFeet(scene, r, dt);
        // FallFromHit has just cleared the reaction, so the rest of this frame is skipped.
        if (FallsOffBalance(services, scene, physics, character, r, dt)) return true;
        active = true;
        EndStaggerWhenSteady(services, scene, r, root);
    }
    ClutchWound(scene.registry, character, r, dt);
    return active;
}

} // namespace

bool UpdateHitReactions(HitReactions& services, Scene& scene, PhysicsWorld* physics, float dt) {
    // A paused frame does nothing, and a NaN time is turned away too.
    if (!(dt > 0.0f)) return false;
    Registry& reg = scene.registry;
    bool active = false;
    // The characters are listed first because updating one adds and removes components and may
    // start a ragdoll, which is risky while a view is being walked.
    std::vector<entt::entity> characters;
    reg.view<HitReaction>().each([&](entt::entity e, HitReaction& r) {
        if (r.found) characters.push_back(e);
    });
    for (entt::entity character : characters) {
        // An earlier character's update may have destroyed this one.
        if (!reg.valid(character)) continue;
        HitReaction& r = reg.get<HitReaction>(character);
        if (!BonesAlive(reg, r)) {
            // The lookup isn't repeated, so further hits on this character give None while this
            // reaction component remains.
            r.found = false;
            continue;
        }
        if (UpdateHitReaction(services, scene, physics, character, r, dt)) active = true;
    }
    return active;
}

} // namespace kx

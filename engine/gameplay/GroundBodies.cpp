// The characters the ground watches: their feet, the steps that press hollows and leave prints,
// the bodies lying on the ground, and their wet, dusty and muddy surfaces.
#include "gameplay/Ground.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/HumanoidBones.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr int kParentLevels = 64;
constexpr float kLandingMargin = 0.035f;   // metres per unit of body scale
constexpr float kStrideLow = 0.15f;        // how high over its standing height a brisk stride may land
constexpr float kStrideLift = 0.06f;       // how far over its lowest a clip's foot rises to step again (a heel lift stays under)
constexpr float kPrintSpacing = 0.12f;
constexpr size_t kMostHooves = 4;

using ChildrenMap = std::unordered_map<entt::entity, std::vector<entt::entity>>;

entt::entity ParentOf(const Scene& scene, entt::entity e) {
    const Parent* parent = scene.registry.try_get<Parent>(e);
    return parent ? parent->parent : entt::entity{entt::null};
}

// The world matrix the frame's transform pass left (composed up the parents when there is none).
glm::mat4 WorldOf(const Scene& scene, entt::entity e) {
    const WorldTransform* world = scene.registry.try_get<WorldTransform>(e);
    return world && world->changed_pass != 0 ? world->world : scene.WorldMatrix(e);
}

glm::vec3 PositionOf(const Scene& scene, entt::entity e) { return glm::vec3(WorldOf(scene, e)[3]); }

ChildrenMap MapChildren(const Scene& scene) {
    ChildrenMap children;
    for (entt::entity e : scene.registry.view<Parent>()) children[scene.registry.get<Parent>(e).parent].push_back(e);
    return children;
}

// The entity and its descendants, depth first.
std::vector<entt::entity> SubtreeOf(const ChildrenMap& children, entt::entity root) {
    std::vector<entt::entity> out, stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        out.push_back(e);
        if (const auto it = children.find(e); it != children.end())
            for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
    }
    return out;
}

template <typename Component> void AddCandidates(const Scene& scene, std::vector<entt::entity>& out) {
    for (entt::entity e : scene.registry.view<Component>())
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
}

// Every animated character and the player, once, without the rig parts inside another character.
std::vector<entt::entity> FindCharacters(const Scene& scene, entt::entity player) {
    std::vector<entt::entity> found;
    AddCandidates<CharacterAnimation>(scene, found);
    AddCandidates<MotionMatcher>(scene, found);
    AddCandidates<AnimGraph>(scene, found);
    AddCandidates<GaitAnimation>(scene, found);
    AddCandidates<SurfaceState>(scene, found);
    if (scene.registry.valid(player) && std::find(found.begin(), found.end(), player) == found.end())
        found.push_back(player);
    AddCandidates<PlayerModel>(scene, found);
    std::vector<entt::entity> characters;
    for (entt::entity e : found) {
        bool inside = false;
        entt::entity up = ParentOf(scene, e);
        for (int level = 0; level < kParentLevels && scene.registry.valid(up) && !inside; ++level) {
            inside = std::find(found.begin(), found.end(), up) != found.end();
            up = ParentOf(scene, up);
        }
        if (!inside) characters.push_back(e);
    }
    return characters;
}

bool IsHoofName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return name.find("hoof") != std::string::npos && name.find("mch") == std::string::npos &&
           name.find("org") == std::string::npos;
}

// A humanoid's two boots, else up to four hooves found by name.
void FindFeet(const Scene& scene, const ChildrenMap& children, TrackedBody& body) {
    HumanoidBones bones;
    if (FindHumanoidBones(scene, body.entity, bones)) {
        for (const HumanoidLimb& leg : bones.legs)
            if (scene.registry.valid(leg.end)) body.feet.push_back({.bone = leg.end, .toe = leg.tip});
        body.head = bones.head;
    } else {
        for (entt::entity e : SubtreeOf(children, body.entity)) {
            const NameComponent* name = scene.registry.try_get<NameComponent>(e);
            if (!name || !IsHoofName(name->name)) continue;
            body.feet.push_back({.bone = e, .hoof = true});
            if (body.feet.size() == kMostHooves) break;
        }
        if (!body.feet.empty()) body.height = 1.6f;
    }
    body.configured = true;
}

void MeasureHeight(const Scene& scene, TrackedBody& body) {
    if (!scene.registry.valid(body.head) || body.feet.empty() || !scene.registry.valid(body.feet[0].bone)) return;
    float lowest = 1e30f;
    for (const TrackedFoot& f : body.feet)
        if (scene.registry.valid(f.bone)) lowest = std::min(lowest, PositionOf(scene, f.bone).y);
    body.tallest = std::max(body.tallest, (PositionOf(scene, body.head).y - lowest) * 1.12f);
    if (body.tallest > 0.8f) body.height = body.tallest;
}

bool HasAncestorWith(const Scene& scene, entt::entity e, bool (*test)(const Scene&, entt::entity)) {
    for (int level = 0; level < kParentLevels && scene.registry.valid(e); ++level) {
        if (test(scene, e)) return true;
        e = ParentOf(scene, e);
    }
    return false;
}

bool IsRagdolled(const Scene& scene, entt::entity e) { return scene.registry.all_of<Ragdolled>(e); }

// The nearest vehicle above the character (its parent up); none when it isn't seated.
entt::entity SeatOf(const Scene& scene, entt::entity character) {
    entt::entity e = ParentOf(scene, character);
    for (int level = 0; level < kParentLevels && scene.registry.valid(e); ++level) {
        if (scene.registry.all_of<Vehicle>(e)) return e;
        e = ParentOf(scene, e);
    }
    return entt::null;
}

float LengthXZ(const glm::vec3& v) { return std::sqrt(v.x * v.x + v.z * v.z); }

} // namespace

// What one character's update found so far, handed from step to step.
struct Ground::BodyFrame {
    entt::entity body{entt::null};
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};   // horizontal, m/s
    glm::vec3 facing{0.0f, 0.0f, -1.0f};
    float scale = 1.0f;         // J: the body's height over 1.8 m
    bool near = false;
    float speed = 0.0f;
    entt::entity seat{entt::null};
    bool ragdolled = false;
    bool player = false;        // the player's own body, its clips played in place under the character
    int32_t kind = kGroundNone;
    float lowest = 1e9f;
    float feet = 0.0f;
    bool rain = false, water = false, dust_gathered = false, mud_gathered = false, snow_walked = false;
};

void Ground::RebuildBodies(Scene& scene) {
    const ChildrenMap children = MapChildren(scene);
    std::vector<TrackedBody> rebuilt;
    for (entt::entity e : FindCharacters(scene, player)) {
        TrackedBody body;
        body.entity = e;
        for (const TrackedBody& old : bodies)
            if (old.entity == e) body = old;
        if (!body.configured) FindFeet(scene, children, body);
        MeasureHeight(scene, body);
        rebuilt.push_back(std::move(body));
    }
    bodies = std::move(rebuilt);
    for (TrackedBody& body : bodies) {
        body.tinted.clear();
        for (entt::entity part : SubtreeOf(children, body.entity)) {
            if (!scene.registry.all_of<MeshRenderer>(part)) continue;
            scene.registry.get_or_emplace<SurfaceTint>(part).owner = body.entity;
            body.tinted.push_back(part);
        }
    }
}

void Ground::UpdateBody(Scene& scene, PhysicsWorld* physics, const Weather* weather, const WaterSampler* water,
                        TrackedBody& body, const glm::vec3& camera, float dt) {
    if (!scene.registry.valid(body.entity)) return;
    SurfaceState& s = scene.registry.get_or_emplace<SurfaceState>(body.entity);
    BodyFrame f;
    f.body = body.entity;
    f.player = body.entity == player;
    const glm::mat4 world = WorldOf(scene, body.entity);
    f.position = glm::vec3(world[3]);
    f.facing = -glm::vec3(world[2]);
    f.scale = std::clamp(body.height / 1.8f, 0.4f, 2.0f);
    f.near = glm::length(f.position - camera) < range;
    f.velocity = TrackVelocity(s, f.position, dt);
    f.speed = LengthXZ(f.velocity) > 40.0f ? 0.0f : LengthXZ(f.velocity);   // a jump of position is not a speed
    f.seat = SeatOf(scene, body.entity);
    const entt::entity first = body.feet.empty() ? body.entity : body.feet[0].bone;
    f.ragdolled = HasAncestorWith(scene, first, IsRagdolled);
    for (TrackedFoot& foot : body.feet)
        if (scene.registry.valid(foot.bone)) StepFoot(scene, physics, foot, f, dt);
    f.feet = f.lowest < 1e8f ? std::min(f.lowest - 0.1f * f.scale, f.position.y) : f.position.y;
    if (f.ragdolled && f.near && physics && deform) PressLyingBody(scene, physics, body, f);
    FindKindWithoutFeet(scene, physics, f);
    if (s.automatic && surfaces) UpdateSurface(scene, weather, water, body, f, s, dt);
    s.feet = f.feet;
    s.height = body.height;
    s.ground_kind = f.kind;
    SetTints(scene, body, f.feet);
}

glm::vec3 Ground::TrackVelocity(SurfaceState& s, const glm::vec3& p, float dt) {
    glm::vec3 v(0.0f);
    if (s.has_last_position && dt > 1e-5f) v = (p - s.last_position) / dt;
    s.last_position = p;
    s.has_last_position = true;
    return glm::vec3(v.x, 0.0f, v.z);
}

// One foot: a step lands when the foot comes down slowly near its standing height, presses the
// ground and leaves a print; the foot stays planted until it rises clear again.
void Ground::StepFoot(Scene& scene, PhysicsWorld* physics, TrackedFoot& foot, BodyFrame& f, float dt) {
    const glm::vec3 q = PositionOf(scene, foot.bone);
    f.lowest = std::min(f.lowest, q.y);
    glm::vec3 w(0.0f);
    if (foot.has_last_position && dt > 1e-5f) w = (q - foot.last_position) / dt;
    foot.last_position = q;
    foot.has_last_position = true;
    if (!f.near || !physics || f.ragdolled) {
        foot.planted = false;
        return;
    }
    const GroundHit hit = CastDown(scene, physics, q + glm::vec3(0.0f, 0.3f, 0.0f), 1.5f, f.body);
    if (!hit.hit) {
        foot.planted = false;
        return;
    }
    const Material* m = DeformableMaterialOf(scene, hit.entity);
    if (m) f.kind = static_cast<int32_t>(m->deform.z);
    const float h = q.y - hit.point.y;
    const float J = f.scale;
    foot.baseline = std::min(h, foot.baseline + 0.04f * dt);
    // The player's body plays its clips in place under a character that keeps its own pace, so
    // its feet slide at contact at every pace but the clip's own: its steps are the clip's, a foot
    // coming down to its standing height. Other characters' sliding feet leave no print.
    const bool slides = !f.player && LengthXZ(w) >= (foot.hoof ? 2.5f : 1.3f) * std::max(0.6f, J);
    // A brisk clip's foot strikes higher than the standing foot: its step is the stride's lowest
    // point, where the foot stops coming down.
    const bool stride_low = f.player && foot.falling && w.y >= 0.0f && h < kStrideLow * J + foot.baseline;
    foot.falling = w.y < 0.0f;
    const bool down = (h < kLandingMargin * J + foot.baseline || stride_low) && !slides;
    if (foot.planted) {
        // A clip's low stride lifts the foot only a little over the lowest it came down to.
        foot.planted_height = std::min(foot.planted_height, h);
        const float clear = f.player ? std::min(2.2f * kLandingMargin * J + foot.baseline, foot.planted_height + kStrideLift * J)
                                     : 2.2f * kLandingMargin * J + foot.baseline;
        if (h > clear) foot.planted = false;
        return;
    }
    if (!down) return;
    foot.planted = true;
    foot.planted_height = h;
    if (glm::length(hit.point - foot.last_print) <= kPrintSpacing * J) return;
    foot.last_print = hit.point;
    LeaveStep(scene, physics, foot, f, hit, m, q);
}

// The landed step's hollow and print, turned along the foot (toe, else the motion, else facing).
void Ground::LeaveStep(Scene& scene, PhysicsWorld* physics, const TrackedFoot& foot, const BodyFrame& f,
                       const GroundHit& hit, const Material* m, const glm::vec3& q) {
    const float J = f.scale;
    glm::vec3 d(0.0f);
    if (!foot.hoof && scene.registry.valid(foot.toe)) d = PositionOf(scene, foot.toe) - q;
    if (glm::length(d) < 0.02f) d = f.velocity;
    if (glm::length(d) < 0.05f) d = f.facing;
    d.y = 0.0f;
    d = glm::length(d) < 1e-4f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::normalize(d);
    const float yaw = std::atan2(d.x, d.z);
    const glm::vec3 at = foot.hoof ? hit.point : hit.point + d * 0.06f * J;
    if (m && deform) {
        if (foot.hoof)
            Press(scene, physics, at, yaw, 0.15f * J, 0.14f * J, 0.9f * m->deform.x, false, f.body);
        else
            Press(scene, physics, at, yaw, 0.28f * J, 0.11f * J, 0.75f * m->deform.x, false, f.body);
    }
    if (prints)
        AddPrint(scene, at + 0.01f * hit.normal, hit.normal, yaw, !foot.hoof, J, m ? 0.45f : 0.3f,
                 m ? static_cast<int32_t>(m->deform.z) : dusty);
}

// A ragdoll presses the ground under its shins, forearms and the middle of its spine.
void Ground::PressLyingBody(Scene& scene, PhysicsWorld* physics, const TrackedBody& body, BodyFrame& f) {
    HumanoidBones bones;
    if (!FindHumanoidBones(scene, body.entity, bones)) return;
    std::vector<entt::entity> parts{bones.legs[0].lower, bones.legs[1].lower, bones.arms[0].lower, bones.arms[1].lower};
    if (!bones.spine.empty()) parts.push_back(bones.spine[bones.spine.size() / 2]);
    const float J = f.scale;
    for (entt::entity bone : parts) {
        if (!scene.registry.valid(bone)) continue;
        const GroundHit hit =
            CastDown(scene, physics, PositionOf(scene, bone) + glm::vec3(0.0f, 0.3f, 0.0f), 0.5f * J + 0.3f, f.body);
        const Material* m = hit.hit ? DeformableMaterialOf(scene, hit.entity) : nullptr;
        if (!m) continue;
        f.kind = static_cast<int32_t>(m->deform.z);
        Press(scene, physics, hit.point, 0.0f, 0.2f * J, 0.2f * J, 0.6f * m->deform.x, false, body.entity);
        ++body_presses;
    }
}

// Without a kind from the feet: the dusty ground under a walker, or what lies under its vehicle.
void Ground::FindKindWithoutFeet(Scene& scene, PhysicsWorld* physics, BodyFrame& f) {
    const bool seated = scene.registry.valid(f.seat);
    if (f.kind == kGroundNone && f.near && physics && dusty >= 0 && !seated) {
        if (CastDown(scene, physics, f.position + glm::vec3(0.0f, 0.5f, 0.0f), 1.2f, f.body).hit) f.kind = dusty;
    }
    if (!seated || !f.near || !physics) return;
    const glm::vec3 v = PositionOf(scene, f.seat);
    const GroundHit hit = CastDown(scene, physics, v + glm::vec3(0.0f, 0.3f, 0.0f), 2.8f);
    const Material* m = hit.hit ? DeformableMaterialOf(scene, hit.entity) : nullptr;
    if (m)
        f.kind = static_cast<int32_t>(m->deform.z);
    else if (dusty >= 0 && CastDown(scene, physics, v + glm::vec3(0.0f, 0.5f, 0.0f), 3.0f).hit)
        f.kind = dusty;
}

void Ground::UpdateSurface(Scene& scene, const Weather* weather, const WaterSampler* water, const TrackedBody& body,
                           BodyFrame& f, SurfaceState& s, float dt) {
    SoakInRain(weather, body, f, s, dt);
    SoakInWater(water, body, f, s, dt);
    GatherFromGround(scene, f, s, dt);
    DryAndClean(f, s, dt);
}

void Ground::SoakInRain(const Weather* weather, const TrackedBody& body, BodyFrame& f, SurfaceState& s, float dt) {
    if (!weather || !weather->enabled || !(weather->wetness > 0.02f)) return;
    const float g = weather->wetness;
    const float e = weather->Exposure(f.position + glm::vec3(0.0f, body.height, 0.0f));
    if (!(e > 0.3f)) return;
    s.wet = std::min(s.wet + dt * g * e / 25.0f, 1.0f);
    s.wet_line = 1.0f;
    s.dust = std::max(s.dust - dt * g * e / 40.0f, 0.0f);
    f.rain = true;
}

void Ground::SoakInWater(const WaterSampler* water, const TrackedBody& body, BodyFrame& f, SurfaceState& s, float dt) {
    WaterSample sample;
    if (!water || !water->Any() || !water->Sample(f.position.x, f.position.z, sample) || !(sample.height > f.feet))
        return;
    s.wet = 1.0f;
    const float reach = std::clamp((sample.height - f.feet) / body.height, 0.0f, 1.0f);
    s.wet_line = std::max(s.wet_line, reach);
    s.mud = std::max(s.mud - reach * dt / 20.0f, 0.0f);
    s.dust = std::max(s.dust - reach * dt / 10.0f, 0.0f);
    f.water = true;
}

// Walking gathers the ground's kind: sand dusts, mud muddies, snow wets up to the shins.
void Ground::GatherFromGround(Scene& scene, BodyFrame& f, SurfaceState& s, float dt) {
    if (f.kind == kGroundNone) return;
    const bool seated = scene.registry.valid(f.seat);
    float rate = seated ? 0.0f : f.speed * 0.006f;
    if (seated) {
        entt::entity e = ParentOf(scene, f.body);
        for (int level = 0; level < kParentLevels && scene.registry.valid(e); ++level) {
            if (const GaitAnimation* gait = scene.registry.try_get<GaitAnimation>(e))
                rate = std::max(std::fabs(gait->speed) - 3.0f, 0.0f) * 0.006f;
            e = ParentOf(scene, e);
        }
        if (rate == 0.0f) rate = std::max(f.speed - 3.0f, 0.0f) * 0.006f;
    }
    if (f.ragdolled) rate += 0.25f;
    if (!(rate > 0.0f)) return;
    if (f.kind == kGroundSand) {
        s.dust = std::min(s.dust + rate * dt, 1.0f);
        f.dust_gathered = true;
    } else if (f.kind == kGroundMud) {
        s.mud = std::min(s.mud + 2.5f * rate * dt, 1.0f);
        f.mud_gathered = true;
    } else if (f.kind == kGroundSnow) {
        s.wet = std::min(s.wet + 0.6f * rate * dt, 1.0f);
        if (!f.rain && !f.water) s.wet_line = std::max(s.wet_line, f.ragdolled ? 1.0f : 0.18f);
        f.snow_walked = true;
    }
}

void Ground::DryAndClean(const BodyFrame& f, SurfaceState& s, float dt) const {
    if (!f.rain && !f.water && !f.snow_walked) {
        s.wet = std::max(s.wet - dt / std::max(0.1f, dry_time), 0.0f);
        if (s.wet == 0.0f) s.wet_line = 0.0f;
    }
    if (!f.dust_gathered) s.dust = std::max(s.dust - dt / std::max(0.1f, clean_time), 0.0f);
    if (!f.mud_gathered) s.mud = std::max(s.mud - dt / std::max(0.1f, 1.5f * clean_time), 0.0f);
}

// The meshes the last rebuild found under the character, as long as it still owns their tints.
void Ground::SetTints(Scene& scene, const TrackedBody& body, float feet) {
    const SurfaceState* s = scene.registry.try_get<SurfaceState>(body.entity);
    if (!s) return;
    const bool on = (s->wet > 0.003f || s->dust > 0.003f || s->mud > 0.003f) && surfaces;
    const SurfaceTint tint{body.entity, on ? 1.0f : 0.0f, feet, body.height, 0.0f, s->wet, s->dust, s->mud, s->wet_line};
    for (entt::entity e : body.tinted) {
        SurfaceTint* t = scene.registry.valid(e) ? scene.registry.try_get<SurfaceTint>(e) : nullptr;
        if (t && t->owner == body.entity) *t = tint;
    }
}

void Ground::SetTints(Scene& scene, entt::entity body, float feet, float height) {
    const SurfaceState* s = scene.registry.try_get<SurfaceState>(body);
    if (!s) return;
    const bool on = (s->wet > 0.003f || s->dust > 0.003f || s->mud > 0.003f) && surfaces;
    for (entt::entity e : scene.registry.view<SurfaceTint>()) {
        SurfaceTint& t = scene.registry.get<SurfaceTint>(e);
        if (t.owner != body) continue;
        t = SurfaceTint{body, on ? 1.0f : 0.0f, feet, height, 0.0f, s->wet, s->dust, s->mud, s->wet_line};
    }
}

} // namespace kx

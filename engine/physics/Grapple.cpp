// The grapple: the hook's flight along its ray, the catch that hangs the player on the physics
// world's rope or yanks a light body loose, the swing and the pull that ends in a hop (onto a
// ledge when one is there), and the rope drawn from the hand to the hook.
#include "physics/Grapple.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <glm/geometric.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"
#include "scene/components/Physics.h"

namespace kx {

namespace {

constexpr float kShortestDirection = 1e-6f;
constexpr float kHitLift = 0.03f;                 // the hook sits this far out of the surface
constexpr float kHandHeight = 1.3f;               // the rope's end above the player's feet
constexpr float kPullArrival = 1.15f;             // a pull ends this close to the anchor
constexpr float kHopSpeed = 6.0f;                 // the fastest hop off a pull
constexpr float kHopSideways = 3.0f;              // the least sideways speed of that hop
constexpr float kBoostTime = 0.8f;                // seconds the hop's forward speed is held
constexpr float kYankTopSpeed = 18.0f;
constexpr float kLedgeOffsets[] = {0.45f, 0.8f, 1.2f};
constexpr float kLedgeRise = 3.4f;                // the ledge rays start this far above the anchor
constexpr float kLedgeRay = 4.4f;
constexpr float kLedgeLeast = 1.4f;               // a ledge lies at least this far down the ray
constexpr float kLedgeDepth = 0.4f;               // the second ray, further along
constexpr float kLedgeFlat = 0.7f;                // normals' least y
constexpr float kLedgeStep = 0.3f;                // the two hits' largest difference in height
constexpr float kLedgeJumpOver = 0.35f;
constexpr float kGravity2 = 19.62f;               // twice 9.81 m/s²

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

glm::vec3 Horizontal(const glm::vec3& v) { return glm::vec3(v.x, 0.0f, v.z); }

// A ray straight down that hits ground flat enough to stand on.
std::optional<RayHit> FlatGroundBelow(const PhysicsWorld& physics, const glm::vec3& from) {
    std::optional<RayHit> hit = physics.RayCast(from, glm::vec3(0.0f, -1.0f, 0.0f), kLedgeRay, entt::null);
    if (!hit || hit->normal.y < kLedgeFlat) return std::nullopt;
    return hit;
}

} // namespace

void Grapple::TakeSettings(const GrappleSettings& s) {
    enabled = s.enabled ? 1 : 0;
    mode = s.mode == "pull" ? "pull" : "swing";
    range = std::max(s.range, 1.0f);
    speed = std::max(s.speed, 0.0f);
    hook_speed = s.hook_speed;
    pull_mass = std::max(s.pull_mass, 0.0f);
    width = std::clamp(s.width, 0.002f, 0.5f);
    color = s.color;
    hop = s.hop;
    hook = s.hook;
    fire_sound = s.fire_sound;
    catch_sound = s.catch_sound;
    volume = std::max(s.volume, 0.0f);
    vr_button = s.vr_button == "grip" ? "grip" : "trigger";
}

void Grapple::Create(Scene& level, PhysicsWorld& world, GrappleSoundPlayer sounds, const std::string& folder) {
    scene = &level;
    physics = &world;
    play_sound = std::move(sounds);
    game_folder = folder;
    state = kIdle;
    hit_entity = entt::null;
    path.clear();
    boost_time = 0.0f;
    rope.Create(level, "Grapple Rope");
}

void Grapple::Rest() {
    state = kIdle;
    hit_entity = entt::null;
    path.clear();
    rope.Hide();
}

bool Grapple::Fire(const glm::vec3& from, const glm::vec3& direction, int32_t by) {
    if (!physics || !Finite(from) || !Finite(direction) || glm::length(direction) < kShortestDirection) return false;
    if (state == kAttached) physics->DetachPlayerRope();
    Rest();
    const glm::vec3 along = glm::normalize(direction);
    owner = by;
    origin = from;
    travel = 0.0f;
    PlaySound(fire_sound, "grapple_fire.wav", origin);
    if (const std::optional<RayHit> hit = physics->RayCast(origin, along, range, entt::null)) {
        state = kFlyingToHit;
        target = hit->point + kHitLift * hit->normal;
        distance = hit->distance;
        hit_entity = hit->entity != entt::null && physics->HasBody(hit->entity) ? hit->entity : entt::entity{entt::null};
        return true;
    }
    state = kFlyingToNothing;
    target = origin + along * range;
    distance = range;
    return false;
}

void Grapple::AttachAt(const glm::vec3& point, entt::entity entity, int32_t by) {
    if (!physics) return;
    if (state == kAttached) physics->DetachPlayerRope();
    Rest();
    owner = by;
    target = point;
    const bool alive = entity != entt::null && (!scene || scene->registry.valid(entity));
    hit_entity = alive && physics->HasBody(entity) ? entity : entt::entity{entt::null};
    const glm::vec3 hand = physics->PlayerPosition() + glm::vec3(0.0f, kHandHeight, 0.0f);
    physics->AttachPlayerRope(point, glm::length(point - hand), hit_entity);
    physics->SetPlayerRopeReel(mode == "pull" ? speed : 0.0f);
    state = kAttached;
}

void Grapple::Release(bool with_hop) {
    if (state == kAttached && physics) {
        physics->DetachPlayerRope();
        if (with_hop) physics->AddPlayerVelocity(glm::vec3(0.0f, hop, 0.0f));
    }
    Rest();
}

void Grapple::SetReel(float reel_speed) {
    if (state == kAttached && physics) physics->SetPlayerRopeReel(reel_speed);
}

void Grapple::Update(float dt, const glm::vec3& hand) {
    if (!physics || !scene) return;
    if (hit_entity != entt::null && !scene->registry.valid(hit_entity)) {
        hit_entity = entt::null;
        // A rope on a body that is gone would hang from where the body was: let go now.
        if (state == kAttached) {
            physics->DetachPlayerRope();
            Rest();
            return;
        }
    }
    KeepBoost(dt);
    if (state == kFlyingToHit || state == kFlyingToNothing) {
        if (!Fly(dt, hand)) return;
    } else if (state == kAttached) {
        if (!Hang()) return;
    }
    DrawRope(hand);
}

// After a pull's hop the player keeps its forward speed for a while unless it lands.
void Grapple::KeepBoost(float dt) {
    if (boost_time <= 0.0f) return;
    boost_time -= dt;
    const glm::vec3 v = physics->GetPlayerVelocity();
    if (state != kIdle || (physics->IsPlayerOnGround() && v.y < 0.1f)) {
        boost_time = 0.0f;
        return;
    }
    if (boost.x * v.x + boost.y * v.z < 0.9f * glm::dot(boost, boost))
        physics->SetPlayerVelocity(glm::vec3(boost.x, v.y, boost.y));
}

bool Grapple::Fly(float dt, const glm::vec3& hand) {
    travel += dt * hook_speed;
    if (state == kFlyingToNothing && travel >= 2.0f * distance) {
        Rest();
        return false;
    }
    if (state == kFlyingToHit && travel >= distance) {
        Arrive(hand);
        return true;
    }
    const float out = travel <= distance ? travel : std::max(0.0f, 2.0f * distance - travel);
    const glm::vec3 way = target - origin;
    const float length = glm::length(way);
    path.assign(1, length > kShortestDirection ? origin + way / length * out : origin);
    return true;
}

// The hook arrives: a light dynamic body is yanked towards the hand and the hook comes back;
// anything else takes the rope.
void Grapple::Arrive(const glm::vec3& hand) {
    PlaySound(catch_sound, "grapple_catch.wav", target);
    const bool body = hit_entity != entt::null && scene->registry.all_of<PhysicsBody>(hit_entity);
    if (body && physics->IsDynamic(hit_entity) && physics->GetMass(hit_entity) <= pull_mass) {
        const glm::vec3 d = hand - target;
        const float length = glm::length(d);
        const glm::vec3 velocity = d / std::max(length, 0.01f) * std::min(2.0f * length + 2.0f, kYankTopSpeed) +
                                   glm::vec3(0.0f, 0.15f * length, 0.0f);
        physics->SetVelocity(hit_entity, velocity);
        travel = distance;
        state = kFlyingToNothing;
        path.assign(1, target);
        return;
    }
    AttachAt(target, hit_entity, owner);
    path = physics->PlayerRopeEnds();
}

bool Grapple::Hang() {
    if (!physics->IsPlayerRopeAttached()) {
        physics->DetachPlayerRope();
        Rest();
        return false;
    }
    path = physics->PlayerRopeEnds();
    if (!path.empty()) target = path.front();
    if (mode == "pull" && path.size() == 1 && PullArrived()) {
        HopOff();
        return false;
    }
    return true;
}

bool Grapple::PullArrived() const {
    const glm::vec3 hand = physics->PlayerPosition() + glm::vec3(0.0f, kHandHeight, 0.0f);
    return glm::length(target - hand) < kPullArrival;
}

// The pull's end: a hop towards the anchor (onto the ledge above it when there is one), its
// forward speed held for a while.
void Grapple::HopOff() {
    const glm::vec3 e = target - (physics->PlayerPosition() + glm::vec3(0.0f, kHandHeight, 0.0f));
    const float k = glm::length(e);
    const float fastest = std::min(speed, kHopSpeed);
    glm::vec3 v = k > 0.01f ? e / k * fastest : glm::vec3(0.0f, fastest, 0.0f);
    const glm::vec3 side = Horizontal(e);
    if (glm::length(side) > 0.05f && glm::length(Horizontal(v)) < kHopSideways) {
        const glm::vec3 sideways = glm::normalize(side) * kHopSideways;
        v = glm::vec3(sideways.x, v.y, sideways.z);
    }
    v = LedgeHop(e, v);
    physics->DetachPlayerRope();
    Rest();
    physics->SetPlayerVelocity(v);
    boost = glm::vec2(v.x, v.z);
    boost_time = kBoostTime;
}

// Looks for a ledge beyond the anchor, along the way to it (or the way the player moves): two
// flat hits close in height, within a climbable rise of the player's feet, give the jump onto it.
glm::vec3 Grapple::LedgeHop(const glm::vec3& towards_anchor, glm::vec3 hop_velocity) const {
    glm::vec3 h = Horizontal(towards_anchor);
    if (glm::length(h) < 0.05f) h = Horizontal(physics->GetPlayerVelocity());
    if (glm::length(h) <= 0.05f) return hop_velocity;
    const glm::vec3 n = glm::normalize(h);
    const float feet = physics->PlayerPosition().y;
    for (float offset : kLedgeOffsets) {
        const glm::vec3 from = target + n * offset + glm::vec3(0.0f, kLedgeRise, 0.0f);
        const std::optional<RayHit> near = FlatGroundBelow(*physics, from);
        if (!near || near->distance < kLedgeLeast) continue;
        const std::optional<RayHit> far = FlatGroundBelow(*physics, from + n * kLedgeDepth);
        if (!far || std::abs(far->point.y - near->point.y) > kLedgeStep) continue;
        const float rise = near->point.y - feet;
        if (rise < -0.5f || rise > 3.5f) continue;
        const float up = std::sqrt(std::max(0.2f, rise + kLedgeJumpOver) * kGravity2);
        return glm::vec3(n.x * 2.5f, up, n.z * 2.5f);
    }
    return hop_velocity;
}

void Grapple::DrawRope(const glm::vec3& hand) {
    std::vector<glm::vec3> points = path;
    points.push_back(hand);
    rope.Draw(points, RopeStyle{width, color, hook});
}

void Grapple::MakeRope(RopeLine& visual, const std::string& name) const {
    if (scene) visual.Create(*scene, name);
}

void Grapple::ShapeRope(RopeLine& visual, const std::vector<glm::vec3>& points) const {
    if (visual.scene) visual.Draw(points, RopeStyle{width, color, hook});
}

void Grapple::HideRope(RopeLine& visual) const {
    if (visual.scene) visual.Hide();
}

void Grapple::DestroyRope(RopeLine& visual) const {
    if (visual.scene) visual.Destroy();
}

void Grapple::PlaySound(const std::string& override_sound, const std::string& default_file,
                        const glm::vec3& position) {
    if (!play_sound) return;
    if (!override_sound.empty()) {
        play_sound(override_sound, volume, position);
        return;
    }
    if (game_folder.empty()) return;
    const std::filesystem::path file = std::filesystem::path(game_folder) / "sounds" / default_file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) play_sound(file.string(), volume, position);
}

} // namespace kx

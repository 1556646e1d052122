// Feet that rest on steps and slopes: a ray under each foot, the hips lowered so the lower foot
// can reach, and a planted foot tilted to the ground.
#include <algorithm>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"

namespace kx {

using namespace ik;

namespace {

constexpr float kMaxTilt = 0.61086524f;  // 35 degrees
// Bounds the walk, so links that form a loop end in false instead of running forever.
constexpr int kMaxClimb = 256;

// Whether walking up from `hit` (parents, or the object a broken-off part came from) reaches root.
bool BelongsTo(const Scene& scene, entt::entity hit, entt::entity root) {
    entt::entity at = hit;
    for (int step = 0; step < kMaxClimb && Alive(scene, at); ++step) {
        if (at == root) return true;
        const entt::entity parent = scene.ParentOf(at);
        if (parent != entt::null) {
            at = parent;
            continue;
        }
        const DetachedFrom* detached = scene.registry.try_get<DetachedFrom>(at);
        // Followed just where there is no parent, so a broken-off part climbs to its own top first
        // and then continues at the object it came from.
        at = detached && Alive(scene, detached->from) ? detached->from : entt::entity{entt::null};
    }
    return false;
}

} // namespace

bool CastFootRay(const PhysicsWorld& physics, const Scene& scene, entt::entity root, const glm::vec3& start,
                 float length, glm::vec3& point, glm::vec3& normal) {
    if (!Finite(start) || !(length > 0.0f)) return false;
    // The first hit that passes is returned, so the order RayCastAll gives decides which ground
    // counts. Triggers and the character's own parts are passed over, and a hit without an entity
    // is accepted as ground.
    for (const RayHit& hit : physics.RayCastAll(start, glm::vec3(0.0f, -1.0f, 0.0f), length, false)) {
        if (hit.kind == kHitTrigger) continue;
        if (hit.entity != entt::null && BelongsTo(scene, hit.entity, root)) continue;
        point = hit.point;
        normal = hit.normal;
        return true;
    }
    return false;
}

void PlaceFeet(Scene& scene, PhysicsWorld* physics, CharacterIK& ik, entt::entity root, float dt) {
    const float goal = ik.foot_enabled ? std::clamp(ik.foot_weight, 0.0f, 1.0f) : 0.0f;
    const float step = std::max(0.0f, 4.0f * dt);
    // The weight moves by at most 4 per second, so a full fade takes a quarter of a second. A goal
    // that isn't finite counts as 0.
    ik.foot_current += std::clamp((std::isfinite(goal) ? goal : 0.0f) - ik.foot_current, -step, step);
    if (ik.foot_current <= 0.001f || !physics || scene.registry.all_of<Staggered>(root)) {
        // Makes the next active frame jump to its offsets instead of easing from stale ones.
        ik.foot_primed = false;
        return;
    }
    const HumanoidLimb* legs = ik.bones.legs;
    const float max_step = std::isfinite(ik.max_step) ? std::max(0.0f, ik.max_step) : 0.5f;
    const float base = Position(scene, BodyRootOf<NavAgent>(scene, ik.bones.hips, root)).y;
    glm::vec3 thigh[2], shin[2], foot[2];
    glm::quat foot_rotation[2];
    // The animated pose is read before any bone moves, as the foot targets below are built from
    // it.
    for (int i = 0; i < 2; ++i) {
        thigh[i] = Position(scene, legs[i].upper);
        shin[i] = Position(scene, legs[i].lower);
        const glm::mat4 world = scene.WorldMatrix(legs[i].end);
        foot[i] = glm::vec3(world[3]);
        foot_rotation[i] = NormalizedOrIdentity(MatrixRotation(world));
    }
    glm::vec3 facing(0.0f, 0.0f, -1.0f);
    const glm::vec3 across = Horizontal(thigh[1] - thigh[0]);
    if (glm::length(across) > 1e-5f) facing = glm::normalize(glm::cross(kUp, across));
    float leg_length = 0.0f;
    for (int i = 0; i < 2; ++i) leg_length += glm::length(foot[i] - shin[i]) + glm::length(shin[i] - thigh[i]);
    // A scale that is 1 for legs of 0.85 and grows with them, so the distances below suit
    // characters of any size.
    const float w = std::max(0.05f, leg_length * 0.5f / 0.85f);

    float height[2];
    for (int i = 0; i < 2; ++i) height[i] = std::max(0.0f, foot[i].y - base);
    const float lowest = std::min(height[0], height[1]);

    float offset[2] = {0.0f, 0.0f};
    float planting[2] = {0.0f, 0.0f};
    glm::quat tilt[2] = {kIdentity, kIdentity};
    bool hit[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        // The lowest foot counts as fully planted, and the share falls to 0 at 0.2 * w above it.
        // With w 1 and heights of 0.1 and 0.2 the feet get 1 and 0.5.
        planting[i] = 1.0f - std::clamp((height[i] - lowest) / (0.2f * w), 0.0f, 1.0f);
        glm::vec3 q, n;
        // The ray ends max_step below base: with max_step 0.5 and w 1 it runs from 0.8 above to
        // 0.5 below.
        const glm::vec3 start(foot[i].x, base + max_step + 0.3f * w, foot[i].z);
        if (!CastFootRay(*physics, scene, root, start, 2.0f * max_step + 0.3f * w, q, n)) continue;
        hit[i] = true;
        tilt[i] = RotationBetweenDirections(kUp, n);
        const float angle = QuatAngle(tilt[i]);
        // On a slope of 50 degrees this keeps 35 / 50 = 0.7 of the rotation.
        if (angle > kMaxTilt) tilt[i] = Part(tilt[i], kMaxTilt / angle);
        const float slope = std::min(angle, kMaxTilt) * planting[i];
        // The foot keeps its animated height above the ground found, plus a little for its tilt:
        // at 30 degrees and a lowest height of 0.1 that is about 0.015. Flat ground at base gives
        // an offset of 0.
        const float wanted = q.y + height[i] + (1.0f / std::max(0.5f, std::cos(slope)) - 1.0f) * lowest;
        offset[i] = std::clamp(wanted - foot[i].y, -max_step, max_step);
    }
    if (!hit[0] && !hit[1]) return;

    // At 60 frames a second each frame closes a fifth of the gap. The cap at 1 prevents
    // overshooting on long frames.
    const float s = 12.0f * dt < 1.0f && ik.foot_primed ? 12.0f * dt : 1.0f;
    ik.foot_primed = true;
    // The hips never rise: offsets of 0.1 and -0.2 lower them by 0.2, and the higher foot is
    // reached by bending its knee.
    const float hips_target = std::min({offset[0], offset[1], 0.0f});
    ik.hips_drop += (hips_target - ik.hips_drop) * s;
    for (int i = 0; i < 2; ++i) ik.foot_offset[i] += (offset[i] - ik.foot_offset[i]) * s;

    PoseSnapshot snapshot;
    // Must hold the bones before they are changed, since the blend at the end mixes this pose with
    // the solved one.
    snapshot.Add(scene, ik.bones.hips);
    for (int i = 0; i < 2; ++i) {
        snapshot.Add(scene, legs[i].upper);
        snapshot.Add(scene, legs[i].lower);
        snapshot.Add(scene, legs[i].end);
    }
    scene.SetWorldPosition(ik.bones.hips, Position(scene, ik.bones.hips) + glm::vec3(0.0f, ik.hips_drop, 0.0f));
    for (int i = 0; i < 2; ++i) {
        // The target starts from the foot position read before the hips dropped, so the drop
        // itself doesn't pull the foot down.
        SolveLimbIk(scene, legs[i].upper, legs[i].lower, legs[i].end, foot[i] + glm::vec3(0.0f, ik.foot_offset[i], 0.0f),
                    Position(scene, legs[i].lower) + 0.5f * facing);
        // Set after the limb is solved, because turning the leg bones carries the foot along. A
        // lifted foot or one without ground keeps its animated rotation.
        scene.SetWorldRotation(legs[i].end, hit[i] ? Part(tilt[i], planting[i]) * foot_rotation[i] : foot_rotation[i]);
    }
    snapshot.BlendBack(scene, ik.foot_current);
}

} // namespace kx

// Heads that turn toward what they look at, shared with the neck and chest, and upper bodies
// that twist toward an aim while the head keeps its facing.
#include <algorithm>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "scene/Entity.h"

namespace kx {

using namespace ik;

namespace {

// Blend weights at or below this leave the bones untouched.
constexpr float kIdle = 0.001f;
constexpr float kKeepSide = 2.3561945f;  // past 135 degrees a clamped look keeps its side

// The last spine bone that isn't the neck.
entt::entity ChestBone(const HumanoidBones& bones) {
    for (auto it = bones.spine.rbegin(); it != bones.spine.rend(); ++it)
        if (*it != bones.neck) return *it;
    return entt::null;
}

// The way the body faces, from a pair of bones on its left and right.
bool FacingFromSides(const Scene& scene, entt::entity left, entt::entity right, float shortest, glm::vec3& facing) {
    // Up crossed with the left-to-right vector: with right along +x the body faces -z. The negated
    // comparison also refuses NaN, and facing is left alone on failure.
    const glm::vec3 s = Horizontal(Position(scene, right) - Position(scene, left));
    if (!(glm::length(s) > shortest)) return false;
    facing = glm::normalize(glm::cross(kUp, s));
    return true;
}

// Radians above the horizon. The vector must not have zero length; the clamp guards asin against
// rounding just past 1.
float Pitch(const glm::vec3& v) { return std::asin(std::clamp(v.y / glm::length(v), -1.0f, 1.0f)); }

// Stores which way the head and chest face as directions in the bones' own space, so multiplying
// by a bone's current rotation later gives its facing now. The pose at capture counts as looking
// straight ahead, so it must run before any look turn is applied.
void CaptureLookFrame(Scene& scene, CharacterIK& ik, entt::entity character, entt::entity head) {
    glm::vec3 f(0.0f, 0.0f, -1.0f);
    if (ik.humanoid) {
        // The result can be ignored: if the hips are too close together, f keeps its -z default.
        FacingFromSides(scene, ik.bones.legs[0].upper, ik.bones.legs[1].upper, 1e-5f, f);
    } else {
        glm::vec3 e = Horizontal(scene.WorldRotation(character) * glm::vec3(0.0f, 0.0f, -1.0f));
        const bool e_ok = glm::length(e) > 1e-4f;
        if (e_ok) e = glm::normalize(e);
        const entt::entity from = ik.look_body != entt::null ? ik.look_body : character;
        const glm::vec3 v = Horizontal(Position(scene, head) - Position(scene, from));
        // Without humanoid bones, forward is the line from body to head, snapped to the entity's
        // own forward axis within 45 degrees of it, or to the reverse of that axis beyond 135. A
        // head straight above the body leaves just the axis.
        if (glm::length(v) > 1e-4f) {
            f = v / glm::length(v);
            if (e_ok && glm::dot(f, e) > 0.7071f) f = e;
            else if (e_ok && glm::dot(f, e) < -0.7071f) f = -e;
        } else if (e_ok) {
            f = e;
        }
    }
    ik.head_forward = glm::inverse(scene.WorldRotation(head)) * f;
    ik.look_chest = ik.humanoid ? ChestBone(ik.bones) : ik.look_body;
    if (Alive(scene, ik.look_chest)) {
        glm::vec3 c = f;
        glm::vec3 across;
        if (ik.humanoid && ik.bones.arms[0].upper != entt::null && ik.bones.arms[1].upper != entt::null &&
            FacingFromSides(scene, ik.bones.arms[0].upper, ik.bones.arms[1].upper, 1e-5f, across))
            c = glm::dot(across, f) < 0.0f ? -across : across;
        ik.chest_forward = glm::inverse(scene.WorldRotation(ik.look_chest)) * c;
    }
    ik.look_captured = true;
}

// The turns the head (dh) and the chest (db) want toward the goal this frame.
void WantedTurns(Scene& scene, CharacterIK& ik, entt::entity head, bool relative, glm::quat& dh, glm::quat& db) {
    const glm::vec3 hf = scene.WorldRotation(head) * ik.head_forward;
    const glm::vec3 rf = relative ? scene.WorldRotation(ik.look_chest) * ik.chest_forward : hf;
    glm::vec3 target = IkTargetPosition(scene, ik.look);
    if (Alive(scene, ik.look.entity) && !ik.look.has_local_point) scene.EyePosition(ik.look.entity, target);
    const glm::vec3 d = target - Position(scene, head);
    // The caller passes both turns in as identity, so returning here makes the look ease back
    // toward no turn.
    if (!Finite(d) || !Finite(hf) || !Finite(rf)) return;  // a goal that isn't finite is skipped this frame
    const float yaw_limit = glm::radians(std::clamp(ik.max_angle, 0.0f, 170.0f));
    // A negative max_pitch means the yaw limit is used for pitch as well, capped at 89 degrees.
    const float pitch_limit = glm::radians(std::clamp(ik.max_pitch >= 0.0f ? ik.max_pitch : ik.max_angle, 0.0f, 89.0f));
    // A head facing straight up or down has no yaw to measure, so the shortest turn is used, cut
    // to the yaw limit; the chest turn stays identity.
    if (glm::length(Horizontal(hf)) < 1e-4f || glm::length(d) < 1e-4f) {
        dh = RotationBetweenDirections(hf, d);
        const float angle = QuatAngle(dh);
        if (angle > yaw_limit) dh = Part(dh, yaw_limit / angle);
        return;
    }
    const glm::vec3 rh = glm::length(Horizontal(rf)) >= 1e-4f ? glm::normalize(Horizontal(rf)) : glm::normalize(Horizontal(hf));
    const glm::vec3 hh = glm::normalize(Horizontal(hf));
    const glm::vec3 dhz = Horizontal(d);
    float w = glm::length(dhz) > glm::length(d) * 1e-4f ? SignedAngle(rh, dhz / glm::length(dhz)) : 0.0f;
    if (std::abs(w) > yaw_limit) {
        float side = w >= 0.0f ? 1.0f : -1.0f;
        // Behind the body the signed angle flips between +180 and -180. With a limit of 70, a goal
        // moving from 170 to -175 keeps the head at +70, and it crosses to -70 once the goal
        // passes -135. Coming back inside the limit clears the remembered side.
        if (ik.yaw_side != 0.0f && std::abs(w) > kKeepSide) side = ik.yaw_side;
        ik.yaw_side = side;
        w = side * yaw_limit;
    } else {
        ik.yaw_side = 0.0f;
    }
    const float ph = Pitch(hf);
    const float pr = relative ? Pitch(rf) : ph;
    const float pt = std::clamp(Pitch(d), pr - pitch_limit, pr + pitch_limit);
    // Both turns end at the same limited direction but start from different facings: with the goal
    // 30 degrees from the chest's facing and the head already 10 toward it, the chest's turn is 30
    // and the head's 20. Yaw is applied first, then pitch about the sideways axis of the yawed
    // direction.
    const glm::vec3 u = AboutY(w) * rh;
    const float wh = SignedAngle(hh, u);
    const glm::vec3 a = glm::normalize(glm::cross(u, kUp));
    dh = glm::angleAxis(pt - ph, a) * AboutY(wh);
    db = glm::angleAxis(pt - pr, a) * AboutY(w);
}

} // namespace

void SolveHeadLook(Scene& scene, CharacterIK& ik, entt::entity character, float dt) {
    const entt::entity head = ik.humanoid ? ik.bones.head : ik.look_head;
    if (!Alive(scene, head)) return;
    ik.look.UpdateWeight(dt);
    if (!ik.look_captured) CaptureLookFrame(scene, ik, character, head);
    const bool relative = ik.relative_to_chest && Alive(scene, ik.look_chest);
    glm::quat dh = kIdentity, db = kIdentity;
    if (ik.look.active) WantedTurns(scene, ik, head, relative, dh, db);
    // Moves a sixth of the remaining turn at 60 frames a second; a frame of 0.1 seconds or longer
    // arrives at once.
    const float k = std::min(10.0f * dt, 1.0f);
    ik.head_turn = NormalizedOrIdentity(glm::slerp(ik.head_turn, dh, k));
    ik.body_turn = NormalizedOrIdentity(glm::slerp(ik.body_turn, db, k));
    if (ik.look.current <= kIdle) return;

    const glm::quat d = Part(ik.head_turn, ik.look.current);
    if (ik.humanoid && relative) {
        const glm::quat b = Part(ik.body_turn, ik.look.current);
        const float c = std::clamp(ik.chest, 0.0f, 1.0f) * 0.2f;
        const glm::quat chest = Part(b, c);
        // Each bone carries the turns of the bones below it, so the head's part is what is left
        // after chest and neck: r2 * neck * chest equals d.
        const glm::quat r1 = NormalizedOrIdentity(d * glm::inverse(chest));
        // r1 holds roughly 1 - c of the turn, so dividing gives the neck 0.3 of the whole. With c
        // at its maximum of 0.2, that is 0.375 of 0.8.
        const glm::quat neck = ik.bones.neck != entt::null ? Part(r1, 0.3f / (1.0f - c)) : kIdentity;
        const glm::quat r2 = NormalizedOrIdentity(r1 * glm::inverse(neck));
        Premultiply(scene, ik.look_chest, chest);
        Premultiply(scene, ik.bones.neck, neck);
        Premultiply(scene, head, r2);
    } else if (ik.humanoid) {
        // The shares of one turn add up to 1: with ik.chest at 1 the chest takes 0.2, the neck 0.3
        // and the head 0.5. A missing bone's share stays with the head.
        float rest = 1.0f;
        const float chest_share = std::clamp(ik.chest, 0.0f, 1.0f) * 0.2f;
        const entt::entity chest = ChestBone(ik.bones);
        if (chest_share > 0.0f && chest != entt::null) {
            Premultiply(scene, chest, Part(d, chest_share));
            rest -= chest_share;
        }
        if (ik.bones.neck != entt::null) {
            Premultiply(scene, ik.bones.neck, Part(d, 0.3f));
            rest -= 0.3f;
        }
        Premultiply(scene, head, Part(d, rest));
    } else {
        float rest = 1.0f;
        if (!ik.look_neck.empty()) {
            // Three neck bones take 0.2 each and the head the last 0.4; with no neck bones the
            // head takes it all.
            const float share = 0.6f / static_cast<float>(ik.look_neck.size());
            for (entt::entity bone : ik.look_neck) Premultiply(scene, bone, Part(d, share));
            rest -= 0.6f;
        }
        Premultiply(scene, head, Part(d, rest));
    }
}

bool TorsoTwistAngle(const Scene& scene, const CharacterIK& ik, float& angle) {
    const entt::entity left = ik.bones.arms[0].upper, right = ik.bones.arms[1].upper;
    if (!Alive(scene, left) || !Alive(scene, right)) return false;
    const glm::vec3 l = Position(scene, left), r = Position(scene, right);
    const glm::vec3 s = Horizontal(r - l);
    if (glm::length(s) < 1e-4f) return false;
    const glm::vec3 goal = IkTargetPosition(scene, ik.torso);
    if (!Finite(goal)) return false;
    // Measured from the midpoint between the shoulders, on the horizontal plane, so the goal's
    // height has no effect.
    const glm::vec3 t = Horizontal(goal - (l + r) * 0.5f);
    if (glm::length(t) < 1e-4f) return false;
    angle = SignedAngle(glm::normalize(glm::cross(kUp, s)), t / glm::length(t));
    return std::isfinite(angle);
}

void AimTorsoFromView(CharacterIK& ik, const glm::vec3& camera_position, const glm::vec3& view_direction) {
    const float length = glm::length(view_direction);
    if (!(length > 0.0f) || !Finite(camera_position) || !Finite(view_direction)) return;
    ik.torso.active = true;
    ik.torso.entity = entt::null;
    ik.torso.weight = 1.0f;
    // A point 60 units out makes the offset between camera and shoulders matter little: 0.6
    // sideways is about half a degree.
    ik.torso.point = camera_position + view_direction / length * 60.0f;
    ik.torso_from_aim = true;
}

// Ends only an aim set by AimTorsoFromView. The point is left in place because ApplyTorsoTwist
// still reads it while the current weight is above kIdle.
void ReleaseTorsoAim(CharacterIK& ik) {
    if (!ik.torso_from_aim) return;
    ik.torso.active = false;
    ik.torso_from_aim = false;
}

void ApplyTorsoTwist(Scene& scene, CharacterIK& ik, float dt) {
    // Runs before the early return so the weight keeps moving even when no angle can be found.
    ik.torso.UpdateWeight(dt);
    float angle = 0.0f;
    if (ik.torso.current <= kIdle || ik.bones.arms[0].upper == entt::null || ik.bones.arms[1].upper == entt::null ||
        !TorsoTwistAngle(scene, ik, angle))
        return;
    const float limit = glm::radians(std::clamp(ik.torso_max_angle, 0.0f, 90.0f));
    const float g = std::clamp(angle + ik.torso_carry, -limit, limit) * ik.torso.current;
    std::vector<entt::entity> twisted;
    for (entt::entity bone : ik.bones.spine)
        if (bone != ik.bones.neck) twisted.push_back(bone);
    // The turns add up along the spine, so 60 degrees over three bones is 20 each, and turning the
    // neck by -60 afterwards restores the head's facing.
    for (entt::entity bone : twisted) Premultiply(scene, bone, AboutY(g / static_cast<float>(twisted.size())));
    if (ik.bones.neck != entt::null) Premultiply(scene, ik.bones.neck, AboutY(-g));
}

} // namespace kx

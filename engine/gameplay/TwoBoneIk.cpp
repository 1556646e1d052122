/*
 * Poses a three-joint limb by placing the middle joint with the law of cosines and swinging the
 * two bones onto it. The basic solver works from the current world transforms and writes two local
 * rotations. The weighted one calls it, refreshes the world transforms, can turn the end bone by
 * its tip, and then blends all three local rotations with the pose it saved at the start.
 */
#include "gameplay/TwoBoneIk.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/SeatDetail.h"
#include "scene/Entity.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

using seat::LocalRotation;
using seat::Position;
using seat::Rotation;

glm::vec3 NormalizedOr(const glm::vec3& v, const glm::vec3& otherwise) {
    const float l = glm::length(v);
    return l > 0.0f ? v / l : otherwise;
}

} // namespace

void SolveTwoBoneIk(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, const glm::vec3& target,
                    const glm::vec3& pole) {
    const glm::vec3 a = Position(scene, upper), b = Position(scene, middle), c = Position(scene, end);
    const float l1 = glm::length(b - a), l2 = glm::length(c - b);
    if (l1 < 1e-4f || l2 < 1e-4f) return;

    const glm::vec3 d = target - a;
    const float reach = glm::length(d);
    const float working = std::max(std::fabs(l1 - l2) + 0.001f, reach);
    // A target on the shoulder gives no direction, so the upper bone's present direction stands
    // in.
    const glm::vec3 n = reach > 1e-5f ? d / reach : (b - a) / l1;

    // Removing the part of the pole along the reach leaves the direction of the bend, at right
    // angles to n. If almost nothing is left, the bend plane is undefined and the return comes
    // before any rotation is written.
    glm::vec3 p = (pole - a) - n * glm::dot(pole - a, n);
    const float pl = glm::length(p);
    if (pl < 1e-4f) return;
    p /= pl;

    const float r = std::min((l1 + l2) * 0.999f, working);
    // With both bones 1 long and r = 1, cosA is 0.5: the middle joint sits 0.5 along n and about
    // 0.866 along p.
    const float cosA = std::clamp((r * r + l1 * l1 - l2 * l2) / (2.0f * l1 * r), -1.0f, 1.0f);
    const float sinA = std::sqrt(std::max(0.0f, 1.0f - cosA * cosA));
    const glm::vec3 m = a + n * (cosA * l1) + p * (sinA * l1);

    const glm::quat wu = Rotation(scene, upper), wm = Rotation(scene, middle);
    const glm::quat q1 = RotationBetween((b - a) / l1, NormalizedOr(m - a, n));
    const glm::quat wuNew = q1 * wu;

    const glm::vec3 e = a + n * r;
    // The upper bone's swing carries the lower bone with it, so q2 corrects only the direction
    // that remains after q1. The end bone keeps its local rotation and follows the middle one.
    const glm::vec3 v = NormalizedOr(q1 * (c - b), n);
    const glm::quat q2 = RotationBetween(v, NormalizedOr(e - m, n));
    const glm::quat wmNew = (q2 * q1) * wm;

    const entt::entity parent = scene.ParentOf(upper);
    const glm::quat parentRotation = parent != entt::null ? Rotation(scene, parent) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // World rotations go back to local ones by removing the parent's. The middle bone must use the
    // new upper rotation, wuNew, because the stored world transform is still the old one.
    LocalRotation(scene, upper) = NormalizedOrIdentity(glm::inverse(parentRotation) * wuNew);
    LocalRotation(scene, middle) = NormalizedOrIdentity(glm::inverse(wuNew) * wmNew);
}

void SolveTwoBoneIkWeighted(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, entt::entity tip,
                            const glm::vec3& target, const glm::vec3& poleDirection, float weight) {
    auto& registry = scene.registry;
    // Written as a negated test so that a NaN weight also returns.
    if (!(weight > 0.0f) || !registry.valid(upper) || !registry.valid(middle) || !registry.valid(end)) return;
    const glm::vec3 a = Position(scene, upper);
    const glm::vec3 t = target - a;
    const float tl = glm::length(t);
    if (!(tl >= 1e-4f)) return;
    const glm::vec3 n = t / tl;

    // Copies taken before the solver overwrites the locals; the blend at the end starts from them.
    const glm::quat before[3] = {LocalRotation(scene, upper), LocalRotation(scene, middle), LocalRotation(scene, end)};

    const glm::vec3 b = Position(scene, middle), c = Position(scene, end);
    const float l1 = glm::length(b - a), l2 = glm::length(c - b);
    const glm::vec3 pole = a + 0.3f * poleDirection + glm::vec3(0.0f, -0.5f, 0.0f);
    // Only the target's direction counts. At 96 % of full length, two equal bones keep a bend of
    // about 16 degrees at the shoulder, so the elbow never locks straight.
    SolveTwoBoneIk(scene, upper, middle, end, a + n * (l1 + l2) * 0.96f, pole);
    // The solver doesn't refresh world transforms, and the tip step below reads the new ones.
    scene.UpdateWorldTransforms();

    if (tip != entt::null && registry.valid(tip)) {
        const glm::quat rt = Rotation(scene, tip);
        const glm::vec3 x = NormalizedOr(rt * glm::vec3(1.0f, 0.0f, 0.0f), n);
        glm::quat q = RotationBetween(x, n);
        glm::vec3 y = q * (rt * glm::vec3(0.0f, 1.0f, 0.0f));
        y -= n * glm::dot(y, n);
        // World up with its part along the reach removed. For a vertical reach it shrinks to
        // nothing, and the roll is then skipped.
        glm::vec3 u(-n.y * n.x, 1.0f - n.y * n.y, -n.y * n.z);
        if (glm::length(y) > 1e-4f && glm::length(u) > 1e-4f) {
            y = glm::normalize(y);
            u = glm::normalize(u);
            // The signed angle about n from the tip's +Y to that up direction; rolling about n
            // leaves +X on the reach.
            const float theta = std::atan2(glm::dot(glm::cross(y, u), n), glm::dot(y, u));
            q = glm::angleAxis(theta, n) * q;
        }
        // The turn measured at the tip is applied to the end bone, so the tip has to move rigidly
        // with it.
        const glm::quat endWorld = q * Rotation(scene, end);
        LocalRotation(scene, end) = NormalizedOrIdentity(glm::inverse(Rotation(scene, middle)) * endWorld);
    }

    if (weight < 1.0f) {
        const entt::entity bones[3] = {upper, middle, end};
        for (int i = 0; i < 3; ++i) {
            glm::quat& local = LocalRotation(scene, bones[i]);
            local = glm::slerp(before[i], local, weight);
        }
    }
    // The refresh above saw neither the end bone's turn nor the blend.
    scene.UpdateWorldTransforms();
}

} // namespace kx

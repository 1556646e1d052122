// The limb and chain solvers, hands reaching their goals, and named bone chains.
#include <algorithm>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "scene/components/Transform.h"

namespace kx {

using namespace ik;

namespace {

// Bends arms and named bone chains so that their end bones reach goals. Hand goals and chain goals
// follow one pattern: advance the target's weight, record the present pose in a snapshot, solve at
// full strength, then blend back by that weight, so the solvers themselves take no weight. A limb
// of two segments is solved directly with the law of cosines, a longer chain by iteration. Both
// work out world positions first and then write rotations from the root end outward, because
// turning a bone carries the bones below it; positions must be read again after a turn.
constexpr float kIdle = 0.001f;
constexpr std::int32_t kChainRounds = 16;
constexpr float kNudge = 1e-7f;

// The nudge gives coincident points a direction: a zero d yields about (0.577, 0.577, 0.577) where
// a plain normalize would divide by zero. On a segment of ordinary length the shift is negligible.
glm::vec3 Nudged(const glm::vec3& d) { return glm::normalize(d + glm::vec3(kNudge)); }

// The part of v perpendicular to unit d.
glm::vec3 Perpendicular(const glm::vec3& v, const glm::vec3& d) { return v - d * glm::dot(v, d); }

// The wanted world rotation of a hand given fingers and palm directions.
bool HandFrameRotation(Scene& scene, CharacterIK& ik, int side, const IkTarget& goal, glm::quat& wanted) {
    const HumanoidLimb& arm = ik.bones.arms[side];
    const float fl = glm::length(goal.fingers);
    // Written as !(fl > ...) so that a NaN length is refused too. On false, `wanted` keeps the
    // caller's value.
    if (!(fl > 1e-6f) || !Finite(goal.fingers) || !Finite(goal.palm)) return false;
    const glm::vec3 f = goal.fingers / fl;
    glm::vec3 p = Perpendicular(goal.palm, f);
    const bool palm_ok = glm::length(p) > 1e-4f;
    glm::vec3 local_f(0.0f), local_p(0.0f);
    if (palm_ok && HandAxes(scene, FindFingerBones(scene, ik, side, arm.end), side, local_f, local_p)) {
        p = glm::normalize(p);
        // The local palm axis made perpendicular to the local fingers axis, so both frames are
        // orthonormal.
        glm::vec3 lp = Perpendicular(local_p, local_f);
        if (glm::length(lp) > 1e-6f) {
            lp = glm::normalize(lp);
            const glm::mat3 world(f, p, glm::cross(f, p));
            const glm::mat3 local(local_f, lp, glm::cross(local_f, lp));
            // Both matrices are orthonormal, so the transpose is the inverse: the product carries
            // local_f onto f and lp onto p.
            wanted = NormalizedOrIdentity(glm::quat_cast(world * glm::transpose(local)));
            return true;
        }
    }
    // Without a usable palm direction or hand axes only the fingers are aimed: the turn from the
    // forearm-to-hand direction onto f is applied to the hand's present rotation, so the roll
    // comes from the pose.
    wanted = RotationBetweenDirections(Position(scene, arm.end) - Position(scene, arm.lower), f) *
             scene.WorldRotation(arm.end);
    return true;
}

void SolveHandGoal(Scene& scene, CharacterIK& ik, int side, float dt) {
    IkTarget& goal = ik.hands[side];
    const HumanoidLimb& arm = ik.bones.arms[side];
    // The weight advances before any early return, so a fade goes on while the arm can't be
    // solved.
    goal.UpdateWeight(dt);
    if (goal.current <= kIdle || arm.upper == entt::null) {
        // Cleared while idle, so an offset captured during one use of the goal isn't carried into
        // the next.
        goal.offset_captured = false;
        return;
    }
    if (!Alive(scene, arm.upper) || !Alive(scene, arm.lower) || !Alive(scene, arm.end)) return;
    const FingerSet& fingers = FindFingerBones(scene, ik, side, arm.end);
    // Taken before the first bone is turned and covering the fingers too, since the blend at the
    // end needs the untouched pose of whatever the solve may change.
    PoseSnapshot snapshot;
    snapshot.Add(scene, arm.upper);
    snapshot.Add(scene, arm.lower);
    snapshot.Add(scene, arm.end);
    for (const auto& chain : fingers.finger_chains)
        for (entt::entity e : chain) snapshot.Add(scene, e);

    // With no pole given, a point 0.3 below the present elbow serves, which draws the bend
    // downward.
    const glm::vec3 pole = goal.has_pole ? goal.pole : Position(scene, arm.lower) - glm::vec3(0.0f, 0.3f, 0.0f);
    const glm::vec3 target = IkTargetPosition(scene, goal);
    // A goal, pole or rotation that isn't finite waits for a better frame.
    if (!Finite(pole) || !Finite(target) || (goal.has_rotation && !Finite(goal.rotation))) return;

    // Stays zero unless the palm is aimed, in which case the wrist itself isn't what should land
    // on the target.
    glm::vec3 palm_offset(0.0f);
    if (goal.aim_palm) {
        const glm::vec3 hand_at = Position(scene, arm.end);
        const glm::quat hand_rotation = scene.WorldRotation(arm.end);
        glm::vec3 world_offset;
        if (Alive(scene, fingers.middle_base))
            world_offset = 0.55f * (Position(scene, fingers.middle_base) - hand_at);
        else {
            const glm::vec3 along = hand_at - Position(scene, arm.lower);
            const float length = glm::length(along);
            world_offset = length > 0.0f ? 0.05f * along / length : glm::vec3(0.0f);
        }
        // Kept in the hand's own space so that it can be turned by whatever rotation the hand ends
        // up with. With the middle finger's base 0.10 from the wrist, the aimed point lies 0.055
        // out from it.
        palm_offset = glm::inverse(hand_rotation) * world_offset;
    }

    glm::quat wanted = kIdentity;
    bool has_wanted = false;
    // A frame takes precedence over a plain rotation. If the frame can't be built, has_wanted
    // stays false and the hand goes through FollowTargetRotation below.
    if (goal.has_frame)
        has_wanted = HandFrameRotation(scene, ik, side, goal, wanted);
    else if (goal.has_rotation && Finite(goal.rotation)) {
        wanted = NormalizedOrIdentity(goal.rotation);
        has_wanted = true;
    }

    // The palm offset depends on the hand's rotation, which the solve itself changes when none is
    // wanted; a second pass uses the rotation the first one left. A wanted rotation is known
    // beforehand, so one pass is enough.
    const int solves = goal.aim_palm && !has_wanted ? 2 : 1;
    for (int n = 0; n < solves; ++n) {
        const glm::quat rh = has_wanted ? wanted : scene.WorldRotation(arm.end);
        // The limb solver places the wrist, so the rotated palm offset is subtracted to bring the
        // palm point onto the target.
        SolveLimbIk(scene, arm.upper, arm.lower, arm.end, target - rh * palm_offset, pole);
        if (has_wanted)
            SetHandRotationWithTwist(scene, arm.lower, arm.end, wanted);
        else
            FollowTargetRotation(scene, goal, arm.end);
    }

    // A negative `close` measures the target entity, a positive one is the radius itself, and
    // zero, or a negative one without an entity, leaves the fingers unposed.
    float radius = 0.0f;
    if (goal.close < 0.0f && goal.entity != entt::null)
        radius = MeasureGrip(scene, goal.entity);
    else if (goal.close > 0.0f)
        radius = goal.close;
    // Posed at full strength because the blend below applies the goal's weight; passing the weight
    // here as well would count it twice.
    if (radius > 0.0f) PoseHeldHand(scene, ik, side, radius, 1.0f);
    snapshot.BlendBack(scene, goal.current);
}

// The end bone: depth first from the character itself for the first entity of the name.
entt::entity ChainEndBelow(const Scene& scene, IkChain& chain, entt::entity character) {
    // The cached bone is used only while it is alive, still below the character and still so
    // named, so a rename or a move in the hierarchy triggers a new search. A failed search isn't
    // remembered and runs again on the next call.
    const entt::entity cached = chain.cached_walk_end;
    if (Alive(scene, cached) && AtOrBelow(scene, cached, character)) {
        const NameComponent* n = scene.registry.try_get<NameComponent>(cached);
        if (n && n->name == chain.name) return cached;
    }
    chain.cached_walk_end = entt::null;
    std::vector<entt::entity> stack{character};
    for (std::size_t visited = 0; !stack.empty() && visited < 65536; ++visited) {
        const entt::entity at = stack.back();
        stack.pop_back();
        const NameComponent* n = scene.registry.try_get<NameComponent>(at);
        if (n && n->name == chain.name) return chain.cached_walk_end = at;
        const std::vector<entt::entity> children = scene.Children(at);
        // Pushed in reverse so that the first child is popped first; among bones of the same name
        // the first in hierarchy order wins.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return entt::null;
}

} // namespace

void SolveLimbIk(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, const glm::vec3& goal,
                 const glm::vec3& pole) {
    if (!Alive(scene, upper) || !Alive(scene, middle) || !Alive(scene, end) || !Finite(goal) || !Finite(pole)) return;
    // A limb whose bones are parent and child (the usual case) is composed from the upper bone's
    // world matrix down, instead of walking the whole hierarchy for each joint.
    const Transform* mid_local = scene.registry.try_get<Transform>(middle);
    const Transform* end_local = scene.registry.try_get<Transform>(end);
    const bool linked = mid_local && end_local && scene.ParentOf(middle) == upper && scene.ParentOf(end) == middle &&
                        scene.registry.all_of<Transform>(upper);
    // Called again once the upper bone has turned. The linked branch then reads the same local
    // transforms under the new upper matrix.
    auto joints = [&](glm::mat4& wa, glm::mat4& wb, glm::mat4& wc) {
        if (linked) {
            wa = scene.WorldMatrix(upper);
            wb = wa * mid_local->Matrix();
            wc = wb * end_local->Matrix();
        } else {
            wa = scene.WorldMatrix(upper);
            wb = scene.WorldMatrix(middle);
            wc = scene.WorldMatrix(end);
        }
    };
    glm::mat4 wa, wb, wc;
    joints(wa, wb, wc);
    const glm::vec3 a(wa[3]), b(wb[3]), c(wc[3]);
    const float l1 = glm::length(b - a), l2 = glm::length(c - b);
    // A segment without length has no direction to turn, so the pose is left as it is.
    if (l1 < 1e-5f || l2 < 1e-5f) return;
    const float distance = glm::length(goal - a);
    glm::vec3 d;
    if (distance > 1e-6f)
        d = (goal - a) / distance;
    else {
        // The goal sits on the upper joint and gives no direction, so the limb folds along its
        // present line to the end bone.
        const float lc = glm::length(c - a);
        if (!(lc > 0.0f)) return;
        d = (c - a) / lc;
    }
    glm::vec3 n = Perpendicular(pole - a, d);
    // A pole in line with the goal says nothing about the bend, so the present bend is kept; a
    // limb that is straight along that line as well is left alone.
    if (glm::length(n) < 1e-5f) n = Perpendicular(b - a, d);
    if (glm::length(n) < 1e-5f) return;
    n = glm::normalize(n);
    // Keeps the triangle solvable and r above zero for the division below. With segments of 0.3
    // and 0.25, r stays within 0.0501 and about 0.5497: a goal 0.8 away leaves the limb almost
    // straight and short of it.
    const float r = std::clamp(distance, std::abs(l1 - l2) + 1e-4f, (l1 + l2) * 0.9995f);
    // Law of cosines for the angle at the upper joint. Segments 0.3 and 0.4 with r = 0.5 give cos
    // 0.6 and sin 0.8, so the middle joint goes 0.18 along d and 0.24 toward the pole.
    const float cos_a = std::clamp((l1 * l1 + r * r - l2 * l2) / (2.0f * l1 * r), -1.0f, 1.0f);
    const float sin_a = std::sqrt(std::max(0.0f, 1.0f - cos_a * cos_a));
    const glm::vec3 m = a + d * (l1 * cos_a) + n * (l1 * sin_a);
    Premultiply(scene, upper, RotationBetweenDirections(b - a, m - a));
    joints(wa, wb, wc);
    const glm::vec3 b2(wb[3]), c2(wc[3]);
    // Aims at the clamped point a + d * r, not at the goal: that point lies exactly l2 from the
    // placed middle joint, so a turn alone reaches it.
    const glm::quat turn = RotationBetweenDirections(c2 - b2, (a + d * r) - b2);
    if (linked) {
        Transform& t = scene.registry.get<Transform>(middle);
        const glm::quat world = NormalizedOrIdentity(MatrixRotation(wb));
        // Here wa must be the matrix read after the upper bone turned, since it is the parent
        // frame the new local rotation is expressed in.
        t.rotation = NormalizedOrIdentity(glm::inverse(NormalizedOrIdentity(MatrixRotation(wa))) * (turn * world));
    } else {
        Premultiply(scene, middle, turn);
    }
}

void SetHandRotationWithTwist(Scene& scene, entt::entity forearm, entt::entity hand, const glm::quat& rotation) {
    if (!Alive(scene, forearm) || !Alive(scene, hand) || !Finite(rotation)) return;
    const glm::vec3 from = Position(scene, forearm), to = Position(scene, hand);
    if (glm::length(to - from) > 1e-5f) {
        const glm::quat rf = scene.WorldRotation(forearm);
        const glm::vec3 x = glm::inverse(rf) * glm::normalize(to - from);
        const glm::quat rel = glm::inverse(rf) * rotation;
        // Projecting the vector part of the relative rotation onto the forearm's axis leaves only
        // its twist. A quarter turn about that axis passes whole to the forearm; one across it
        // projects to zero and leaves the forearm as it was.
        const glm::vec3 along = x * glm::dot(glm::vec3(rel.x, rel.y, rel.z), x);
        const glm::quat twist(rel.w, along.x, along.y, along.z);
        // A half turn straight across the axis leaves a quaternion of length zero with no twist to
        // read, so the forearm is skipped. Turning about the line through the wrist keeps the
        // wrist in place.
        if (glm::length(twist) > 1e-4f) scene.SetWorldRotation(forearm, NormalizedOrIdentity(rf * glm::normalize(twist)));
    }
    // Set last, because the forearm's turn carries a hand parented to it.
    scene.SetWorldRotation(hand, rotation);
}

void SolveFabrikChain(Scene& scene, std::span<const entt::entity> bones, const glm::vec3& goal, std::int32_t iterations) {
    const std::size_t count = bones.size();
    if (count < 2 || !Finite(goal)) return;
    for (entt::entity e : bones)
        if (!Alive(scene, e)) return;
    std::vector<glm::vec3> p(count);
    std::vector<float> l(count - 1);
    for (std::size_t i = 0; i < count; ++i) p[i] = Position(scene, bones[i]);
    float reach = 0.0f;
    for (std::size_t i = 0; i + 1 < count; ++i) reach += l[i] = glm::length(p[i + 1] - p[i]);
    const glm::vec3 start = p[0];
    const float to_goal = glm::length(goal - p[0]);
    // Out of reach, the chain is laid straight toward the goal: three segments of 0.2 with a goal
    // 0.9 away put the joints at 0.2, 0.4 and 0.6.
    if (reach <= to_goal) {
        const glm::vec3 dir = to_goal > 0.0f ? (goal - p[0]) / to_goal : glm::vec3(0.0f);
        for (std::size_t i = 0; i + 1 < count; ++i) p[i + 1] = p[i] + dir * l[i];
    } else {
        for (std::int32_t round = 0; round < iterations; ++round) {
            if (glm::length(goal - p[count - 1]) <= 1e-4f) break;
            p[count - 1] = goal;
            // The backward pass pins the end to the goal and restores lengths toward the root,
            // which drags the root off its place. The forward pass puts it back, so a round ends
            // with the root fixed and any remaining error at the tip.
            for (std::size_t i = count - 1; i > 0; --i) p[i - 1] = p[i] + Nudged(p[i - 1] - p[i]) * l[i - 1];
            p[0] = start;
            for (std::size_t i = 0; i + 1 < count; ++i) p[i + 1] = p[i] + Nudged(p[i + 1] - p[i]) * l[i];
        }
    }
    bool linked = true;
    for (std::size_t i = 0; i < count && linked; ++i)
        linked = scene.registry.all_of<Transform>(bones[i]) && (i == 0 || scene.ParentOf(bones[i]) == bones[i - 1]);
    if (!linked) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            if (l[i] <= 0.0f) continue;  // coincident joints give no direction to turn from
            // Read afresh for each bone, since the turns before it have already moved this joint
            // and the next.
            const glm::vec3 at = Position(scene, bones[i]);
            Premultiply(scene, bones[i], RotationBetweenDirections(Position(scene, bones[i + 1]) - at, p[i + 1] - at));
        }
        return;
    }
    // Parent and child all along: each bone's world matrix is its parent's (already turned) times
    // its own, so the hierarchy above the root is composed once.
    const entt::entity above = scene.ParentOf(bones[0]);
    glm::mat4 parent_world = above != entt::null && scene.registry.all_of<Transform>(above) ? scene.WorldMatrix(above)
                                                                                         : glm::mat4(1.0f);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        Transform& t = scene.registry.get<Transform>(bones[i]);
        const glm::mat4 world = parent_world * t.Matrix();
        if (l[i] > 0.0f) {  // coincident joints give no direction to turn from
            const glm::vec3 at(world[3]);
            // Only the next bone's local translation is needed: its own rotation doesn't affect
            // where its joint lies.
            const glm::vec3 next(world * scene.registry.get<Transform>(bones[i + 1]).Matrix()[3]);
            const glm::quat turn = RotationBetweenDirections(next - at, p[i + 1] - at);
            const glm::quat parent_rotation = NormalizedOrIdentity(MatrixRotation(parent_world));
            t.rotation = NormalizedOrIdentity(glm::inverse(parent_rotation) * (turn * NormalizedOrIdentity(MatrixRotation(world))));
        }
        // Composed again after the turn, and for zero-length segments too, so the next bone starts
        // from its parent's final matrix.
        parent_world = parent_world * t.Matrix();
    }
}

void SolveIkChains(Scene& scene, CharacterIK& ik, entt::entity character, float dt) {
    std::vector<entt::entity> chain;
    for (IkChain& c : ik.chains) {
        c.target.UpdateWeight(dt);
        if (c.target.current <= kIdle) continue;
        const entt::entity end = ChainEndBelow(scene, c, character);
        if (end == entt::null) continue;
        chain.clear();
        // c.bones counts segments, so one more joint is collected: 3 bones give 4 joints, gathered
        // from the end upward and then reversed to run root first.
        for (entt::entity at = end; at != entt::null && static_cast<std::int32_t>(chain.size()) < c.bones + 1;
             at = scene.ParentOf(at))
            chain.push_back(at);
        std::reverse(chain.begin(), chain.end());
        // Fewer than two segments can't bend toward a goal, so the chain is skipped.
        if (chain.size() < 3) continue;
        PoseSnapshot snapshot;
        for (entt::entity e : chain) snapshot.Add(scene, e);
        glm::vec3 goal = IkTargetPosition(scene, c.target);
        // A target entity without a local point is offered to EyePosition, which can replace the
        // goal found above.
        if (Alive(scene, c.target.entity) && !c.target.has_local_point) scene.EyePosition(c.target.entity, goal);
        if (chain.size() >= 4) {
            SolveFabrikChain(scene, chain, goal, kChainRounds);
        } else {
            const glm::vec3 pole =
                c.target.has_pole ? c.target.pole : Position(scene, chain[1]) - glm::vec3(0.0f, 0.3f, 0.0f);
            SolveLimbIk(scene, chain[0], chain[1], chain[2], goal, pole);
        }
        // After the solve, since turning the bones above has changed the end bone's world
        // rotation.
        FollowTargetRotation(scene, c.target, chain.back());
        snapshot.BlendBack(scene, c.target.current);
    }
}

// Each side snapshots only its own arm and fingers, so the two weights blend separately.
void ik::SolveHandGoals(Scene& scene, CharacterIK& ik, float dt) {
    for (int side = 0; side < 2; ++side) SolveHandGoal(scene, ik, side, dt);
}

} // namespace kx

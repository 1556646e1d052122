// The seat rig: a seated body's limbs and fingers found by bone name, the hand's own axes, and
// the hand operations that turn a hand to its grip, close its fingers, rest it, and move the
// wrist until the palm lands on a steering-wheel rim or a handlebar.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/CharacterIk.h"
#include "gameplay/SeatDetail.h"
#include "gameplay/SeatedBodies.h"
#include "gameplay/TwoBoneIk.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

// The six principal axes in the order every axis choice prefers on a tie.
constexpr glm::vec3 kPrincipal[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

using seat::Alive;
using seat::LocalRotation;
using seat::Position;
using seat::Rotation;

// The pointer is borrowed from the entity's NameComponent, so use it at once and don't keep it
// across changes to the registry.
const std::string* NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n ? &n->name : nullptr;
}

// Case-sensitive, and false for a null name, so an unnamed bone matches no word.
bool Contains(const std::string* name, std::string_view word) {
    return name && name->find(word) != std::string::npos;
}

// `v` less its component along unit `along`.
glm::vec3 Across(const glm::vec3& v, const glm::vec3& along) { return v - along * glm::dot(v, along); }

// The principal axis whose image under `frame` lies most along `direction`.
glm::vec3 MostAlong(const glm::quat& frame, const glm::vec3& direction) {
    glm::vec3 best = kPrincipal[0];
    float bestDot = -INFINITY;
    for (const glm::vec3& axis : kPrincipal) {
        const float d = glm::dot(frame * axis, direction);
        // Strictly greater, so the earlier entry of kPrincipal keeps a tie: with an identity
        // frame, direction (1, 1, 0) scores 1 on both +X and +Y and gives +X.
        if (d > bestDot) bestDot = d, best = axis;
    }
    return best;
}

// Walks parents before children. The map's keys are views into the NameComponent strings, so the
// map must not outlive those names or be used after one changes.
void CollectNames(const Scene& scene, entt::entity e, std::unordered_map<std::string_view, entt::entity>& names,
                  int depth) {
    if (depth > 256) return;  // a parent loop can't run away with the walk
    // emplace leaves an existing key alone, so of two bones with the same name the one met first
    // is kept.
    if (const std::string* name = NameOf(scene, e)) names.emplace(*name, e);
    for (entt::entity child : scene.Children(e)) CollectNames(scene, child, names, depth + 1);
}

// A chain built with this follows a single branch: where a joint has several children, only the
// first is taken as the finger's continuation.
entt::entity FirstChild(const Scene& scene, entt::entity e) {
    const std::vector<entt::entity> children = scene.Children(e);
    return children.empty() ? entt::null : children.front();
}

// The bend that brings a finger's tip nearest the grip's surface: from 0 (thumbs from -30
// degrees) up to 120 degrees in 2.5-degree steps, a later angle winning only when strictly nearer.
float BestCurl(std::span<const glm::vec3> joints, const glm::vec3& axis, const GripShape& shape, bool thumb) {
    float bestAngle = 0.0f;
    // The size of the distance is compared, so a tip 0.003 inside the grip counts as badly as one
    // 0.003 outside it. The straight finger sets the mark that other angles must beat.
    float best = std::fabs(GripShapeDistance(shape, CurledFingerTip(joints, axis, 0.0f)));
    for (int step = thumb ? -12 : 1; step <= 48; ++step) {
        const float angle = glm::radians(2.5f * static_cast<float>(step));
        const float d = std::fabs(GripShapeDistance(shape, CurledFingerTip(joints, axis, angle)));
        if (d < best) best = d, bestAngle = angle;
    }
    return bestAngle;
}

// One bone's world matrix from its parent's current one. The pass keeps only the rig's own bones
// current while it works (a full refresh per step would cost every seated body the whole scene);
// changed_pass 0 has the next Scene::UpdateWorldTransforms compute the bone again, with whatever
// hangs below it.
void RefreshBone(Scene& scene, entt::entity e) {
    if (!Alive(scene, e)) return;
    WorldTransform* world = scene.registry.try_get<WorldTransform>(e);
    const Transform* local = scene.registry.try_get<Transform>(e);
    if (!world || !local) return;
    const entt::entity parent = scene.ParentOf(e);
    // A parent without a Transform is treated as no parent at all, and the bone's local matrix
    // then becomes its world matrix.
    const WorldTransform* above = parent != entt::null && scene.registry.all_of<Transform>(parent)
                                      ? scene.registry.try_get<WorldTransform>(parent)
                                      : nullptr;
    // The parent's matrix is used as it stands, so bones must be refreshed from the body outward.
    // A bone refreshed before its parent would keep the parent's old pose.
    world->world = above ? above->world * local->Matrix() : local->Matrix();
    world->changed_pass = 0;
}

// The arm's three bones, and the middle finger's root that the grip point is read from.
void RefreshArmBones(Scene& scene, const SeatedBodyChains& chains, int side, bool middle) {
    const SeatedLimb& arm = chains.arms[side];
    RefreshBone(scene, arm.upper);
    RefreshBone(scene, arm.lower);
    RefreshBone(scene, arm.end);
    if (middle) RefreshBone(scene, chains.middle_root[side]);
}

} // namespace

// Brings one arm and its fingers up to date after local rotations were written. Nothing above the
// upper arm is recomputed, so the shoulder's matrix must already be current.
void RefreshSeatedArm(Scene& scene, const SeatedBodyChains& chains, int side) {
    RefreshArmBones(scene, chains, side, false);
    // Segments run from each finger's root outward, so every bone follows its parent.
    for (const FingerSegment& segment : chains.finger_segments[side]) {
        // A finger's root is never the child of a segment, so it is refreshed here, when its
        // parent is the hand. The joints further out were already refreshed as the child of the
        // segment before.
        if (scene.ParentOf(segment.joint) == chains.arms[side].end) RefreshBone(scene, segment.joint);
        RefreshBone(scene, segment.child);
    }
}

void RefreshSeatedRig(Scene& scene, const SeatedBodyChains& chains) {
    for (int side = 0; side < 2; ++side) {
        RefreshSeatedArm(scene, chains, side);
        RefreshBone(scene, chains.legs[side].upper);
        RefreshBone(scene, chains.legs[side].lower);
        RefreshBone(scene, chains.legs[side].end);
    }
}

// Signed distance to the grip's surface, negative inside; shape.axis must be unit length. A kind
// other than Ring is measured as a round bar without ends, where `radius` plays no part.
float GripShapeDistance(const GripShape& shape, const glm::vec3& point) {
    const glm::vec3 d = point - shape.center;
    const float along = glm::dot(d, shape.axis);
    float r = glm::length(d - along * shape.axis);
    // For a ring, the distance to the circle that runs through the middle of its tube. With radius
    // 0.2 and thickness 0.015, a point 0.23 from the axis and 0.04 along it is sqrt(0.03² + 0.04²)
    // = 0.05 from that circle, so 0.035 from the surface.
    if (shape.kind == GripKind::Ring) r = std::sqrt((r - shape.radius) * (r - shape.radius) + along * along);
    return r - shape.thickness;
}

// Succeeds when both hands are found. Missing legs, arm bones or fingers stay null or empty
// without failing the call, so users of the chains test each bone they need.
bool FindSeatedBodyChains(SeatedBodyChains& chains, const Scene& scene, entt::entity root) {
    // Everything from an earlier search is dropped, the hand axes included, so FindHandAxes has to
    // run after this.
    chains = SeatedBodyChains{};
    if (!Alive(scene, root)) return false;
    std::unordered_map<std::string_view, entt::entity> names;
    CollectNames(scene, root, names, 0);
    const auto find = [&](const char* name) {
        const auto it = names.find(name);
        return it == names.end() ? entt::null : it->second;
    };
    const char* sides[2] = {"Left", "Right"};
    for (int side = 0; side < 2; ++side) {
        const std::string s = sides[side];
        // These are whole-name lookups, for example "LeftForeArm"; a bone whose name has anything
        // before or after that isn't found.
        chains.arms[side] = {find((s + "Arm").c_str()), find((s + "ForeArm").c_str()), find((s + "Hand").c_str())};
        chains.legs[side] = {find((s + "UpLeg").c_str()), find((s + "Leg").c_str()), find((s + "Foot").c_str())};
    }
    for (int side = 0; side < 2; ++side) {
        const entt::entity hand = chains.arms[side].end;
        if (hand == entt::null) continue;
        // Each direct child of the hand starts a chain, whatever its name. The names only pick out
        // the roots used for the hand's axes and grip point, and mark thumbs.
        for (entt::entity finger : scene.Children(hand)) {
            const std::string* name = NameOf(scene, finger);
            if (Contains(name, "Index")) chains.index_root[side] = finger;
            else if (Contains(name, "Middle")) chains.middle_root[side] = finger;
            else if (Contains(name, "Pinky") || Contains(name, "Little")) chains.pinky_root[side] = finger;
            const bool thumb = Contains(name, "Thumb");
            entt::entity joint = finger;
            for (int depth = 0; depth < 64; ++depth) {
                const entt::entity child = FirstChild(scene, joint);
                if (child == entt::null) break;
                // Segments are stored root outward, one finger after another: bones a, b, c give
                // (a, b) and (b, c). RefreshSeatedArm and FingerChains both depend on that order.
                chains.finger_segments[side].push_back({joint, child, thumb});
                joint = child;
            }
        }
    }
    return chains.arms[0].end != entt::null && chains.arms[1].end != entt::null;
}

// Reads the hand's axes from the skin's bind pose, so the current animation has no influence.
// Forward is the principal hand axis nearest the forearm's direction, and palm the one nearest
// down, which fits a bind pose with the palms turned to the ground. Both outputs are left
// untouched when it returns false.
bool HandAxesFromBindPose(const Scene& scene, entt::entity forearm, entt::entity hand, glm::vec3& forward,
                          glm::vec3& palm) {
    for (entt::entity skinned : scene.registry.view<Skin>()) {
        const Skin& skin = scene.registry.get<Skin>(skinned);
        std::ptrdiff_t fi = -1, hi = -1;
        for (std::size_t i = 0; i < skin.joints.size(); ++i) {
            if (skin.joints[i] == forearm) fi = static_cast<std::ptrdiff_t>(i);
            if (skin.joints[i] == hand) hi = static_cast<std::ptrdiff_t>(i);
        }
        // A skin counts only when it holds both bones and an inverse bind matrix for each. The
        // first such skin decides, even if its pose then proves unusable.
        if (fi < 0 || hi < 0 || static_cast<std::size_t>(std::max(fi, hi)) >= skin.inverse_bind.size()) continue;
        // Inverting an inverse bind matrix gives the joint's placement in the skin's bind space,
        // so "down" below is that space's -Y and not the scene's.
        const glm::mat4 forearmBind = glm::inverse(skin.inverse_bind[fi]);
        const glm::mat4 handBind = glm::inverse(skin.inverse_bind[hi]);
        glm::vec3 v = glm::vec3(handBind[3]) - glm::vec3(forearmBind[3]);
        if (glm::length(v) < 1e-5f) return false;
        v = glm::normalize(v);
        const glm::vec3 down = Across(glm::vec3(0.0f, -1.0f, 0.0f), v);
        // A forearm that points straight up or down in the bind pose leaves no sideways part of
        // "down" to tell the palm by.
        if (glm::length(down) < 0.001f) return false;
        glm::vec3 localV, localDown;
        for (int c = 0; c < 3; ++c) {
            glm::vec3 column(handBind[c]);
            const float l = glm::length(column);
            // Scale is taken out of the hand's columns, so the dot products below express both
            // directions in the hand's own axes as a pure rotation would.
            if (l > 1e-8f) column /= l;
            localV[c] = glm::dot(v, column);
            localDown[c] = glm::dot(down, column);
        }
        const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
        forward = MostAlong(identity, localV);
        float bestDot = -INFINITY;
        for (const glm::vec3& axis : kPrincipal) {
            // Skips forward and its opposite, whose dot products are 1 and -1; the four axes left
            // are perpendicular to it. With forward +Y and localDown (0.1, 0, -0.9), the palm
            // becomes -Z.
            if (std::fabs(glm::dot(axis, forward)) >= 0.5f) continue;
            const float d = glm::dot(axis, localDown);
            if (d > bestDot) bestDot = d, palm = axis;
        }
        return true;
    }
    return false;
}

// Finds each hand's forward and palm directions in the hand's own space, trying the finger roots
// first, then the bind pose, then the current pose of the two arms. A side already valid is
// skipped, and one that fails stays invalid and is tried again on the next call.
void FindHandAxes(const Scene& scene, SeatedBodyChains& chains) {
    for (int side = 0; side < 2; ++side) {
        SeatedHandAxes& axes = chains.hand_axes[side];
        const entt::entity forearm = chains.arms[side].lower, hand = chains.arms[side].end;
        if (axes.valid || !Alive(scene, forearm) || !Alive(scene, hand)) continue;
        const glm::vec3 h = Position(scene, hand);
        const glm::quat rh = Rotation(scene, hand);

        if (Alive(scene, chains.index_root[side]) && Alive(scene, chains.middle_root[side]) &&
            Alive(scene, chains.pinky_root[side])) {
            const glm::quat toHand = glm::inverse(rh);
            const glm::vec3 f = toHand * (Position(scene, chains.middle_root[side]) - h);
            const glm::vec3 a = toHand * (Position(scene, chains.index_root[side]) - Position(scene, chains.pinky_root[side]));
            if (glm::length(f) > 1e-5f && glm::length(a) > 1e-5f) {
                // The hands mirror each other, so the cross product changes sign between them.
                // With the index on the +Z side of the pinky, a left hand along +X gives X × Z =
                // -Y, and a right hand along -X gives +Y, which is flipped to -Y: both palms face
                // down.
                const float m = side == 0 ? 1.0f : -1.0f;
                const glm::vec3 n = m * glm::cross(glm::normalize(f), glm::normalize(a));
                if (glm::length(n) > 1e-4f) {
                    axes = {glm::normalize(f), glm::normalize(n), true};
                    continue;
                }
            }
        }
        if (HandAxesFromBindPose(scene, forearm, hand, axes.forward, axes.palm)) {
            axes.valid = true;
            continue;
        }
        // The last resort takes the palm to face the other hand, using the part of that direction
        // that lies across the forearm.
        const glm::vec3 v = h - Position(scene, forearm);
        const entt::entity other = chains.arms[1 - side].end;
        if (glm::length(v) < 1e-4f || !Alive(scene, other)) continue;
        const glm::vec3 a = Across(Position(scene, other) - h, glm::normalize(v));
        if (glm::length(a) < 1e-4f) continue;
        axes.forward = MostAlong(rh, v);
        axes.palm = MostAlong(rh, a);
        // Both picks are snapped to principal axes, so they are either perpendicular or on the
        // same line. With an unturned hand, v = (1, 1, 0) and a = (1, -1, 0) both snap to +X, and
        // the pair is refused.
        axes.valid = std::fabs(glm::dot(axes.forward, axes.palm)) < 0.5f;
    }
}

// Regroups the flat segment list into one root-to-tip list per finger: (a, b), (b, c) becomes a,
// b, c.
std::vector<std::vector<entt::entity>> FingerChains(const Scene& scene, const SeatedBodyChains& chains, int side) {
    std::vector<std::vector<entt::entity>> fingers;
    const entt::entity hand = chains.arms[side].end;
    for (const FingerSegment& segment : chains.finger_segments[side]) {
        if (!Alive(scene, segment.joint) || !Alive(scene, segment.child)) continue;
        if (fingers.empty() || scene.ParentOf(segment.joint) == hand) fingers.push_back({segment.joint});
        // A segment is joined only where the last list ends. If a dead bone caused segments to be
        // skipped, the bones beyond the gap aren't attached to the wrong finger.
        if (fingers.back().back() == segment.joint) fingers.back().push_back(segment.child);
    }
    return fingers;
}

// Turns the hand so that its own forward and palm axes lie along the given world directions, with
// the twist about the forearm's length given to the forearm. `forward` must be unit length and the
// side's hand axes must be known. Only local rotations are written, so callers refresh the arm
// before reading world positions.
void OrientHand(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& forward, const glm::vec3& palm,
                const glm::vec3& fallback) {
    const entt::entity forearm = chains.arms[side].lower, hand = chains.arms[side].end;
    if (!Alive(scene, forearm) || !Alive(scene, hand)) return;
    const glm::vec3 f = forward;
    glm::vec3 n = Across(palm, f);
    // A palm direction parallel to forward leaves nothing across it, so the normal is built from
    // the fallback direction instead.
    if (glm::length(n) <= 1e-4f) n = glm::cross(f, fallback);
    const float nl = glm::length(n);
    if (!(nl > 1e-8f)) return;  // forward, palm and fallback all in one line: no frame to turn to
    n /= nl;

    const SeatedHandAxes& axes = chains.hand_axes[side];
    const glm::mat3 world(f, n, glm::cross(f, n));
    const glm::mat3 local(axes.forward, axes.palm, glm::cross(axes.forward, axes.palm));
    // Both bases are orthonormal and right-handed, so the transpose is the inverse and the product
    // is a pure rotation that carries axes.forward to f and axes.palm to n.
    const glm::quat target = QuatFromBasis(glm::mat4(world * glm::transpose(local)));

    glm::quat rf = Rotation(scene, forearm);
    const glm::vec3 e = Position(scene, hand) - Position(scene, forearm);
    if (glm::length(e) > 1e-5f) {
        const glm::vec3 u = glm::normalize(glm::inverse(rf) * e);
        const glm::quat r = glm::inverse(rf) * target;
        // Keeping only the part of the quaternion's vector that lies along the forearm leaves the
        // twist. A 60-degree turn about u passes whole to the forearm, while one about an axis
        // square to u gives no twist and stays with the wrist.
        const glm::vec3 along = u * glm::dot(glm::vec3(r.x, r.y, r.z), u);
        glm::quat twist(r.w, along.x, along.y, along.z);
        // Near zero when the turn is a half circle about an axis square to the forearm: the twist
        // is then undefined and the forearm is left alone.
        if (glm::length(twist) > 1e-4f) {
            twist = glm::normalize(twist);
            glm::quat& local = LocalRotation(scene, forearm);
            local = NormalizedOrIdentity(local * twist);
            // The same twist is applied to the world copy, so the hand's rotation below is right
            // without a refresh. The wrist itself doesn't move, because the twist axis runs
            // through it.
            rf = NormalizedOrIdentity(rf * twist);
        }
    }
    LocalRotation(scene, hand) = NormalizedOrIdentity(glm::inverse(rf) * target);
}

// Turns the hand to the grip, then bends each finger by the one angle that BestCurl finds for it.
// The finger rotations are written last and not carried into the world matrices here.
void CurlFingersOnGrip(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& palm,
                       const GripShape& shape, const glm::vec3& fallback) {
    const entt::entity forearm = chains.arms[side].lower, hand = chains.arms[side].end;
    if (!chains.hand_axes[side].valid || !Alive(scene, forearm) || !Alive(scene, hand)) return;
    glm::vec3 f = Position(scene, hand) - Position(scene, forearm);
    const float fl = glm::length(f);
    if (fl < 1e-4f) return;
    f /= fl;
    if (shape.kind == GripKind::None) {
        PoseRestingHand(scene, chains, side, f, palm, fallback);
        return;
    }
    OrientHand(scene, chains, side, f, palm, fallback);
    // The joints' world positions are read below, so they must first follow the hand's new
    // rotation.
    RefreshSeatedArm(scene, chains, side);
    glm::vec3 p = Across(palm, f);
    if (glm::length(p) < 1e-4f) return;
    p = glm::normalize(p);

    std::vector<glm::vec3> joints;
    for (const std::vector<entt::entity>& finger : FingerChains(scene, chains, side)) {
        if (finger.size() < 2) continue;
        const bool thumb = Contains(NameOf(scene, finger[0]), "Thumb");
        joints.clear();
        for (entt::entity bone : finger) joints.push_back(Position(scene, bone));
        // Finger direction × palm direction is the axis about which a positive angle bends the
        // finger toward the palm's side. A finger pointing straight along the palm direction has
        // no such axis and is skipped.
        glm::vec3 bend = glm::cross(joints[1] - joints[0], p);
        const float bl = glm::length(bend);
        if (bl < 1e-6f) continue;
        bend /= bl;
        const float angle = BestCurl(joints, bend, shape, thumb);
        for (std::size_t j = 0; j + 1 < finger.size(); ++j) {
            const glm::quat rj = Rotation(scene, finger[j]);
            glm::quat& local = LocalRotation(scene, finger[j]);
            // Each joint's world rotation is from before the curl, yet the axis stays right: the
            // joints nearer the hand turn about this same world axis, which leaves it unchanged.
            // The bends add up, so 40 degrees at each of three joints turns the last bone by 120.
            local = NormalizedOrIdentity(local * glm::angleAxis(angle, glm::inverse(rj) * bend));
        }
    }
}

void PoseRestingHand(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& forward,
                     const glm::vec3& palm, const glm::vec3& fallback) {
    OrientHand(scene, chains, side, forward, palm, fallback);
    RefreshSeatedArm(scene, chains, side);
    glm::vec3 p = Across(palm, forward);
    if (glm::length(p) < 1e-4f) return;
    p = glm::normalize(p);
    for (const FingerSegment& segment : chains.finger_segments[side]) {
        if (!Alive(scene, segment.joint) || !Alive(scene, segment.child)) continue;
        // The axis is taken per bone here, from its direction after the refresh, as there is no
        // surface to fit and each joint gets a fixed angle.
        const glm::vec3 b = glm::cross(Position(scene, segment.child) - Position(scene, segment.joint), p);
        const float bl = glm::length(b);
        if (bl < 1e-6f) continue;
        const glm::quat rj = Rotation(scene, segment.joint);
        const float angle = glm::radians(segment.thumb ? 25.0f : 55.0f);
        glm::quat& local = LocalRotation(scene, segment.joint);
        local = NormalizedOrIdentity(local * glm::angleAxis(angle, glm::inverse(rj) * (b / bl)));
    }
}

// Repeats turning the hand, measuring where its grip point lies and moving the wrist by the miss.
// One round isn't enough, since moving the wrist swings the forearm, and the hand's direction is
// taken from the forearm.
void PlaceHandOnRim(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& rimPoint,
                    const glm::vec3& palm, const glm::vec3& pole, const glm::vec3& fallback) {
    const SeatedLimb& arm = chains.arms[side];
    if (!chains.hand_axes[side].valid || !Alive(scene, arm.upper) || !Alive(scene, arm.lower) || !Alive(scene, arm.end))
        return;
    for (int pass = 0; pass < 3; ++pass) {
        RefreshArmBones(scene, chains, side, false);
        glm::vec3 wrist = Position(scene, arm.end);
        glm::vec3 f = wrist - Position(scene, arm.lower);
        const float fl = glm::length(f);
        if (fl < 1e-4f) break;
        f /= fl;
        OrientHand(scene, chains, side, f, palm, fallback);
        RefreshArmBones(scene, chains, side, true);
        wrist = Position(scene, arm.end);
        const entt::entity middle = chains.middle_root[side];
        // The grip point lies 55 % of the way from the wrist to the middle finger's root: 0.055
        // out when the root is 0.1 away. That root must be refreshed with the arm, or the point
        // would belong to the hand's earlier rotation.
        const glm::vec3 grip = Alive(scene, middle) ? wrist + 0.55f * (Position(scene, middle) - wrist) : wrist + 0.05f * f;
        const glm::vec3 delta = rimPoint - grip;
        if (glm::length(delta) < 0.004f) break;
        SolveTwoBoneIk(scene, arm.upper, arm.lower, arm.end, wrist + delta, pole);
    }
    // Reached from each way out of the loop, so the fingers follow the arm's final pose.
    RefreshSeatedArm(scene, chains, side);
}

// Moves the wrist only; the hand isn't turned here. The arm's world matrices must be current on
// entry, because the first pass reads them before any refresh.
void PlaceHandOnBar(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& barPoint,
                    const GripShape& shape, const glm::vec3& palm, const glm::vec3& pole) {
    const SeatedLimb& arm = chains.arms[side];
    if (!Alive(scene, arm.upper) || !Alive(scene, arm.lower) || !Alive(scene, arm.end)) return;
    const entt::entity middle = chains.middle_root[side];
    // Measured once, as bending the arm doesn't change the distance from the wrist to the finger's
    // root.
    const float palmLength =
        Alive(scene, middle) ? glm::length(Position(scene, arm.end) - Position(scene, middle)) : 0.09f;
    const float t = shape.thickness;
    for (int pass = 0; pass < 2; ++pass) {
        const glm::vec3 wrist = Position(scene, arm.end);
        glm::vec3 f = wrist - Position(scene, arm.lower);
        const float fl = glm::length(f);
        if (fl < 1e-4f) break;
        f /= fl;
        glm::vec3 p = Across(palm, f);
        if (glm::length(p) < 1e-4f) break;
        p = glm::normalize(p);
        // Backs the wrist off from the bar, so that the palm rather than the wrist meets it. With
        // thickness 0.015 and palm length 0.09, that is 0.027 against the palm direction and
        // 0.0825 back along the forearm.
        const glm::vec3 target = barPoint - p * (t + 0.012f) - f * (palmLength - t * 0.5f);
        SolveTwoBoneIk(scene, arm.upper, arm.lower, arm.end, target, pole);
        // The second pass takes the forearm's direction from these matrices and so corrects the
        // target for the swing the first solve caused.
        RefreshArmBones(scene, chains, side, false);
    }
    RefreshSeatedArm(scene, chains, side);
}

} // namespace kx

// Fingers closed round held objects: a hand's finger bones found once, the hand's own axes, the
// thickness of what it holds, and the curl that lays each fingertip on a cylinder across the palm.
#include <algorithm>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"

namespace kx {

using namespace ik;

namespace {

constexpr std::size_t kMaxFingerBones = 5;
constexpr std::size_t kMaxListing = 4096;
// Matched as case-sensitive substrings of bone names. The thumb must stay first, since
// FindFingerBones recognises it by its place here.
const char* const kFingerRoots[] = {"Thumb1", "Index1", "Middle1", "Ring1", "Pinky1"};

// The entity and its descendants, breadth first, the entity first.
std::vector<entt::entity> Subtree(const Scene& scene, entt::entity root) {
    std::vector<entt::entity> list{root};
    // Indexed because the list grows while it is walked. The cap is tested before a parent's
    // children are added, so the last family can run a little past it.
    for (std::size_t i = 0; i < list.size() && list.size() < kMaxListing; ++i)
        for (entt::entity child : scene.Children(list[i])) list.push_back(child);
    return list;
}

bool NameContains(const Scene& scene, entt::entity e, const char* word) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n && n->name.find(word) != std::string::npos;
}

// Distance from t to the line through c along unit a.
float LineDistance(const glm::vec3& t, const glm::vec3& c, const glm::vec3& a) {
    const glm::vec3 d = t - c;
    return glm::length(d - a * glm::dot(d, a));
}

} // namespace

// Where the last joint lands if each bone but the last bends by angle about the same axis. Bends
// add up along the finger, so at 20 degrees the segments turn by 20, 40 and 60. The axis must be
// of unit length, and the first joint stays put.
glm::vec3 CurledFingerTip(std::span<const glm::vec3> joints, const glm::vec3& axis, float angle) {
    if (joints.empty()) return glm::vec3(0.0f);
    glm::vec3 tip = joints[0];
    for (std::size_t j = 1; j < joints.size(); ++j)
        tip += glm::angleAxis(static_cast<float>(j) * angle, axis) * (joints[j] - joints[j - 1]);
    return tip;
}

const FingerSet& FindFingerBones(Scene& scene, CharacterIK& ik, int side, entt::entity hand) {
    FingerSet& set = ik.fingers[side & 1];
    // The search runs once per side and hand. Built is set even when the hand isn't alive or no
    // finger is found, so a failed search isn't repeated until a different hand is passed.
    if (set.built && set.hand == hand) return set;
    set = FingerSet{};
    set.built = true;
    set.hand = hand;
    if (!Alive(scene, hand)) return set;
    const std::vector<entt::entity> listed = Subtree(scene, hand);
    auto first_with = [&](const char* word) {
        // The list is breadth first, so the match nearest the hand wins.
        for (entt::entity e : listed)
            if (NameContains(scene, e, word)) return e;
        return entt::entity{entt::null};
    };
    set.index_base = first_with("Index1");
    set.middle_base = first_with("Middle1");
    set.pinky_base = first_with("Pinky1");
    for (const char* word : kFingerRoots) {
        const entt::entity start = first_with(word);
        if (start == entt::null) continue;
        std::vector<entt::entity> chain{start};
        while (chain.size() < kMaxFingerBones) {
            const std::vector<entt::entity> children = scene.Children(chain.back());
            if (children.empty()) break;
            // Follows first children down to a leaf or five bones; the last bone serves as the
            // fingertip. A chain of one has no segment to bend and is dropped below.
            chain.push_back(children.front());
        }
        if (chain.size() < 2) continue;
        set.finger_chains.push_back(std::move(chain));
        // Comparing pointers is enough, because word is taken from this same array.
        set.is_thumb.push_back(word == kFingerRoots[0]);
    }
    return set;
}

// Gives both axes in the hand's own space, so they can be turned by whatever rotation the hand has
// later. They are written only on success.
bool HandAxes(const Scene& scene, const FingerSet& set, int side, glm::vec3& fingers_axis, glm::vec3& palm_normal) {
    if (!Alive(scene, set.index_base) || !Alive(scene, set.middle_base) || !Alive(scene, set.pinky_base) ||
        !Alive(scene, set.hand))
        return false;
    const glm::quat inverse_hand = glm::inverse(scene.WorldRotation(set.hand));
    const glm::vec3 f = inverse_hand * (Position(scene, set.middle_base) - Position(scene, set.hand));
    const glm::vec3 a = inverse_hand * (Position(scene, set.pinky_base) - Position(scene, set.index_base));
    if (glm::length(f) < 1e-5f || glm::length(a) < 1e-5f) return false;
    const glm::vec3 fu = f / glm::length(f);
    // The two hands mirror each other, so the cross product of the finger direction and the
    // index-to-pinky direction needs its sign swapped for one side.
    const glm::vec3 palm = (side == 0 ? 1.0f : -1.0f) * glm::cross(fu, a / glm::length(a));
    if (glm::length(palm) < 1e-4f) return false;
    fingers_axis = fu;
    palm_normal = glm::normalize(palm);
    return true;
}

float MeasureGrip(const Scene& scene, entt::entity held) {
    constexpr float kNoMeasure = 0.02f;
    if (!Alive(scene, held)) return kNoMeasure;
    // Measuring in the held entity's own axes keeps the result independent of how the object is
    // turned in the world.
    const glm::mat4 to_held = glm::inverse(scene.WorldMatrix(held));
    glm::vec3 lo(1e9f), hi(-1e9f);
    bool seen = false;
    for (entt::entity e : Subtree(scene, held)) {
        const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
        if (!renderer) continue;
        const glm::mat4 into = to_held * scene.WorldMatrix(e);
        for (const MeshPart& part : renderer->parts) {
            if (!part.mesh) continue;
            for (const Vertex& v : part.mesh->vertices) {
                const glm::vec3 p = glm::vec3(into * glm::vec4(v.position, 1.0f));
                lo = glm::min(lo, p);
                hi = glm::max(hi, p);
                seen = true;
            }
        }
    }
    if (!seen) return kNoMeasure;
    const glm::vec3 extent = hi - lo;
    // Half the thinnest side is taken as the radius, so a shaft of 0.03 by 0.04 by 0.9 gives
    // 0.015. The clamp keeps very thin or bulky objects within what the fingers are closed around.
    return std::clamp(0.5f * std::min({extent.x, extent.y, extent.z}), 0.01f, 0.045f);
}

void PoseHeldHand(Scene& scene, CharacterIK& ik, int side, float r, float w) {
    const entt::entity hand = ik.bones.arms[side & 1].end;
    // The negated comparisons also turn away NaN.
    if (!Alive(scene, hand) || !(w > 0.001f) || !(r > 0.0f) || !std::isfinite(r)) return;
    const FingerSet& set = FindFingerBones(scene, ik, side, hand);
    glm::vec3 local_f, local_p;
    if (set.finger_chains.empty() || !HandAxes(scene, set, side, local_f, local_p)) return;
    const glm::quat rh = scene.WorldRotation(hand);
    const glm::vec3 F = rh * local_f, P = rh * local_p;
    const glm::vec3 h = Position(scene, hand);
    const float d = glm::length(Position(scene, set.middle_base) - h);
    // The cylinder's centre lies three quarters of the way from wrist to middle finger base,
    // lifted off the palm by its radius plus a 0.012 margin. Its axis runs across the palm.
    const glm::vec3 centre = h + F * (0.75f * d) + P * (r + 0.012f);
    const glm::vec3 axis = glm::normalize(glm::cross(F, P));
    const float weight = std::clamp(w, 0.0f, 1.0f);
    std::vector<glm::vec3> joints;
    std::vector<glm::quat> read;
    for (std::size_t f = 0; f < set.finger_chains.size(); ++f) {
        const std::vector<entt::entity>& chain = set.finger_chains[f];
        if (!std::all_of(chain.begin(), chain.end(), [&](entt::entity e) { return Alive(scene, e); })) continue;
        joints.clear();
        for (entt::entity e : chain) joints.push_back(Position(scene, e));
        // Turning about this axis by a positive angle swings the first segment toward the palm. A
        // segment that already points along the palm normal gives no axis, so that finger is
        // skipped.
        const glm::vec3 bend = glm::cross(joints[1] - joints[0], P);
        if (glm::length(bend) < 1e-6f) continue;
        const glm::vec3 b = glm::normalize(bend);
        float best_angle = 0.0f;
        float best_error = std::abs(LineDistance(joints.back(), centre, axis) - r);
        // Tries fixed steps of 2.5 degrees up to 110 per joint; a thumb may also open by up to 30.
        // The unbent pose is the first candidate, and only a strictly smaller error replaces it,
        // so a finger that can't get closer stays as it is.
        for (int step = set.is_thumb[f] ? -12 : 1; step <= 44; ++step) {
            const float angle = glm::radians(2.5f * static_cast<float>(step));
            const float error = std::abs(LineDistance(CurledFingerTip(joints, b, angle), centre, axis) - r);
            if (error < best_error) {
                best_error = error;
                best_angle = angle;
            }
        }
        // The weight scales the angle after the search: a best bend of 40 at weight 0.5 turns each
        // joint by 20.
        const float theta = best_angle * weight;
        if (theta == 0.0f) continue;
        read.clear();
        for (std::size_t j = 0; j + 1 < chain.size(); ++j) read.push_back(scene.WorldRotation(chain[j]));
        for (std::size_t j = 0; j + 1 < chain.size(); ++j) {
            if (Transform* t = scene.registry.try_get<Transform>(chain[j]))
                t->rotation = NormalizedOrIdentity(t->rotation * glm::angleAxis(theta, glm::inverse(read[j]) * b));
        }
    }
}

} // namespace kx

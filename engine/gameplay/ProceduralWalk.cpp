// The procedural walk's legs and arms: narrow stance and hands kept near the body while gait
// clips play (see ProceduralWalk.h).
#include "gameplay/ProceduralWalk.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "gameplay/CharacterIk.h"
#include "scene/AnimationClip.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"
#include "scene/Scene.h"

namespace kx {
namespace {

// Weights at or below this count as no gait, and the pose is left alone.
constexpr float kGaitWeight = 0.001f;
constexpr float kTiny = 0.0001f;
constexpr float kLegSmoothing = 2.5f;     // per second
constexpr float kStanceLimit = 0.375f;    // of the hip width
constexpr float kClosestToCentre = 0.05f; // of the hip width
constexpr float kPoleDistance = 0.5f;     // metres
// Bounds the bone listing, which also ends it should parent links form a loop.
constexpr std::size_t kArmSearchLimit = 4096;
constexpr int kHeldDepth = 4;
constexpr int kHipsSearch = 8;
constexpr int kSeatSearch = 16;

// What one clip means for the legs, kept at the clip's own index. The name and the channel's
// target are compared on each use, so an entry made for another clip at that index is rebuilt.
struct WalkLegClipCache {
    std::string name;
    std::int32_t channel = -1;
    entt::entity thigh{entt::null};
    entt::entity hips{entt::null};
    bool gait = false;
};
// The same for the arms, index 0 for left and 1 for right. The sides are found separately, since a
// clip may move just one arm.
struct WalkArmClipCache {
    std::string name;
    std::int32_t channel[2] = {-1, -1};
    entt::entity upperArm[2]{entt::null, entt::null};
    bool gait = false;
};
struct WalkCaches {
    std::vector<WalkLegClipCache> legs;
    std::vector<WalkArmClipCache> arms;
};

WalkCaches& CachesOf(Scene& scene) {
    std::shared_ptr<void>& slot = scene.system_caches["procedural walk"];
    // The scene owns the caches through an untyped pointer, and the cast below checks nothing, so
    // this key must hold no other type.
    if (!slot) slot = std::make_shared<WalkCaches>();
    return *static_cast<WalkCaches*>(slot.get());
}

glm::vec3 At(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
bool Valid(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }
// The part of v along d. d must have length 1, or the result is scaled by its length squared.
glm::vec3 Along(const glm::vec3& v, const glm::vec3& d) { return d * glm::dot(v, d); }

// The first rotation channel from `from` on whose live target is a sided bone of that part.
std::int32_t SidedRotationChannel(const Scene& scene, const Clip& clip, HumanoidPart part, std::int32_t want_side,
                                  std::size_t from = 0) {
    for (std::size_t i = from; i < clip.channels.size(); ++i) {
        const Clip::Channel& c = clip.channels[i];
        if (c.path != Clip::Path::Rotation || !Valid(scene, c.target)) continue;
        std::int32_t side = 0;
        // Bones without a side are passed over even when either side will do, as `want_side` 0
        // means left or right.
        if (ClassifyEntityBone(scene, c.target, side) != part || side == 0) continue;
        if (want_side == 0 || side == want_side) return static_cast<std::int32_t>(i);
    }
    return -1;
}

bool ChannelTargets(const Scene& scene, const Clip& clip, std::int32_t channel, entt::entity e) {
    return channel >= 0 && static_cast<std::size_t>(channel) < clip.channels.size() &&
           clip.channels[static_cast<std::size_t>(channel)].target == e && Valid(scene, e);
}

// Sums of the playing weights over one key (a hips or an upper arm), in first-met order.
struct WeightSums {
    entt::entity key{entt::null};
    float total = 0.0f;
    float gait = 0.0f;
};
// The vector keeps the order in which keys were met, so the passes run in a stable order and not
// in the map's. A reference from For holds until the next new key, which may move the vector.
struct WeightTable {
    std::vector<WeightSums> sums;
    std::unordered_map<std::uint32_t, std::size_t> index;
    WeightSums& For(entt::entity key) {
        const auto [it, added] = index.emplace(entt::to_integral(key), sums.size());
        if (added) sums.push_back({key, 0.0f, 0.0f});
        return sums[it->second];
    }
};

// Every playing entry that contributes (weight above 0, a clip of the scene), with its clip and
// its cache entry; the cache grows to the scene's clip count first.
template <typename Cache, typename F> void ForEachPlayingClip(Scene& scene, std::vector<Cache>& cache, F&& f) {
    // The cache runs parallel to the scene's clips. It grows but doesn't shrink, and entries whose
    // clip has changed are caught by the callers' name checks.
    if (cache.size() < scene.clips.size()) cache.resize(scene.clips.size());
    for (const PlayingClip& entry : scene.playing) {
        if (!(entry.weight > 0.0f) || entry.clip < 0 || static_cast<std::size_t>(entry.clip) >= scene.clips.size())
            continue;
        const std::size_t i = static_cast<std::size_t>(entry.clip);
        f(entry, scene.clips[i], cache[i]);
    }
}

// Counts UpdateWalkLegs calls, so that a character can tell how long ago its legs were last posed.
std::uint64_t walk_leg_calls = 0;

} // namespace

bool IsWalkGaitClip(std::string_view name) {
    std::string lower(name);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // non-ASCII letters can have as plain char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kExcluded[] = {"crouch", "sneak", "crawl", "swim",  "strafe", "ride",  "riding",
                                                "horse",  "sit",   "climb", "ladder", "prone",  "kneel", "duck"};
    // Exclusions are tested first, since such names often hold a gait word as well: "Crouch_Walk"
    // is no gait clip here, while "Walk_Forward" is.
    for (const char* word : kExcluded)
        if (lower.find(word) != std::string::npos) return false;
    for (const char* word : {"walk", "run", "jog", "sprint"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

HumanoidPart ClassifyEntityBone(const Scene& scene, entt::entity e, std::int32_t& side) {
    // Cleared up front, so callers read side 0 for an entity that is invalid or has no name.
    // Elsewhere in this code a negative side is left and a positive one right.
    side = 0;
    const NameComponent* name = Valid(scene, e) ? scene.registry.try_get<NameComponent>(e) : nullptr;
    if (!name) return HumanoidPart::None;
    return ClassifyHumanoidBone(name->name, side);
}

entt::entity ChildOfPart(const Scene& scene, entt::entity parent, HumanoidPart part, std::int32_t side) {
    // Accepting a null parent lets callers chain lookups and test just the last result.
    if (!Valid(scene, parent)) return entt::null;
    for (entt::entity child : scene.Children(parent)) {
        std::int32_t s = 0;
        if (ClassifyEntityBone(scene, child, s) == part && (side == 0 || s == side)) return child;
    }
    return entt::null;
}

entt::entity HipsOfClip(const Scene& scene, const Clip& clip) {
    const std::int32_t channel = SidedRotationChannel(scene, clip, HumanoidPart::UpperLeg, 0);
    if (channel < 0) return entt::null;
    // Takes the parent of the first sided thigh the clip rotates, without checking that this
    // parent is itself named as hips.
    return scene.ParentOf(clip.channels[static_cast<std::size_t>(channel)].target);
}

// ---- legs

const WalkLegChains& WalkLegChainsOf(Scene& scene, entt::entity hips) {
    // The result is stored on the hips even when the search failed, so a skeleton without legs is
    // searched once. Bones added or renamed afterwards don't change it.
    if (const WalkLegChains* stored = scene.registry.try_get<WalkLegChains>(hips)) return *stored;
    WalkLegChains chains;
    bool both = true;
    for (int leg = 0; leg < 2 && both; ++leg) {
        const std::int32_t side = leg == 0 ? -1 : 1;
        chains.thigh[leg] = ChildOfPart(scene, hips, HumanoidPart::UpperLeg, side);
        chains.shin[leg] = ChildOfPart(scene, chains.thigh[leg], HumanoidPart::LowerLeg, 0);
        chains.foot[leg] = ChildOfPart(scene, chains.shin[leg], HumanoidPart::Foot, 0);
        both = chains.foot[leg] != entt::null;   // the right leg isn't searched when the left fails
    }
    chains.found = both;
    return scene.registry.emplace_or_replace<WalkLegChains>(hips, chains);
}

// Pulls feet that stand too wide towards the middle and re-solves each leg. `excess` is the
// caller's smoothing state from frame to frame, and a negative entry means it hasn't started.
bool PoseWalkLegs(Scene& scene, entt::entity hips, float weight, float (&excess)[2], float dt) {
    if (!Valid(scene, hips) || !(weight > kGaitWeight)) return false;
    const float w = std::min(weight, 1.0f);
    const WalkLegChains legs = WalkLegChainsOf(scene, hips);
    if (!legs.found) return false;
    // The stored chain may name bones destroyed since it was made, so each is checked again.
    for (int i = 0; i < 2; ++i)
        if (!Valid(scene, legs.thigh[i]) || !Valid(scene, legs.shin[i]) || !Valid(scene, legs.foot[i])) return false;

    const glm::vec3 left = At(scene, legs.thigh[0]), right = At(scene, legs.thigh[1]);
    glm::vec3 s = right - left;
    s.y = 0.0f;
    const float width = glm::length(s);
    // Hips this narrow give no dependable sideways direction, and all limits below are shares of
    // the width.
    if (width < kTiny || width < 0.02f) return false;
    s /= width;
    const glm::vec3 forward(s.z, 0.0f, -s.x);
    const glm::vec3 centre = (left + right) * 0.5f;

    for (int leg = 0; leg < 2; ++leg) {
        const glm::vec3 out = (leg == 0 ? -1.0f : 1.0f) * s;
        const glm::vec3 h = At(scene, legs.thigh[leg]), k = At(scene, legs.shin[leg]), p = At(scene, legs.foot[leg]);
        const float offset = glm::dot(p - centre, out);
        // With hips 0.2 wide the foot may stand 0.075 from the centre, so one at 0.105 has an
        // excess of 0.03.
        const float e = std::max(offset - kStanceLimit * width, 0.0f);
        // The first update takes the excess as it is. Later ones close the gap gradually, by 5%
        // for a dt of 0.02, so the foot doesn't snap inwards. A dt of 0 leaves it unchanged.
        if (excess[leg] < 0.0f) excess[leg] = e;
        else if (dt > 0.0f) excess[leg] += (e - excess[leg]) * std::min(kLegSmoothing * dt, 1.0f);
        // The smoothed excess can lag behind a foot already swinging in, so the pull is also
        // limited to stop 0.05 of the width from the centre. With width 0.2 and the foot at 0.025,
        // an excess of 0.03 pulls by just 0.015.
        const float pull = w * std::min(excess[leg], std::max(offset - kClosestToCentre * width, 0.0f));
        const glm::vec3 target = p - pull * out;

        const glm::vec3 reach = target - h;
        // A target on the hip joint gives no direction to solve along, so this leg keeps its pose.
        if (glm::length(reach) < kTiny) continue;
        const glm::vec3 d = glm::normalize(reach);
        glm::vec3 pole = forward - Along(forward, d);
        if (glm::length(pole) < kTiny) continue;
        pole = glm::normalize(pole);
        // What is left after removing the part along the leg is the way the knee bends now.
        glm::vec3 knee = (k - h) - Along(k - h, d);
        if (glm::length(knee) > kTiny) {
            knee = glm::normalize(knee);
            // Forward was derived from left and right alone and may point backwards, so the knee's
            // present bend decides its sign.
            if (glm::dot(knee, pole) < 0.0f) pole = -pole;
            // At a low weight the knee keeps nearly its animated direction, so the correction
            // fades in with the clip.
            const glm::vec3 blended = pole * w + knee * (1.0f - w);
            if (glm::length(blended) >= kTiny) pole = blended;
        } else if (glm::dot(p - k, pole) > 0.0f) {
            pole = -pole;   // a straight leg bends away from the way the foot points
        }
        // Solving the leg turns the foot's parents, so its world rotation is saved here and put
        // back afterwards to keep the sole as the clip had it.
        const glm::quat foot_rotation = scene.WorldRotation(legs.foot[leg]);
        SolveLimbIk(scene, legs.thigh[leg], legs.shin[leg], legs.foot[leg], target,
                    h + glm::normalize(pole) * kPoleDistance);
        scene.SetWorldRotation(legs.foot[leg], foot_rotation);
    }
    return true;
}

bool UpdateWalkLegs(Scene& scene, float dt) {
    // Counted before the early return, so calls with nothing playing also widen the gap measured
    // below.
    const std::uint64_t call = ++walk_leg_calls;
    if (scene.playing.empty()) return false;
    WeightTable sums;
    ForEachPlayingClip(scene, CachesOf(scene).legs, [&](const PlayingClip& entry, const Clip& clip, WalkLegClipCache& c) {
        const bool stands = !c.name.empty() && c.name == clip.name &&
                            (c.channel >= 0 ? ChannelTargets(scene, clip, c.channel, c.thigh) : c.thigh == entt::null);
        if (!stands) {
            c.name = clip.name;
            // The name test and channel search run when the entry no longer stands, not on each
            // frame. A clip without a name never stands and is searched again each time.
            c.gait = IsWalkGaitClip(clip.name);
            c.channel = SidedRotationChannel(scene, clip, HumanoidPart::UpperLeg, 0);
            c.thigh = c.channel >= 0 ? clip.channels[static_cast<std::size_t>(c.channel)].target : entt::null;
            c.hips = c.channel >= 0 ? scene.ParentOf(c.thigh) : entt::null;
        }
        if (!Valid(scene, c.hips)) return;
        WeightSums& s = sums.For(c.hips);
        // Other clips on the same hips count towards the total as well, so that an idle or an
        // attack blended in weakens the correction.
        s.total += entry.weight;
        if (c.gait) s.gait += entry.weight;
    });

    bool posed = false;
    for (const WeightSums& s : sums.sums) {
        if (!(s.gait > kGaitWeight)) continue;
        WalkLegState& state = scene.registry.get_or_emplace<WalkLegState>(s.key);
        // After more than one missed call the old excess belongs to another moment, so -1 makes
        // PoseWalkLegs start afresh.
        if (call - state.last_update > 2) state.excess[0] = state.excess[1] = -1.0f;
        state.last_update = call;
        // Dividing by at least 1 shares the weight without raising it: gait 1 beside another clip
        // at 1 gives 0.5, while gait 0.4 alone stays 0.4.
        posed |= PoseWalkLegs(scene, s.key, s.gait / std::max(1.0f, s.total), state.excess, dt);
    }
    return posed;
}

// ---- arms

const WalkArmChains& WalkArmChainsOf(Scene& scene, entt::entity hips) {
    if (const WalkArmChains* stored = scene.registry.try_get<WalkArmChains>(hips)) return *stored;
    WalkArmChains chains;
    if (Valid(scene, hips)) {
        // The child lists are built in a single pass over the scene. That is costly, but the
        // outcome is stored on the hips, failure included.
        std::unordered_map<std::uint32_t, std::vector<entt::entity>> children;
        for (entt::entity child : scene.registry.view<Parent>())
            children[entt::to_integral(scene.registry.get<Parent>(child).parent)].push_back(child);
        auto child_of = [&](entt::entity parent, HumanoidPart part) {
            const auto found = children.find(entt::to_integral(parent));
            if (parent == entt::null || found == children.end()) return entt::entity{entt::null};
            for (entt::entity c : found->second) {
                std::int32_t side = 0;
                if (ClassifyEntityBone(scene, c, side) == part) return c;
            }
            return entt::entity{entt::null};
        };
        // The list serves as queue and result at once, giving breadth-first order. It is walked by
        // index because push_back may move its storage.
        std::vector<entt::entity> listed{hips};
        for (std::size_t i = 0; i < listed.size() && listed.size() < kArmSearchLimit; ++i) {
            const auto found = children.find(entt::to_integral(listed[i]));
            if (found == children.end()) continue;
            for (entt::entity c : found->second) {
                if (listed.size() >= kArmSearchLimit) break;
                listed.push_back(c);
            }
        }
        for (entt::entity e : listed) {
            std::int32_t side = 0;
            if (ClassifyEntityBone(scene, e, side) != HumanoidPart::UpperArm || side == 0) continue;
            const int i = side < 0 ? 0 : 1;
            // The first upper arm met on each side wins, which in this order is one nearest the
            // hips.
            if (chains.upper_arm[i] != entt::null) continue;
            chains.upper_arm[i] = e;
            chains.fore_arm[i] = child_of(e, HumanoidPart::ForeArm);
            chains.hand[i] = child_of(chains.fore_arm[i], HumanoidPart::Hand);
        }
        const WalkLegChains legs = WalkLegChainsOf(scene, hips);
        if (legs.found)
            for (int i = 0; i < 2; ++i) chains.toe[i] = child_of(legs.foot[i], HumanoidPart::Toe);
        // The legs are required as well because PoseWalkArms measures from the thighs. Toes may be
        // missing.
        chains.found = legs.found && chains.hand[0] != entt::null && chains.hand[1] != entt::null;
    }
    return scene.registry.emplace_or_replace<WalkArmChains>(hips, chains);
}

// Collects up to four ancestors of each visible mesh. The set therefore holds other bones besides
// hands, and callers look up the hand they mean.
HeldSet HandsHoldingMeshes(const Scene& scene) {
    HeldSet held;
    for (entt::entity e : scene.registry.view<Parent, MeshRenderer>()) {
        if (!scene.registry.get<MeshRenderer>(e).visible) continue;
        entt::entity at = scene.registry.get<Parent>(e).parent;
        for (int i = 0; i < kHeldDepth && Valid(scene, at); ++i) {
            held.insert(at);
            at = scene.ParentOf(at);
        }
    }
    return held;
}

// Zeroes the weight of each side whose hand has a visible mesh below it, so a carried item isn't
// dragged towards the body.
void DropHeldHands(Scene& scene, entt::entity hips, float (&weights)[2]) {
    if (!Valid(scene, hips)) return;
    const WalkArmChains arms = WalkArmChainsOf(scene, hips);
    const HeldSet held = HandsHoldingMeshes(scene);
    for (int i = 0; i < 2; ++i)
        if (arms.hand[i] != entt::null && held.count(arms.hand[i])) weights[i] = 0.0f;
}

// Draws hands that swing too far out back towards the body and re-solves the arms. Index 0 is the
// left arm and 1 the right; returns true if at least one arm was posed.
bool PoseWalkArms(Scene& scene, entt::entity hips, const float (&weights)[2]) {
    if (!Valid(scene, hips) || (!(weights[0] > kGaitWeight) && !(weights[1] > kGaitWeight))) return false;
    const WalkArmChains arms = WalkArmChainsOf(scene, hips);
    const WalkLegChains legs = WalkLegChainsOf(scene, hips);
    if (!arms.found) return false;
    for (int i = 0; i < 2; ++i)
        if (!Valid(scene, arms.upper_arm[i]) || !Valid(scene, arms.fore_arm[i]) || !Valid(scene, arms.hand[i]) ||
            !Valid(scene, legs.thigh[i]))
            return false;

    const glm::vec3 shoulder_l = At(scene, arms.upper_arm[0]), shoulder_r = At(scene, arms.upper_arm[1]);
    glm::vec3 s = shoulder_r - shoulder_l;
    s.y = 0.0f;
    const float shoulders = glm::length(s);
    if (shoulders < kTiny || shoulders < 0.05f) return false;
    s /= shoulders;
    const glm::vec3 thigh_l = At(scene, legs.thigh[0]), thigh_r = At(scene, legs.thigh[1]);
    // Measured along the shoulder line and signed, so thighs that lie the other way round from the
    // shoulders are refused too.
    const float width = glm::dot(thigh_r - thigh_l, s);
    if (width < 0.02f) return false;

    // Forward is told by the toes, or, without them, by the way the elbows bend.
    glm::vec3 forward = glm::normalize(glm::vec3(s.z, 0.0f, -s.x));
    // Gathers a hint of which way the body faces; just its sign against `forward` matters, not its
    // length.
    glm::vec3 v(0.0f);
    for (int i = 0; i < 2; ++i)
        if (Valid(scene, arms.toe[i])) v += At(scene, arms.toe[i]) - At(scene, legs.foot[i]);
    // Elbows point backwards, so the way from the elbow to the middle between shoulder and hand
    // points forward.
    if (std::abs(glm::dot(v, forward)) < 0.001f)
        for (int i = 0; i < 2; ++i)
            v += (At(scene, arms.upper_arm[i]) + At(scene, arms.hand[i])) * 0.5f - At(scene, arms.fore_arm[i]);
    if (glm::dot(v, forward) < 0.0f) forward = -forward;

    const glm::vec3 centre = (thigh_l + thigh_r) * 0.5f;
    const float torso = (shoulder_l.y + shoulder_r.y) * 0.5f - centre.y;
    bool posed = false;
    for (int arm = 0; arm < 2; ++arm) {
        const float w = std::min(weights[arm], 1.0f);
        if (!(w > kGaitWeight)) continue;
        const glm::vec3 out = (arm == 0 ? -1.0f : 1.0f) * s;
        const glm::vec3 a = At(scene, arms.upper_arm[arm]), e = At(scene, arms.fore_arm[arm]),
                        p = At(scene, arms.hand[arm]);
        // Runs from 0 with the hand at hip height or lower to 1 from half the torso's height
        // upwards.
        const float t = std::clamp(2.0f * (p.y - centre.y) / std::max(torso, 0.05f), 0.0f, 1.0f);
        // Low hands need more room to pass the hips. With hips 0.2 and shoulders 0.4 wide, a hand
        // at hip height keeps 0.25 from the centre and a raised one max(0.175, 0.18) = 0.18.
        const float clearance = std::max(0.875f * width, 0.45f * shoulders) * t + 1.25f * width * (1.0f - t);
        // Takes away 70% of the overshoot: a hand at 0.35 with a clearance of 0.25 moves in by
        // 0.07 at full weight. A hand within the clearance isn't pushed out.
        const float pull = std::max(glm::dot(p - centre, out) - clearance, 0.0f) * 0.7f * w;
        const glm::vec3 target = p - pull * out;
        if (glm::length(target - a) < kTiny) continue;
        const glm::vec3 d = glm::normalize(target - a);

        glm::vec3 q = glm::cross(d, out);
        // An arm held nearly straight out sideways makes the cross product too short to trust, so
        // the backward direction is used.
        if (glm::length(q) < 0.2f) q = -forward - Along(-forward, d);
        if (glm::dot(q, -forward - glm::vec3(0.0f, 0.5f, 0.0f)) < 0.0f) q = -q;   // elbow back and down
        // A slight outward lean keeps the elbow off the ribs. The next step makes the direction
        // square to the arm again, as the lean spoils that.
        q += 0.1f * out;
        q -= Along(q, d);
        if (glm::length(q) < kTiny) continue;
        q = glm::normalize(q);
        // The elbow's present direction, blended in by the weight so that a low weight stays close
        // to the clip's pose. A nearly straight arm has none and uses the computed one alone.
        const glm::vec3 elbow = (e - a) - Along(e - a, d);
        if (glm::length(elbow) > 0.001f) {
            const glm::vec3 m = glm::normalize(elbow) * (1.0f - w) + q * w;
            if (glm::length(m) >= 0.001f) q = m;
        }
        SolveLimbIk(scene, arms.upper_arm[arm], arms.fore_arm[arm], arms.hand[arm], target,
                    a + glm::normalize(q) * kPoleDistance);
        posed = true;
    }
    return posed;
}

// Just the first character is looked at, so an unset or empty variable leaves the arms on.
bool WalkArmsSwitchedOff(const char* value) { return value && value[0] == '0'; }

namespace {

// The hips of an upper arm: the nearest of its first eight ancestors that reads as hips.
entt::entity HipsAbove(const Scene& scene, entt::entity upper_arm) {
    entt::entity at = scene.ParentOf(upper_arm);
    for (int i = 0; i < kHipsSearch && at != entt::null; ++i) {
        std::int32_t side = 0;
        if (ClassifyEntityBone(scene, at, side) == HumanoidPart::Hips) return at;
        at = scene.ParentOf(at);
    }
    return entt::null;
}

// A released goal still holds the hand until its current weight has faded to 0.001.
bool GoalHolds(const IkTarget& goal) { return goal.active || goal.current > 0.001f; }

// Zeroes the weights of the sides that something else holds: the character's reach goals and
// full-body hand effectors. False when the character is seated (no pass at all).
bool ArmsFree(const Scene& scene, entt::entity hips, float (&weights)[2]) {
    const CharacterIK* ik = nullptr;
    entt::entity at = scene.ParentOf(hips);
    // The climb goes on after the nearest CharacterIK is found, since a seat may sit on a higher
    // ancestor.
    for (int i = 0; i < kSeatSearch && at != entt::null; ++i) {
        if (scene.registry.all_of<SeatedOn>(at)) return false;
        if (!ik) ik = scene.registry.try_get<CharacterIK>(at);
        at = scene.ParentOf(at);
    }
    if (ik)
        for (int i = 0; i < 2; ++i)
            if (GoalHolds(ik->hands[i]) || (ik->full_body && GoalHolds(ik->effectors[i]))) weights[i] = 0.0f;
    return true;
}

} // namespace

bool UpdateWalkArms(Scene& scene, float /*dt*/, const entt::entity* excluded, std::size_t count) {
    // Read once, at the first call; changing the variable later has no effect in the running
    // process.
    static const bool switched_off = WalkArmsSwitchedOff(std::getenv("KX_WALK_ARMS"));
    if (switched_off || scene.playing.empty()) return false;
    WeightTable sums;
    ForEachPlayingClip(scene, CachesOf(scene).arms, [&](const PlayingClip& entry, const Clip& clip, WalkArmClipCache& c) {
        bool stands = !c.name.empty() && c.name == clip.name;
        // Both sides must still match, each either on the same live upper arm or still known to
        // have none.
        for (int i = 0; i < 2 && stands; ++i)
            stands = c.channel[i] >= 0 ? ChannelTargets(scene, clip, c.channel[i], c.upperArm[i])
                                       : c.upperArm[i] == entt::null;
        if (!stands) {
            c.name = clip.name;
            c.gait = IsWalkGaitClip(clip.name);
            for (int i = 0; i < 2; ++i) {
                c.channel[i] = SidedRotationChannel(scene, clip, HumanoidPart::UpperArm, i == 0 ? -1 : 1);
                c.upperArm[i] =
                    c.channel[i] >= 0 ? clip.channels[static_cast<std::size_t>(c.channel[i])].target : entt::null;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!Valid(scene, c.upperArm[i])) continue;
            // Summed for each upper arm and not for the hips, because a clip may move one arm and
            // leave the other.
            WeightSums& s = sums.For(c.upperArm[i]);
            s.total += entry.weight;
            if (c.gait) s.gait += entry.weight;
        }
    });

    // Candidates: upper arm and weight.
    std::vector<std::pair<entt::entity, float>> candidates;
    for (const WeightSums& s : sums.sums) {
        if (!(s.gait > kGaitWeight)) continue;
        // The exclusion list names upper arms, so one arm of a character can be left out while the
        // other is posed.
        if (excluded && std::find(excluded, excluded + count, s.key) != excluded + count) continue;
        candidates.emplace_back(s.key, s.gait / std::max(1.0f, s.total));
    }
    if (candidates.empty()) return false;

    for (const Montage& m : scene.montages) {
        if (!(m.weight > 0.0f) || m.clip < 0 || static_cast<std::size_t>(m.clip) >= scene.clips.size()) continue;
        const Clip& clip = scene.clips[static_cast<std::size_t>(m.clip)];
        // A montage at weight 0.25 leaves a factor of 0.75, and one at full weight silences the
        // arms it masks.
        const float keep = 1.0f - std::min(m.weight, 1.0f);
        for (std::size_t i = 0; i < clip.channels.size() && i < m.mask.size(); ++i) {
            if (!m.mask[i] || !Valid(scene, clip.channels[i].target)) continue;
            entt::entity arm = clip.channels[i].target;
            std::int32_t side = 0;
            const HumanoidPart part = ClassifyEntityBone(scene, arm, side);
            // Hand and forearm channels are traced up to their upper arm, the key the candidates
            // use. A montage that moves just the hand therefore counts too.
            if (part == HumanoidPart::Hand) arm = scene.ParentOf(scene.ParentOf(arm));
            else if (part == HumanoidPart::ForeArm) arm = scene.ParentOf(arm);
            else if (part != HumanoidPart::UpperArm) continue;
            for (auto& [upper, weight] : candidates)
                if (upper == arm) weight *= keep;
        }
    }

    const HeldSet held = HandsHoldingMeshes(scene);
    // One character's two arm weights, brought together because PoseWalkArms solves both sides in
    // one call.
    struct HipsWeights {
        entt::entity hips;
        float weights[2];
    };
    std::vector<HipsWeights> characters;
    std::unordered_map<std::uint32_t, std::size_t> character_of;
    for (const auto& [upper, weight] : candidates) {
        if (!(weight > kGaitWeight)) continue;
        // An upper arm without hips among its nearest eight ancestors has no body to measure
        // against and is skipped.
        const entt::entity hips = HipsAbove(scene, upper);
        if (hips == entt::null) continue;
        std::int32_t side = 0;
        ClassifyEntityBone(scene, upper, side);
        const auto [it, added] = character_of.emplace(entt::to_integral(hips), characters.size());
        if (added) characters.push_back(HipsWeights{hips, {0.0f, 0.0f}});
        characters[it->second].weights[side < 0 ? 0 : 1] = weight;
    }

    bool posed = false;
    for (HipsWeights& c : characters) {
        const WalkArmChains arms = WalkArmChainsOf(scene, c.hips);
        // ArmsFree also edits the weights, so it must run before they are tested below.
        if (!arms.found || !ArmsFree(scene, c.hips, c.weights)) continue;
        for (int i = 0; i < 2; ++i)
            if (held.count(arms.hand[i])) c.weights[i] = 0.0f;
        if (c.weights[0] > kGaitWeight || c.weights[1] > kGaitWeight) posed |= PoseWalkArms(scene, c.hips, c.weights);
    }
    return posed;
}

// ---- the crowd baker's calls

namespace {

// The character's hips: its first child with a left thigh below it.
entt::entity HipsOfCharacter(const Scene& scene, entt::entity character) {
    if (!Valid(scene, character)) return entt::null;
    // Looks at direct children alone, so hips nested deeper under the character aren't found.
    for (entt::entity child : scene.Children(character))
        if (ChildOfPart(scene, child, HumanoidPart::UpperLeg, -1) != entt::null) return child;
    return entt::null;
}

} // namespace

bool IsLocomotionClipName(std::string_view name) { return IsWalkGaitClip(name); }

entt::entity WalkClipCharacter(const Scene& scene, const Clip& clip) {
    const entt::entity hips = HipsOfClip(scene, clip);
    // The counterpart of HipsOfCharacter: it takes the hips' parent as the character. Null when
    // the clip rotates no sided thigh.
    return hips == entt::null ? entt::null : scene.ParentOf(hips);
}

void WalkInitLegWeights(Scene& scene, entt::entity character, float (&weights)[2]) {
    const entt::entity hips = HipsOfCharacter(scene, character);
    // The weights changed here are those of the arms, as later given to WalkApplyLegIk. A
    // character without hips keeps them as they were.
    if (hips != entt::null) DropHeldHands(scene, hips, weights);
}

bool WalkPlantStep(Scene& scene, entt::entity character, float weight, float (&planted)[2], float dt) {
    const entt::entity hips = HipsOfCharacter(scene, character);
    // `planted` is the excess state of PoseWalkLegs, so start both entries below zero and pass the
    // same array for each following step.
    return hips != entt::null && PoseWalkLegs(scene, hips, weight, planted, dt);
}

void WalkApplyLegIk(Scene& scene, entt::entity character, const float (&weights)[2]) {
    // Tested before the hips are looked up, to save that search when neither arm has weight.
    if (!(weights[0] > kGaitWeight) && !(weights[1] > kGaitWeight)) return;
    const entt::entity hips = HipsOfCharacter(scene, character);
    // This poses the arms; the legs are handled by WalkPlantStep.
    if (hips != entt::null) PoseWalkArms(scene, hips, weights);
}

} // namespace kx

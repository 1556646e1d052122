#pragma once
// The procedural walk: while walk, run, jog or sprint clips play on a character, feet that stand
// out sideways farther than its hip width allows are pulled back toward the body's centre line,
// and hands that stand out beyond a clearance set by its hip and shoulder widths are pulled in
// toward the body, elbows back and down. It is driven by the clips playing on the scene, not by a
// component a level author adds; the crowd baker calls the posing functions on baked frames.
//
// The chains live on the character's hips entity (found once, never rebuilt); the per-clip caches
// live as long as the scene. Main thread only, in the "Animation" zone after clip and montage
// playback.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "gameplay/HumanoidBones.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
struct Clip;

// The procedural walk's own records on a hips entity (no other system reads them).
struct WalkLegChains {
    bool found = false;   // both legs complete
    entt::entity thigh[2]{entt::null, entt::null};   // 0 left, 1 right
    entt::entity shin[2]{entt::null, entt::null};
    entt::entity foot[2]{entt::null, entt::null};
};
struct WalkLegState {
    float excess[2] = {-1.0f, -1.0f};   // smoothed sideways excess of each foot; -1: not yet set
    std::uint64_t last_update = 0;       // the leg update's call counter when last used
};
struct WalkArmChains {
    bool found = false;   // both arms complete and the leg chains found
    entt::entity upper_arm[2]{entt::null, entt::null};
    entt::entity fore_arm[2]{entt::null, entt::null};
    entt::entity hand[2]{entt::null, entt::null};
    entt::entity toe[2]{entt::null, entt::null};
};

struct EntityHashOf {
    std::size_t operator()(entt::entity e) const noexcept { return entt::to_integral(e); }
};
using HeldSet = std::unordered_set<entt::entity, EntityHashOf>;

// True when the lower-cased name holds none of the words of crouching, sneaking, crawling,
// swimming, strafing, riding, sitting, climbing, lying or kneeling, and holds "walk", "run",
// "jog" or "sprint".
bool IsWalkGaitClip(std::string_view name);
// ClassifyHumanoidBone of the entity's name; None with side 0 for an entity without a name.
HumanoidPart ClassifyEntityBone(const Scene& scene, entt::entity e, std::int32_t& side);
// The first child of `parent` (in the order a visit of the kx::Parent storage meets them) of that
// part and, unless `side` is 0, that side; null when none.
entt::entity ChildOfPart(const Scene& scene, entt::entity parent, HumanoidPart part, std::int32_t side);
// The parent of the target of the clip's first rotation channel that drives a sided thigh; null
// when there is none.
entt::entity HipsOfClip(const Scene& scene, const Clip& clip);

// The hips' leg chains (thighs among the hips' direct children), found and stored the first time.
const WalkLegChains& WalkLegChainsOf(Scene& scene, entt::entity hips);
// Pulls feet that stand out beyond 0.375 of the hip width back toward the centre line (never
// closer than 0.05 of it), knees forward, feet keeping their world rotation. `excess` is the
// smoothing memory (left, right), followed at 2.5 a second (dt 0 leaves it). True when posed.
bool PoseWalkLegs(Scene& scene, entt::entity hips, float weight, float (&excess)[2], float dt);
// The per-frame driver over the clips playing; true when any character's legs were posed.
bool UpdateWalkLegs(Scene& scene, float dt);

// The hips' arm chains (breadth first below the hips, at most 4,096 entities), found once.
const WalkArmChains& WalkArmChainsOf(Scene& scene, entt::entity hips);
// Every entity up to four levels above a visible parented mesh: hands that hold something.
HeldSet HandsHoldingMeshes(const Scene& scene);
// A side's weight becomes 0 when its hand holds a visible mesh. Nothing for a dead hips entity.
void DropHeldHands(Scene& scene, entt::entity hips, float (&weights)[2]);
// Pulls 70 % of a hand's reach beyond the clearance back toward the body; true when an arm was
// solved.
bool PoseWalkArms(Scene& scene, entt::entity hips, const float (&weights)[2]);
// Whether a value of KX_WALK_ARMS turns the arm pass off (it begins with '0'); null: unset.
bool WalkArmsSwitchedOff(const char* value);
// The per-frame arm driver; `excluded` holds `count` upper arms that the application poses
// itself. dt isn't used. True when any arm was posed.
bool UpdateWalkArms(Scene& scene, float dt, const entt::entity* excluded, std::size_t count);

// ---- the calls the crowd baker makes on a character its clip walks

// Whether the clip's name is a walking gait (IsWalkGaitClip).
bool IsLocomotionClipName(std::string_view name);
// The character whose hips one of the clip's rotation channels animates: the entity above
// HipsOfClip's hips; null when the clip drives no hips or the hips have no parent.
entt::entity WalkClipCharacter(const Scene& scene, const Clip& clip);
// Adjusts the two leg weights before a bake's foot planting (DropHeldHands on the hips).
void WalkInitLegWeights(Scene& scene, entt::entity character, float (&weights)[2]);
// One step of the feet's planting (PoseWalkLegs with `planted` as its memory; a step of 0
// re-evaluates the current pose); false when the character lacks two leg chains or the weight
// is 0.001 or less.
bool WalkPlantStep(Scene& scene, entt::entity character, float weight, float (&planted)[2], float dt);
// What follows the legs' solve (which WalkPlantStep does): the arms pulled in. Nothing when both
// weights are 0.001 or less or the chains are incomplete.
void WalkApplyLegIk(Scene& scene, entt::entity character, const float (&weights)[2]);

} // namespace kx

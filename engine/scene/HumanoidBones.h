#pragma once
// A character's humanoid skeleton found by its bone names, whatever tool named them: a
// namespace before a colon, rig-tool prefixes, side markers before or after the part word.
//
// ClassifyHumanoidBone reads one name; HumanoidBonesFromSkin finds one consistent skeleton (hips,
// spine chain, neck, head, two legs, two arms) among a skinned mesh's joints; FindHumanoidBones
// does it for the first skinned mesh below a character's root. None of them keeps state: each
// search walks every joint and its parent chain, so callers run it once per character and keep
// the record (it holds handles only, which go stale when bones are destroyed).
//
// Names come from any model file: a name longer than 256 bytes is no part, and every walk up the
// hierarchy stops after 64 links, so a cyclic or very deep hierarchy can't hang the search.
// Main thread only (the registry).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "scene/Entity.h"

namespace kx {

class Scene;

enum class HumanoidPart : std::uint8_t {
    None = 0,
    Hips,
    Spine,
    Neck,
    Head,
    Shoulder,
    UpperArm,
    ForeArm,
    Hand,
    UpperLeg,
    LowerLeg,
    Foot,
    Toe,
};

// One limb's bones: thigh, shin, foot and toe of a leg; upper arm, forearm and hand of an arm
// (an arm's tip stays null).
struct HumanoidLimb {
    entt::entity upper{entt::null};
    entt::entity lower{entt::null};
    entt::entity end{entt::null};
    entt::entity tip{entt::null};
};

struct HumanoidBones {
    entt::entity hips{entt::null};
    entt::entity head{entt::null};
    // The bones strictly between the hips and the head, from the one next to the hips up to the
    // head's parent.
    std::vector<entt::entity> spine;
    // The last bone of `spine` that reads as a neck; null when none does.
    entt::entity neck{entt::null};
    HumanoidLimb legs[2];   // 0 left, 1 right
    HumanoidLimb arms[2];
};

// The longest bone name that is read at all.
inline constexpr std::size_t kLongestBoneName = 256;

// The part one bone name stands for. `side` always gets the side marker found (-1 left, +1
// right, 0 none), even when the name is no part.
HumanoidPart ClassifyHumanoidBone(std::string_view name, std::int32_t& side);

// The humanoid skeleton among a skin's joints (in the skin's joint order); false when there is
// none (a stale joint, no hips, no head below them, a head right under the hips, a side without a
// thigh or a foot), and `out` is then not to be used. Arms are optional: one without a forearm
// or a hand is left out whole.
bool HumanoidBonesFromSkin(const Scene& scene, std::span<const entt::entity> joints, HumanoidBones& out);

// The skeleton of the first skinned mesh (with at least one joint) that a depth-first walk from
// `root` (the root included) meets; false when there is none or it is no humanoid.
bool FindHumanoidBones(const Scene& scene, entt::entity root, HumanoidBones& out);

} // namespace kx

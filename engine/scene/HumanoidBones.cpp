// Bone names to humanoid parts, and one consistent humanoid skeleton from a skin's joints.
#include "scene/HumanoidBones.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr int kMostParentLinks = 64;

using std::string_view;

bool Contains(string_view name, string_view word) { return name.find(word) != string_view::npos; }

template <std::size_t N> bool ContainsAny(string_view name, const string_view (&words)[N]) {
    for (string_view w : words)
        if (Contains(name, w)) return true;
    return false;
}

struct Marker {
    string_view text;
    std::int32_t side;
};

// Rig tools' prefixes, each tried once in this order (the two "bip" ones end in a space).
constexpr string_view kPrefixes[] = {"def-", "def_", "org-", "bip01 ", "bip001 ", "b_", "j_"};
constexpr Marker kSidePrefixes[] = {{"left", -1}, {"right", 1}, {"l_", -1}, {"r_", 1}, {"l ", -1}, {"r ", 1}};
constexpr Marker kSideSuffixes[] = {{".l", -1},   {".r", 1},    {"_l", -1}, {"_r", 1},
                                    {"left", -1}, {"right", 1}, {" l", -1}, {" r", 1}};
// Helper bones that sit beside the real ones, then fingers and the face.
constexpr string_view kAuxiliaryWords[] = {"end", "twist", "roll", "pole", "front", "top"};
constexpr string_view kFingerAndFaceWords[] = {"thumb", "index", "middle", "ring", "pinky", "finger",
                                               "eye",   "jaw",   "tongue", "teeth", "brow"};

// The part words in precedence order: the first that matches decides.
HumanoidPart PartOfWords(string_view n) {
    if (Contains(n, "toe")) return HumanoidPart::Toe;
    if (Contains(n, "foot") || Contains(n, "ankle")) return HumanoidPart::Foot;
    if (ContainsAny(n, {"upleg", "thigh", "upperleg", "upper_leg"})) return HumanoidPart::UpperLeg;
    if (ContainsAny(n, {"shin", "calf", "lowerleg", "lower_leg", "knee"}) || n == "leg") return HumanoidPart::LowerLeg;
    if (ContainsAny(n, {"forearm", "lowerarm", "lower_arm", "elbow"})) return HumanoidPart::ForeArm;
    if (Contains(n, "upperarm") || Contains(n, "upper_arm") || n == "arm") return HumanoidPart::UpperArm;
    if (Contains(n, "hand") || Contains(n, "wrist")) return HumanoidPart::Hand;
    if (ContainsAny(n, {"clavicle", "shoulder", "collar"})) return HumanoidPart::Shoulder;
    if (Contains(n, "neck")) return HumanoidPart::Neck;
    if (Contains(n, "head")) return HumanoidPart::Head;
    if (ContainsAny(n, {"spine", "chest", "torso", "abdomen", "belly"})) return HumanoidPart::Spine;
    if (Contains(n, "hips") || Contains(n, "pelvis") || n == "hip" || n == "root") return HumanoidPart::Hips;
    return HumanoidPart::None;
}

// The part and side of every joint, the depth of every joint, and which entities are joints.
struct JointTable {
    const Scene& scene;
    std::span<const entt::entity> joints;
    std::vector<HumanoidPart> parts;
    std::vector<std::int32_t> sides;
    std::vector<int> depths;
    std::unordered_set<entt::entity> members;

    // Parent links from the entity to the top of the hierarchy (at most 64 counted).
    int DepthOf(entt::entity e) const {
        int depth = 0;
        for (entt::entity p = scene.ParentOf(e); p != entt::null && depth < kMostParentLinks; p = scene.ParentOf(p))
            ++depth;
        return depth;
    }
    // Whether `root` is a proper ancestor of `e` within 64 links.
    bool IsBelow(entt::entity e, entt::entity root) const {
        entt::entity p = scene.ParentOf(e);
        for (int links = 0; p != entt::null && links < kMostParentLinks; ++links, p = scene.ParentOf(p))
            if (p == root) return true;
        return false;
    }

    // The shallowest joint of the part and side (0: any side), below `root` when one is given;
    // on equal depth the earlier joint wins.
    entt::entity Shallowest(HumanoidPart part, std::int32_t side, entt::entity root = entt::null) const {
        entt::entity best = entt::null;
        int best_depth = 0;
        for (std::size_t i = 0; i < joints.size(); ++i) {
            if (parts[i] != part || (side != 0 && sides[i] != side)) continue;
            if (root != entt::null && !IsBelow(joints[i], root)) continue;
            if (best == entt::null || depths[i] < best_depth) {
                best = joints[i];
                best_depth = depths[i];
            }
        }
        return best;
    }
    // The first joint right under `bone` that is some part, else the first one right under it.
    entt::entity ChildOf(entt::entity bone) const {
        entt::entity any = entt::null;
        for (std::size_t i = 0; i < joints.size(); ++i) {
            if (scene.ParentOf(joints[i]) != bone) continue;
            if (parts[i] != HumanoidPart::None) return joints[i];
            if (any == entt::null) any = joints[i];
        }
        return any;
    }
    entt::entity ShallowestOrChild(HumanoidPart part, std::int32_t side, entt::entity below) const {
        const entt::entity found = Shallowest(part, side, below);
        return found != entt::null ? found : ChildOf(below);
    }
};

HumanoidPart PartOfEntity(const Scene& scene, entt::entity e) {
    std::int32_t side = 0;
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    return ClassifyHumanoidBone(name ? string_view(name->name) : string_view(), side);
}

// One side's leg (it must have a thigh and a foot) and arm (left out whole without a forearm or
// a hand).
bool FindLimbs(const JointTable& table, entt::entity hips, std::int32_t side, HumanoidLimb& leg, HumanoidLimb& arm) {
    leg.upper = table.Shallowest(HumanoidPart::UpperLeg, side, hips);
    if (leg.upper == entt::null) return false;
    leg.lower = table.ShallowestOrChild(HumanoidPart::LowerLeg, side, leg.upper);
    if (leg.lower != entt::null) leg.end = table.ShallowestOrChild(HumanoidPart::Foot, side, leg.lower);
    if (leg.end == entt::null) return false;
    leg.tip = table.ShallowestOrChild(HumanoidPart::Toe, side, leg.end);

    arm.upper = table.Shallowest(HumanoidPart::UpperArm, side, hips);
    if (arm.upper == entt::null) return true;
    arm.lower = table.ShallowestOrChild(HumanoidPart::ForeArm, side, arm.upper);
    if (arm.lower != entt::null) arm.end = table.ShallowestOrChild(HumanoidPart::Hand, side, arm.lower);
    if (arm.lower == entt::null || arm.end == entt::null) arm = HumanoidLimb{};
    return true;
}

} // namespace

HumanoidPart ClassifyHumanoidBone(string_view name, std::int32_t& side) {
    side = 0;
    if (name.size() > kLongestBoneName) return HumanoidPart::None;
    char lowered[kLongestBoneName];
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    string_view n(lowered, name.size());
    if (const std::size_t colon = n.rfind(':'); colon != string_view::npos) n.remove_prefix(colon + 1);
    for (string_view prefix : kPrefixes)
        if (n.starts_with(prefix)) n.remove_prefix(prefix.size());

    // A marker comes off only a name strictly longer than it: "left" alone stays "left".
    for (const Marker& m : kSidePrefixes)
        if (side == 0 && n.size() > m.text.size() && n.starts_with(m.text)) {
            n.remove_prefix(m.text.size());
            side = m.side;
        }
    for (const Marker& m : kSideSuffixes)
        if (side == 0 && n.size() > m.text.size() && n.ends_with(m.text)) {
            n.remove_suffix(m.text.size());
            side = m.side;
        }

    if (ContainsAny(n, kAuxiliaryWords) || ContainsAny(n, kFingerAndFaceWords)) return HumanoidPart::None;
    return PartOfWords(n);
}

bool HumanoidBonesFromSkin(const Scene& scene, std::span<const entt::entity> joints, HumanoidBones& out) {
    out = HumanoidBones{};
    JointTable table{scene, joints, {}, {}, {}, {}};
    table.parts.reserve(joints.size());
    table.sides.reserve(joints.size());
    table.depths.reserve(joints.size());
    for (entt::entity joint : joints) {
        if (!scene.registry.valid(joint)) return false;
        std::int32_t side = 0;
        const NameComponent* name = scene.registry.try_get<NameComponent>(joint);
        table.parts.push_back(ClassifyHumanoidBone(name ? string_view(name->name) : string_view(), side));
        table.sides.push_back(side);
        table.depths.push_back(table.DepthOf(joint));
        table.members.insert(joint);
    }

    out.hips = table.Shallowest(HumanoidPart::Hips, 0);
    if (out.hips == entt::null)
        for (entt::entity joint : joints)
            if (!table.members.contains(scene.ParentOf(joint))) out.hips = joint;
    if (out.hips == entt::null) return false;

    out.head = table.Shallowest(HumanoidPart::Head, 0, out.hips);
    if (out.head == entt::null) return false;
    // The head is below the hips within 64 links, so this walk reaches them.
    entt::entity e = scene.ParentOf(out.head);
    for (int links = 0; e != entt::null && e != out.hips && links < kMostParentLinks; ++links, e = scene.ParentOf(e))
        out.spine.push_back(e);
    if (out.spine.empty()) return false;
    std::reverse(out.spine.begin(), out.spine.end());
    for (entt::entity bone : out.spine)
        if (PartOfEntity(scene, bone) == HumanoidPart::Neck) out.neck = bone;

    for (int i = 0; i < 2; ++i)
        if (!FindLimbs(table, out.hips, i == 0 ? -1 : 1, out.legs[i], out.arms[i])) return false;
    return true;
}

bool FindHumanoidBones(const Scene& scene, entt::entity root, HumanoidBones& out) {
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (entt::entity e : scene.registry.view<Parent>()) children[scene.registry.get<Parent>(e).parent].push_back(e);
    std::vector<entt::entity> stack{root};
    std::unordered_set<entt::entity> seen;   // a cyclic hierarchy is walked once
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        if (!seen.insert(e).second) continue;
        if (const Skin* skin = scene.registry.try_get<Skin>(e); skin && !skin->joints.empty())
            return HumanoidBonesFromSkin(scene, skin->joints, out);
        if (const auto it = children.find(e); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return false;
}

} // namespace kx

// Mirroring by name pairs: a bone's partner on the other side is found by its name alone, and a
// bone's turn away from its rest is carried over to the partner as its mirror image across the
// skeleton's left-right plane. Only rotations are mirrored.
#include <algorithm>
#include <array>
#include <utility>

#include "devtools/PoseEditor.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

// The spellings are listed by case because the search is case-sensitive. Whole words stand before
// the one-letter marks, so the likelier partner name is tried first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSidePairs{{
    {"Left", "Right"}, {"left", "right"}, {"LEFT", "RIGHT"}, {".L", ".R"}, {".l", ".r"},
    {"_L", "_R"}, {"_l", "_r"}, {"-L", "-R"}, {"-l", "-r"},
}};

// Only the first occurrence is replaced, and a name without `from` adds nothing to the list.
void AppendReplaced(std::vector<std::string>& out, std::string_view name, std::string_view from, std::string_view to) {
    const std::size_t at = name.find(from);
    if (at == std::string_view::npos) return;
    std::string candidate(name);
    candidate.replace(at, from.size(), to);
    out.push_back(std::move(candidate));
}

// The world rotation of the entity's live parent, the identity without one.
glm::quat ParentWorldRotation(const Scene& scene, entt::entity e) {
    const entt::entity parent = scene.ParentOf(e);
    return parent != entt::null ? QuatFromBasis(scene.WorldMatrix(parent)) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// A turn in world terms mirrored across the YZ plane of the frame `root`.
glm::quat MirroredAcross(const glm::quat& delta, const glm::quat& root) {
    // Taking the turn into root's frame makes that frame's own X the mirror normal, however the
    // model is turned in the world. A mirror across YZ keeps the sense of a turn about X and
    // reverses it about Y and Z: 30 degrees about Y becomes -30, 30 about X stays 30.
    glm::quat local = glm::inverse(root) * delta * root;
    local.y = -local.y;
    local.z = -local.z;
    return root * local * glm::inverse(root);
}

}  // namespace

// These are guesses, not known bones: "hand_left" gives "hand_right" from the word pair and then
// "hand_reft" from "_l". The caller has to look each one up and take them in order.
std::vector<std::string> OtherSideNames(std::string_view name) {
    std::vector<std::string> names;
    for (const auto& [left, right] : kSidePairs) {
        AppendReplaced(names, name, left, right);
        AppendReplaced(names, name, right, left);
    }
    // A leading side letter has no separator before it, so the table cannot match it. At least
    // three characters are needed, so that something follows the prefix.
    if (name.size() >= 3 && name.substr(0, 2) == "L_") names.push_back("R_" + std::string(name.substr(2)));
    if (name.size() >= 3 && name.substr(0, 2) == "R_") names.push_back("L_" + std::string(name.substr(2)));
    return names;
}

bool IsLeftSideName(std::string_view name) {
    for (const auto& pair : kSidePairs)
        if (name.find(pair.first) != std::string_view::npos) return true;
    return name.substr(0, std::min<std::size_t>(2, name.size())) == "L_";
}

// The first candidate that names another bone wins. A bad index and a bone without a partner both
// give -1.
std::int32_t PoseEditor::MirrorBoneOf(std::int32_t bone) const {
    if (!ValidBone(bone)) return -1;
    for (const std::string& candidate : OtherSideNames(bones[bone].name)) {
        const auto found = bone_by_name.find(candidate);
        if (found != bone_by_name.end() && found->second != bone) return found->second;
    }
    return -1;
}

void PoseEditor::MirrorBones(Scene& scene, const std::vector<std::int32_t>& list, bool includeUnpaired) {
    scene.UpdateWorldTransforms();
    std::vector<glm::quat> world;
    world.reserve(bones.size());
    // All world rotations are read before any bone is written. When both sides are in the list
    // they swap, and each must see the other's old pose.
    for (const Bone& bone : bones) world.push_back(QuatFromBasis(scene.WorldMatrix(bone.entity)));
    const glm::quat root = bones.empty() ? glm::quat(1.0f, 0.0f, 0.0f, 0.0f) : ParentWorldRotation(scene, bones[0].entity);

    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;   // (target, source)
    for (const std::int32_t source : list) {
        const std::int32_t partner = MirrorBoneOf(source);
        if (partner >= 0) pairs.emplace_back(partner, source);
        else if (includeUnpaired && ValidBone(source)) pairs.emplace_back(source, source);
    }
    // Each local rotation below is worked out from the parent's current world rotation, so a
    // parent must be written before its children. Sorting by target index gives that order as long
    // as parents have the lower indices.
    std::sort(pairs.begin(), pairs.end());

    for (const auto& [target, source] : pairs) {
        const glm::quat delta = world[source] * glm::inverse(bones[source].rest_world_rotation);
        // The mirrored turn is put on the target's own rest rotation, so the two sides may have
        // different rest axes.
        const glm::quat turned = MirroredAcross(delta, root) * bones[target].rest_world_rotation;
        const entt::entity entity = bones[target].entity;
        if (Transform* local = scene.registry.try_get<Transform>(entity))
            local->rotation = NormalizedOrIdentity(glm::inverse(ParentWorldRotation(scene, entity)) * turned);
        // The next target may be a child of this one and reads its parent's world matrix.
        scene.UpdateWorldTransforms();
    }
}

void PoseEditor::MirrorSelected(Scene& scene) {
    if (!ValidBone(selected)) return;
    // Tested before PushUndo, so a bone without a partner leaves no empty undo step.
    if (MirrorBoneOf(selected) < 0) {
        status = bones[selected].name + " has no bone on the other side.";
        return;
    }
    PushUndo(scene);
    MirrorBones(scene, {selected}, false);
    AfterEdit(scene);
}

void PoseEditor::MirrorPose(Scene& scene) {
    std::vector<std::int32_t> all(bones.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i);
    PushUndo(scene);
    // With every bone listed, paired bones trade turns and unpaired ones, such as a spine, are
    // mirrored onto themselves.
    MirrorBones(scene, all, true);
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
    pose_changed = pose_edited = true;
}

void PoseEditor::MirrorLeftToRight(Scene& scene) {
    std::vector<std::int32_t> left;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(bones.size()); ++i)
        if (IsLeftSideName(bones[i].name)) left.push_back(i);
    PushUndo(scene);
    MirrorBones(scene, left, false);
    AfterEdit(scene);
}

void PoseEditor::MirrorRightToLeft(Scene& scene) {
    std::vector<std::int32_t> right;
    // A right-side bone is told by elimination: it has no left mark but does have a partner. This
    // leaves out the middle bones, which have neither.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(bones.size()); ++i)
        if (!IsLeftSideName(bones[i].name) && MirrorBoneOf(i) >= 0) right.push_back(i);
    PushUndo(scene);
    MirrorBones(scene, right, false);
    AfterEdit(scene);
}

}  // namespace kx

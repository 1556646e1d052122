// The pose editor's model of the skeleton and its bone edits: the bone list, turning, moving and
// reaching, planted feet, the undo history and the rest pose.
#include "devtools/PoseEditor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/TwoBoneIk.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr int kMaxBoneDepth = 512;
constexpr glm::quat kIdentity{1.0f, 0.0f, 0.0f, 0.0f};

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The number of live ancestors up the Parent chain, at most kMaxBoneDepth.
int BoneDepth(const Scene& scene, entt::entity e) {
    int depth = 0;
    const Registry& registry = scene.registry;
    while (depth < kMaxBoneDepth) {
        const Parent* parent = registry.try_get<Parent>(e);
        if (!parent || !registry.valid(parent->parent)) break;
        e = parent->parent;
        ++depth;
    }
    return depth;
}

// Every live joint with a Transform, once, in the order the skins are visited.
std::vector<entt::entity> CollectJoints(const Scene& scene) {
    std::vector<entt::entity> joints;
    std::unordered_set<entt::entity, EntityHash> seen;
    const Registry& registry = scene.registry;
    for (const entt::entity skinned : registry.view<Skin>()) {
        for (const entt::entity joint : registry.get<Skin>(skinned).joints) {
            if (!registry.valid(joint) || !registry.all_of<Transform>(joint)) continue;
            if (seen.insert(joint).second) joints.push_back(joint);
        }
    }
    return joints;
}

// The index of the nearest ancestor that is already a bone, -1 without one; the walk stops where
// BoneDepth stops, so a parent chain that loops ends too.
std::int32_t NearestBoneAbove(const Scene& scene, entt::entity e,
                              const std::unordered_map<entt::entity, std::int32_t, EntityHash>& indexOf) {
    int steps = 0;
    for (entt::entity up = scene.ParentOf(e); up != entt::null && steps < kMaxBoneDepth; up = scene.ParentOf(up), ++steps)
        if (const auto found = indexOf.find(up); found != indexOf.end()) return found->second;
    return -1;
}

// Where the limb root-mid-end bends toward: the way the middle joint stands off the line from the
// root to the end, a little beyond the middle joint. A straight limb whose two segments differ in
// length has its middle joint off the line's midpoint but on the line, so only the part across
// the line counts; a straight limb bends sideways off the vertical, else forward.
glm::vec3 PolePoint(glm::vec3 root, glm::vec3 mid, glm::vec3 end) {
    const glm::vec3 span = end - root;
    glm::vec3 bend = mid - (root + end) * 0.5f;
    if (glm::length(span) > 1e-6f) {
        const glm::vec3 along = glm::normalize(span);
        bend -= along * glm::dot(bend, along);
    }
    if (glm::length(bend) < 1e-5f) bend = glm::vec3(-span.z, 0.0f, span.x);
    if (glm::length(bend) < 1e-5f) bend = glm::vec3(0.0f, 0.0f, 1.0f);
    return mid + glm::normalize(bend) * std::max(0.01f, glm::length(root - mid));
}

glm::vec3 WorldPosition(const Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

// The world matrix the last refresh or pass stored, or the composed one for an entity no pass
// has reached yet.
glm::mat4 StoredWorld(const Scene& scene, entt::entity e) {
    const WorldTransform* stored = scene.registry.try_get<WorldTransform>(e);
    return stored ? stored->world : scene.WorldMatrix(e);
}

Transform& LocalOf(Scene& scene, entt::entity e) { return scene.registry.get<Transform>(e); }

}  // namespace

std::filesystem::path PosesPathFor(const std::filesystem::path& model) {
    return model.parent_path() / (model.stem().string() + ".poses.json");
}

void PoseEditor::Attach(Scene& scene, const std::filesystem::path& model) {
    bones.clear();
    bone_by_name.clear();
    feet.clear();
    foot_targets.clear();
    saved_poses.clear();
    undo.clear();
    redo.clear();
    selected = hovered = -1;
    gizmo_was_using = posing = false;
    handle = HandleDrag{};
    status.clear();
    poses_file_unreadable = false;
    CollectBones(scene);
    FindFeet();
    poses_path = PosesPathFor(model);
    LoadPoses();
}

void PoseEditor::CollectBones(Scene& scene) {
    std::vector<entt::entity> joints = CollectJoints(scene);
    std::vector<std::pair<int, entt::entity>> byDepth;
    for (const entt::entity joint : joints) byDepth.emplace_back(BoneDepth(scene, joint), joint);
    std::stable_sort(byDepth.begin(), byDepth.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    scene.UpdateWorldTransforms();
    std::unordered_map<entt::entity, std::int32_t, EntityHash> indexOf;
    const Registry& registry = scene.registry;
    for (const auto& [depth, entity] : byDepth) {
        Bone bone;
        bone.entity = entity;
        const std::int32_t index = static_cast<std::int32_t>(bones.size());
        const NameComponent* name = registry.try_get<NameComponent>(entity);
        bone.name = name && !name->name.empty() ? name->name : "bone " + std::to_string(index);
        bone.parent = NearestBoneAbove(scene, entity, indexOf);
        bone.rest = registry.get<Transform>(entity);
        bone.rest_world_rotation = QuatFromBasis(scene.WorldMatrix(entity));
        bone_by_name.emplace(bone.name, index);
        indexOf.emplace(entity, index);
        bones.push_back(std::move(bone));
    }
}

// A foot's name holds "foot" and no "toe", it has a grandparent bone, and its parent isn't a
// foot itself (so a foot's end bone isn't taken).
void PoseEditor::FindFeet() {
    auto footName = [](const std::string& lower) { return lower.size() >= 4 && lower.find("foot") != std::string::npos; };
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(bones.size()); ++i) {
        const std::string lower = LowerAscii(bones[i].name);
        if (!footName(lower) || lower.find("toe") != std::string::npos) continue;
        const std::int32_t parent = bones[i].parent;
        if (parent < 0 || bones[parent].parent < 0) continue;
        if (footName(LowerAscii(bones[parent].name))) continue;
        feet.push_back(i);
    }
}

std::int32_t PoseEditor::FindBone(std::string_view name) const {
    if (auto found = bone_by_name.find(std::string(name)); found != bone_by_name.end()) return found->second;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(bones.size()); ++i) {
        const std::string& bone = bones[i].name;
        if (bone.size() >= name.size() && bone.compare(bone.size() - name.size(), name.size(), name) == 0) return i;
    }
    return -1;
}

// The turn is applied on the right, so the axis is in the bone's own frame. An axis without a
// length or an angle that isn't finite turns nothing (the pose test passes user text).
void PoseEditor::TurnBone(Scene& scene, std::int32_t bone, glm::vec3 axis, float degrees) {
    if (!ValidBone(bone)) return;
    const float length = glm::length(axis);
    if (!(length > 1e-8f) || !std::isfinite(length) || !std::isfinite(degrees)) return;
    PushUndo(scene);
    const float half = degrees * 0.017453292f * 0.5f;
    const glm::vec3 along = axis / length * std::sin(half);
    const glm::quat turn(std::cos(half), along.x, along.y, along.z);
    Transform& local = LocalOf(scene, bones[bone].entity);
    local.rotation = NormalizedOrIdentity(local.rotation * turn);
    AfterEdit(scene);
}

// The bone edits read world matrices composed from the local transforms up the parent chain
// (Scene::WorldMatrix), which are current between the steps of an edit without a pass over the
// scene; the two-bone solve reads the stored world transforms of its limb and the limb's
// ancestors, so those are refreshed before each solve, and each operation ends with a pass, so
// the renderer and the callers find every world transform current.
void PoseEditor::MoveBone(Scene& scene, std::int32_t bone, glm::vec3 offset, bool reachWithLimb) {
    if (!ValidBone(bone)) return;
    PushUndo(scene);
    selected = bone;
    const entt::entity entity = bones[bone].entity;
    const std::int32_t parent = bones[bone].parent;
    if (reachWithLimb && parent >= 0 && bones[parent].parent >= 0) {
        scene.RefreshWorldChain(entity);
        const glm::mat4 world = StoredWorld(scene, entity);
        const glm::quat keep = QuatFromBasis(world);
        ReachLimbWith(scene, bone, glm::vec3(world[3]) + offset, &keep, false);
    } else {
        const glm::mat4 world = scene.WorldMatrix(entity);
        const Transform before = LocalOf(scene, entity);
        scene.SetWorldMatrix(entity, glm::translate(glm::mat4(1.0f), offset) * world);
        Transform& local = LocalOf(scene, entity);
        local.rotation = before.rotation;
        local.scale = before.scale;
    }
    AfterEdit(scene);
}

namespace {

// Whether a world matrix's axes are at right angles, of one length and right-handed: then a child
// under it takes a world rotation with the matrix's own rotation taken out, which is what
// decomposing the child's local matrix gives.
bool TurnsAndScalesEvenly(const glm::mat4& m) {
    const glm::vec3 x(m[0]), y(m[1]), z(m[2]);
    const float length = glm::length(x);
    if (!(length > 1e-6f)) return false;
    const float tolerance = 1e-5f * length * length;
    return std::fabs(glm::dot(x, x) - glm::dot(y, y)) <= tolerance && std::fabs(glm::dot(x, x) - glm::dot(z, z)) <= tolerance &&
           std::fabs(glm::dot(x, y)) <= tolerance && std::fabs(glm::dot(x, z)) <= tolerance &&
           std::fabs(glm::dot(y, z)) <= tolerance && glm::dot(glm::cross(x, y), z) > 0.0f;
}

// The end bone keeps the world rotation it had, where the limb put it: only its local rotation
// changes (the rotation a world matrix of that position, rotation and scale gives it under its
// parent).
void KeepWorldRotation(Scene& scene, entt::entity end, glm::quat keepWorldRotation) {
    // The solve turned the limb's two upper bones: their world matrices are refreshed under the
    // stored one above them.
    const entt::entity parent = scene.ParentOf(end);
    if (parent != entt::null) {
        scene.RefreshWorldChain(parent, 1);
        const glm::mat4 parentWorld = StoredWorld(scene, parent);
        if (TurnsAndScalesEvenly(parentWorld)) {
            LocalOf(scene, end).rotation = NormalizedOrIdentity(glm::inverse(MatrixRotation(parentWorld)) * keepWorldRotation);
            return;
        }
    }
    scene.RefreshWorldChain(end, 2);
    const glm::mat4 placed = StoredWorld(scene, end);
    const glm::mat4 kept = glm::translate(glm::mat4(1.0f), glm::vec3(placed[3])) * glm::mat4_cast(keepWorldRotation) *
                           glm::scale(glm::mat4(1.0f), MatrixScale(placed));
    const glm::mat4 local = parent != entt::null ? glm::inverse(StoredWorld(scene, parent)) * kept : kept;
    LocalOf(scene, end).rotation = Transform::FromMatrix(local).rotation;
}

}  // namespace

void PoseEditor::Reach(Scene& scene, std::int32_t bone, glm::vec3 target, glm::quat keepWorldRotation) {
    if (ReachLimb(scene, bone, target, keepWorldRotation)) scene.UpdateWorldTransforms();
}

bool PoseEditor::ReachLimb(Scene& scene, std::int32_t bone, glm::vec3 target, glm::quat keepWorldRotation) {
    return ReachLimbWith(scene, bone, target, &keepWorldRotation);
}

bool PoseEditor::ReachLimbWith(Scene& scene, std::int32_t bone, glm::vec3 target, const glm::quat* keepWorldRotation,
                               bool refreshChain) {
    if (!ValidBone(bone)) return false;
    const std::int32_t mid = bones[bone].parent;
    if (mid < 0 || bones[mid].parent < 0) return false;
    const std::int32_t root = bones[mid].parent;
    if (refreshChain) scene.RefreshWorldChain(bones[bone].entity);
    const glm::mat4 endWorld = StoredWorld(scene, bones[bone].entity);
    const glm::quat keep = keepWorldRotation ? *keepWorldRotation : QuatFromBasis(endWorld);
    const glm::vec3 a(StoredWorld(scene, bones[root].entity)[3]);
    const glm::vec3 m(StoredWorld(scene, bones[mid].entity)[3]);
    const glm::vec3 e(endWorld[3]);
    SolveTwoBoneIk(scene, bones[root].entity, bones[mid].entity, bones[bone].entity, target, PolePoint(a, m, e));
    KeepWorldRotation(scene, bones[bone].entity, keep);
    return true;
}

// Every edit ends here: the change flags, the planted feet bent back onto their targets (a foot
// whose own limb is being edited takes its new place as its target), and the world transforms.
void PoseEditor::AfterEdit(Scene& scene) {
    pose_changed = pose_edited = true;
    if (plant_feet && !feet.empty() && foot_targets.size() == feet.size()) HoldPlantedFeet(scene);
    scene.UpdateWorldTransforms();
}

void PoseEditor::HoldPlantedFeet(Scene& scene) {
    for (std::size_t i = 0; i < feet.size(); ++i) {
        const std::int32_t foot = feet[i];
        const std::int32_t parent = bones[foot].parent;
        const std::int32_t grandparent = parent >= 0 ? bones[parent].parent : -1;
        const entt::entity entity = bones[foot].entity;
        if (selected == foot || selected == parent || (selected >= 0 && selected == grandparent)) {
            foot_targets[i] = WorldPosition(scene, entity);
            continue;
        }
        ReachLimbWith(scene, foot, foot_targets[i], nullptr);  // the foot keeps its world rotation
    }
}

void PoseEditor::RecordFeet(Scene& scene) {
    scene.UpdateWorldTransforms();
    foot_targets.clear();
    for (const std::int32_t foot : feet) foot_targets.push_back(WorldPosition(scene, bones[foot].entity));
}

void PoseEditor::SetPlantFeet(Scene& scene, bool on) {
    plant_feet = on;
    if (on) RecordFeet(scene);
}

PoseEditor::Snapshot PoseEditor::Capture(Scene& scene) const {
    Snapshot snapshot;
    CaptureInto(scene, snapshot);
    return snapshot;
}

void PoseEditor::CaptureInto(Scene& scene, Snapshot& snapshot) const {
    const Storage<Transform>* locals = scene.registry.find_storage<Transform>();
    snapshot.transforms.clear();
    snapshot.transforms.reserve(bones.size());
    for (const Bone& bone : bones) {
        const Transform* local = locals ? locals->try_get(bone.entity) : nullptr;
        snapshot.transforms.push_back(local ? *local : bone.rest);
    }
    snapshot.extra = capture_extra ? capture_extra() : nullptr;
}

void PoseEditor::Restore(Scene& scene, const Snapshot& snapshot) {
    pose_changed = true;
    for (std::size_t i = 0; i < bones.size() && i < snapshot.transforms.size(); ++i)
        if (Transform* local = scene.registry.try_get<Transform>(bones[i].entity)) *local = snapshot.transforms[i];
    if (snapshot.extra && restore_extra) restore_extra(scene, snapshot.extra);
    scene.UpdateWorldTransforms();
}

// The history keeps the newest kUndoLimit steps, so a long session's memory stays bounded.
void PoseEditor::PushUndo(Scene& scene) {
    Snapshot step;
    if (undo.size() >= kUndoLimit) {  // the oldest step leaves; its memory holds the new one
        step = std::move(undo.front());
        undo.pop_front();
    }
    CaptureInto(scene, step);
    undo.push_back(std::move(step));
    while (undo.size() > kUndoLimit) undo.pop_front();
    redo.clear();
}

void PoseEditor::Undo(Scene& scene) {
    if (undo.empty()) return;
    redo.push_back(Capture(scene));
    Restore(scene, undo.back());
    undo.pop_back();
    RecordFeet(scene);
}

void PoseEditor::Redo(Scene& scene) {
    if (redo.empty()) return;
    undo.push_back(Capture(scene));
    Restore(scene, redo.back());
    redo.pop_back();
    RecordFeet(scene);
}

void PoseEditor::ResetToRest(Scene& scene) {
    for (const Bone& bone : bones)
        if (Transform* local = scene.registry.try_get<Transform>(bone.entity)) *local = bone.rest;
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
    pose_changed = pose_edited = true;
}

void PoseEditor::ApplyRest(Scene& scene) {
    PushUndo(scene);
    ResetToRest(scene);
}

void PoseEditor::Refresh(Scene& scene) {
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
    pose_changed = true;
}

void PoseEditor::TakeClipFrame(Scene& scene, std::int32_t clip, float time) {
    if (clip < 0 || clip >= static_cast<std::int32_t>(scene.clips.size())) return;
    scene.playing.clear();
    AnimationOptions options;
    options.loop = false;
    options.speed = 1.0f;
    options.fade = 0.0f;
    if (scene.PlayAnimation(scene.clips[clip].name, options, entt::null) && !scene.playing.empty()) {
        scene.playing.back().time = time;
        scene.UpdateAnimations(0.0f);
    }
    scene.playing.clear();
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
    pose_changed = pose_edited = true;
}

void PoseEditor::HandleKeys(Scene& scene, bool ctrl, bool shift, bool z, bool y, bool r, bool m) {
    if (!posing) return;
    if (ctrl) {
        if (z && !shift) Undo(scene);
        if (y || (z && shift)) Redo(scene);
        return;
    }
    if (r) mode = mode == Mode::Turn ? Mode::Move : Mode::Turn;
    if (m) MirrorSelected(scene);
}

}  // namespace kx

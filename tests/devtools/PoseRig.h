#pragma once
// A 70-bone humanoid made in code for the pose editor's tests and benchmark: a root "Hero" facing
// +Z, its "Armature" (not a bone), and a skeleton of mixamo names with fingers, eyes, a jaw and
// arm twist bones, listed by a skinned "Body". Left is +X. Hips 1 m up, feet at 0.08 m, the arms
// hang down the sides. Bones with offsets only (no rest rotations), so world axes are the
// skeleton's axes.
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx::test {

struct PoseRig {
    entt::entity root{entt::null}, armature{entt::null}, body{entt::null};
    std::vector<entt::entity> joints;   // in the skin's order

    entt::entity Bone(const Scene& scene, const std::string& name) const { return scene.FindEntity(name); }
};

namespace pose_rig_detail {

struct BoneDef {
    std::string name;
    std::string parent;   // empty: the armature
    glm::vec3 offset;
};

inline void AddSide(std::vector<BoneDef>& defs, const std::string& side, float x) {
    const std::string s = side;
    defs.push_back({s + "Shoulder", "Spine2", {0.06f * x, 0.12f, 0.0f}});
    defs.push_back({s + "Arm", s + "Shoulder", {0.12f * x, 0.0f, 0.0f}});
    defs.push_back({s + "ArmTwist", s + "Arm", {0.0f, -0.14f, 0.0f}});
    defs.push_back({s + "ForeArm", s + "Arm", {0.0f, -0.28f, 0.0f}});
    defs.push_back({s + "Hand", s + "ForeArm", {0.0f, -0.25f, 0.0f}});
    const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
    for (int f = 0; f < 5; ++f) {
        std::string parent = s + "Hand";
        for (int j = 1; j <= 4; ++j) {
            const std::string name = s + "Hand" + fingers[f] + std::to_string(j);
            const glm::vec3 offset = j == 1 ? glm::vec3((0.02f * f - 0.04f) * x, -0.08f, 0.01f) : glm::vec3(0.0f, -0.03f, 0.0f);
            defs.push_back({name, parent, offset});
            parent = name;
        }
    }
    defs.push_back({s + "UpLeg", "Hips", {0.1f * x, -0.05f, 0.0f}});
    defs.push_back({s + "Leg", s + "UpLeg", {0.0f, -0.45f, 0.0f}});
    defs.push_back({s + "Foot", s + "Leg", {0.0f, -0.42f, 0.0f}});
    defs.push_back({s + "ToeBase", s + "Foot", {0.0f, -0.05f, 0.12f}});
    defs.push_back({s + "Toe_End", s + "ToeBase", {0.0f, 0.0f, 0.06f}});
    defs.push_back({s + "Eye", "Head", {0.03f * x, 0.08f, 0.08f}});
}

inline std::vector<BoneDef> Skeleton() {
    std::vector<BoneDef> defs = {
        {"Hips", "", {0.0f, 1.0f, 0.0f}},       {"Spine", "Hips", {0.0f, 0.1f, 0.0f}},
        {"Spine1", "Spine", {0.0f, 0.12f, 0.0f}}, {"Spine2", "Spine1", {0.0f, 0.12f, 0.0f}},
        {"Neck", "Spine2", {0.0f, 0.15f, 0.0f}},  {"Head", "Neck", {0.0f, 0.1f, 0.0f}},
        {"HeadTop_End", "Head", {0.0f, 0.18f, 0.0f}}, {"Jaw", "Head", {0.0f, 0.02f, 0.06f}},
    };
    AddSide(defs, "Left", 1.0f);
    AddSide(defs, "Right", -1.0f);
    return defs;
}

}  // namespace pose_rig_detail

inline constexpr int kPoseRigBones = 70;

inline PoseRig AddPoseRig(Scene& scene, glm::vec3 at = glm::vec3(0.0f)) {
    PoseRig rig;
    Transform place;
    place.position = at;
    rig.root = scene.CreateEntity("Hero", place);
    rig.armature = scene.CreateEntity("Armature", Transform{});
    scene.registry.emplace<Parent>(rig.armature, Parent{rig.root});
    for (const pose_rig_detail::BoneDef& def : pose_rig_detail::Skeleton()) {
        Transform local;
        local.position = def.offset;
        const entt::entity bone = scene.CreateEntity(def.name, local);
        const entt::entity parent = def.parent.empty() ? rig.armature : scene.FindEntity(def.parent);
        scene.registry.emplace<Parent>(bone, Parent{parent});
        rig.joints.push_back(bone);
    }
    rig.body = scene.CreateEntity("Body", Transform{});
    scene.registry.emplace<Parent>(rig.body, Parent{rig.root});
    scene.registry.emplace<Skin>(rig.body, Skin{rig.joints, {}});
    scene.UpdateWorldTransforms();
    return rig;
}

}  // namespace kx::test

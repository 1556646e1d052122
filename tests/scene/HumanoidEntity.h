#pragma once
// A standing humanoid made in code for the ragdoll and hit-reaction tests and benchmarks: a root
// "Dummy" facing +Z, its armature, bones with mixamo names (rest poses set) and a skinned mesh
// listing the joints. Hips at 1 m, head at 1.6 m, toes near the ground, all times `scale`.
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace kx::test {

struct Humanoid {
    entt::entity root{entt::null}, armature{entt::null}, mesh{entt::null};
    entt::entity hips{entt::null}, chest{entt::null}, head{entt::null};
    entt::entity upper_arms[2] = {entt::null, entt::null}, forearms[2] = {entt::null, entt::null};
    entt::entity hands[2] = {entt::null, entt::null};
    entt::entity thighs[2] = {entt::null, entt::null}, shins[2] = {entt::null, entt::null};
    entt::entity feet[2] = {entt::null, entt::null};
    std::vector<entt::entity> joints;
};

inline entt::entity AddHumanoidBone(Scene& scene, const std::string& name, entt::entity parent, glm::vec3 at,
                                    Humanoid& h) {
    Transform t;
    t.position = at;
    const entt::entity e = scene.CreateEntity(name, t);
    scene.registry.emplace<Parent>(e, Parent{parent});
    scene.registry.emplace<RestPose>(e, RestPose{at, t.rotation, t.scale});
    h.joints.push_back(e);
    return e;
}

// Left is +X (the character faces +Z). Without `arms` no arm bones; without `hands` arms end at
// the forearm.
inline Humanoid AddHumanoid(Scene& scene, glm::vec3 at = glm::vec3(0.0f), float scale = 1.0f, bool arms = true,
                            bool hands = true) {
    Humanoid h;
    Transform root;
    root.position = at;
    h.root = scene.CreateEntity("Dummy", root);
    h.armature = scene.CreateEntity("Armature");
    scene.registry.emplace<Parent>(h.armature, Parent{h.root});
    const auto S = [&](float x, float y, float z) { return glm::vec3(x, y, z) * scale; };
    h.hips = AddHumanoidBone(scene, "Hips", h.armature, S(0, 1.0f, 0), h);
    const entt::entity spine = AddHumanoidBone(scene, "Spine", h.hips, S(0, 0.15f, 0), h);
    h.chest = AddHumanoidBone(scene, "Spine1", spine, S(0, 0.2f, 0), h);
    const entt::entity neck = AddHumanoidBone(scene, "Neck", h.chest, S(0, 0.15f, 0), h);
    h.head = AddHumanoidBone(scene, "Head", neck, S(0, 0.1f, 0), h);
    for (int side = 0; side < 2 && arms; ++side) {
        const std::string s = side == 0 ? "Left" : "Right";
        const float x = side == 0 ? 1.0f : -1.0f;
        h.upper_arms[side] = AddHumanoidBone(scene, s + "Arm", h.chest, S(0.18f * x, 0.1f, 0), h);
        h.forearms[side] = AddHumanoidBone(scene, s + "ForeArm", h.upper_arms[side], S(0, -0.28f, 0), h);
        if (hands) h.hands[side] = AddHumanoidBone(scene, s + "Hand", h.forearms[side], S(0, -0.25f, 0), h);
    }
    for (int side = 0; side < 2; ++side) {
        const std::string s = side == 0 ? "Left" : "Right";
        const float x = side == 0 ? 1.0f : -1.0f;
        h.thighs[side] = AddHumanoidBone(scene, s + "UpLeg", h.hips, S(0.1f * x, -0.05f, 0), h);
        h.shins[side] = AddHumanoidBone(scene, s + "Leg", h.thighs[side], S(0, -0.45f, 0), h);
        h.feet[side] = AddHumanoidBone(scene, s + "Foot", h.shins[side], S(0, -0.42f, 0), h);
        AddHumanoidBone(scene, s + "ToeBase", h.feet[side], S(0, -0.05f, 0.12f), h);
    }
    h.mesh = scene.CreateEntity("Body");
    scene.registry.emplace<Parent>(h.mesh, Parent{h.root});
    scene.registry.emplace<Skin>(h.mesh, Skin{h.joints, {}});
    scene.UpdateWorldTransforms();
    return h;
}

} // namespace kx::test

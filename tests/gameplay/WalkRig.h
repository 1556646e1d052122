#pragma once
// A small skinned humanoid built in code for the procedural walk and motion-matching tests: it
// stands at the origin facing -Z, hips 1 m up, thighs 0.1 m to each side, legs 0.87 m long with
// toes pointing forward, arms in a T pose (or hanging), and clips made from key lists.
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/AnimationClip.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace kx::testing_rig {

struct WalkRig {
    Scene scene;
    entt::entity hero{}, body{}, hips{}, spine{}, chest{}, neck{}, head{};
    entt::entity thigh[2]{}, shin[2]{}, foot[2]{}, toe[2]{}, upper[2]{}, fore[2]{}, hand[2]{};
    std::vector<entt::entity> joints;

    entt::entity Bone(const std::string& name, entt::entity parent, glm::vec3 offset) {
        Transform t;
        t.position = offset;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<Parent>(e, Parent{parent});
        joints.push_back(e);
        return e;
    }
    // `arms_down`: the arms hang at the sides instead of the T pose; `hands`: how many arms get
    // a hand (2, or 1 for the left only).
    // `links`: plain bones between the chest and the arms.
    explicit WalkRig(bool arms_down = false, int hands = 2, int links = 0) {
        hero = scene.CreateEntity("Dummy");
        hips = Bone("Hips", hero, {0, 1.0f, 0});
        spine = Bone("Spine", hips, {0, 0.2f, 0});
        chest = Bone("Chest", spine, {0, 0.2f, 0});
        neck = Bone("Neck", chest, {0, 0.15f, 0});
        head = Bone("Head", neck, {0, 0.05f, 0});
        for (int i = 0; i < 2; ++i) {
            const float x = i == 0 ? -1.0f : 1.0f;
            const std::string side = i == 0 ? "Left" : "Right";
            thigh[i] = Bone(side + "UpLeg", hips, {0.1f * x, -0.05f, 0});
            shin[i] = Bone(side + "Leg", thigh[i], {0, -0.45f, -0.01f});
            foot[i] = Bone(side + "Foot", shin[i], {0, -0.42f, 0.01f});
            toe[i] = Bone(side + "ToeBase", foot[i], {0, -0.05f, -0.12f});
            entt::entity shoulder = chest;
            for (int k = 0; k < links; ++k) shoulder = Bone(side + "Link" + std::to_string(k), shoulder, {0, 0, 0});
            upper[i] = Bone(side + "Arm", shoulder, {0.2f * x, 0.1f, 0});
            if (arms_down) {
                fore[i] = Bone(side + "ForeArm", upper[i], {0.0f, -0.28f, 0.02f});
                hand[i] = i < hands ? Bone(side + "Hand", fore[i], {0.0f, -0.25f, -0.02f}) : entt::null;
            } else {
                fore[i] = Bone(side + "ForeArm", upper[i], {0.28f * x, 0, 0.02f});
                hand[i] = i < hands ? Bone(side + "Hand", fore[i], {0.25f * x, 0, -0.02f}) : entt::null;
            }
        }
        body = scene.CreateEntity("Body");
        scene.registry.emplace<Parent>(body, Parent{hero});
        scene.registry.emplace<Skin>(body, Skin{joints, std::vector<glm::mat4>(joints.size(), glm::mat4(1.0f))});
        scene.UpdateWorldTransforms();
    }
    glm::vec3 At(entt::entity e) const { return glm::vec3(scene.WorldMatrix(e)[3]); }
    // A sideways offset for a bone's local position (outward for +).
    void MoveOut(entt::entity e, int side, float x) {
        scene.registry.get<Transform>(e).position.x += (side == 0 ? -x : x);
    }

    // A clip of that name with one constant rotation channel on each listed bone; its index.
    std::int32_t Clip(const std::string& name, std::vector<entt::entity> bones, float duration = 1.0f) {
        kx::Clip clip;
        clip.name = name;
        clip.duration = duration;
        for (entt::entity b : bones) {
            kx::Clip::Channel c;
            c.target = b;
            c.path = kx::Clip::Path::Rotation;
            c.times = {0.0f, duration};
            c.values = {glm::vec4(0, 0, 0, 1), glm::vec4(0, 0, 0, 1)};
            clip.channels.push_back(std::move(c));
        }
        scene.clips.push_back(std::move(clip));
        return static_cast<std::int32_t>(scene.clips.size() - 1);
    }
    void Play(std::int32_t clip, float weight) {
        PlayingClip p;
        p.clip = clip;
        p.weight = weight;
        p.loop = true;
        scene.playing.push_back(p);
    }
};

// A channel with keys from a function of time, sampled every 1/60 s over `duration`.
template <typename F>
kx::Clip::Channel KeyedChannel(entt::entity target, kx::Clip::Path path, float duration, F&& value) {
    kx::Clip::Channel c;
    c.target = target;
    c.path = path;
    const int keys = static_cast<int>(duration * 60.0f + 0.5f);
    for (int i = 0; i <= keys; ++i) {
        const float t = duration * static_cast<float>(i) / static_cast<float>(keys);
        c.times.push_back(t);
        c.values.push_back(value(t));
    }
    return c;
}

inline glm::vec4 QuatKey(const glm::quat& q) { return glm::vec4(q.x, q.y, q.z, q.w); }

} // namespace kx::testing_rig

#pragma once
// A small scene for animation tests: named entities in a parent tree, clips built from key
// lists, and quaternion helpers.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace animtest {

using kx::Clip;

// The rotation by `degrees` about a unit axis, stored (x, y, z, w) as clip values are.
inline glm::vec4 Turn(float degrees, glm::vec3 axis = {0, 1, 0}) {
    const float half = glm::radians(degrees) / 2.0f;
    return glm::vec4(axis * std::sin(half), std::cos(half));
}
inline glm::vec4 AsVec4(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }

struct Rig {
    kx::Scene scene;

    // A named entity with a rest pose (a clip target's load-time transform) under `parent`.
    entt::entity Add(const std::string& name, entt::entity parent = entt::null, glm::vec3 position = {0, 0, 0},
                     bool rest = true) {
        kx::Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity(name, t);
        if (parent != entt::null) scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        if (rest) scene.registry.emplace<kx::RestPose>(e, kx::RestPose{position, t.rotation, t.scale});
        return e;
    }

    kx::Transform& T(entt::entity e) { return scene.registry.get<kx::Transform>(e); }

    static Clip::Channel Channel(entt::entity target, Clip::Path path, std::vector<float> times,
                                 std::vector<glm::vec4> values, bool step = false) {
        Clip::Channel c;
        c.target = target;
        c.path = path;
        c.step = step;
        c.times = std::move(times);
        c.values = std::move(values);
        return c;
    }
    static Clip::Channel Weights(entt::entity target, std::vector<float> times, int count, std::vector<float> weights,
                                 bool step = false) {
        Clip::Channel c;
        c.target = target;
        c.path = Clip::Path::Weights;
        c.step = step;
        c.times = std::move(times);
        c.weight_count = count;
        c.weights = std::move(weights);
        return c;
    }
    // A translation along x from 0 to `length` over `duration` seconds.
    static Clip::Channel Slide(entt::entity target, float duration, float length) {
        return Channel(target, Clip::Path::Translation, {0.0f, duration}, {{0, 0, 0, 1}, {length, 0, 0, 1}});
    }

    // Appends a clip; its duration is the largest last key time. Returns its index.
    std::int32_t AddClip(const std::string& name, std::vector<Clip::Channel> channels,
                         std::vector<Clip::Event> events = {}, std::int32_t root = -1) {
        Clip clip;
        clip.name = name;
        for (const Clip::Channel& c : channels)
            if (!c.times.empty()) clip.duration = std::max(clip.duration, c.times.back());
        clip.channels = std::move(channels);
        clip.events = std::move(events);
        clip.root_channel = root;
        scene.clips.push_back(std::move(clip));
        return static_cast<std::int32_t>(scene.clips.size() - 1);
    }

    bool Play(const std::string& name, entt::entity e, bool loop = true, float fade = 0.0f, float speed = 1.0f,
              bool rootMotion = false) {
        kx::AnimationOptions o;
        o.loop = loop;
        o.fade = fade;
        o.speed = speed;
        o.root_motion = rootMotion;
        return scene.PlayAnimation(name, o, e);
    }

    // The playing entry of clip `index`, or null.
    kx::PlayingClip* Entry(std::int32_t index) {
        for (kx::PlayingClip& p : scene.playing)
            if (p.clip == index) return &p;
        return nullptr;
    }

    // Runs the update in steps of `dt` for `seconds`.
    void Run(float seconds, float dt = 1.0f / 60.0f) {
        const int steps = static_cast<int>(std::lround(seconds / dt));
        for (int i = 0; i < steps; ++i) scene.UpdateAnimations(dt);
    }
};

} // namespace animtest

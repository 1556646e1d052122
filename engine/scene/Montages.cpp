// Montages: one clip played once over a character on top of the blended pose, limited to some
// bones by name, with blend-in, blend-out and an end record for the scripts.
#include <algorithm>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scene/Scene.h"

namespace kx {

namespace {

constexpr int kMaxParentLinks = 64;
constexpr float kMinBlendOut = 0.001f;

glm::vec4 AsVec4(const glm::quat& q) { return glm::vec4(q.x, q.y, q.z, q.w); }

bool Related(const Scene& scene, entt::entity a, entt::entity b) {
    return scene.IsAncestorOrSelf(a, b) || scene.IsAncestorOrSelf(b, a);
}

void BeginBlendOut(Montage& m, float seconds) {
    m.stopping = true;
    m.interrupted = true;
    m.stop_weight = m.weight;
    m.blend_out_left = m.blend_out_time = std::max(seconds, kMinBlendOut);
}

// The mask's names with their hashes, sorted by hash: a name is looked up by its hash and then
// compared, so a lookup costs one hash and about one comparison.
using MaskNames = std::vector<std::pair<std::size_t, std::string_view>>;

bool InMask(const MaskNames& names, std::string_view name) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    auto at = std::lower_bound(names.begin(), names.end(), hash,
                               [](const auto& entry, std::size_t h) { return entry.first < h; });
    for (; at != names.end() && at->first == hash; ++at)
        if (at->second == name) return true;
    return false;
}

// Whether the montage drives a channel's target: the target's name is a mask name, or, with
// children, the name of an ancestor up to and including the montage's entity.
bool Covered(const Registry& registry, entt::entity target, entt::entity owner, const MaskNames& names,
             bool children) {
    entt::entity cur = target;
    for (int links = 0; links <= kMaxParentLinks; ++links) {
        if (!registry.valid(cur)) return false;
        if (const NameComponent* name = registry.try_get<NameComponent>(cur); name && InMask(names, name->name))
            return true;
        if (!children || cur == owner) return false;
        const Parent* link = registry.try_get<Parent>(cur);
        if (!link) return false;
        cur = link->parent;
    }
    return false;
}

std::vector<bool> MaskOf(const Registry& registry, const Clip& clip, entt::entity owner,
                         std::span<const std::string_view> mask, bool children) {
    if (mask.empty()) return std::vector<bool>(clip.channels.size(), true);
    thread_local MaskNames names;  // scratch kept between calls (main thread)
    names.clear();
    for (std::string_view name : mask) names.emplace_back(std::hash<std::string_view>{}(name), name);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> covered(clip.channels.size(), false);
    for (size_t i = 0; i < clip.channels.size(); ++i)
        covered[i] = Covered(registry, clip.channels[i].target, owner, names, children);
    return covered;
}

// This frame's weight of a montage, queuing the events it passed while it plays on.
float MontageWeight(Scene& scene, Montage& m, const Clip& clip, float old, float dt) {
    if (m.stopping) {
        m.blend_out_left -= dt;
        return std::max(0.0f, m.blend_out_left) * m.stop_weight / m.blend_out_time;
    }
    if (m.speed > 0.0f && !clip.events.empty() && m.time >= old) scene.QueueClipEvents(clip, old, m.time, m.entity);
    const float in = m.blend_in > 0.0f ? std::min(m.time / m.blend_in, 1.0f) : 1.0f;
    const float out = m.blend_out > 0.0f ? std::min((clip.duration - m.time) / m.blend_out, 1.0f) : 1.0f;
    return std::clamp(std::min(in, out), 0.0f, 1.0f);
}

// A montage ends at the end of its blend-out, or when its time reaches the end it plays
// toward: the clip's end, or its start when it plays backwards.
bool Ended(const Montage& m, const Clip& clip) {
    if (m.stopping) return m.blend_out_left <= 0.0f;
    return m.time >= clip.duration || (m.speed < 0.0f && m.time <= 0.0f);
}

// Blends the montage's covered bones toward its clip by its weight.
void PoseBones(Registry& registry, const Montage& m, const Clip& clip) {
    const float w = m.weight;
    for (size_t i = 0; i < clip.channels.size(); ++i) {
        const Clip::Channel& channel = clip.channels[i];
        if (i >= m.mask.size() || !m.mask[i] || channel.path == Clip::Path::Weights) continue;
        if (!registry.valid(channel.target)) continue;
        Transform* t = registry.try_get<Transform>(channel.target);
        if (!t) continue;
        const glm::vec4 s = channel.Sample(m.time);
        if (channel.path == Clip::Path::Translation) {
            t->position = w * glm::vec3(s) + (1.0f - w) * t->position;
        } else if (channel.path == Clip::Path::Scale) {
            t->scale = w * glm::vec3(s) + (1.0f - w) * t->scale;
        } else {
            const glm::vec4 q = SlerpShorter(AsVec4(t->rotation), s, w);
            const float length = glm::length(q);
            t->rotation = length > 0.0f ? glm::quat(q.w / length, q.x / length, q.y / length, q.z / length)
                                        : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        }
    }
}

} // namespace

std::int32_t Scene::PlayMontage(entt::entity e, const std::string& name, const MontageOptions& options) {
    thread_local std::vector<std::string_view> mask;  // scratch kept between calls (main thread)
    mask.assign(options.mask.begin(), options.mask.end());
    return PlayMontage(e, std::string_view(name), options, mask);
}

std::int32_t Scene::PlayMontage(entt::entity e, std::string_view name, const MontageOptions& options,
                                std::span<const std::string_view> mask) {
    std::int32_t chosen = -1;
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i].name == name && ClipAffects(clips[i], e)) chosen = static_cast<std::int32_t>(i);
    if (chosen < 0) return 0;
    const Clip& clip = clips[static_cast<size_t>(chosen)];

    for (Montage& m : montages)
        if (!m.stopping && Related(*this, m.entity, e)) BeginBlendOut(m, options.blend_in);

    Montage m;
    m.id = static_cast<std::uint32_t>(++montage_counter);
    m.entity = e;
    m.clip = chosen;
    m.time = std::clamp(options.start, 0.0f, clip.duration);
    m.speed = options.speed;
    m.blend_in = options.blend_in;
    m.blend_out = options.blend_out;
    m.mask = MaskOf(registry, clip, e, mask, options.children);
    montages.push_back(std::move(m));
    return montage_counter;
}

void Scene::StopMontage(entt::entity e, float blend_out) {
    for (Montage& m : montages)
        if (!m.stopping && Related(*this, m.entity, e)) BeginBlendOut(m, blend_out);
}

Montage* Scene::FindMontage(entt::entity e) {
    for (Montage& m : montages)
        if (!m.stopping && Related(*this, m.entity, e)) return &m;
    return nullptr;
}

void Scene::UpdateMontages(float dt) {
    for (size_t i = 0; i < montages.size();) {
        Montage& m = montages[i];
        if (!registry.valid(m.entity) || m.clip < 0 || static_cast<size_t>(m.clip) >= clips.size()) {
            montages.erase(montages.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const Clip& clip = clips[static_cast<size_t>(m.clip)];
        const float old = m.time;
        m.time = std::min(clip.duration, m.time + m.speed * dt);
        m.weight = MontageWeight(*this, m, clip, old, dt);
        if (Ended(m, clip)) {
            montage_ends.push_back({m.entity, clip.name, m.interrupted});
            montages.erase(montages.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        PoseBones(registry, m, clip);
        ++i;
    }
}

} // namespace kx

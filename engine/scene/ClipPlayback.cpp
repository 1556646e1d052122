// Clip playback on the scene: starting, stopping and inspecting clips, their events, and the
// per-frame update that blends every playing clip into the bones' transforms.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "scene/ClipBlend.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr int kMaxParentLinks = 64;

glm::vec4 AsVec4(const glm::quat& q) { return glm::vec4(q.x, q.y, q.z, q.w); }
glm::quat AsQuat(const glm::vec4& v) { return glm::quat(v.w, v.x, v.y, v.z); }

bool ValidClip(const std::vector<Clip>& clips, std::int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < clips.size();
}

// The first channel target of the clip that is alive, or null.
entt::entity FirstLivingTarget(const Registry& registry, const Clip& clip) {
    for (const Clip::Channel& c : clip.channels)
        if (registry.valid(c.target)) return c.target;
    return entt::null;
}

// The living parent of `e`, or null.
entt::entity LivingParent(const Registry& registry, entt::entity e) {
    const Parent* link = registry.try_get<Parent>(e);
    if (!link || !registry.valid(link->parent)) return entt::null;
    return link->parent;
}

// The topmost ancestor of `e` reached through living parents (at most 64 links up).
entt::entity TopmostAncestor(const Registry& registry, entt::entity e) {
    for (int i = 0; i < kMaxParentLinks; ++i) {
        const entt::entity parent = LivingParent(registry, e);
        if (parent == entt::null) break;
        e = parent;
    }
    return e;
}

// Moves the entry's weight toward its target without passing it.
void StepFade(PlayingClip& p, float dt) {
    if (p.fade_rate <= 0.0f) {
        p.weight = p.target;
        return;
    }
    const float step = p.fade_rate * dt;
    p.weight = p.target > p.weight ? std::min(p.weight + step, p.target) : std::max(p.weight - step, p.target);
}

// Advances the entry's time: a looping clip wraps at its ends, a one-shot holds at them.
// True when a looping entry wrapped.
bool StepTime(PlayingClip& p, float duration, float dt) {
    p.time += dt * p.speed;
    if (!(duration > 0.0f)) return false;
    if (!p.loop) {
        p.time = std::clamp(p.time, 0.0f, duration);
        return false;
    }
    const bool wrapped = p.time >= duration || p.time < 0.0f;
    p.time = std::fmod(std::fmod(p.time, duration) + duration, duration);
    return wrapped;
}

// How far the root channel moved from `old` to the entry's time, across one wrap in the
// direction the clip plays.
glm::vec3 RootDelta(const Clip& clip, const Clip::Channel& channel, const PlayingClip& p, float old, bool wrapped,
                    const glm::vec4& now) {
    const glm::vec4 before = channel.Sample(old);
    if (!wrapped) return glm::vec3(now - before);
    const glm::vec4 start = channel.Sample(0.0f), end = channel.Sample(clip.duration);
    if (p.speed < 0.0f) return glm::vec3((now - end) + (start - before));
    return glm::vec3((now - start) + (end - before));
}

// Root motion: the root entity above the channel's target travels by the root channel's
// horizontal movement (in the target's parent space), while the bone keeps its first key's
// horizontal place.
void ApplyRootMotion(Scene& scene, const Clip& clip, const Clip::Channel& channel, const PlayingClip& p, float old,
                     bool wrapped, glm::vec4& s) {
    const glm::vec3 d = RootDelta(clip, channel, p, old, wrapped, s);
    const entt::entity root = TopmostAncestor(scene.registry, channel.target);
    if (root != channel.target) {
        const entt::entity parent = LivingParent(scene.registry, channel.target);
        const glm::mat4 m = parent == entt::null ? glm::mat4(1.0f) : scene.WorldMatrix(parent);
        if (Transform* t = scene.registry.try_get<Transform>(root)) {
            t->position.x += p.weight * (m[0][0] * d.x + m[1][0] * d.y + m[2][0] * d.z);
            t->position.z += p.weight * (m[0][2] * d.x + m[1][2] * d.y + m[2][2] * d.z);
        }
    }
    if (!channel.values.empty()) {
        s.x = channel.values[0].x;
        s.z = channel.values[0].z;
    }
}

void AddMorphWeights(ClipBlend& state, const Clip::Channel& channel, float time, float weight) {
    channel.SampleWeights(time, state.sample);
    MorphSum& sum = state.morphs[entt::to_integral(channel.target)];
    if (sum.weights.size() < state.sample.size()) sum.weights.resize(state.sample.size(), 0.0f);
    for (size_t i = 0; i < state.sample.size(); ++i) sum.weights[i] += state.sample[i] * weight;
    sum.weight += weight;
}

// A sample added to its (entity, path) sum; rotations join the sum along the shorter arc.
void AddPose(PoseSum& sum, glm::vec4 s, float weight) {
    if (sum.path == Clip::Path::Rotation) {
        if (sum.weight > 0.0f && glm::dot(s, sum.rotation) < 0.0f) s = -s;
        sum.rotation += s * weight;
    } else {
        sum.vector += glm::vec3(s) * weight;
    }
    sum.weight += weight;
}

// One playing entry's fade, time and events this frame; true when it adds to the pose.
bool StepEntry(Scene& scene, PlayingClip& p, float dt, float& old, bool& wrapped) {
    StepFade(p, dt);
    if (!ValidClip(scene.clips, p.clip)) return false;
    const Clip& clip = scene.clips[static_cast<size_t>(p.clip)];
    old = p.time;
    wrapped = StepTime(p, clip.duration, dt);
    if (p.weight <= 0.0f) return false;

    if (p.weight >= 0.5f && !clip.events.empty()) {
        const entt::entity owner = FirstLivingTarget(scene.registry, clip);
        if (owner != entt::null) {
            // A clip that advanced by its whole length or more fires every event once.
            const float from = wrapped && p.speed > 0.0f && p.time >= old ? -1.0f : old;
            scene.FireClipEvents(p.clip, from, p.time, p.loop, p.speed, owner);
        }
    }
    return true;
}

// True when the adding entries are the clips, key layouts and living targets the bindings were
// made for, so every channel's sum is where it was the frame before.
bool BindingsHold(const Scene& scene, const ClipBlend& state) {
    if (state.adding.size() != state.bindings.size()) return false;
    for (size_t j = 0; j < state.adding.size(); ++j) {
        const PlayingClip& p = scene.playing[state.adding[j].index];
        const EntryBinding& b = state.bindings[j];
        const ClipKeys& keys = scene.clips[static_cast<size_t>(p.clip)].SamplingKeys();
        if (b.clip != p.clip || b.keys != keys.id) return false;
        for (size_t c = 0; c < b.slots.size(); ++c)
            if (b.slots[c] != -2 && scene.registry.valid(b.targets[c]) != (b.slots[c] >= 0)) return false;
    }
    return true;
}

// Binds the adding entries afresh: every living channel's (entity, path) sum in the order first
// met, and each bone's sums in the order its entity was first met.
void Bind(const Scene& scene, ClipBlend& state) {
    size_t channels = 0;
    for (const AddingEntry& a : state.adding) channels += scene.clips[static_cast<size_t>(scene.playing[a.index].clip)].channels.size();
    state.Reset(channels);
    state.bindings.resize(state.adding.size());
    for (size_t j = 0; j < state.adding.size(); ++j) {
        const PlayingClip& p = scene.playing[state.adding[j].index];
        const ClipKeys& keys = scene.clips[static_cast<size_t>(p.clip)].SamplingKeys();
        EntryBinding& b = state.bindings[j];
        if (b.clip != p.clip || b.keys != keys.id) b.cursors.assign(keys.lists.size(), 1u);
        b.clip = p.clip;
        b.keys = keys.id;
        b.slots.resize(keys.tracks.size());
        b.targets.resize(keys.tracks.size());
        for (size_t c = 0; c < keys.tracks.size(); ++c) {
            const ClipKeys::Track& track = keys.tracks[c];
            b.targets[c] = track.target;
            if (track.path == Clip::Path::Weights) b.slots[c] = -2;
            else if (!scene.registry.valid(track.target)) b.slots[c] = -1;
            else b.slots[c] = static_cast<std::int32_t>(&state.Sum(track.target, track.path) - state.sums.data());
        }
    }
    state.bones.clear();
    std::unordered_map<std::uint32_t, std::uint32_t> boneOf;
    for (size_t i = 0; i < state.sums.size(); ++i) {
        const PoseSum& sum = state.sums[i];
        const auto [it, added] = boneOf.try_emplace(entt::to_integral(sum.entity), static_cast<std::uint32_t>(state.bones.size()));
        if (added) state.bones.push_back({sum.entity});
        const int path = sum.path == Clip::Path::Translation ? 0 : (sum.path == Clip::Path::Rotation ? 1 : 2);
        state.bones[it->second].sum[path] = static_cast<std::int32_t>(i);
    }
}

// One adding entry's samples: each list of key times searched once, each channel sampled and
// added to its sum, the root channel's movement carried to the root.
void SampleEntry(Scene& scene, const AddingEntry& a, EntryBinding& b, ClipBlend& state) {
    PlayingClip& p = scene.playing[a.index];
    const Clip& clip = scene.clips[static_cast<size_t>(p.clip)];
    const ClipKeys& keys = clip.SamplingKeys();
    state.places.resize(keys.lists.size());
    for (size_t l = 0; l < keys.lists.size(); ++l)
        state.places[l] = keys.Find(static_cast<std::uint32_t>(l), p.time, b.cursors[l]);
    const std::int32_t rootChannel = p.root_motion ? clip.root_channel : -1;
    for (size_t ci = 0; ci < keys.tracks.size(); ++ci) {
        const std::int32_t slot = b.slots[ci];
        if (slot == -1) continue;
        const Clip::Channel& channel = clip.channels[ci];
        if (slot == -2) {
            if (scene.registry.valid(channel.target)) AddMorphWeights(state, channel, p.time, p.weight);
            continue;
        }
        const ClipKeys::Track& track = keys.tracks[ci];
        glm::vec4 s = keys.Sample(track, state.places[track.times]);
        if (static_cast<std::int32_t>(ci) == rootChannel) ApplyRootMotion(scene, clip, channel, p, a.old_time, a.wrapped, s);
        AddPose(state.sums[static_cast<size_t>(slot)], s, p.weight);
    }
}

// Writes one summed bone: clips that add up to less than full weight blend toward the base
// pose (the graph's pose on a graph-posed bone, else the rest pose); without a base the
// result is the weighted average.
void ApplyPose(Transform& t, const Transform& base, bool hasBase, const PoseSum& sum) {
    if (!(sum.weight > 0.0f)) return;
    const float rest = std::max(1.0f - sum.weight, 0.0f);
    const float baseWeight = hasBase ? rest : 0.0f;
    const float total = sum.weight + baseWeight;
    switch (sum.path) {
    case Clip::Path::Translation:
        t.position = (sum.vector + baseWeight * base.position) / total;
        break;
    case Clip::Path::Scale:
        t.scale = (sum.vector + baseWeight * base.scale) / total;
        break;
    case Clip::Path::Rotation: {
        glm::vec4 q = sum.rotation;
        if (baseWeight > 0.0f) {
            glm::vec4 b = AsVec4(base.rotation);
            if (glm::dot(b, q) < 0.0f) b = -b;
            q += b * baseWeight;
        }
        const float length = glm::length(q);
        t.rotation = length > 0.0f ? AsQuat(q / length) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        break;
    }
    case Clip::Path::Weights:
        break;
    }
}

// Writes one bone's summed paths, its base found once.
void ApplyBone(Registry& registry, Storage<Transform>& transforms, const ClipBlend& state, const BoneSums& bone) {
    Transform* t = transforms.try_get(bone.entity);
    if (!t) return;
    Transform base;
    bool hasBase = true;
    if (registry.all_of<GraphPosed>(bone.entity)) {
        base = *t;
    } else if (const RestPose* rest = registry.try_get<RestPose>(bone.entity)) {
        base.position = rest->position;
        base.rotation = rest->rotation;
        base.scale = rest->scale;
    } else {
        hasBase = false;
    }
    for (std::int32_t s : bone.sum)
        if (s >= 0) ApplyPose(*t, base, hasBase, state.sums[static_cast<size_t>(s)]);
}

void ApplyMorphWeights(Registry& registry, std::uint32_t handle, const MorphSum& sum) {
    const entt::entity e{handle};
    if (!registry.valid(e)) return;
    MorphWeights* morph = registry.try_get<MorphWeights>(e);
    if (!morph) morph = &registry.emplace<MorphWeights>(e);
    if (morph->weights.size() < sum.weights.size()) morph->weights.resize(sum.weights.size(), 0.0f);
    const float divisor = sum.weight > 1.0f ? sum.weight : 1.0f;
    for (size_t i = 0; i < sum.weights.size(); ++i) morph->weights[i] = sum.weights[i] / divisor;
}

} // namespace

bool Scene::IsAncestorOrSelf(entt::entity a, entt::entity b) const {
    entt::entity cur = b;
    for (int links = 0;; ++links) {
        if (cur == a) return true;
        if (links == kMaxParentLinks || !registry.valid(cur)) return false;
        cur = LivingParent(registry, cur);
        if (cur == entt::null) return false;
    }
}

bool Scene::ClipAffects(const Clip& clip, entt::entity e) const {
    if (e == entt::null) return true;
    const entt::entity target = FirstLivingTarget(registry, clip);
    return target != entt::null && IsAncestorOrSelf(e, target);
}

bool Scene::PlayAnimation(const std::string& name, const AnimationOptions& options, entt::entity e) {
    std::int32_t chosen = -1;
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i].name == name && ClipAffects(clips[i], e)) chosen = static_cast<std::int32_t>(i);
    if (chosen < 0) return false;
    const Clip& clip = clips[static_cast<size_t>(chosen)];
    const float rate = options.fade > 0.0f ? 1.0f / options.fade : 0.0f;

    for (PlayingClip& p : playing) {
        if (p.clip == chosen || !ValidClip(clips, p.clip) || !clip.SharesTargets(clips[static_cast<size_t>(p.clip)]))
            continue;
        p.target = 0.0f;
        p.fade_rate = rate;
        if (rate == 0.0f) p.weight = 0.0f;
    }

    for (PlayingClip& p : playing) {
        if (p.clip != chosen) continue;
        p.loop = options.loop;
        p.speed = options.speed;
        p.root_motion = options.root_motion;
        p.fade_rate = rate;
        p.target = 1.0f;
        if (!options.loop) p.time = 0.0f;  // a one-shot restarts; a loop keeps its phase
        return true;
    }

    PlayingClip p;
    p.clip = chosen;
    p.time = 0.0f;
    p.speed = options.speed;
    p.loop = options.loop;
    p.weight = rate > 0.0f ? 0.0f : 1.0f;
    p.target = 1.0f;
    p.fade_rate = rate;
    p.root_motion = options.root_motion;
    playing.push_back(p);
    return true;
}

namespace {

// Calls `f` for every playing entry of that clip name whose clip belongs to `e`.
template <typename SceneT, typename F> void ForEachEntry(SceneT& scene, const std::string& name, entt::entity e, F&& f) {
    for (auto& p : scene.playing) {
        if (!ValidClip(scene.clips, p.clip)) continue;
        const Clip& clip = scene.clips[static_cast<size_t>(p.clip)];
        if (clip.name == name && scene.ClipAffects(clip, e) && !f(p, clip)) return;
    }
}

} // namespace

void Scene::StopAnimation(const std::string& name, float fade, entt::entity e) {
    ForEachEntry(*this, name, e, [&](PlayingClip& p, const Clip&) {
        p.target = 0.0f;
        p.fade_rate = fade > 0.0f ? 1.0f / fade : 0.0f;
        if (fade <= 0.0f) p.weight = 0.0f;
        return true;
    });
}

bool Scene::IsAnimationPlaying(const std::string& name, entt::entity e) const {
    bool found = false;
    ForEachEntry(*this, name, e, [&](const PlayingClip& p, const Clip& clip) {
        found = p.target > 0.0f && (p.loop || p.time < clip.duration);
        return !found;
    });
    return found;
}

float Scene::AnimationSpeed(const std::string& name, entt::entity e) const {
    float speed = -1.0f;
    ForEachEntry(*this, name, e, [&](const PlayingClip& p, const Clip&) {
        if (p.target <= 0.0f) return true;
        speed = p.speed;
        return false;
    });
    return speed;
}

bool Scene::SetAnimationSpeed(const std::string& name, float speed, entt::entity e) {
    bool changed = false;
    ForEachEntry(*this, name, e, [&](PlayingClip& p, const Clip&) {
        if (p.target > 0.0f) {
            p.speed = speed;
            changed = true;
        }
        return true;
    });
    return changed;
}

void Scene::QueueClipEvents(const Clip& clip, float from, float to, entt::entity e) {
    for (const Clip::Event& event : clip.events)
        if (from < event.time && event.time <= to) anim_events.push_back({e, event.name, clip.name});
}

void Scene::FireClipEvents(std::int32_t clip_index, float from, float to, bool loop, float speed, entt::entity e) {
    if (!ValidClip(clips, clip_index) || speed <= 0.0f) return;
    const Clip& clip = clips[static_cast<size_t>(clip_index)];
    if (clip.events.empty()) return;
    if (from <= to) {
        QueueClipEvents(clip, from, to, e);
    } else if (loop) {
        QueueClipEvents(clip, from, clip.duration, e);
        QueueClipEvents(clip, -1.0f, to, e);
    }
}

void ClipBlend::Reset(size_t channels) {
    sums.clear();
    morphs.clear();
    size_t capacity = 16;
    while (capacity < channels * 2) capacity *= 2;
    if (capacity > keys_.size()) {
        keys_.assign(capacity, 0);
        slots_.assign(capacity, 0);
        stamps_.assign(capacity, 0);
        stamp_ = 0;
        mask_ = capacity - 1;
    }
    if (++stamp_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0u);
        stamp_ = 1;
    }
    sums.reserve(channels);
}

PoseSum& ClipBlend::Sum(entt::entity e, Clip::Path path) {
    const std::uint64_t key = std::uint64_t(entt::to_integral(e)) * 4 + std::uint64_t(path);
    for (size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;; i = (i + 1) & mask_) {
        if (stamps_[i] != stamp_) {
            stamps_[i] = stamp_;
            keys_[i] = key;
            slots_[i] = static_cast<std::uint32_t>(sums.size());
            sums.push_back({e, path});
            return sums.back();
        }
        if (keys_[i] == key) return sums[slots_[i]];
    }
}

void Scene::UpdateAnimations(float dt) {
    if (!clip_blend) clip_blend = std::make_unique<ClipBlend>();
    ClipBlend& state = *clip_blend;
    // Every entry's fade, time and events, in playing order; then the samples of those that add.
    state.adding.clear();
    for (size_t i = 0; i < playing.size(); ++i) {
        AddingEntry a;
        a.index = static_cast<std::uint32_t>(i);
        if (StepEntry(*this, playing[i], dt, a.old_time, a.wrapped)) state.adding.push_back(a);
    }
    if (BindingsHold(*this, state)) {
        for (PoseSum& sum : state.sums) {
            sum.vector = glm::vec3(0.0f);
            sum.rotation = glm::vec4(0.0f);
            sum.weight = 0.0f;
        }
        state.morphs.clear();
    } else {
        Bind(*this, state);
    }
    for (size_t j = 0; j < state.adding.size(); ++j) SampleEntry(*this, state.adding[j], state.bindings[j], state);
    if (Storage<Transform>* transforms = registry.find_storage<Transform>())
        for (const BoneSums& bone : state.bones) ApplyBone(registry, *transforms, state, bone);
    for (const auto& [entity, sum] : state.morphs) ApplyMorphWeights(registry, entity, sum);
    std::erase_if(playing, [](const PlayingClip& p) { return p.target <= 0.0f && p.weight <= 0.0f; });
}

} // namespace kx

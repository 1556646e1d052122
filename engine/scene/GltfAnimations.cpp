#include "scene/GltfAnimations.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/JobPool.h"
#include "base/Log.h"
#include "scene/AnimSidecar.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using json = nlohmann::json;

int AncestorCount(const Registry& registry, entt::entity e) {
    int count = 0;
    for (const Parent* p = registry.try_get<Parent>(e); p && count < kMaxNodeDepth;
         p = registry.try_get<Parent>(p->parent)) {
        if (p->parent == entt::null) break;
        ++count;
    }
    return count;
}

// The events of kx_anim_events: the value itself, or the JSON its text holds.
json AnimEvents(const json& scene_extras) {
    if (!scene_extras.is_object()) return nullptr;
    auto it = scene_extras.find("kx_anim_events");
    if (it == scene_extras.end()) return nullptr;
    if (!it->is_string()) return *it;
    json parsed;
    if (!ParseLevelJson(it->get_ref<const std::string&>(), parsed)) return nullptr;
    return parsed;
}

void AttachEvents(Clip& clip, const json& events) {
    if (!events.is_object()) return;
    auto it = events.find(clip.name);
    if (it == events.end() || !it->is_array()) return;
    for (const json& entry : *it) {
        if (clip.events.size() >= kMaxClipEvents) break;
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number() || !entry[1].is_string()) continue;
        clip.events.push_back({static_cast<float>(entry[0].get<double>()), entry[1].get<std::string>()});
    }
    std::stable_sort(clip.events.begin(), clip.events.end(), [](const Clip::Event& a, const Clip::Event& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.name < b.name;
    });
}

std::string ClipLabel(const gltf::Animation& animation, size_t index) {
    return "'" + (animation.name.empty() ? "Animation" + std::to_string(index) : animation.name) + "'";
}

// One channel on its way into a clip: looked at on the main thread (its target, sampler and
// accessors checked, its keys taken from the budgets), its keys read on any thread, and handed
// to its clip in the file's order, with the line that refuses it said then.
struct ChannelRead {
    enum class State { Skipped, Refused, Ready } state = State::Skipped;
    std::string refused;  // why the channel is left out
    const GltfAccessorView* input = nullptr;
    const GltfAccessorView* output = nullptr;
    bool cubic = false;
    size_t keys = 0;
    size_t weightCount = 0;
    Clip::Channel channel;
};

// Looks at one channel: skipped for a path the engine doesn't animate or a target that made no
// entity (nothing said), refused for its data (one line, said later). `budget` is what the
// file's animations may still allocate, in floats; the keys also come out of the load's budget
// of decoded bytes.
void CheckChannel(Loader& loader, const gltf::Animation& animation, size_t channel, size_t& budget,
                  ChannelRead& out) {
    const gltf::Model& m = *loader.data;
    GltfReader& r = loader.Reader();
    const gltf::AnimationChannel& c = animation.channels[channel];
    auto refuse = [&](const std::string& why) {
        out.state = ChannelRead::State::Refused;
        out.refused = why;
    };
    Clip::Path path;
    if (c.target_path == "translation") path = Clip::Path::Translation;
    else if (c.target_path == "rotation") path = Clip::Path::Rotation;
    else if (c.target_path == "scale") path = Clip::Path::Scale;
    else if (c.target_path == "weights") path = Clip::Path::Weights;
    else return;
    if (c.target_node < 0) return;
    if (static_cast<size_t>(c.target_node) >= m.nodes.size())
        return refuse("it targets node " + std::to_string(c.target_node) + ", which does not exist");
    if (c.sampler < 0 || static_cast<size_t>(c.sampler) >= animation.samplers.size())
        return refuse("it names sampler " + std::to_string(c.sampler) + ", which does not exist");
    auto target = loader.node_entities.find(c.target_node);
    if (target == loader.node_entities.end()) return;

    const gltf::AnimationSampler& sampler = animation.samplers[static_cast<size_t>(c.sampler)];
    std::string why;
    const GltfAccessorView* input = r.accessors.Open(sampler.input, why);
    const GltfAccessorView* output = input ? r.accessors.Open(sampler.output, why) : nullptr;
    if (!input || !output) return refuse(why);
    const bool cubic = sampler.interpolation == "CUBICSPLINE";
    const size_t keys = input->count;
    if (keys > kMaxAnimationKeys) return refuse("it has more than " + std::to_string(kMaxAnimationKeys) + " keys");

    size_t weightCount = 0;
    size_t cost = keys;
    if (path == Clip::Path::Weights) {
        weightCount = keys == 0 ? 0 : output->count / keys;
        if (cubic) weightCount /= 3;
        if (weightCount > 0 && keys > kMaxMorphWeightEntries / weightCount)
            return refuse("it has too many shape-key weights");
        cost += keys * weightCount;
    } else {
        cost += keys * 4;
    }
    if (cost > budget) return refuse("the file's animations hold more than " + std::to_string(kMaxAnimationFloatsPerFile) + " numbers");
    if (!r.budget.Take(uint64_t(cost) * sizeof(float), why)) return refuse(why);
    budget -= cost;

    out.state = ChannelRead::State::Ready;
    out.input = input;
    out.output = output;
    out.cubic = cubic;
    out.keys = keys;
    out.weightCount = weightCount;
    out.channel.target = target->second;
    out.channel.path = path;
    out.channel.step = sampler.interpolation == "STEP";
}

// Any thread: reads the keys of a checked channel.
void ReadKeys(ChannelRead& c) {
    if (c.state != ChannelRead::State::Ready) return;
    Clip::Channel& out = c.channel;
    const size_t keys = c.keys;
    out.times.assign(keys, 0.0f);
    for (size_t k = 0; k < keys; ++k) c.input->ReadFloats(k, &out.times[k], 1);

    if (out.path == Clip::Path::Weights) {
        const size_t weightCount = c.weightCount;
        out.weight_count = static_cast<int32_t>(weightCount);
        out.weights.assign(keys * weightCount, 0.0f);
        for (size_t k = 0; k < keys; ++k)
            for (size_t t = 0; t < weightCount; ++t) {
                size_t element = c.cubic ? weightCount * (3 * k + 1) + t : k * weightCount + t;
                c.output->ReadFloats(element, &out.weights[k * weightCount + t], 1);
            }
    } else {
        const int wanted = out.path == Clip::Path::Rotation ? 4 : 3;
        out.values.assign(keys, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        for (size_t k = 0; k < keys; ++k) {
            float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            if (c.output->ReadFloats(c.cubic ? 3 * k + 1 : k, v, wanted) > 0) out.values[k] = glm::vec4(v[0], v[1], v[2], v[3]);
        }
    }
}

// The clip of one animation from its channels' reads, in the file's order; false when it has
// no channel left.
bool MakeClip(Loader& loader, const gltf::Animation& animation, size_t index, std::vector<ChannelRead>& reads,
              Clip& clip) {
    Scene& scene = *loader.scene;
    clip.name = animation.name.empty() ? "Animation" + std::to_string(index) : animation.name;
    bool nonFinite = false;
    for (size_t ci = 0; ci < reads.size(); ++ci) {
        ChannelRead& read = reads[ci];
        if (read.state == ChannelRead::State::Refused)
            loader.Reader().problems.Report("animation %s channel %zu is left out: %s",
                                            ClipLabel(animation, index).c_str(), ci, read.refused.c_str());
        if (read.state != ChannelRead::State::Ready) continue;
        Clip::Channel& channel = read.channel;
        if (!channel.KeysAreFinite()) {
            nonFinite = true;
            continue;
        }
        if (!channel.times.empty()) clip.duration = std::max(clip.duration, channel.times.back());
        clip.channels.push_back(std::move(channel));
    }
    if (nonFinite)
        Log(LogLevel::Warn, "Animation '%s': channels whose keys aren't finite numbers are passed over", clip.name.c_str());
    if (clip.channels.empty()) return false;

    int fewest = -1;
    for (size_t ci = 0; ci < clip.channels.size(); ++ci) {
        if (clip.channels[ci].path != Clip::Path::Translation) continue;
        int depth = AncestorCount(scene.registry, clip.channels[ci].target);
        if (clip.root_channel < 0 || depth < fewest) {
            clip.root_channel = static_cast<int32_t>(ci);
            fewest = depth;
        }
    }

    for (const Clip::Channel& channel : clip.channels) {
        if (!scene.registry.valid(channel.target)) continue;
        const Transform* t = scene.registry.try_get<Transform>(channel.target);
        Transform local = t ? *t : Transform{};
        RestPose rest;
        rest.position = local.position;
        rest.rotation = local.rotation;
        rest.scale = local.scale;
        scene.registry.emplace_or_replace<RestPose>(channel.target, rest);
    }
    return true;
}

} // namespace

void LoadAnimations(Loader& loader) {
    if (!loader.data || !loader.scene) return;
    const gltf::Model& m = *loader.data;
    Scene& scene = *loader.scene;
    const size_t firstClip = scene.clips.size();
    const json events = AnimEvents(loader.scene_extras);
    size_t budget = kMaxAnimationFloatsPerFile;

    // Checked in the file's order (the budgets are taken as they were), the keys of every
    // channel read side by side on the job pool, then the clips made in order.
    std::vector<std::vector<ChannelRead>> reads(m.animations.size());
    std::vector<ChannelRead*> ready;
    for (size_t i = 0; i < m.animations.size(); ++i) {
        reads[i].resize(m.animations[i].channels.size());
        for (size_t ci = 0; ci < reads[i].size(); ++ci) {
            CheckChannel(loader, m.animations[i], ci, budget, reads[i][ci]);
            if (reads[i][ci].state == ChannelRead::State::Ready) ready.push_back(&reads[i][ci]);
        }
    }
    JobPool::ParallelFor(ready.size(), 1, [&ready](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) ReadKeys(*ready[k]);
    });
    for (size_t i = 0; i < m.animations.size(); ++i) {
        Clip clip;
        if (!MakeClip(loader, m.animations[i], i, reads[i], clip)) continue;
        AttachEvents(clip, events);
        scene.clips.push_back(std::move(clip));
    }

    if (loader.path.empty()) return;
    // The node names are gathered at the first name the edited clips ask for (most files have
    // no such clips).
    std::unordered_map<std::string, entt::entity> byName;
    bool gathered = false;
    ApplyAnimSidecar(scene, loader.path, firstClip, [&](std::string_view name) -> entt::entity {
        if (!gathered) {
            gathered = true;
            // In node order, so the first node of a name wins; nameless nodes can't be named.
            for (size_t node = 0; node < m.nodes.size(); ++node) {
                auto it = loader.node_entities.find(static_cast<int>(node));
                if (it != loader.node_entities.end() && !m.nodes[node].name.empty())
                    byName.emplace(m.nodes[node].name, it->second);
            }
        }
        auto it = byName.find(std::string(name));
        return it == byName.end() ? entt::entity(entt::null) : it->second;
    });
}

} // namespace kx

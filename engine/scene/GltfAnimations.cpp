#include "scene/GltfAnimations.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "scene/AnimSidecar.h"
#include "scene/GltfParse.h"
#include "scene/GltfTiny.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using json = nlohmann::json;

const tinygltf::Accessor* AccessorAt(const tinygltf::Model& m, int index) {
    if (index < 0 || static_cast<size_t>(index) >= m.accessors.size()) return nullptr;
    return &m.accessors[static_cast<size_t>(index)];
}

float ComponentAsFloat(const unsigned char* p, int componentType, bool normalized) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float f;
        std::memcpy(&f, p, sizeof f);
        return f;
    }
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
        int8_t v;
        std::memcpy(&v, p, 1);
        return normalized ? std::max(v / 127.0f, -1.0f) : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
        uint8_t v = *p;
        return normalized ? v / 255.0f : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return normalized ? std::max(v / 32767.0f, -1.0f) : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return normalized ? v / 65535.0f : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return normalized ? static_cast<float>(v / 4294967295.0) : static_cast<float>(v);
    }
    default:
        return 0.0f;
    }
}

// Reads element `index` of an accessor as up to `wanted` floats into `out`. An accessor
// without a buffer view reads as zeros; a sparse accessor, an element with more components
// than wanted, and anything outside the accessor or its buffer read nothing (false).
bool ReadElement(const tinygltf::Model& m, const tinygltf::Accessor& a, size_t index, int wanted, float* out) {
    if (a.sparse.isSparse || index >= a.count) return false;
    const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
    const int componentSize = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
    if (components <= 0 || componentSize <= 0 || components > wanted) return false;
    if (a.bufferView < 0) {
        std::fill(out, out + components, 0.0f);
        return true;
    }
    if (static_cast<size_t>(a.bufferView) >= m.bufferViews.size()) return false;
    const tinygltf::BufferView& view = m.bufferViews[static_cast<size_t>(a.bufferView)];
    if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= m.buffers.size()) return false;
    const std::vector<unsigned char>& data = m.buffers[static_cast<size_t>(view.buffer)].data;
    const int strideInt = a.ByteStride(view);
    if (strideInt <= 0) return false;
    const size_t stride = static_cast<size_t>(strideInt);
    const size_t element = static_cast<size_t>(components) * static_cast<size_t>(componentSize);
    if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) return false;
    if (a.byteOffset > view.byteLength) return false;
    const size_t room = view.byteLength - a.byteOffset;
    if (index > (room - std::min(room, element)) / stride || index * stride + element > room) return false;
    const unsigned char* p = data.data() + view.byteOffset + a.byteOffset + index * stride;
    for (int c = 0; c < components; ++c)
        out[c] = ComponentAsFloat(p + static_cast<size_t>(c) * static_cast<size_t>(componentSize), a.componentType,
                                  a.normalized);
    return true;
}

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
json AnimEvents(const json& sceneExtras) {
    if (!sceneExtras.is_object()) return nullptr;
    auto it = sceneExtras.find("kx_anim_events");
    if (it == sceneExtras.end()) return nullptr;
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

// Reads one channel into `out`; false when it is skipped. `budget` is what the file may still
// allocate, in floats.
bool ReadChannel(const Loader& loader, const tinygltf::Animation& animation, const tinygltf::AnimationChannel& c,
                 size_t& budget, Clip::Channel& out) {
    const tinygltf::Model& m = *loader.data;
    if (c.sampler < 0 || static_cast<size_t>(c.sampler) >= animation.samplers.size() || c.target_node < 0) return false;
    Clip::Path path;
    if (c.target_path == "translation") path = Clip::Path::Translation;
    else if (c.target_path == "rotation") path = Clip::Path::Rotation;
    else if (c.target_path == "scale") path = Clip::Path::Scale;
    else if (c.target_path == "weights") path = Clip::Path::Weights;
    else return false;
    auto target = loader.nodeEntities.find(c.target_node);
    if (target == loader.nodeEntities.end()) return false;

    const tinygltf::AnimationSampler& sampler = animation.samplers[static_cast<size_t>(c.sampler)];
    const tinygltf::Accessor* input = AccessorAt(m, sampler.input);
    const tinygltf::Accessor* output = AccessorAt(m, sampler.output);
    if (!input || !output) return false;
    const bool cubic = sampler.interpolation == "CUBICSPLINE";
    const size_t keys = input->count;
    if (keys > kMaxAnimationKeys) return false;

    size_t weightCount = 0;
    size_t cost = keys;
    if (path == Clip::Path::Weights) {
        weightCount = keys == 0 ? 0 : output->count / keys;
        if (cubic) weightCount /= 3;
        if (weightCount > 0 && keys > kMaxMorphWeightEntries / weightCount) return false;
        cost += keys * weightCount;
    } else {
        cost += keys * 4;
    }
    if (cost > budget) return false;
    budget -= cost;

    out.target = target->second;
    out.path = path;
    out.step = sampler.interpolation == "STEP";
    out.times.assign(keys, 0.0f);
    for (size_t k = 0; k < keys; ++k) ReadElement(m, *input, k, 1, &out.times[k]);

    if (path == Clip::Path::Weights) {
        out.weight_count = static_cast<int32_t>(weightCount);
        out.weights.assign(keys * weightCount, 0.0f);
        for (size_t k = 0; k < keys; ++k)
            for (size_t t = 0; t < weightCount; ++t) {
                size_t element = cubic ? weightCount * (3 * k + 1) + t : k * weightCount + t;
                ReadElement(m, *output, element, 1, &out.weights[k * weightCount + t]);
            }
    } else {
        const int wanted = path == Clip::Path::Rotation ? 4 : 3;
        out.values.assign(keys, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        for (size_t k = 0; k < keys; ++k) {
            float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            if (ReadElement(m, *output, cubic ? 3 * k + 1 : k, wanted, v)) out.values[k] = glm::vec4(v[0], v[1], v[2], v[3]);
        }
    }
    return true;
}

} // namespace

void LoadAnimations(Loader& loader) {
    if (!loader.data || !loader.scene) return;
    const tinygltf::Model& m = *loader.data;
    Scene& scene = *loader.scene;
    const size_t firstClip = scene.clips.size();
    const json events = AnimEvents(loader.sceneExtras);
    size_t budget = kMaxAnimationFloatsPerFile;

    for (size_t i = 0; i < m.animations.size(); ++i) {
        const tinygltf::Animation& animation = m.animations[i];
        Clip clip;
        clip.name = animation.name.empty() ? "Animation" + std::to_string(i) : animation.name;
        bool nonFinite = false;
        for (const tinygltf::AnimationChannel& c : animation.channels) {
            Clip::Channel channel;
            if (!ReadChannel(loader, animation, c, budget, channel)) continue;
            if (!channel.KeysAreFinite()) {
                nonFinite = true;
                continue;
            }
            if (!channel.times.empty()) clip.duration = std::max(clip.duration, channel.times.back());
            clip.channels.push_back(std::move(channel));
        }
        if (nonFinite)
            Log("warn ", "Animation '%s': channels whose keys aren't finite numbers are passed over", clip.name.c_str());
        if (clip.channels.empty()) continue;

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

        AttachEvents(clip, events);
        scene.clips.push_back(std::move(clip));
    }

    if (loader.path.empty()) return;
    std::unordered_map<std::string, entt::entity> byName;
    for (const auto& [node, entity] : loader.nodeEntities)
        if (node >= 0 && static_cast<size_t>(node) < m.nodes.size())
            byName.emplace(m.nodes[static_cast<size_t>(node)].name, entity);
    ApplyAnimSidecar(scene, loader.path, firstClip, [&byName](std::string_view name) -> entt::entity {
        auto it = byName.find(std::string(name));
        return it == byName.end() ? entt::entity(entt::null) : it->second;
    });
}

} // namespace kx

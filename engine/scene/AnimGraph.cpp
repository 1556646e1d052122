// The operations scripts and the network drive an animation graph with (parameters, triggers,
// jumps to a state, the start of a transition), the search for a character's graph, and where a
// character's eyes are. The graph's evaluation reads what these leave in the component.
#include <cmath>
#include <deque>
#include <unordered_set>

#include "scene/Scene.h"

namespace kx {

namespace {

// How many entities the graph search visits at most.
constexpr std::size_t kMaxGraphSearch = 4096;

} // namespace

bool AnimGraph::SetParam(std::string_view name, float value) {
    if (!def) return false;
    const std::int32_t index = def->ParamIndex(name);
    if (index < 0) return false;
    if (params.size() != def->params.size()) {
        params.clear();
        for (const AnimGraphDef::Param& p : def->params) params.push_back(p.default_value);
        script_set.resize(def->params.size(), false);
    }
    // A value that isn't finite would satisfy no condition and freeze the machine.
    params[static_cast<std::size_t>(index)] = std::isfinite(value) ? value : 0.0f;
    script_set[static_cast<std::size_t>(index)] = true;
    return true;
}

bool AnimGraph::Trigger(std::string_view name) { return SetParam(name, 1.0f); }

float AnimGraph::GetParam(std::string_view name) const {
    if (!def) return 0.0f;
    const std::int32_t index = def->ParamIndex(name);
    if (index < 0) return 0.0f;
    const std::size_t i = static_cast<std::size_t>(index);
    return params.size() == def->params.size() ? params[i] : def->params[i].default_value;
}

std::int32_t AnimGraph::LayerIndex(std::string_view name) const {
    if (!def) return -1;
    if (name.empty()) return 0;
    for (std::size_t i = 0; i < def->layers.size(); ++i)
        if (def->layers[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

bool AnimGraph::GoTo(std::string_view state, float duration, std::int32_t layer) {
    if (!def || layer < 0 || static_cast<std::size_t>(layer) >= def->layers.size()) return false;
    const auto& states = def->layers[static_cast<std::size_t>(layer)].states;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i].name != state) continue;
        if (static_cast<std::size_t>(layer) < layers.size())
            BeginTransition(layer, static_cast<std::int32_t>(i), duration);
        return true;
    }
    return false;
}

void AnimGraph::BeginTransition(std::int32_t layer, std::int32_t state, float duration, const Pose* pose) {
    LayerState& u = layers[static_cast<std::size_t>(layer)];
    if (u.fade < 1.0f && pose) {
        u.prev_state = -1;
        u.frozen_pose = *pose;
    } else {
        u.prev_state = u.state;
        u.prev_time = u.time;
    }
    u.state = state;
    u.fade_duration = duration;
    u.time = 0.0f;
    u.fade = duration > 0.0f ? 0.0f : 1.0f;
    state_changes.push_back({layer, state});
}

std::int32_t AnimGraph::ClipSlot(std::string_view clip) const {
    for (std::size_t i = 0; i < clip_names.size(); ++i)
        if (clip_names[i] == clip) return static_cast<std::int32_t>(i);
    return -1;
}

AnimGraph* Scene::FindAnimGraph(entt::entity e, entt::entity* where) {
    if (where) *where = entt::null;
    if (!registry.valid(e)) return nullptr;
    // The child lists come from the scene's child index (in the order a visit of the kx::Parent
    // storage meets them); `seen` keeps a parent cycle from queuing an entity twice.
    std::deque<entt::entity> queue{e};
    std::unordered_set<std::uint32_t> seen{static_cast<std::uint32_t>(e)};
    for (std::size_t visited = 0; !queue.empty() && visited < kMaxGraphSearch; ++visited) {
        const entt::entity at = queue.front();
        queue.pop_front();
        if (AnimGraph* graph = registry.try_get<AnimGraph>(at)) {
            if (where) *where = at;
            return graph;
        }
        for (entt::entity child : Children(at))
            if (seen.insert(static_cast<std::uint32_t>(child)).second) queue.push_back(child);
    }
    return nullptr;
}

} // namespace kx

// The operations scripts and the network drive an animation graph with (parameters, triggers,
// jumps to a state), the search for a character's graph, and where a character's eyes are.
// The graph's evaluation reads what these leave in the runtime entries.
#include <deque>
#include <unordered_set>

#include "scene/Scene.h"

namespace kx {

namespace {

// How many entities the graph search visits at most: a subtree far past any character's.
constexpr std::size_t kMaxGraphSearch = 65536;

bool Holds01(AnimGraphParam::Type type) { return type != AnimGraphParam::Type::Float; }

// The parameter values, one per definition parameter (new ones at their starting values).
void FitParams(AnimGraph& graph) {
    const auto& params = graph.definition->params;
    for (std::size_t i = graph.params.size(); i < params.size(); ++i) graph.params.push_back(params[i].value);
    graph.params.resize(params.size());
}

} // namespace

std::int32_t AnimGraph::LayerIndex(const AnimGraph& graph, std::string_view name) {
    if (name.empty()) return 0;
    if (!graph.definition) return -1;
    const auto& layers = graph.definition->layers;
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (layers[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t AnimGraph::ParamIndex(const AnimGraphDefinition& definition, std::string_view name) {
    for (std::size_t i = 0; i < definition.params.size(); ++i)
        if (definition.params[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

bool AnimGraph::SetParam(AnimGraph& graph, std::string_view name, float value) {
    if (!graph.definition) return false;
    const std::int32_t index = ParamIndex(*graph.definition, name);
    if (index < 0) return false;
    FitParams(graph);
    const AnimGraphParam& param = graph.definition->params[static_cast<std::size_t>(index)];
    graph.params[static_cast<std::size_t>(index)] = Holds01(param.type) ? (value != 0.0f ? 1.0f : 0.0f) : value;
    return true;
}

float AnimGraph::GetParam(const AnimGraph& graph, std::string_view name) {
    if (!graph.definition) return 0.0f;
    const std::int32_t index = ParamIndex(*graph.definition, name);
    if (index < 0) return 0.0f;
    const std::size_t i = static_cast<std::size_t>(index);
    return i < graph.params.size() ? graph.params[i] : graph.definition->params[i].value;
}

bool AnimGraph::Trigger(AnimGraph& graph, std::string_view name) {
    if (!graph.definition) return false;
    const std::int32_t index = ParamIndex(*graph.definition, name);
    if (index < 0 || graph.definition->params[static_cast<std::size_t>(index)].type != AnimGraphParam::Type::Trigger)
        return false;
    FitParams(graph);
    graph.params[static_cast<std::size_t>(index)] = 1.0f;
    return true;
}

bool AnimGraph::GoTo(AnimGraph& graph, std::string_view state, float fade, std::int32_t layer) {
    if (!graph.definition || layer < 0 || static_cast<std::size_t>(layer) >= graph.definition->layers.size())
        return false;
    const auto& states = graph.definition->layers[static_cast<std::size_t>(layer)].states;
    std::int32_t target = -1;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i].name == state) target = static_cast<std::int32_t>(i);
    if (target < 0) return false;
    if (graph.layers.size() < graph.definition->layers.size()) graph.layers.resize(graph.definition->layers.size());
    AnimGraphLayerState& run = graph.layers[static_cast<std::size_t>(layer)];
    const bool fades = fade > 0.0f;
    run.from = fades ? run.state : -1;
    run.state = target;
    run.time = 0.0f;
    run.blend = fades ? 0.0f : 1.0f;
    run.fade = fades ? fade : 0.0f;
    return true;
}

AnimGraph* Scene::FindAnimGraph(entt::entity e, entt::entity* where) {
    if (where) *where = entt::null;
    if (!registry.valid(e)) return nullptr;
    std::deque<entt::entity> queue{e};
    std::unordered_set<std::uint32_t> seen{static_cast<std::uint32_t>(e)};
    while (!queue.empty() && seen.size() <= kMaxGraphSearch) {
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

bool Scene::EyePosition(entt::entity e, glm::vec3& out) const {
    if (!registry.valid(e)) return false;
    out = glm::vec3(WorldMatrix(e)[3]);
    if (const EyeSpot* eyes = registry.try_get<EyeSpot>(e)) {
        out = eyes->position;
        return true;
    }
    return false;
}

} // namespace kx

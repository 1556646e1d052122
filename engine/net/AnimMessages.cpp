// Other players' animation-graph messages, replayed on this run's copy of the character.
#include <cmath>
#include <string>

#include "net/Network.h"
#include "scene/Scene.h"

namespace kx {

namespace {

std::string Text(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

float Number(const nlohmann::json& message, const char* key, float fallback) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_number()) return fallback;
    const float value = found->get<float>();
    return std::isfinite(value) ? value : 0.0f;
}

} // namespace

void Network::ApplyAnimMessage(Scene& scene, entt::entity entity, const nlohmann::json& message) {
    if (!message.is_object()) return;
    AnimGraph* graph = scene.FindAnimGraph(entity);
    if (!graph) return;
    if (message.contains("aset")) {
        graph->SetParam(Text(message, "aset"), Number(message, "v", 0.0f));
    } else if (message.contains("atrig")) {
        graph->Trigger(Text(message, "atrig"));
    } else if (message.contains("agoto")) {
        const std::int32_t layer = graph->LayerIndex(Text(message, "layer"));
        if (layer >= 0) graph->GoTo(Text(message, "agoto"), Number(message, "fade", 0.2f), layer);
    } else if (message.contains("aweight")) {
        const char* key = message.contains("layer") ? "layer" : "aweight";
        if (!message[key].is_string()) return;
        const std::int32_t layer = graph->LayerIndex(Text(message, key));
        if (layer >= 0 && static_cast<std::size_t>(layer) < graph->layers.size())
            graph->layers[static_cast<std::size_t>(layer)].weight = Number(message, "v", 1.0f);
    }
}

} // namespace kx

// The crowd step after the ragdolls: the players scare the crowds, the crowds move, and in a
// multiplayer game the host shares the positions of its shared groups with the players.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Application.h"
#include "core/CrowdFrame.h"

namespace kx {

namespace {

constexpr float kCrowdSyncInterval = 0.2f;
constexpr double kMaxSharedCentimetres = 1e7;   // 100 km: beyond it a value is no position

} // namespace

bool SharedCrowdValues(const nlohmann::json& array, std::vector<int32_t>& out) {
    if (!array.is_array()) return false;
    out.clear();
    out.reserve(array.size());
    for (const nlohmann::json& v : array) {
        if (!v.is_number()) return false;
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > kMaxSharedCentimetres) return false;
        out.push_back(static_cast<int32_t>(d));
    }
    return true;
}

void Application::AddCrowdThreat(int32_t id, const glm::vec3& position, float dt) {
    glm::vec3 velocity(0.0f);
    const auto last = player_last_position.find(id);
    if (last != player_last_position.end() && dt > 0.0f) velocity = (position - last->second) / dt;
    player_last_position[id] = position;
    crowds.AddThreat(position, velocity, context.scare_radius, context.scare_strength);
}

void Application::UpdateCrowds(float dt) {
    // Without groups nothing takes the frame's threats: the ones scripts add would pile up.
    if (crowds.groups.empty()) {
        crowds.threats.clear();
        return;
    }
    const bool online = network.IsActive() && network.IsConnected();
    if (context.players_scare && dt > 0.0f) {
        if (online) {
            const int32_t self = network.LocalId();
            for (const NetPlayer& p : network.Players())
                if (p.id != self && p.position_valid) AddCrowdThreat(p.id, p.position, dt);
        }
        const entt::entity player = context.player_entity;
        if (player != entt::null && scene.registry.valid(player)) {
            const entt::entity vehicle = DrivenVehicle();
            const glm::vec3 at = vehicle != entt::null ? glm::vec3(scene.WorldMatrix(vehicle)[3]) : physics.PlayerPosition();
            AddCrowdThreat(-1, at, dt);
        }
    }
    crowds.Update(scene, &navigation, camera.position, dt, context.game_time);

    if (!online) return;
    crowd_send_timer += dt;
    if (crowd_send_timer < kCrowdSyncInterval) return;
    crowd_send_timer = 0.0f;
    if (network.IsHost()) {
        for (const auto& [group, values] : crowds.NetState())
            network.SetState("cr:" + std::to_string(group), nlohmann::json(values));
        return;
    }
    const nlohmann::json& state = network.State();
    if (!state.is_object()) return;
    std::vector<int32_t> values;
    for (int32_t i = 0; i < crowds.GroupCount(); ++i) {
        const auto it = state.find("cr:" + std::to_string(i));
        if (it != state.end() && SharedCrowdValues(*it, values)) crowds.ApplyNetState(i, values);
    }
}

} // namespace kx

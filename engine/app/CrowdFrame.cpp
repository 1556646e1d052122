// The crowd step after the ragdolls: the players scare the crowds, the crowds move, and in a
// multiplayer game the host shares the positions of its shared groups with the players.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/CrowdFrame.h"

namespace kx {

namespace {

// Seconds of summed dt between two exchanges, so at most five a second.
constexpr float kCrowdSyncInterval = 0.2f;
constexpr double kMaxSharedCentimetres = 1e7;   // 100 km: beyond it a value is no position

} // namespace

// On false, `out` may hold the values read before the bad one: [120, 3.5] leaves 120 in it. Use it
// only on true. The range test comes before the cast, because converting a double that int32_t
// can't hold is undefined.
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

// The velocity is the step since the id's last position over dt: from x = 2 to x = 3 in 0.1 s
// gives 10 a second. An id seen for the first time gets zero, having nothing to compare with.
void CrowdPlay::AddCrowdThreat(int32_t id, const glm::vec3& position, float dt) {
    glm::vec3 velocity(0.0f);
    const auto last = player_last_position.find(id);
    if (last != player_last_position.end() && dt > 0.0f) velocity = (position - last->second) / dt;
    player_last_position[id] = position;
    app.crowds.AddThreat(position, velocity, app.context.scare_radius, app.context.scare_strength);
}

void CrowdPlay::UpdateCrowds(float dt) {
    // Without groups nothing takes the frame's threats: the ones scripts add would pile up.
    if (app.crowds.groups.empty()) {
        app.crowds.threats.clear();
        return;
    }
    const bool online = app.network.IsActive() && app.network.IsConnected();
    if (app.context.players_scare && dt > 0.0f) {
        if (online) {
            const int32_t self = app.network.LocalId();
            for (const NetPlayer& p : app.network.Players())
                if (p.id != self && p.position_valid) AddCrowdThreat(p.id, p.position, dt);
        }
        const entt::entity player = app.context.player_entity;
        if (player != entt::null && app.scene.registry.valid(player)) {
            // In a vehicle the threat sits at the vehicle's world position, the matrix's
            // translation column, instead of the physics player's.
            const entt::entity vehicle = app.camera_modes.DrivenVehicle();
            const glm::vec3 at = vehicle != entt::null ? glm::vec3(app.scene.WorldMatrix(vehicle)[3]) : app.physics.PlayerPosition();
            AddCrowdThreat(-1, at, dt);
        }
    }
    // Clients run the full update too, and the host's values are applied on top of it at each
    // exchange.
    app.crowds.Update(app.scene, &app.navigation, app.camera.position, dt, app.context.game_time);

    if (!online) return;
    crowd_send_timer += dt;
    if (crowd_send_timer < kCrowdSyncInterval) return;
    // Reset to zero instead of reduced by the interval, so a long frame doesn't cause a burst of
    // exchanges.
    crowd_send_timer = 0.0f;
    if (app.network.IsHost()) {
        for (const auto& [group, values] : app.crowds.NetState())
            app.network.SetState("cr:" + std::to_string(group), nlohmann::json(values));
        return;
    }
    const nlohmann::json& state = app.network.State();
    if (!state.is_object()) return;
    std::vector<int32_t> values;
    // A group whose key is absent or whose array is refused just keeps its own simulation until a
    // later exchange.
    for (int32_t i = 0; i < app.crowds.GroupCount(); ++i) {
        const auto it = state.find("cr:" + std::to_string(i));
        if (it != state.end() && SharedCrowdValues(*it, values)) app.crowds.ApplyNetState(i, values);
    }
}

} // namespace kx

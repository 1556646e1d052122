// What the network and the cinematics report, handed on to the scripts: the network's events and
// messages (with the engine's own messages kept from them and a bot's shot judged on the host),
// and the cinematics' cues and ends.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

// A message the engine's own network handling takes: a placement, a speeding report, a structure
// request to the host, a mod transfer. None reaches the scripts' on_net_message.
bool EngineConsumesMessage(const std::string& name, const nlohmann::json& payload, bool host) {
    if (name == "__place" || name == "__speeding") return true;
    if (name == "__st_req") return host && payload.is_object();
    return name.size() >= 6 && name.compare(0, 6, "__mod_") == 0;
}

// Whether `agent` is the hit entity or one of its first nine ancestors.
bool HitReaches(const Scene& scene, entt::entity hit, entt::entity agent) {
    entt::entity e = hit;
    for (int step = 0; step < 10 && e != entt::null && scene.registry.valid(e); ++step) {
        if (e == agent) return true;
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    return false;
}

} // namespace

// A network bot's shot, on the host: it aims at the nearest agent in front of it that it can see
// within 60 m (else straight ahead), casts 120 m and tells the scripts what it hit.
void HandleBotShot(Application& app, int32_t sender, const nlohmann::json& payload) {
    const nlohmann::json from_value = payload.is_object() ? payload.value("from", nlohmann::json()) : nlohmann::json();
    if (!from_value.is_array() || from_value.size() != 3) return;
    glm::vec3 from(0.0f);
    for (int i = 0; i < 3; ++i) {
        if (!from_value[i].is_number()) return;
        from[i] = from_value[i].get<float>();
        if (!std::isfinite(from[i])) return;  // a peer's point: no ray from infinity
    }
    const nlohmann::json yaw_value = payload.value("yaw", nlohmann::json(0.0));
    const float yaw_degrees = yaw_value.is_number() ? yaw_value.get<float>() : 0.0f;
    const float yaw = glm::radians(std::isfinite(yaw_degrees) ? yaw_degrees : 0.0f);
    const glm::vec3 forward(std::cos(yaw), 0.0f, std::sin(yaw));
    const Scene& scene = app.scene;
    const entt::entity shooter = scene.FindEntity("Player " + std::to_string(sender) + " Collider");
    glm::vec3 aim = forward;
    float best = 60.0f;
    std::vector<entt::entity> agents;
    for (entt::entity e : scene.registry.view<NavAgent>()) agents.push_back(e);
    for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
        const entt::entity agent = *it;
        const glm::vec3 target = glm::vec3(scene.WorldMatrix(agent)[3]) + glm::vec3(0.0f, 1.2f, 0.0f);
        const glm::vec3 d = target - from;
        const float l = glm::length(d);
        if (l < 0.5f || l > best) continue;
        glm::vec2 h(d.x + 0.000001f, d.z + 0.000001f);
        h /= std::sqrt(glm::dot(h, h) + 1e-12f);
        if (glm::dot(h, glm::vec2(forward.x, forward.z)) < 0.34f) continue;
        const std::optional<RayHit> seen = app.physics.RayCast(from, d / l, l + 0.5f, shooter);
        if (seen && HitReaches(scene, seen->entity, agent)) {
            aim = d / l;
            best = l;
        }
    }
    ScriptBotShot shot;
    shot.player = sender;
    shot.direction = aim;
    if (const std::optional<RayHit> hit = app.physics.RayCast(from, aim, 120.0f, shooter)) {
        shot.hit = hit->entity;
        shot.point = hit->point;
        shot.normal = hit->normal;
        shot.distance = hit->distance;
    } else {
        shot.point = from + aim * 120.0f;
        shot.normal = -aim;
        shot.distance = 120.0f;
        shot.missed = true;
    }
    app.scripts.FireBotShot(shot);
}

namespace {

// Three finite numbers, or nothing.
std::optional<glm::vec3> PointOf(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    glm::vec3 p(0.0f);
    for (int i = 0; i < 3; ++i) {
        if (!value[i].is_number()) return std::nullopt;
        p[i] = value[i].get<float>();
        if (!std::isfinite(p[i])) return std::nullopt;
    }
    return p;
}

// The host's word where this player is to be: the player goes there, faces the given yaw (else
// keeps the camera's), and starts a new epoch so that nobody blends the jump.
void PlaceLocalPlayer(Application& app, const nlohmann::json& payload) {
    const std::optional<glm::vec3> p = payload.is_object() ? PointOf(payload.value("p", nlohmann::json())) : std::nullopt;
    if (!p) return;
    app.physics.TeleportPlayer(*p);
    const nlohmann::json yawValue = payload.value("yaw", nlohmann::json());
    float yaw = app.camera.yaw;
    if (yawValue.is_number() && std::isfinite(yawValue.get<float>())) yaw = yawValue.get<float>();
    app.player_play.player_body.facing_yaw = yaw;
    app.camera.yaw = yaw;
    app.network.BumpPlayerEpoch();
    const nlohmann::json why = payload.value("why", nlohmann::json(""));
    app.scripts.BroadcastEvent("on_placed", nlohmann::json::array({nlohmann::json::array({p->x, p->y, p->z}),
                                                                  why.is_string() ? why : nlohmann::json("")}));
}

// A message, by the engine's rules in their order; the first that takes it ends it. The
// structure requests and mod transfers have their own handlers.
void HandMessageToScripts(Application& app, const Network::Event& e) {
    ScriptSystem& scripts = app.scripts;
    const bool host = app.network.IsHost();
    if (e.name == "__place") PlaceLocalPlayer(app, e.value);
    if (e.name == "__speeding")
        scripts.BroadcastEvent("on_player_speeding", nlohmann::json::array({e.player, e.value}));
    // A bot's shot is the host's to judge, and every peer's scripts also hear the message.
    if (e.name == "bot_shot" && host) HandleBotShot(app, e.player, e.value);
    if (e.name == "__st_req" && host) app.destruction.TakeStructureRequestMessage(e.player, e.value);
    if (e.name.size() >= 6 && e.name.compare(0, 6, "__mod_") == 0) app.net_play.SendModToPlayer(e.name, e.value, e.player);
    if (EngineConsumesMessage(e.name, e.value, host)) return;
    if (e.name.compare(0, 4, "__ab") == 0)
        scripts.DeliverAbilityMessage(e.name, e.value, e.player);
    else
        scripts.BroadcastEvent("on_net_message", nlohmann::json::array({e.name, e.value, e.player}));
}

} // namespace

void HandNetEventsToScripts(Application& app, const std::vector<Network::Event>& events) {
    ScriptSystem& scripts = app.scripts;
    for (const Network::Event& e : events) {
        switch (e.kind) {
        case Network::Event::kConnected:
            app.net_play.CheckHostMods();
            if (!app.network.IsActive()) break;
            app.RespawnPlayer();
            scripts.BroadcastEvent("on_connected", nlohmann::json::array({e.player}));
            break;
        case Network::Event::kDisconnected:
            scripts.BroadcastEvent("on_disconnected", nlohmann::json::array({e.name}));
            break;
        case Network::Event::kJoined:
            scripts.BroadcastEvent("on_player_joined", nlohmann::json::array({e.player}));
            break;
        case Network::Event::kLeft:
            // The persistence's save of a leaving player comes when it keeps players by id.
            scripts.BroadcastEvent("on_player_left", nlohmann::json::array({e.player}));
            app.world_keeper.SaveLeavingPlayer(e.player);
            scripts.AbilitiesPlayerLeft(e.player);
            break;
        case Network::Event::kMessage:
            HandMessageToScripts(app, e);
            break;
        default:
            break;
        }
    }
}

void HandCinematicEventsToScripts(ScriptSystem& scripts, const std::vector<CinematicEvent>& events) {
    for (const CinematicEvent& e : events) {
        if (e.end)
            scripts.BroadcastEvent("on_cinematic_end", nlohmann::json::array({e.cinematic, e.skipped}));
        else
            scripts.BroadcastEvent("on_cinematic_event", nlohmann::json::array({e.cinematic, e.event, e.skipped}));
    }
}

} // namespace kx

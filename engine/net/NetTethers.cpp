// Two host services for game rules: a tether that keeps a player near an anchor (enforced on the
// player's own machine), and where an object or a player was a moment ago.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "net/NetRead.h"
#include "net/NetworkImpl.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kMinTether = 0.1f;
constexpr float kMaxTether = 1000.0f;

// A double as a float, out-of-range values as infinities rather than by an undefined conversion.
float NarrowFloat(double value) {
    if (std::isnan(value)) return NAN;
    if (value > 3.4e38) return INFINITY;
    if (value < -3.4e38) return -INFINITY;
    return static_cast<float>(value);
}

bool IsFinitePoint(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Exactly three numbers, else none.
bool ReadTetherPoint(const nlohmann::json& value, glm::vec3& point) {
    if (!value.is_array() || value.size() != 3) return false;
    for (const nlohmann::json& n : value)
        if (!n.is_number()) return false;
    point = {NarrowFloat(value[0].get<double>()), NarrowFloat(value[1].get<double>()), NarrowFloat(value[2].get<double>())};
    return true;
}

} // namespace

Network::Tether ReadTether(const nlohmann::json& message) {
    Network::Tether tether;
    if (!message.is_object()) return tether;
    const auto on = message.find("on");
    tether.on = on != message.end() && on->is_boolean() && on->get<bool>();
    if (const auto len = message.find("len"); len != message.end() && len->is_number())
        tether.length = static_cast<float>(std::clamp(len->get<double>(), double(kMinTether), double(kMaxTether)));
    tether.object = net::UnsignedMember(message, "obj", 0);
    tether.player = net::IntMember(message, "pl", 0);
    if (const auto p = message.find("p"); p != message.end()) ReadTetherPoint(*p, tether.point);
    return tether;
}

nlohmann::json WriteTether(const Network::Tether& tether) {
    nlohmann::json message = {{"t", "tether"}, {"on", tether.on}, {"len", tether.length}};
    if (tether.object != 0)
        message["obj"] = tether.object;
    else if (tether.player != 0)
        message["pl"] = tether.player;
    else
        message["p"] = {tether.point.x, tether.point.y, tether.point.z};
    return message;
}

bool TetherIsFinite(const nlohmann::json& message) {
    if (const auto len = message.find("len"); len != message.end() && len->is_number() &&
                                              !std::isfinite(len->get<double>()))
        return false;
    glm::vec3 point;
    if (const auto p = message.find("p"); p != message.end() && ReadTetherPoint(*p, point) && !IsFinitePoint(point))
        return false;
    return true;
}

// ---- the tether

bool Network::SetTether(int32_t player, const Tether& tether) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    if (!n.Authority()) return false;
    if (!std::isfinite(tether.length) || !IsFinitePoint(tether.point)) return false;
    if (player != n.local_id || n.dedicated) return n.SendToPlayer(player, WriteTether(tether));
    n.local_tether = tether;
    n.local_tether.length = std::clamp(tether.length, kMinTether, kMaxTether);
    return true;
}

void Network::Impl::ClientTether(const nlohmann::json& message) {
    if (!TetherIsFinite(message)) return;   // the tether stays as it was
    local_tether = ReadTether(message);
}

const Network::Tether& Network::OwnTether() const { return impl_->local_tether; }

bool Network::LocalTether(glm::vec3& anchor, float& length) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    const Impl& n = *impl_;
    if (!n.local_tether.on || !n.host || !n.connected || !n.scene) return false;
    if (!n.TetherAnchor(anchor)) return false;
    length = n.local_tether.length;
    return true;
}

bool Network::Impl::TetherAnchor(glm::vec3& anchor) const {
    const Network::Tether& t = local_tether;
    if (t.object != 0) {
        entt::entity e = entt::null;
        if (!Registered(t.object, e) || !scene->registry.valid(e) || !scene->registry.all_of<WorldTransform>(e))
            return false;
        anchor = glm::vec3(scene->registry.get<WorldTransform>(e).world[3]);
        return true;
    }
    if (t.player != 0) {
        if (t.player == local_id) return false;
        const auto found = remotes.find(t.player);
        if (found == remotes.end() || !found->second.position_known) return false;
        anchor = found->second.position;
        return true;
    }
    anchor = t.point;
    return true;
}

// ---- the histories

Network::HistoryResult Network::Impl::HistoryAt(const net::PositionHistory& history, float seconds_ago) const {
    const double now = net::SteadySeconds() - host_start;
    const float ago = std::isfinite(seconds_ago) ? std::max(0.0f, seconds_ago) : 0.0f;
    HistorySample s;
    if (!history.Sample(now - ago, s)) return {};
    HistoryResult r;
    r.found = true;
    r.position = s.position;
    r.rotation = s.rotation;
    r.yaw = s.yaw;
    r.pitch = s.pitch;
    r.crouching = s.crouching;
    r.age = static_cast<float>(std::max(0.0, now - s.time));
    return r;
}

Network::HistoryResult Network::ObjectHistory(entt::entity entity, float seconds_ago) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    if (!n.Authority() || !n.scene) return {};
    const uint32_t id = n.NetIdOf(entity);
    const auto found = id != 0 ? n.object_histories.find(id) : n.object_histories.end();
    return found != n.object_histories.end() ? n.HistoryAt(found->second, seconds_ago) : HistoryResult{};
}

Network::HistoryResult Network::PlayerHistory(int32_t player, float seconds_ago) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    if (!n.Authority()) return {};
    const auto found = n.player_histories.find(player);
    return found != n.player_histories.end() ? n.HistoryAt(found->second, seconds_ago) : HistoryResult{};
}

} // namespace kx

// The damage system's view of the network.
#include "app/DamageNetwork.h"

#include <nlohmann/json.hpp>

#include "net/Network.h"
#include "scene/components/World.h"
#include "scene/Scene.h"

namespace kx {

bool NetworkDamage::IsConnected() const { return network_.IsConnected(); }
bool NetworkDamage::IsHost() const { return network_.IsHost(); }
bool NetworkDamage::IsMine(entt::entity entity) const { return network_.IsMine(entity); }

// Zero stands for no network id: a dead entity, one without Replicated, or an id that isn't above
// zero. The validity test comes first because try_get needs a live entity.
std::uint32_t NetworkDamage::NetIdOf(entt::entity entity) const {
    const Replicated* replicated = scene_.registry.valid(entity) ? scene_.registry.try_get<Replicated>(entity) : nullptr;
    return replicated && replicated->id > 0 ? static_cast<std::uint32_t>(replicated->id) : 0;
}

void NetworkDamage::SendDamage(entt::entity entity, const glm::vec3& point, float strength, float radius) {
    network_.SendDamage(entity, point, strength, radius);
}

// The requests checked here, then the hits the session took from clients (host).
std::vector<DamageRequest> NetworkDamage::TakeDamageRequests() {
    std::vector<DamageRequest> out;
    // The swap leaves requests_ empty, so each queued request is handed over once.
    out.swap(requests_);
    for (const Network::DamageRecord& d : network_.TakeDamages()) out.push_back({d.entity, d.point, d.j, d.r, 0});
    return out;
}

void NetworkDamage::SendObjectEvent(entt::entity entity, const nlohmann::json& event) {
    network_.SendObjectEvent(entity, event);
}

void NetworkDamage::SetState(const std::string& key, const nlohmann::json& value) { network_.SetState(key, value); }

// Gives a null value when the shared state isn't an object or lacks the key, so callers need no
// separate test for a missing key.
nlohmann::json NetworkDamage::State(const std::string& key) const {
    const nlohmann::json& all = network_.State();
    const auto it = all.is_object() ? all.find(key) : all.end();
    return all.is_object() && it != all.end() ? *it : nlohmann::json();
}

// The rate gate is asked last, so a request that can't be read or that the sender has no right to
// make doesn't use up the sender's allowance. The sender stored is the one passed in, not one
// named by the message.
bool NetworkDamage::ReceiveRequest(const nlohmann::json& message, std::int32_t sender, std::int32_t driver,
                                   double now) {
    std::optional<DamageRequest> request = ReadDamageRequest(message, [&](std::uint32_t id) {
        // A linear search over the replicated entities; id 0 matches none, since it means no id.
        for (const entt::entity e : scene_.registry.view<Replicated>())
            if (scene_.registry.get<Replicated>(e).id == id && id != 0) return e;
        return entt::entity{entt::null};
    });
    if (!request || !MayRequestDamage(sender, network_.OwnerOf(request->entity), driver)) return false;
    if (!gate_.Admit(sender, now)) return false;
    request->sender = sender;
    requests_.push_back(*request);
    return true;
}

} // namespace kx

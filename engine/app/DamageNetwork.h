#pragma once
// The damage system's view of the network: the application's kx::Network answers the questions
// of authority, and the host takes clients' hit requests through it.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/DestructionStep.h"
#include "physics/DamageNet.h"

namespace kx {

class Network;
class Scene;

class NetworkDamage final : public DamageNetwork {
public:
    static constexpr std::size_t kRequestsPerSecond = 60;

    NetworkDamage(Network& network, Scene& scene) : network_(network), scene_(scene) {}

    bool IsConnected() const override;
    bool IsHost() const override;
    bool IsMine(entt::entity entity) const override;
    std::uint32_t NetIdOf(entt::entity entity) const override;
    // Nothing carries a client's hit to the host or the host's object events yet: both are
    // dropped until the network has object events and named messages to the host.
    void SendDamage(entt::entity entity, const glm::vec3& point, float strength, float radius) override;
    std::vector<DamageRequest> TakeDamageRequests() override;
    void SendObjectEvent(entt::entity entity, const nlohmann::json& event) override;
    void SetState(const std::string& key, const nlohmann::json& value) override;
    nlohmann::json State(const std::string& key) const override;

    // The host's end of a client's {"t": "damage", ...} message: queued when it reads, names an
    // object its sender owns or drives (`driver`: the player at its wheel, 0 for none), and
    // keeps within 60 a second for that player. True when it was queued.
    bool ReceiveRequest(const nlohmann::json& message, std::int32_t sender, std::int32_t driver, double now);

private:
    Network& network_;
    Scene& scene_;
    std::vector<DamageRequest> requests_;
    ClientRequestGate gate_{kRequestsPerSecond};
};

} // namespace kx

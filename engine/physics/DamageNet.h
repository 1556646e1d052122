#pragma once
// Damage between the players: what the damage system asks of the network, and the texts a hit
// request, a damage delta and an object's damage state travel as.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "scene/Entity.h"

namespace kx {

struct Dent;

// A client's hit on a replicated object, queued on the host (engine point).
struct DamageRequest {
    entt::entity entity{entt::null};
    glm::vec3 point{0.0f};
    float strength = 0.0f;
    float radius = 0.0f;   // 0: from the strength
    std::int32_t sender = 0;
};

// The network as the damage system uses it; the application answers it from kx::Network.
class DamageNetwork {
public:
    virtual ~DamageNetwork() = default;
    virtual bool IsConnected() const = 0;
    virtual bool IsHost() const = 0;
    // True for an object this player owns, or one without a network object.
    virtual bool IsMine(entt::entity entity) const = 0;
    // The entity's network id; 0 without one.
    virtual std::uint32_t NetIdOf(entt::entity entity) const = 0;
    // A client's hit on an object the host applies ({"t": "damage", ...}).
    virtual void SendDamage(entt::entity entity, const glm::vec3& point, float strength, float radius) = 0;
    // The requests that clients sent since the last call (host).
    virtual std::vector<DamageRequest> TakeDamageRequests() = 0;
    // An object event for every player: the value is the event's "ev" object.
    virtual void SendObjectEvent(entt::entity entity, const nlohmann::json& event) = 0;
    virtual void SetState(const std::string& key, const nlohmann::json& value) = 0;
    // The shared value under the key; null when there is none.
    virtual nlohmann::json State(const std::string& key) const = 0;
};

// The request message of a client's hit on the object with that network id.
nlohmann::json DamageRequestMessage(std::uint32_t id, const glm::vec3& point, float strength, float radius);
// The request a message carries, or nothing: "t" must be "damage", "id" an object `entity_of`
// knows, "p" three finite numbers; "j" and "r" default to 0 and must be finite.
std::optional<DamageRequest> ReadDamageRequest(const nlohmann::json& message,
                                               const std::function<entt::entity(std::uint32_t)>& entity_of);
// Whether a request from `sender` is taken: only from the player who owns or drives the object.
bool MayRequestDamage(std::int32_t sender, std::int32_t owner, std::int32_t driver);

// A dent as its eight numbers, and back: nothing for a value that is not a list of exactly
// eight finite numbers.
nlohmann::json DentToJson(const Dent& dent);
std::optional<Dent> DentFromJson(const nlohmann::json& value);
// The shared-state key of an object's damage state ("dmg:" and its network id).
std::string DamageStateKey(std::uint32_t id);

} // namespace kx

// The texts of damage between the players, and the host's limits on clients' requests.
#include "physics/DamageNet.h"

#include <cmath>

#include "scene/components/Physics.h"

namespace kx {

namespace {

// The type test must come first, because nlohmann's get throws on a value that is not a number.
// NaN and infinities fail the second test.
bool FiniteNumber(const nlohmann::json& value) {
    return value.is_number() && std::isfinite(value.get<double>());
}

// The number under the key: `fallback` when absent; nothing when present but not a finite number.
std::optional<float> NumberOr(const nlohmann::json& object, const char* key, float fallback) {
    // Three outcomes: an absent key gives the fallback, a finite number gives itself, and anything
    // else gives nothing, so a caller can tell a missing field from a bad one.
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!FiniteNumber(*it)) return std::nullopt;
    return it->get<float>();
}

} // namespace

nlohmann::json DamageRequestMessage(std::uint32_t id, const glm::vec3& point, float strength, float radius) {
    return {{"t", "damage"}, {"id", id}, {"p", {point.x, point.y, point.z}}, {"j", strength}, {"r", radius}};
}

std::optional<DamageRequest> ReadDamageRequest(const nlohmann::json& message,
                                               const std::function<entt::entity(std::uint32_t)>& entity_of) {
    if (!message.is_object() || message.value("t", std::string()) != "damage") return std::nullopt;
    const auto id = message.find("id");
    // Unsigned only: an id of -1 or 1.5 is refused before the lookup.
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    const auto p = message.find("p");
    if (p == message.end() || !p->is_array() || p->size() != 3) return std::nullopt;
    for (const nlohmann::json& n : *p)
        if (!FiniteNumber(n)) return std::nullopt;
    const std::optional<float> strength = NumberOr(message, "j", 0.0f);
    const std::optional<float> radius = NumberOr(message, "r", 0.0f);
    if (!strength || !radius) return std::nullopt;
    DamageRequest request;
    request.entity = entity_of(id->get<std::uint32_t>());
    if (request.entity == entt::null) return std::nullopt;
    request.point = glm::vec3((*p)[0].get<float>(), (*p)[1].get<float>(), (*p)[2].get<float>());
    request.strength = *strength;
    request.radius = *radius;
    // The sender stays 0 here, since the message doesn't carry it.
    return request;
}

bool MayRequestDamage(std::int32_t sender, std::int32_t owner, std::int32_t driver) {
    // The test against 0 comes first so that an object whose owner or driver is 0 doesn't match a
    // sender of 0.
    return sender != 0 && (sender == owner || sender == driver);
}

nlohmann::json DentToJson(const Dent& d) {
    // The order of the eight numbers is the format DentFromJson reads back. A float widens to
    // double without loss, so a point survives the round trip exactly, and DeltaToShare compares
    // such points.
    return {d.point.x, d.point.y, d.point.z, d.direction.x, d.direction.y, d.direction.z, d.depth, d.radius};
}

std::optional<Dent> DentFromJson(const nlohmann::json& value) {
    // Only the shape and finiteness are checked here; ApplyNetDents limits the depth, radius and
    // direction.
    if (!value.is_array() || value.size() != 8) return std::nullopt;
    float n[8];
    for (int i = 0; i < 8; ++i) {
        if (!FiniteNumber(value[i])) return std::nullopt;
        n[i] = value[i].get<float>();
    }
    Dent d;
    d.point = glm::vec3(n[0], n[1], n[2]);
    d.direction = glm::vec3(n[3], n[4], n[5]);
    d.depth = n[6];
    d.radius = n[7];
    return d;
}

std::string DamageStateKey(std::uint32_t id) { return "dmg:" + std::to_string(id); }

} // namespace kx

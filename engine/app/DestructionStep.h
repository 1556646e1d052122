#pragma once
// What the destruction step after physics needs beside the application: the host's check of the
// break, unbreak and structure requests clients send, and the "__st_req" message both ways.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "physics/Breakables.h"

namespace kx {

class Scene;

// The host's gate for what clients ask of the destruction system: at most 20 requests (or the
// number given) in any second per client.
class ClientRequestGate {
public:
    static constexpr std::size_t kPerSecond = 20;

    explicit ClientRequestGate(std::size_t per_second = kPerSecond) : per_second_(per_second) {}

    // Whether the client's request at `now` (seconds) goes through; it counts only when it does.
    bool Admit(std::int32_t client, double now);
    void Clear() { recent_.clear(); }

private:
    std::size_t per_second_;
    std::unordered_map<std::int32_t, std::deque<double>> recent_;
};

// Whether the request's numbers are all finite.
bool FiniteRequest(const DestructionRequest& request);
// The radius a request acts with: from 0.05 to 1,000 m.
float ClampedRequestRadius(float radius);

// The "__st_req" message of a client's structure request (`structure`: the name of the structure
// its entity belongs to, or empty), and the request a host reads back from one: nothing for a
// message that is no object, names a kind outside 0..4, carries a value that isn't a finite
// number or a point that isn't three of them, or names a structure the scene doesn't hold.
nlohmann::json StructureRequestMessage(const DestructionRequest& request, const std::string& structure);
std::optional<DestructionRequest> StructureRequestFromMessage(const nlohmann::json& message, const Scene& scene);

} // namespace kx
